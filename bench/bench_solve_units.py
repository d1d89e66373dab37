"""What `solve` costs on regular but ill-conditioned systems, against the same
models made benign, and what it decides in three unit systems.

For each pair it prints the time of one `solve` (analysis, factorisation, null-pivot
checks and the factorisations they call for, substitution; cache off) of the
ill-conditioned model and of its benign twin (same mesh, same pattern: a stocky
strip, a plate without contrast), and their ratio: the price of the null-pivot
checks and of the second factorisation. Times are the least of `repeat` runs. Then
each model of the tables is solved in pascals and metres, megapascals and
millimetres, and with E = 1, and the outcome printed.

Run it against two builds, alternately, to compare them:

    PYTHONPATH=build/python taskset -c 2 OPENBLAS_NUM_THREADS=1 \\
        .venv/bin/python bench/bench_solve_units.py [repeat]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import _quenlith as q  # noqa: E402
import test_solve as t  # noqa: E402

E1 = t.UNITS["E=1"]
PAIRS = [
    ("strip L/h 3000, 2000 cells", lambda: t.slender_strip(3000, 2000, E1), lambda: t.slender_strip(10, 2000, E1)),
    ("frame L/h 1e4, 1000 cells", lambda: t.cantilever("frame", 1e4, 1000, 10.0, E1)[:2],
     lambda: t.cantilever("frame", 10, 1000, 10.0, E1)[:2]),
    ("layers 1e10, 2e4 rows", lambda: t.layered_plate(100, 1e10, E1), lambda: t.layered_plate(100, 1.0, E1)),
    ("layers 1e10, 3e5 rows", lambda: t.layered_plate(386, 1e10, E1), lambda: t.layered_plate(386, 1.0, E1)),
    ("checkerboard 1e9, 3e5 rows", lambda: t.layered_plate(386, 1e9, E1, checkerboard=True),
     lambda: t.layered_plate(386, 1.0, E1, checkerboard=True)),
]


def best_time(K, f, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        q.solve(K, f, cache=False)
        best = min(best, time.perf_counter() - start)
    return best


def outcome(make, units):
    K, f = make(units)[:2]
    try:
        q.solve(K, f, cache=False)
        return "solved"
    except RuntimeError as e:
        return "refused" if "no pivot" in str(e) else str(e)


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"{'system':32s} {'ill (s)':>9s} {'benign (s)':>11s} {'ratio':>6s}")
    for name, ill, benign in PAIRS:
        a, b = ill(), benign()
        ti, tb = best_time(*a, repeat), best_time(*b, repeat)
        print(f"{name:32s} {ti:9.3f} {tb:11.3f} {ti / tb:6.2f}", flush=True)
    print()
    tables = [("mechanism", p.id, p.values[0]) for p in t.MECHANISMS if not p.marks] + \
             [("regular", p.id, p.values[0]) for p in t.REGULAR if not p.marks]
    print(f"{'kind':10s} {'model':36s} " + " ".join(f"{u:>8s}" for u in t.UNITS))
    for kind, name, make in tables:
        print(f"{kind:10s} {name:36s} " + " ".join(f"{outcome(make, u):>8s}" for u in t.UNITS.values()), flush=True)


if __name__ == "__main__":
    main()
