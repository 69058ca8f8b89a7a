"""decode_binary_result on a 4096 x 4096 f32 numeric grid with validity, beside the numpy route
that checks the same contract (frombuffer, unpackbits, isfinite on the valid cells, the zero
check of the masked cells) and copies the two sections into bytes, as the module does.

    QL_MODULE_DIR=build/python python3 bench/binary_result.py

Target: the module at least 1.5x faster than the numpy route. Both outputs are compared.
Medians of interleaved runs, with min and max.
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import time

import numpy as np

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

LIMITS = dict(max_total_bytes=1 << 34, max_metadata_bytes=1 << 20, max_sections=16,
              max_elements_per_section=1 << 34, max_metadata_depth=32, max_cells=1 << 34,
              max_triangle_values=0)


def frame(n_side=4096):
    n = n_side * n_side
    rng = np.random.default_rng(3)
    values = (rng.random(n, dtype=np.float32) * 100).astype("<f4")
    valid = rng.random(n) > 0.1
    values[~valid] = 0
    bits = np.packbits(valid, bitorder="little").tobytes()
    md = json.dumps({"schemaVersion": 1, "shape": [n_side, n_side], "root": "object"}).encode()
    md_pad = md + b"\0" * (-len(md) % 8)
    v = values.tobytes()
    pos = 32 + 64 + len(md_pad)
    table = struct.pack("<HBBIQQQ", 1, 4, 0, 0, n, pos, len(v)) + struct.pack(
        "<HBBIQQQ", 2, 1, 0, 0, len(bits), pos + len(v), len(bits))
    body = v + bits + b"\0" * (-len(bits) % 8)
    total = pos + len(body)
    header = b"QLBF\r\n\x1a\n" + struct.pack("<HHHHIIQ", 1, 2, 0, 0, len(md), 2, total)
    return header + table + md_pad + body, n, pos, len(v), len(bits)


def numpy_route(buf, n, pos, vlen, blen):
    values = np.frombuffer(buf, dtype="<u4", count=n, offset=pos)
    bits = np.frombuffer(buf, dtype=np.uint8, count=blen, offset=pos + vlen)
    valid = np.unpackbits(bits, bitorder="little", count=n).astype(bool)
    if np.any((values[valid] & 0x7F800000) == 0x7F800000):
        raise ValueError("not finite")
    if np.any(values[~valid] != 0):
        raise ValueError("not canonical")
    return [values.tobytes(), bits.tobytes()]


def main():
    buf, n, pos, vlen, blen = frame()
    ours = [s["bytes"] for s in q.decode_binary_result(buf, **LIMITS)["sections"]]
    assert ours == numpy_route(buf, n, pos, vlen, blen)
    t_ours, t_np = [], []
    for _ in range(9):
        t = time.perf_counter()
        q.decode_binary_result(buf, **LIMITS)
        t_ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        numpy_route(buf, n, pos, vlen, blen)
        t_np.append(time.perf_counter() - t)
    mo, mn = statistics.median(t_ours), statistics.median(t_np)
    print("frame %.1f MB" % (len(buf) / 1e6))
    print("decode_binary_result  median %.1f ms (min %.1f, max %.1f)" % (mo * 1e3, min(t_ours) * 1e3, max(t_ours) * 1e3))
    print("numpy route           median %.1f ms (min %.1f, max %.1f)" % (mn * 1e3, min(t_np) * 1e3, max(t_np) * 1e3))
    print("speed-up %.2fx (target >= 1.5x)  MIMALLOC_PURGE_DELAY=%s" % (mn / mo, os.environ.get("MIMALLOC_PURGE_DELAY")))
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        env = dict(os.environ, MIMALLOC_PURGE_DELAY="1000")
        subprocess.run([sys.executable, __file__, "--once"], env=env, check=True)


if __name__ == "__main__":
    main()
