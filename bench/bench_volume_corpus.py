"""volume on the CAD-style and near-degenerate corpus (tests/envelopes.py,
cad_cases), beside TetGen with the surface kept (-pYq): per envelope the
outcome (cells or the refusal), seconds, and the worst cell's 6 sqrt(2) V /
l_max^3; then the worst of every family and the count of refusals.

Each case runs in a process of its own with a time limit (a case that runs
for minutes is a fault worth seeing, not a hang of the table).

With --drawn N the envelopes are instead N drawn at random beyond the
corpus (envelopes.drawn_case, seeds from --first): every one valid, so any
refusal is the mesher's. With --parts they are the CAD parts of
envelopes.FEATURE_SOLIDS (filleted boxes, spheres by longitude and latitude,
tubes, plates with a boss) in float64 and float32; with --full as well, in
three units; with --drawn N as well, N such parts drawn at random
(envelopes.drawn_part).

Run: PYTHONPATH=build/python /work/main/.venv-bench/bin/python bench/bench_volume_corpus.py
     [--full] [--drawn N [--first S] | --parts] [--match TEXT] [--no-tetgen] [--timeout 120] [--jobs 4]"""
import argparse
import concurrent.futures as cf
import json
import math
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


def worst_quality(P, T):
    import numpy as np

    P = np.asarray(P, float)
    T = np.asarray(T, np.int64).reshape(-1, 4)
    if len(T) == 0:
        return float("nan")
    a, b, c, d = (P[T[:, k]] for k in range(4))
    six = np.einsum("ij,ij->i", d - a, np.cross(b - a, c - a))
    edges = [b - a, c - a, d - a, c - b, d - b, d - c]
    lmax = np.max([np.linalg.norm(e, axis=1) for e in edges], axis=0)
    return float(np.min(math.sqrt(2.0) * np.abs(six) / lmax ** 3))


def cases(full, drawn, parts=False):
    import envelopes

    if drawn and parts:
        count, first = drawn
        return [(*envelopes.drawn_part(seed), "sound") for seed in range(first, first + count)]
    if drawn:
        return envelopes.drawn_cases(*drawn)
    if parts:
        units = (1.0, 1e-3, 1e3) if full else (1.0,)
        return [(name, build, None, "sound") for name, build in envelopes.feature_cases(units)]
    return envelopes.cad_cases(4 if full else 1)


def run_one(name, which, full, drawn, parts=False):
    import numpy as np

    import envelopes

    ((build, size, outcome),) = [c[1:] for c in cases(full, drawn, parts) if c[0] == name]
    P, F = build()
    P = np.asarray(P, float)
    F = np.asarray(F, np.int64)
    h = size
    if h is None:
        e = np.concatenate([P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 1]], P[F[:, 0]] - P[F[:, 2]]])
        h = float(np.linalg.norm(e, axis=1).mean())
    if which == "ours":
        import _quenlith as q

        t0 = time.perf_counter()
        try:
            mesh = q.volume(envelopes.to_mesh(P, F), size)
        except RuntimeError as e:
            return {"time": time.perf_counter() - t0, "refusal": str(e)}
        dt = time.perf_counter() - t0
        T, X = envelopes.mesh_arrays(mesh)
        ids = np.array(sorted(X))
        pos = np.array([X[i] for i in ids])
        idx = np.searchsorted(ids, T)
        problems = envelopes.soundness(P, F, mesh, 0)
        return {"time": dt, "cells": len(T), "worst": worst_quality(pos, idx), "problems": problems}
    import tetgen

    t = tetgen.TetGen(P, F.astype(np.int32))
    t0 = time.perf_counter()
    try:
        out = t.tetrahedralize(order=1, quality=True, nobisect=True, verbose=0)
    except Exception as e:  # noqa: BLE001 (any failure of the peer is its refusal)
        return {"time": time.perf_counter() - t0, "refusal": str(e)[:80]}
    dt = time.perf_counter() - t0
    nodes, elems = np.asarray(out[0]), np.asarray(out[1])
    if len(elems) == 0:
        return {"time": dt, "refusal": "no cells"}
    return {"time": dt, "cells": len(elems), "worst": worst_quality(nodes, elems)}


def child(args):
    name, which, full, drawn, parts, timeout = args
    cmd = [sys.executable, __file__, "--child", name, which] + (["--full"] if full else [])
    cmd += ["--parts"] if parts else []
    if drawn:
        cmd += ["--drawn", str(drawn[0]), "--first", str(drawn[1])]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return name, which, {"time": timeout, "refusal": f"timeout {timeout} s"}
    try:
        return name, which, json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return name, which, {"time": float("nan"), "refusal": "crash: " + out.stderr.strip()[-200:]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--match", default="")
    ap.add_argument("--no-tetgen", action="store_true")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--drawn", type=int, default=0)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--parts", action="store_true")
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--json", default="")
    args = ap.parse_args()
    drawn = (args.drawn, args.first) if args.drawn else None
    if args.child:
        print(json.dumps(run_one(args.child[0], args.child[1], args.full, drawn, args.parts)))
        return
    chosen = [c for c in cases(args.full, drawn, args.parts) if args.match in c[0]]
    which = ["ours"] + ([] if args.no_tetgen else ["tetgen"])
    jobs = [(c[0], w, args.full, drawn, args.parts, args.timeout) for c in chosen for w in which]
    results = {}
    with cf.ThreadPoolExecutor(args.jobs) as pool:
        for name, w, r in pool.map(child, jobs):
            results.setdefault(name, {})[w] = r

    def cell(r):
        if r is None:
            return "-"
        if "refusal" in r:
            return "REFUSED " + r["refusal"][:60]
        bad = " UNSOUND" if r.get("problems") else ""
        return f"{r['cells']:8d} {r['time']:7.3f}s q={r['worst']:.2e}{bad}"

    refused = unsound = 0
    worse = []
    for name, _, _, outcome in chosen:
        r = results[name]
        ours, peer = r.get("ours"), r.get("tetgen")
        print(f"{name:60s} {cell(ours):90s} | {cell(peer)}")
        if outcome == "sound" and "refusal" in ours:
            refused += 1
        if ours.get("problems"):
            unsound += 1
        # The same cell measured from its corners in another order differs
        # in the last bits: only a gap beyond that is a worse cell.
        if peer and "worst" in ours and "worst" in peer and ours["worst"] < peer["worst"] * (1.0 - 1e-9):
            worse.append(name)
    print(f"\n{len(chosen)} envelopes: {refused} valid ones refused, {unsound} unsound, "
          f"{len(worse)} with a worse cell than TetGen's")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f)


if __name__ == "__main__":
    main()
