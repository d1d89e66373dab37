import importlib
import os
import re
import subprocess

import pytest

# The CPUs this run was given (its affinity when the process started), kept before
# a worker narrows its own.
GIVEN_CPUS = frozenset(os.sched_getaffinity(0))


def worker_cpus(cpus, index, count):
    """The CPUs of worker `index` of `count`, its own first: an even share of `cpus`,
    and never fewer than two where there are two, so that every worker's pool runs
    the code paths meant for several threads. With more workers than pairs of CPUs,
    neighbouring workers share one CPU; their first CPUs still differ while there
    are at least as many CPUs as workers."""
    cpus = sorted(cpus)
    n = len(cpus)
    start = index * n // count
    end = max((index + 1) * n // count, start + 2)
    return [cpus[k % n] for k in range(start, min(end, start + n))]


def pin_process(cpus):
    """Every thread of this process onto `cpus`; threads started later inherit it."""
    for task in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(task), cpus)
        except ProcessLookupError:  # the thread ended meanwhile
            pass


def pytest_configure(config):
    # Under xdist, each worker runs on its own share of the CPUs. oneTBB (the module's
    # pool), OpenBLAS and numpy size their pools from the affinity they first see, so
    # this comes before any of them is loaded: the test modules import them later, at
    # collection.
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker is None:
        return
    share = worker_cpus(GIVEN_CPUS, int(worker.removeprefix("gw")), int(os.environ["PYTEST_XDIST_WORKER_COUNT"]))
    pin_process(share)
    # The tests comparing one thread with all run the same script in two children:
    # one given the argument "one", which narrows itself to the first CPU it may use,
    # and one left on all of them. The second gets every CPU of the run back, as it
    # would without workers, so that "all" means all. The first starts on this
    # worker's own first CPU alone: on every CPU, the children of all workers would
    # narrow to the same one and queue there. A child inherits the affinity of the
    # thread that starts it, so that thread is moved for the start only.
    start = subprocess.Popen.__init__

    def start_on_its_cpus(self, args, *rest, **kwargs):
        one = isinstance(args, (list, tuple)) and list(args[-1:]) == ["one"]
        own = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {share[0]} if one else GIVEN_CPUS)
        try:
            start(self, args, *rest, **kwargs)
        finally:
            os.sched_setaffinity(0, own)

    subprocess.Popen.__init__ = start_on_its_cpus


# Tests that run their work twice in child interpreters, once on a single CPU, to
# compare one thread with all: the longest of the run.
ONE_AND_ALL = re.compile(r"one_thread|one_and_all")


def pytest_collection_modifyitems(config, items):
    # Under xdist, the longest tests go first, so that the run does not end waiting
    # for one of them started last: the one-and-all comparisons, then the volume
    # mesher's, then the rest in their order. Every worker sorts the same way, as
    # xdist needs.
    if os.environ.get("PYTEST_XDIST_WORKER") is None:
        return

    def rank(item):
        if ONE_AND_ALL.search(item.originalname if isinstance(item, pytest.Function) else item.name):
            return 0
        return 1 if item.path.name == "test_volume.py" else 2

    items.sort(key=rank)


@pytest.fixture(scope="session")
def hooks():
    """The test-only entry points into the binding layer."""
    return importlib.import_module("_quenlith_testhooks")
