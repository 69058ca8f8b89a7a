"""Shared pieces of the Python benchmarks: the module import path and the timers."""
import os
import statistics
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# Made absolute and passed on, so that worker processes started in another directory find the
# same module.
os.environ["QL_MODULE_DIR"] = os.path.abspath(os.environ.get("QL_MODULE_DIR") or os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.environ["QL_MODULE_DIR"])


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


def cxx_bench(name):
    """The path of the C++ benchmark executable bench_<name> (bench/<name>.cpp). When it is not
    built yet it is built here, into build-bench (configured once with QL_BUILD_BENCH=ON, two
    jobs); if that cannot be done, the exception says which commands to run."""
    import subprocess
    exe = os.path.join(ROOT, "build-bench", "bench", "bench_" + name)
    if os.path.exists(exe):
        return exe
    commands = [["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-bench"), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DQL_BUILD_BENCH=ON", "-DPython3_EXECUTABLE=/usr/bin/python3"],
                ["cmake", "--build", os.path.join(ROOT, "build-bench"), "--target", "bench_" + name]]
    print(f"building {exe} (first use)", flush=True)
    for c in commands:
        res = subprocess.run(c, env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2"), capture_output=True, text=True)
        if res.returncode != 0:
            raise FileNotFoundError(f"{exe} is not built and building it failed; run:\n  "
                                    + "\n  ".join(" ".join(x) for x in commands) + "\n" + res.stderr[-2000:])
    return exe
