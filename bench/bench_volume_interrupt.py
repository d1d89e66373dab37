"""How soon Ctrl+C stops `volume`, measured from another process: a child runs
volume on one envelope; this process sends it SIGINT at a spread of moments
into the call and reads, from the child, when KeyboardInterrupt reached Python
(both on CLOCK_MONOTONIC, one clock for the machine). A timer thread in the
child could not measure this: `volume` holds the interpreter while it runs.

The envelopes: near-degenerate skins that recovery once took minutes on (a
1 x 1e-6 x 1 slab with its nodes moved by 6e-9 along it and 6e-15 across, a
sphere with a node 1e-12 from another), and large fills (the unit sphere of
2048 triangles at about 10^5 and 10^6 cells, the 32 x 32 cube skin).

Run: PYTHONPATH=build/python python bench/bench_volume_interrupt.py [--shots 8] [--cases slab,sphere-1e6]"""
import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import _quenlith as q
    import envelopes
    case = sys.argv[2]
    if case == "slab":
        P, F = envelopes.box_skin((1.0, 1e-6, 1.0), (8, 8, 8))
        move = np.random.default_rng(5).uniform(-1, 1, P.shape)
        move[:, [0, 2]] *= 6e-9
        move[:, 1] *= 6e-15
        P, size = P + move, None
    elif case == "near-duplicate":
        P, F = envelopes.octa_sphere(8)
        P = P.copy()
        a, b = F[10][0], F[10][1]
        P[a] = P[b] + 1e-12 * (P[a] - P[b])
        size = None
    elif case.startswith("sphere"):
        P, F = envelopes.octa_sphere(16)
        size = 0.05 if case == "sphere-1e5" else 0.023
    else:
        P, F = envelopes.box_skin((1.0, 1.0, 1.0), (32, 32, 32))
        size = 1.0 / 32
    env = envelopes.to_mesh(P, F)
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    try:
        while True:  # the call again until the signal comes (a refusal counts as a call)
            try:
                q.volume(env, size)
            except RuntimeError:
                pass
            print("done", time.monotonic() - start, flush=True)
    except KeyboardInterrupt:
        print("caught", time.monotonic(), flush=True)
""")


def one_shot(tests, case, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD, tests, case], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    child.stdin.write("go\n")
    child.stdin.flush()
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    caught = None
    for line in child.stdout:
        if line.startswith("caught"):
            caught = float(line.split()[1])
    child.wait()
    return None if caught is None else caught - sent


def call_time(tests, case):
    """One call's seconds, from a child that runs it once and is then stopped."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, tests, case], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    child.stdout.readline()
    child.stdin.write("go\n")
    child.stdin.flush()
    line = child.stdout.readline()
    child.send_signal(signal.SIGINT)
    child.communicate()
    return float(line.split()[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=8)
    ap.add_argument("--cases", default="slab,near-duplicate,sphere-1e5,sphere-1e6,cube-32")
    args = ap.parse_args()
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
    print(f"{'envelope':16s} {'call s':>8s} {'shots':>6s} {'worst latency s':>16s} {'median s':>9s}")
    for case in args.cases.split(","):
        t = call_time(tests, case)
        # Moments spread over the call (and its first repeat, for short calls).
        delays = [0.05 + (2.0 * t if t < 1.0 else t) * (k + 0.5) / args.shots for k in range(args.shots)]
        lat = sorted(x for x in (one_shot(tests, case, d) for d in delays) if x is not None)
        print(f"{case:16s} {t:8.3f} {len(lat):6d} {lat[-1]:16.4f} {lat[len(lat) // 2]:9.4f}")


if __name__ == "__main__":
    main()
