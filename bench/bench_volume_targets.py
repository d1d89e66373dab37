"""The volume mesher's yardstick: every envelope family we have, filled by a
build of the module and by TetGen with the surface kept and quality on
(-pYq), judged against the targets the mesher must meet.

Envelopes (a family name and cases each):
  corpus        envelopes.cad_cases(4) (the full corpus; cad_cases(1), the
                suite's share, is flagged in the JSON), at the size each carries,
                grouped by name (cylinders, counterbores, jittered, ...);
  drawn parts   envelopes.drawn_part(seed), seeds 0 .. N-1 (--drawn-parts N);
  drawn cases   envelopes.drawn_case(seed) (--drawn-cases N);
  shared        /work/shared/volume/*.npz (--shared-dir), unsized and at 1/20
                of the bounding box's diagonal (the coil spring at 1.0);
  CAD parts     bench/cad_parts.py (gmsh's OpenCASCADE kernel), coarse and fine,
                float64 and float32, unsized and at 1/20 of the diagonal.

Each envelope is filled by each mesher in a child process pinned to one CPU
(taskset), which measures CPU time (time.process_time) and wall time of the
call alone, the cells, the worst cell (6 sqrt(2) V / l_max^3) and, for ours,
soundness checked exactly (envelopes.soundness); a call over --timeout
seconds is stopped and counted as a failure. Sized runs give TetGen the
volume of a regular tetrahedron of edge h as a fixed bound. TetGen's results
are kept in a cache (--tetgen-cache) keyed by envelope and size, so later runs
time ours only (--refresh-tetgen runs them again).

Targets, per envelope: no valid envelope refused; the mesh sound; worst cell
at least min(half TetGen's worst, 1e-3) (no bar where TetGen gives no mesh);
CPU time at most twice TetGen's or under 0.5 s; nothing over 60 s. Per family:
the least worst cell at least TetGen's least (over envelopes both fill).
With the surface kept (-Y) TetGen often puts no point in for the size, on thin
parts and parts whose faces are about as coarse as it: a sized run whose
TetGen fill has the cells of its fill of the same envelope without a size is
marked, counted, and left out of a second least per family ("like"), since it
sets a fill at the size beside one without.

Run (the bench venv, which has tetgen and gmsh):
  .venv-bench/bin/python bench/bench_volume_targets.py [--module DIR] [--jobs 4]
      [--corpus full|share|none] [--drawn-parts 100] [--drawn-cases 100] [--no-shared] [--no-cad]
      [--match TEXT] [--timeout 120] [--refresh-tetgen] [--json FILE]
  .venv-bench/bin/python bench/bench_volume_targets.py --compare A.json B.json"""
import argparse
import concurrent.futures as cf
import hashlib
import json
import math
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(ROOT, "tests"))

SHARED_DIR = os.path.join(os.path.dirname(ROOT), "shared", "volume")
CACHE = os.path.join(ROOT, "build", "volume-targets", "tetgen-cache.json")
QUALITY_FLOOR = 1e-3
TIME_FREE = 0.5     # seconds of CPU under which any time is good
TIME_RATIO = 2.0    # at most this times TetGen's CPU time above that
TIME_CAP = 60.0     # nothing over this many seconds
SAME = 1.0 - 1e-9   # the same cell measured from its corners in another order differs in the last bits

# The corpus' families by the start of a case's name, first match wins.
CORPUS_FAMILIES = [
    ("stl-", "STL files"), ("counterbore-", "counterbores"), ("cube-scaled", "cubes out of range"),
    ("cube-beside", "two components"), ("two-cubes", "two components"), ("cylinder-", "cylinders"),
    ("revolved-", "revolved"), ("drawn-revolved-", "revolved"), ("extruded-", "extruded"),
    ("jittered-", "jittered"), ("long-box-jittered", "jittered"), ("plate-1e-3-moved", "jittered"),
    ("plate-hole-", "holed plates"), ("thin-box", "thin boxes"),
]


def corpus_family(name):
    for start, family in CORPUS_FAMILIES:
        if name.startswith(start):
            return family
    return "corpus others"


# --- the envelopes ------------------------------------------------------------------------------


def size_tag(size):
    return "none" if size is None else f"{size:.6g}"


def diagonal(P):
    import numpy as np

    return float(np.linalg.norm(np.ptp(P, axis=0)))


def runs(args):
    """Every run: a dict with id, source, name, family, size, outcome
    ("sound" or "refused") and share (in the suite's share of the corpus)."""
    import numpy as np

    import envelopes

    out = []

    def add(source, name, family, size, outcome="sound", share=False, path=None):
        run = {"id": f"{source}:{name}@{size_tag(size)}", "source": source, "name": name, "family": family,
               "size": size, "outcome": outcome, "share": share}
        if path:
            # Files may be made again: TetGen's cached result holds for these bytes only.
            with open(path, "rb") as f:
                run["digest"] = hashlib.sha1(f.read()).hexdigest()[:16]
        out.append(run)

    if args.corpus != "none":
        share = {c[0] for c in envelopes.cad_cases(1)}
        corpus = envelopes.cad_cases(4) if args.corpus == "full" else envelopes.cad_cases(1)
        for name, _, size, outcome in corpus:
            add("corpus", name, corpus_family(name), size, outcome, name in share)
    for seed in range(args.drawn_parts):
        name, _, size = envelopes.drawn_part(seed)
        add("drawn-part", name, "drawn parts: " + name.split("-")[2].replace("rounded", "rounded-box")
            .replace("uv", "uv-sphere").replace("bossed", "bossed-plate"), size)
    for seed in range(args.drawn_cases):
        name, _, size = envelopes.drawn_case(seed)
        add("drawn-case", name, "drawn cases: " + name.split("-")[2], size)
    if not args.no_shared and os.path.isdir(args.shared_dir):
        for f in sorted(os.listdir(args.shared_dir)):
            if f.endswith(".npz"):
                stem = f[:-4]
                P = np.load(os.path.join(args.shared_dir, f))["P"]
                for size in (None, 1.0 if stem.startswith("coil") else diagonal(P) / 20):
                    add("shared", stem, "shared envelopes", size, path=os.path.join(args.shared_dir, f))
    if not args.no_cad:
        import cad_parts

        for key, entry in sorted(cad_parts.ensure(args.cad_dir, args.jobs).items()):
            if entry["kept"]:
                for size in (None, entry["diagonal"] / 20):
                    add("cad", key, entry["family"], size, path=entry["path"])
    return [r for r in out if args.match in r["id"] and args.family in r["family"]]


def load(source, name, shared_dir, cad_dir):
    """(points, faces) of an envelope as numpy arrays."""
    import numpy as np

    import envelopes

    if source == "corpus":
        ((build,),) = [c[1:2] for c in envelopes.cad_cases(4) if c[0] == name]
    elif source == "drawn-part":
        build = envelopes.drawn_part(int(name.split("-")[1]))[1]
    elif source == "drawn-case":
        build = envelopes.drawn_case(int(name.split("-")[1]))[1]
    else:
        d = np.load(os.path.join(shared_dir if source == "shared" else cad_dir, name + ".npz"))
        build = lambda: (d["P"].astype(np.float64), d["F"])  # noqa: E731
    P, F = build()
    return np.asarray(P, np.float64), np.asarray(F, np.int64)


# --- one run, in a child process ----------------------------------------------------------------


def child(job):
    """Fills one envelope with one mesher; prints a JSON line as soon as the
    call returns (its times and refusal), then one with every figure."""
    if job["module"]:
        sys.path.insert(0, os.path.abspath(job["module"]))
    import numpy as np

    import envelopes
    from bench_volume_corpus import worst_quality

    P, F = load(job["source"], job["name"], job["shared_dir"], job["cad_dir"])
    size = job["size"]
    # Which runs fill the same envelope at different sizes (names need not say).
    result = {"envelope": hashlib.sha1(np.ascontiguousarray(P).tobytes() + np.ascontiguousarray(F).tobytes())
              .hexdigest()[:16]}
    if job["mesher"] == "ours":
        import _quenlith as q

        result["module"] = os.path.dirname(os.path.abspath(q.__file__))
        envelope = envelopes.to_mesh(P, F)
        call = lambda: q.volume(envelope, size)  # noqa: E731
        refusals = (RuntimeError,)
    else:
        import tetgen

        t = tetgen.TetGen(P, F.astype(np.int32))
        bound = {} if size is None else {"maxvolume": size ** 3 / (6.0 * math.sqrt(2.0)), "fixedvolume": True}
        call = lambda: t.tetrahedralize(order=1, quality=True, nobisect=True, verbose=0, **bound)  # noqa: E731
        refusals = (Exception,)
    # Past the limit the default action of SIGALRM ends the process, even
    # inside a call that holds the interpreter.
    signal.alarm(max(1, math.ceil(job["timeout"])))
    c0, w0 = time.process_time(), time.perf_counter()
    try:
        out = call()
    except refusals as e:  # noqa: BLE001 (any failure of the peer is its refusal)
        out, result["refusal"] = None, str(e)[:300]
    result["cpu"], result["wall"] = time.process_time() - c0, time.perf_counter() - w0
    signal.alarm(0)
    print(json.dumps(result), flush=True)
    if out is None:
        return
    if job["mesher"] == "ours":
        T, X = envelopes.mesh_arrays(out)
        ids = np.array(sorted(X))
        pos = np.array([X[i] for i in ids])
        result["cells"] = len(T)
        result["worst"] = worst_quality(pos, np.searchsorted(ids, T))
        result["problems"] = envelopes.soundness(P, F, out, 0)[:3]
    else:
        nodes, elems = np.asarray(out[0]), np.asarray(out[1])
        result["cells"] = len(elems)
        if len(elems) == 0:
            result["refusal"] = "no cells"
        else:
            result["worst"] = worst_quality(nodes, elems)
    print(json.dumps(result), flush=True)


def run_child(job, cpu):
    """One child on one CPU: its result, a failure when it overran or died."""
    cmd = ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    # TetGen leaves files behind in the working directory when it refuses.
    with tempfile.TemporaryDirectory() as cwd:
        try:
            run = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, env=env,
                                 timeout=job["timeout"] + 900)
            code, stdout, stderr = run.returncode, run.stdout, run.stderr
        except subprocess.TimeoutExpired as e:
            code = None
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            stderr = ""
    lines = [ln for ln in stdout.splitlines() if ln.startswith("{")]
    if code == -signal.SIGALRM or (code is None and not lines):
        return {"cpu": job["timeout"], "wall": job["timeout"], "refusal": f"timeout {job['timeout']:g} s",
                "timeout": True}
    if not lines:
        return {"refusal": f"crash (exit {code}): " + stderr.strip()[-200:], "crash": True}
    result = json.loads(lines[-1])
    if len(lines) == 1 and "refusal" not in result:
        result["problems"] = [f"the checks after the call failed (exit {code}): " + stderr.strip()[-200:]]
    return result


# --- targets ------------------------------------------------------------------------------------


def judge(run):
    """The targets this run misses, as short words."""
    ours, peer = run.get("ours") or {}, run.get("tetgen") or {}
    misses = []
    if run["outcome"] == "refused":
        if "refusal" not in ours:
            misses.append("not refused")
        return misses
    if "refusal" in ours:
        misses.append("timeout" if ours.get("timeout") else "crash" if ours.get("crash") else "refused")
    if ours.get("problems"):
        misses.append("unsound")
    if "worst" in ours and ours["worst"] < quality_target(peer) * SAME:
        misses.append("worst cell")
    if ours.get("cpu") is not None and not ours.get("timeout") and ours["cpu"] > time_limit(peer):
        misses.append("time")
    # CPU time, not wall time: others' work on the machine stretches the latter.
    if (ours.get("cpu") or 0.0) > TIME_CAP and not ours.get("timeout"):
        misses.append("over 60 s")
    return misses


def keep_no_size(results):
    """Marks each sized run whose TetGen fill has the cells of its fill of the
    same envelope without a size (`peer_unsized`): with the surface kept (-Y)
    TetGen often puts no point in for the size, in parts thinner than it or
    whose faces are as coarse as it. Those runs compare a fill at the size
    with one without it."""
    unsized = {}
    for r in results:
        key = (r.get("ours") or {}).get("envelope")
        if r["size"] is None and key and "cells" in (r.get("tetgen") or {}):
            unsized[key] = r["tetgen"]["cells"]
    for r in results:
        key = (r.get("ours") or {}).get("envelope")
        cells = (r.get("tetgen") or {}).get("cells")
        r["peer_unsized"] = r["size"] is not None and cells is not None and unsized.get(key) == cells


def quality_target(peer):
    return min(0.5 * peer["worst"], QUALITY_FLOOR) if "worst" in peer else 0.0


def time_limit(peer):
    """CPU seconds allowed: twice TetGen's (refusals too: it answered) or the free half second."""
    if peer.get("cpu") is None or peer.get("timeout"):
        return TIME_FREE if peer.get("crash") else TIME_CAP
    return max(TIME_RATIO * peer["cpu"], TIME_FREE)


def summarise(results):
    """Per family: the figures of its table."""
    families = {}
    for run in results:
        families.setdefault(run["family"], []).append(run)
    out = {}
    for family, members in families.items():
        valid = [r for r in members if r["outcome"] == "sound"]
        both = [r for r in valid if "worst" in (r.get("ours") or {}) and "worst" in (r.get("tetgen") or {})]
        ratios = [r["ours"]["cpu"] / max(r["tetgen"]["cpu"], 1e-6) for r in both]
        cells = [r["ours"]["cells"] / r["tetgen"]["cells"] for r in both]
        timed = [r for r in valid if (r.get("ours") or {}).get("cpu") is not None]
        slowest = max(timed, key=lambda r: r["ours"]["cpu"], default=None)
        least_ours = min((r["ours"]["worst"] for r in both), default=None)
        least_peer = min((r["tetgen"]["worst"] for r in both), default=None)
        like = [r for r in both if not r.get("peer_unsized")]
        least_like = min((r["ours"]["worst"] for r in like), default=None)
        least_like_peer = min((r["tetgen"]["worst"] for r in like), default=None)
        out[family] = {
            "runs": len(members),
            "refused_ours": sum("refusal" in (r.get("ours") or {}) for r in valid),
            "refused_tetgen": sum("refusal" in (r.get("tetgen") or {}) for r in valid),
            "unsound": sum(bool((r.get("ours") or {}).get("problems")) for r in valid),
            "least_ours": least_ours, "least_tetgen": least_peer,
            "least_ratio": least_ours / least_peer if both and least_peer > 0 else None,
            "least_met": None if not both else least_ours >= least_peer * SAME,
            "least_like_ratio": least_like / least_like_peer if like and least_like_peer > 0 else None,
            "least_like_met": None if not like else least_like >= least_like_peer * SAME,
            "peer_unsized": sum(bool(r.get("peer_unsized")) for r in valid),
            "peer_unsized_misses": sum(bool(r.get("peer_unsized")) and bool(r["misses"]) for r in valid),
            "below_quality": sum("worst cell" in r["misses"] for r in valid),
            "ratio_median": statistics.median(ratios) if ratios else None,
            "ratio_max": max(ratios) if ratios else None,
            "cells_median": statistics.median(cells) if cells else None,
            "over_time": sum("time" in r["misses"] for r in valid),
            "over_cap": sum(("over 60 s" in r["misses"]) or ("timeout" in r["misses"]) for r in valid),
            "slowest": None if slowest is None else [slowest["id"], slowest["ours"]["cpu"]],
            "misses": sum(bool(r["misses"]) for r in members),
            "expected_refusals": len(members) - len(valid),
        }
    return out


# --- the report ---------------------------------------------------------------------------------


def fmt(x, spec=".2e"):
    return "-" if x is None else format(x, spec)


def figures(side):
    if not side:
        return "-"
    if "refusal" in side:
        return f"REFUSED ({fmt(side.get('cpu'), '.2f')} s) {side['refusal'][:90]}"
    bad = " UNSOUND: " + side["problems"][0][:60] if side.get("problems") else ""
    return f"{side.get('cells', 0)} cells, worst {fmt(side.get('worst'))}, cpu {fmt(side.get('cpu'), '.3f')} s{bad}"


TABLE_HEAD = (f"{'family':28s} {'runs':>5s} {'refused':>9s} {'unsnd':>5s} {'least ours':>10s} {'TetGen':>9s} "
              f"{'ratio':>6s} {'like':>6s} {'nosz':>4s} {'below':>5s} {'cpu med':>7s} {'cpu max':>8s} {'cells':>5s} {'slow':>4s} {'>60s':>4s}  "
              "slowest (ours cpu)")


def table_row(family, s):
    refused = f"{s['refused_ours']}/{s['refused_tetgen']}"
    mark = "" if s["least_met"] in (None, True) else "!"
    like = fmt(s.get("least_like_ratio"), ".3g") + ("" if s.get("least_like_met") in (None, True) else "!")
    slow = "-" if s["slowest"] is None else f"{s['slowest'][0].split(':', 1)[1][:38]} {s['slowest'][1]:.2f}s"
    return (f"{family[:28]:28s} {s['runs']:5d} {refused:>9s} {s['unsound']:5d} {fmt(s['least_ours']):>10s} "
            f"{fmt(s['least_tetgen']):>9s} {fmt(s['least_ratio'], '.3g') + mark:>6s} {like:>6s} {s.get('peer_unsized', 0):4d} "
            f"{s['below_quality']:5d} "
            f"{fmt(s['ratio_median'], '.2f'):>7s} {fmt(s['ratio_max'], '.1f'):>8s} {fmt(s.get('cells_median'), '.2f'):>5s} "
            f"{s['over_time']:4d} "
            f"{s['over_cap']:4d}  {slow}")


def report(data, out=sys.stdout):
    meta, results, families = data["meta"], data["runs"], data["families"]
    print(f"module: {meta['module']}", file=out)
    print(f"{len(results)} runs, {meta['jobs']} jobs, timeout {meta['timeout']:g} s, "
          f"{meta['seconds']:.0f} s in all ({meta['ours_seconds']:.0f} s timing ours, "
          f"{meta['tetgen_runs']} TetGen runs made, the rest cached)", file=out)
    print("refused: ours/TetGen among valid envelopes; ratio: our least worst cell over TetGen's "
          "(! below it); like: the same over the runs where TetGen kept the size; nosz: sized runs where TetGen's fill "
          "has the cells of its fill without the size; below: envelopes under min(TetGen/2, 1e-3); cpu: ours/TetGen on one CPU, median "
          "and max; cells: ours/TetGen, median; slow: over max(2x TetGen, 0.5 s); >60s: over 60 s of CPU "
          "or timed out\n", file=out)
    print(TABLE_HEAD, file=out)
    order = sorted(families, key=lambda f: (f.startswith(("drawn", "shared", "cad")), f.startswith("cad"), f))
    for family in order:
        print(table_row(family, families[family]), file=out)
    total = {k: sum(families[f][k] for f in families)
             for k in ("runs", "refused_ours", "refused_tetgen", "unsound", "below_quality", "over_time",
                       "over_cap", "misses", "peer_unsized", "peer_unsized_misses")}
    print(f"\nall: {total['runs']} runs, {total['refused_ours']} refused by ours, {total['refused_tetgen']} by "
          f"TetGen, {total['unsound']} unsound, {total['below_quality']} below the worst-cell target, "
          f"{total['over_time']} over the time target, {total['over_cap']} over 60 s; "
          f"{total['misses']} runs miss a target; families below TetGen's least: "
          f"{sum(s['least_met'] is False for s in families.values())} of {len(families)} "
          f"({sum(s.get('least_like_met') is False for s in families.values())} over the runs where TetGen kept "
          f"the size)", file=out)
    print(f"TetGen's fill at a size has the cells of its fill without it on {total['peer_unsized']} sized runs "
          f"(with the surface kept it put no point in for the size); {total['peer_unsized_misses']} of "
          f"the runs that miss a target are among them (marked 'TetGen kept no size' below)", file=out)
    missed = [r for r in results if r["misses"]]
    print(f"\nruns that miss a target ({len(missed)}):", file=out)
    for r in sorted(missed, key=lambda r: (r["family"], r["id"])):
        peer = r.get("tetgen") or {}
        unsized = "; TetGen kept no size" if r.get("peer_unsized") else ""
        print(f"  {r['id']} [{', '.join(r['misses'])}{unsized}]", file=out)
        print(f"      ours:   {figures(r.get('ours'))}", file=out)
        print(f"      TetGen: {figures(peer)}; targets: worst >= {quality_target(peer):.2e}, "
              f"cpu <= {time_limit(peer):.2f} s", file=out)
    peer_fail = [r for r in results if (r.get("tetgen") or {}).get("refusal")]
    print(f"\nTetGen gave no mesh for {len(peer_fail)} runs:", file=out)
    for r in peer_fail:
        print(f"  {r['id']}: {r['tetgen']['refusal'][:120]}", file=out)


def compare(path_a, path_b):
    with open(path_a) as f:
        a = json.load(f)
    with open(path_b) as f:
        b = json.load(f)
    print(f"A: {path_a} ({a['meta']['module']})\nB: {path_b} ({b['meta']['module']})\n")
    print(f"{'family':28s} {'runs A/B':>9s} {'refused A/B':>11s} {'unsound':>8s} {'least A':>9s} {'least B':>9s} "
          f"{'TetGen':>9s} {'below':>7s} {'cpu med A/B':>11s} {'cpu max A/B':>11s} {'slow':>7s} {'>60s':>6s}")
    fa, fb = a["families"], b["families"]
    for family in sorted(set(fa) | set(fb)):
        x, y = fa.get(family), fb.get(family)

        def pair(key, spec=None):
            vals = [(s or {}).get(key) for s in (x, y)]
            return "/".join("-" if v is None else (format(v, spec) if spec else str(v)) for v in vals)

        print(f"{family[:28]:28s} {pair('runs'):>9s} {pair('refused_ours'):>11s} {pair('unsound'):>8s} "
              f"{fmt((x or {}).get('least_ours')):>9s} {fmt((y or {}).get('least_ours')):>9s} "
              f"{fmt((y or x).get('least_tetgen')):>9s} {pair('below_quality'):>7s} "
              f"{pair('ratio_median', '.2f'):>11s} {pair('ratio_max', '.1f'):>11s} {pair('over_time'):>7s} "
              f"{pair('over_cap'):>6s}")
    ra = {r["id"]: r for r in a["runs"]}
    rb = {r["id"]: r for r in b["runs"]}
    changed = [i for i in ra if i in rb and set(ra[i]["misses"]) != set(rb[i]["misses"])]
    print(f"\nruns whose outcome changed ({len(changed)}; {len(set(ra) - set(rb))} only in A, "
          f"{len(set(rb) - set(ra))} only in B):")
    for i in sorted(changed):
        print(f"  {i}: [{', '.join(ra[i]['misses']) or 'ok'}] -> [{', '.join(rb[i]['misses']) or 'ok'}]")
        print(f"      A: {figures(ra[i].get('ours'))}")
        print(f"      B: {figures(rb[i].get('ours'))}")


# --- the whole run ------------------------------------------------------------------------------


def cpus_for(jobs):
    """One CPU for each job, spread over the CPUs this process may use."""
    allowed = sorted(os.sched_getaffinity(0))
    jobs = max(1, min(jobs, len(allowed)))
    return [allowed[(k * len(allowed)) // jobs] for k in range(jobs)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", default="", help="directory holding the _quenlith to measure (put first on the path)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--corpus", choices=("full", "share", "none"), default="full")
    ap.add_argument("--drawn-parts", type=int, default=100)
    ap.add_argument("--drawn-cases", type=int, default=100)
    ap.add_argument("--no-shared", action="store_true")
    ap.add_argument("--no-cad", action="store_true")
    ap.add_argument("--shared-dir", default=SHARED_DIR)
    ap.add_argument("--cad-dir", default=os.path.join(ROOT, "build", "cad-parts"))
    ap.add_argument("--match", default="", help="only runs whose id holds this text")
    ap.add_argument("--family", default="", help="only families whose name holds this text")
    ap.add_argument("--tetgen-cache", default=CACHE)
    ap.add_argument("--refresh-tetgen", action="store_true")
    ap.add_argument("--json", default="")
    ap.add_argument("--report", default="", help="also write the report to this file")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"))
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.compare:
        compare(*args.compare)
        return
    if args.module:
        # Absolute here: each child runs in a directory of its own, where a
        # relative path would name nothing and the venv's own build be timed.
        args.module = os.path.abspath(args.module)
        sys.path.insert(0, args.module)
    import _quenlith

    t_start = time.perf_counter()
    todo = runs(args)
    cache = {}
    if os.path.exists(args.tetgen_cache) and not args.refresh_tetgen:
        with open(args.tetgen_cache) as f:
            cache = json.load(f)
    elif os.path.exists(args.tetgen_cache):
        with open(args.tetgen_cache) as f:
            old = json.load(f)
        keep = {r["id"] for r in todo}
        cache = {k: v for k, v in old.items() if k not in keep}
    base = {"shared_dir": args.shared_dir, "cad_dir": os.path.abspath(args.cad_dir), "timeout": args.timeout,
            "module": args.module}
    jobs = []
    for r in todo:
        job = dict(base, source=r["source"], name=r["name"], size=r["size"])
        jobs.append((r, dict(job, mesher="ours")))
        if r["id"] in cache and cache[r["id"]].get("digest") != r.get("digest"):
            del cache[r["id"]]
        if r["id"] not in cache:
            jobs.append((r, dict(job, mesher="tetgen")))
    # Files and the largest first, so that the long runs do not end the list alone.
    rank = {"shared": 0, "cad": 1, "corpus": 2, "drawn-part": 3, "drawn-case": 4}
    jobs.sort(key=lambda j: rank[j[0]["source"]])
    free = queue.Queue()
    for cpu in cpus_for(args.jobs):
        free.put(cpu)
    lock = threading.Lock()
    done = [0]
    ours_seconds = [0.0]
    tetgen_runs = sum(j["mesher"] == "tetgen" for _, j in jobs)
    print(f"{len(todo)} runs: {len(jobs)} children on CPUs {sorted(free.queue)} "
          f"({tetgen_runs} TetGen runs, the rest cached)", file=sys.stderr, flush=True)

    def work(item):
        r, job = item
        cpu = free.get()
        try:
            t0 = time.perf_counter()
            result = run_child(job, cpu)
            dt = time.perf_counter() - t0
        finally:
            free.put(cpu)
        with lock:
            r[job["mesher"]] = result
            done[0] += 1
            if job["mesher"] == "ours":
                ours_seconds[0] += dt
            else:
                cache[r["id"]] = dict(result, digest=r.get("digest"))
                if done[0] % 50 == 0:
                    save_cache(args.tetgen_cache, cache)
            if done[0] % 100 == 0:
                print(f"  {done[0]} of {len(jobs)} done, {time.perf_counter() - t_start:.0f} s",
                      file=sys.stderr, flush=True)

    with cf.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(work, jobs))
    save_cache(args.tetgen_cache, cache)
    for r in todo:
        r.setdefault("tetgen", cache.get(r["id"]))
        r["misses"] = judge(r)
    keep_no_size(todo)
    data = {"meta": {"module": os.path.dirname(os.path.abspath(_quenlith.__file__)), "jobs": args.jobs,
                     "timeout": args.timeout, "argv": sys.argv[1:], "date": time.strftime("%Y-%m-%d %H:%M:%S"),
                     "seconds": time.perf_counter() - t_start, "ours_seconds": ours_seconds[0] / max(args.jobs, 1),
                     "tetgen_runs": tetgen_runs},
            "runs": todo, "families": summarise(todo)}
    report(data)
    if args.report:
        with open(args.report, "w") as f:
            report(data, f)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(data, f, indent=0)


def save_cache(path, cache):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(cache, f)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
