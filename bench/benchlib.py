"""Shared pieces of the Python benchmarks: the module import path and the timers."""
import os
import statistics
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


class Stats:
    """Median, minimum and maximum of a list of timings, in seconds."""

    def __init__(self, times):
        self.times = sorted(times)
        self.median = statistics.median(times)
        self.min = self.times[0]
        self.max = self.times[-1]

    def text(self):
        return f"{_ms(self.median)} ({_ms(self.min)}-{_ms(self.max)})"


def _ms(s):
    if s >= 0.1:
        return f"{s * 1e3:.0f} ms"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def compare(ours, peer, rounds=7, inner=1):
    """Times two callables interleaved (A B B A A B ...) so that drifts of the machine fall on
    both alike. `inner` calls make one timing (for calls in the microseconds). Returns the Stats
    of each, per call."""
    a, b = [], []

    def once(f, into):
        t = time.perf_counter()
        for _ in range(inner):
            f()
        into.append((time.perf_counter() - t) / inner)

    ours(), peer()  # warm: first-use costs (imports, pool start) are not the figure
    for r in range(rounds):
        if r % 2 == 0:
            once(ours, a)
            once(peer, b)
        else:
            once(peer, b)
            once(ours, a)
    return Stats(a), Stats(b)
