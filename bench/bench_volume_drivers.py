"""volume's two drivers side by side: the earlier one, from a build made
before the staged pipeline replaced it (--earlier, that build's python
directory), and the staged pipeline, from this one. Without --earlier the
pipeline's rows alone are given.

  fills   the 2048-triangle sphere at h = 0.0286 (10^6 cells) and the cube
          skin of 32 squares a side at 1/32: seconds on one CPU (affinity) and
          on all, the minimum of --repeat runs taking turns;
  sets    the suite's share of the corpus (envelopes.cad_cases(1)), drawn
          parts 0 .. --parts - 1 and the envelopes in ../shared/volume: each
          envelope in a process of its own pinned to one CPU, --timeout
          seconds at most, checked by envelopes.soundness; per set, the
          refusals, the unsound meshes, the CPU-time ratio (pipeline over
          earlier: median, totals) and the worst-cell ratio.

Run: PYTHONPATH=build/python .venv/bin/python bench/bench_volume_drivers.py [fills] [sets]
     [--earlier DIR] [--repeat 3] [--parts 40] [--jobs 4] [--timeout 60]"""
import argparse
import concurrent.futures as cf
import json
import math
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
SHARED = os.path.join(HERE, "..", "..", "shared", "volume")
sys.path.insert(0, TESTS)


# The module directory of each driver (None: this one's, first on sys.path).
BUILDS = {"pipeline": None}


def driver_env(driver):
    """The environment of a child running `driver`: its build first on the path."""
    first = [BUILDS[driver]] if BUILDS[driver] else []
    return dict(os.environ, PYTHONPATH=os.pathsep.join(first + sys.path))


FILL = r"""
import json, os, sys, time
import numpy as np
if sys.argv[2] == "1":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import _quenlith as q, envelopes
if sys.argv[1] == "sphere":
    P, F = envelopes.octa_sphere(16); h = 0.0286
else:
    P, F = envelopes.box_skin((1, 1, 1), (32, 32, 32)); h = 1 / 32
env = envelopes.to_mesh(np.asarray(P, float), np.asarray(F))
t = time.perf_counter(); m = q.volume(env, h); dt = time.perf_counter() - t
print(json.dumps({"s": dt, "cells": sum(len(s) for s in m)}))
"""


def fills(repeat):
    best = {}
    for _ in range(repeat):
        for case in ("sphere", "cube"):
            for driver in BUILDS:
                for threads in ("1", "all"):
                    out = subprocess.run([sys.executable, "-c", FILL, case, threads], capture_output=True, text=True,
                                         env=driver_env(driver), check=True)
                    r = json.loads(out.stdout.strip().splitlines()[-1])
                    key = (case, driver, threads)
                    if key not in best or r["s"] < best[key]["s"]:
                        best[key] = r
    for case in ("sphere", "cube"):
        for driver in BUILDS:
            one, every = best[(case, driver, "1")], best[(case, driver, "all")]
            print(f"{case:7s} {driver:9s} one CPU {one['s']:7.3f} s  all {every['s']:7.3f} s  "
                  f"speed-up {one['s'] / every['s']:4.2f}x  cells {one['cells']}")


def cases(source, parts):
    import numpy as np
    import envelopes
    if source == "share":
        return [(c[0], c[1], c[2]) for c in envelopes.cad_cases(1)]
    if source == "drawn parts":
        return [envelopes.drawn_part(s)[:3] for s in range(parts)]
    out = []
    if os.path.isdir(SHARED):
        for f in sorted(os.listdir(SHARED)):
            if f.endswith(".npz"):
                def build(path=os.path.join(SHARED, f)):
                    d = np.load(path)
                    return d["P"].astype(float), d["F"].astype(np.int64)
                out += [(f[:-4], build, None), (f[:-4] + "@1.0", build, 1.0)]
    return out


def run_one(source, name, parts):
    import numpy as np
    import _quenlith as q
    import envelopes
    ((build, size),) = [(c[1], c[2]) for c in cases(source, parts) if c[0] == name]
    P, F = build()
    P, F = np.asarray(P, float), np.asarray(F, np.int64)
    t0 = time.process_time()
    try:
        mesh = q.volume(envelopes.to_mesh(P, F), size)
    except RuntimeError as e:
        return {"cpu": time.process_time() - t0, "refusal": str(e)[:150]}
    cpu = time.process_time() - t0
    T, X = envelopes.mesh_arrays(mesh)
    ids = np.array(sorted(X))
    pos = np.array([X[i] for i in ids])
    C = pos[np.searchsorted(ids, T)]
    a, b, c, d = (C[:, k] for k in range(4))
    six = np.einsum("ij,ij->i", d - a, np.cross(b - a, c - a))
    lmax = np.max([np.linalg.norm(e, axis=1) for e in (b - a, c - a, d - a, c - b, d - b, d - c)], axis=0)
    return {"cpu": cpu, "worst": float(np.min(math.sqrt(2.0) * six / lmax ** 3)),
            "unsound": bool(envelopes.soundness(P, F, mesh, 0))}


def run_set(source, driver, args):
    names = [c[0] for c in cases(source, args.parts)]
    cpus = sorted(os.sched_getaffinity(0))

    def child(item):
        i, name = item
        cmd = ["taskset", "-c", str(cpus[i % min(args.jobs, len(cpus))]), sys.executable, __file__, "--child",
               source, name, str(args.parts)]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout,
                                 env=driver_env(driver))
            return name, json.loads(out.stdout.strip().splitlines()[-1])
        except subprocess.TimeoutExpired:
            return name, {"cpu": args.timeout, "refusal": "over the time allowed"}
        except (IndexError, json.JSONDecodeError):
            return name, {"cpu": math.nan, "refusal": "crashed"}

    with cf.ThreadPoolExecutor(args.jobs) as ex:
        return dict(ex.map(child, list(enumerate(names))))


def sets(args):
    for source in ("share", "drawn parts", "shared"):
        b = run_set(source, "pipeline", args)
        if not b:
            continue
        if "earlier" not in BUILDS:
            print(f"{source}: {len(b)} envelopes; refused {sum('refusal' in v for v in b.values())}, unsound "
                  f"{sum(v.get('unsound', False) for v in b.values())}")
            for k in sorted(b):
                if "refusal" in b[k]:
                    print(f"    refused: {k}: {b[k]['refusal']}")
            continue
        a = run_set(source, "earlier", args)
        both = [k for k in a if "worst" in a[k] and "worst" in b.get(k, {})]
        print(f"{source}: {len(a)} envelopes; refused {sum('refusal' in v for v in a.values())} earlier, "
              f"{sum('refusal' in v for v in b.values())} pipeline; unsound {sum(v.get('unsound', False) for v in a.values())} / "
              f"{sum(v.get('unsound', False) for v in b.values())}")
        for k in sorted(b):
            if "refusal" in b[k] and "refusal" not in a.get(k, {}):
                print(f"    refused by the pipeline only: {k}: {b[k]['refusal']}")
            if "refusal" in a.get(k, {}) and "refusal" not in b[k]:
                print(f"    filled by the pipeline only: {k}")
        if both:
            cpu = [b[k]["cpu"] / max(a[k]["cpu"], 1e-3) for k in both]
            worst = [b[k]["worst"] / a[k]["worst"] if a[k]["worst"] > 0 else math.inf for k in both]
            print(f"    CPU pipeline / earlier: median {statistics.median(cpu):.2f}, max {max(cpu):.1f}; "
                  f"totals {sum(b[k]['cpu'] for k in both):.0f} s / {sum(a[k]['cpu'] for k in both):.0f} s")
            print(f"    worst cell pipeline / earlier: median {statistics.median(worst):.2f}; "
                  f"below half in {sum(w < 0.5 for w in worst)} of {len(both)}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(run_one(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("what", nargs="*", default=["fills", "sets"])
    ap.add_argument("--earlier", help="the python directory of a build of the earlier driver")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--parts", type=int, default=40)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()
    if args.earlier:
        BUILDS["earlier"] = os.path.abspath(args.earlier)
    if "fills" in args.what:
        fills(args.repeat)
    if "sets" in args.what:
        sets(args)


if __name__ == "__main__":
    main()
