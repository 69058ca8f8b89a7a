"""surface_values_f64 on 10^7 cells of each kind beside numpy on the same bytes.

numpy's form for "f2", "f4", "f8" is frombuffer(...).astype(float64).tobytes(); for "i2" it unpacks
the validity bitmap, divides and puts NaN where the bit is clear. Both outputs are compared; runs
are interleaved; median, min and max of each are printed, with the purge delay of the allocator
as set in the environment (run once with MIMALLOC_PURGE_DELAY=1000 to see page-fault cost apart).

    QL_MODULE_DIR=build/python python3 bench/surface_values.py [--cells 10000000] [--runs 7]
"""
import argparse
import os
import statistics
import time

import benchlib  # noqa: F401  (module path)
import numpy as np
import quenlor_core as q


def numpy_f64(values, dtype, divisor, valid, n):
    if dtype != "i2":
        return np.frombuffer(values, dtype="<" + dtype).astype(np.float64).tobytes()
    bits = np.unpackbits(np.frombuffer(valid, dtype=np.uint8), bitorder="little")[:n].astype(bool)
    x = np.frombuffer(values, dtype="<i2").astype(np.float64) / divisor
    return np.where(bits, x, np.nan).tobytes()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10_000_000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    n = args.cells
    rng = np.random.default_rng(3)
    valid_bits = rng.random(n) < 0.9
    columns = {
        "f2": (rng.uniform(-100, 100, n).astype("<f2").tobytes(), 1, None),
        "f4": (rng.uniform(-1e6, 1e6, n).astype("<f4").tobytes(), 1, None),
        "i2": (rng.integers(-32768, 32767, n, dtype="<i2").tobytes(), 100,
               np.packbits(valid_bits, bitorder="little").tobytes()),
        "f8": (rng.uniform(-1e6, 1e6, n).astype("<f8").tobytes(), 1, None),
    }
    print("surface_values_f64, %d cells, MIMALLOC_PURGE_DELAY=%s" % (n, os.environ.get("MIMALLOC_PURGE_DELAY", "default")))
    print("%-4s %28s %28s %8s" % ("kind", "ours ms (median min max)", "numpy ms (median min max)", "speed-up"))
    for dtype, (values, divisor, valid) in columns.items():
        ours = q.surface_values_f64(values, dtype, divisor, valid, 0, n)
        peer = numpy_f64(values, dtype, divisor, valid, n)
        assert np.array_equal(np.frombuffer(ours), np.frombuffer(peer), equal_nan=True), dtype
        del ours, peer
        t_ours, t_peer = [], []
        for _ in range(args.runs):
            t = time.perf_counter()
            q.surface_values_f64(values, dtype, divisor, valid, 0, n)
            t_ours.append(time.perf_counter() - t)
            t = time.perf_counter()
            numpy_f64(values, dtype, divisor, valid, n)
            t_peer.append(time.perf_counter() - t)
        mo, mp = statistics.median(t_ours), statistics.median(t_peer)
        print("%-4s %10.1f %7.1f %7.1f   %10.1f %7.1f %7.1f %7.2fx" % (
            dtype, 1e3 * mo, 1e3 * min(t_ours), 1e3 * max(t_ours), 1e3 * mp, 1e3 * min(t_peer), 1e3 * max(t_peer),
            mp / mo))


if __name__ == "__main__":
    main()
