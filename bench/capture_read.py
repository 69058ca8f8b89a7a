"""The capture read step (C++ Google Benchmark, bench_capture_read) beside Python's json.loads of
the same ~50 MB capture document (target >= 4x). Build the bench first:
cmake -S . -B build-bench -G Ninja -DQL_BUILD_BENCH=ON -DQL_BUILD_TESTS=OFF &&
cmake --build build-bench --target bench_capture_read (bench/README.md).
"""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

import benchlib
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def make_document(target):
    rng = random.Random(5)
    parts = ['{"v":1,"geometries":{']
    size = len(parts[0])
    b = 0
    while size < target:
        coords = ",".join(f"{rng.uniform(-500, 500):.6f}" for _ in range(300))
        idx = ",".join(str(rng.randrange(100)) for _ in range(300))
        item = ("," if b else "") + f'"b{b}":{{"coordinates":[{coords}],"indices":[{idx}]}}'
        parts.append(item)
        size += len(item)
        b += 1
    parts.append('},"ground-geometry":{"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]}},'
                 '"terrain-alignment":"auto-align"}')
    return "".join(parts).encode()


def main():
    exe = benchlib.cxx_bench("capture_read")
    doc = make_document(50 << 20)
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(doc)
        path = f.name
    try:
        times, cpu_times = [], []
        for _ in range(5):
            t, c = time.perf_counter(), time.process_time()
            json.loads(doc)
            times.append(time.perf_counter() - t)
            cpu_times.append(time.process_time() - c)
        out = subprocess.run([exe, "--benchmark_filter=BM_CaptureRead", "--benchmark_format=json",
                              "--benchmark_repetitions=5"],
                             env=dict(os.environ, QL_CAPTURE_DOC=path), check=True, capture_output=True).stdout
        rows = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
        runs = [r["real_time"] / 1e3 for r in rows]
        cpu_runs = [r["cpu_time"] / 1e3 for r in rows]
    finally:
        os.unlink(path)
    ours, peer = statistics.median(runs), statistics.median(times)
    print(f"document {len(doc) / 1e6:.1f} MB (load average {os.getloadavg()[0]:.1f})")
    print(f"capture read: {ours * 1e3:.1f} ms (min {min(runs) * 1e3:.1f}, max {max(runs) * 1e3:.1f})")
    print(f"json.loads:   {peer * 1e3:.1f} ms (min {min(times) * 1e3:.1f}, max {max(times) * 1e3:.1f})")
    print(f"speed-up {peer / ours:.2f}x wall (target >= 4x)")
    # On a loaded machine wall time mostly measures waiting for a core: CPU time beside it.
    print(f"speed-up {statistics.median(cpu_times) / statistics.median(cpu_runs):.2f}x CPU time "
          f"({statistics.median(cpu_runs) * 1e3:.1f} ms vs {statistics.median(cpu_times) * 1e3:.1f} ms)")


if __name__ == "__main__":
    sys.exit(main())
