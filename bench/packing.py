"""Mesh packing against the strongest Python peer, numpy, on the same input.

1. pack_coordinates of about 1, 20 and 100 MB of f32 (a Python list of floats) against
   base64.b64encode(numpy.asarray(coords, "<f4").tobytes()) with the same range check, and
   unpack_coordinates against numpy.frombuffer(base64.b64decode(text), "<f4").tolist().
2. pack_mesh_batch_bytes of about 1, 20 and 100 MB of meshes (little-endian f64 coordinates and
   u32 indices) against numpy: astype to f4 and i4 with the range and per-mesh index checks.

Outputs are checked equal; runs are interleaved; medians with min and max (benchlib.compare).
The whole table is also in bench/run_all.py with the allocator setting varied.
"""
import base64
import os
import random
import struct
import sys

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402
from benchlib import compare  # noqa: E402

import numpy as np  # noqa: E402



def row(label, size_mb, ours, peer, peer_name):
    a, b = compare(ours, peer, rounds=7 if size_mb < 50 else 3)
    print(f"  {label:<24} {size_mb:6.0f} MB  module {a.text():<30} {peer_name} {b.text():<30} ratio {b.median / a.median:5.2f}")


def coordinates_bench(size):
    n = size // 4 // 3 * 3
    coords = np.random.default_rng(1).uniform(-99999.0, 99999.0, n).tolist()

    def peer():
        f = np.asarray(coords, dtype="<f4")
        if len(coords) % 3 or not (np.abs(f) < 1e5).all():
            raise ValueError("not packable")
        return base64.b64encode(f.tobytes()).decode()

    text = qc.pack_coordinates(coords)
    assert text == peer()
    row("pack_coordinates", size / 1e6, lambda: qc.pack_coordinates(coords), peer, "numpy+b64encode")
    decode = lambda: np.frombuffer(base64.b64decode(text), "<f4").tolist()  # noqa: E731
    assert qc.unpack_coordinates(text) == decode()
    row("unpack_coordinates", size / 1e6, lambda: qc.unpack_coordinates(text), decode, "numpy+b64decode")


def make_meshes(target_bytes):
    rng = random.Random(2)
    # One template set of meshes, repeated: building 100 MB of random floats in Python would
    # dominate the run and the values do not change the work.
    templates = []
    for _ in range(64):
        nv = rng.randrange(200, 2000)
        nt = nv * 2
        coords = [rng.uniform(-5e4, 5e4) for _ in range(3 * nv)]
        idx = [rng.randrange(nv) for _ in range(3 * nt)]
        templates.append((struct.pack(f"<{len(coords)}d", *coords), struct.pack(f"<{len(idx)}I", *idx),
                          len(coords), len(idx)))
    cparts, iparts, spans = [], [], []
    c_at = i_at = size = 0
    k = 0
    while size < target_bytes:
        cb, ib, nc, ni = templates[k % len(templates)]
        cparts.append(cb)
        iparts.append(ib)
        spans.append((c_at, nc, i_at, ni))
        c_at += nc
        i_at += ni
        size += len(cb) + len(ib)
        k += 1
    return b"".join(cparts), b"".join(iparts), spans


def numpy_batch(cbytes, ibytes, spans):
    coords = np.frombuffer(cbytes, dtype="<f8")
    idx = np.frombuffer(ibytes, dtype="<u4")
    f32 = coords.astype("<f4")
    if not np.all(np.abs(f32) < 1e5):
        raise ValueError("range")
    for c0, nc, i0, ni in spans:
        if ni and idx[i0:i0 + ni].max() >= nc // 3:
            raise ValueError("index")
    return f32.tobytes(), idx.astype("<i4").tobytes()


def batch_bench(size):
    cbytes, ibytes, spans = make_meshes(size)
    limits = dict(max_meshes=len(spans), max_coordinate_values=len(cbytes) // 8, max_indices=len(ibytes) // 4,
                  max_output_bytes=2**63)
    out = qc.pack_mesh_batch_bytes(cbytes, ibytes, spans, **limits)
    ref = numpy_batch(cbytes, ibytes, spans)
    assert out["coordinate_bytes"] == ref[0] and out["index_bytes"] == ref[1]
    row("pack_mesh_batch_bytes", (len(cbytes) + len(ibytes)) / 1e6,
        lambda: qc.pack_mesh_batch_bytes(cbytes, ibytes, spans, **limits),
        lambda: numpy_batch(cbytes, ibytes, spans), "numpy astype+checks")


if __name__ == "__main__":
    for mb in (1, 20, 100):
        coordinates_bench(mb * 1_000_000)
        batch_bench(mb * 1_000_000)
