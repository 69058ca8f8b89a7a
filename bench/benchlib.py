"""Shared pieces of the Python benchmarks: the module import path and the timer."""
import os
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(ROOT, "build", "python"))


def best(f, repeat=5):
    """The best of `repeat` wall-clock timings of f(), in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)
