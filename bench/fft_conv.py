"""The planned convolution of the wind blend against scipy.signal.fftconvolve: a 976 x 976 window
and a 49 x 49 kernel ("same" output), one thread each. Runs the kernel benchmark (build-bench/
bench/bench_fft_conv, or the path in QL_FFT_BENCH; configure build-bench with -DQL_BUILD_BENCH=ON)
and times scipy in the same run. Target: convolve_same within 1.5x of scipy."""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy import signal

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def scipy_ms(rounds=15):
    rng = np.random.default_rng(1)
    a = rng.uniform(0, 5, size=(976, 976))
    k = rng.uniform(0, 1, size=(49, 49))
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        signal.fftconvolve(a, k, mode="same")
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3, min(times) * 1e3


def main():
    binary = os.environ.get("QL_FFT_BENCH") or os.path.join(ROOT, "build-bench", "bench", "bench_fft_conv")
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=9",
                          "--benchmark_report_aggregates_only=true"],
                         env=dict(os.environ, OMP_NUM_THREADS="1"), check=True, capture_output=True, text=True)
    ours = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out.stdout)["benchmarks"]
            if b.get("aggregate_name") == "median"}
    s_med, s_min = scipy_ms()
    conv = ours["BM_ConvolveSame976"]
    print(f"976x976 'same' convolution with a 49x49 kernel, one thread; load {os.getloadavg()[0]:.1f}")
    print(f"  convolve_same (plan built once) {conv:7.2f} ms   plan {ours['BM_Plan976']:6.2f} ms")
    print(f"  scipy.signal.fftconvolve        {s_med:7.2f} ms (min {s_min:.2f})")
    print(f"  ratio ours / scipy {conv / s_med:4.2f} (target <= 1.5)")


if __name__ == "__main__":
    sys.exit(main())
