#!/usr/bin/env bash
# Set-up, Release build, then every test: the C++ unit tests (ctest) and the Python tests (pytest),
# both spread over the CPUs this command may use (its affinity, as `taskset` sets it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
cpus=$(.venv/bin/python -c 'import os; print(len(os.sched_getaffinity(0)))')
(cd build && ctest --output-on-failure -j "$cpus")
# One xdist worker a CPU; tests/conftest.py pins each to its share of them and sends
# the longest tests out first, one at a time, so that no worker waits behind another.
.venv/bin/python -m pytest -q -n "$cpus" --dist load --maxschedchunk 1 tests
