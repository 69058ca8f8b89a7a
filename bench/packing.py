"""Mesh packing against the Python routes on the same input.

1. pack_coordinates of one million coordinates (a Python list of floats) against
   base64.b64encode(struct.pack("<%df" % n, *coords)), the route a host would write by hand
   (which checks neither the range nor the count), and unpack_coordinates against
   struct.unpack(base64.b64decode(text)).
2. pack_mesh_batch_bytes of ~100 MB of meshes (little-endian f64 coordinates and u32 indices)
   against a Python route of the same work: per mesh, the range and index checks, then
   struct-packing into f32 and i32 (numpy is shown as well when it is installed, as the fastest
   Python peer).
"""
import base64
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402
from benchlib import best  # noqa: E402

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None



def line(label, seconds, mb, base=None):
    extra = f"  {base / seconds:6.1f}x" if base else ""
    print(f"  {label:<44} {seconds * 1e3:9.1f} ms  {mb / seconds:9.1f} MB/s{extra}")


def coordinates_bench():
    n = 999_999  # one million coordinates, rounded down to whole vertices
    rng = random.Random(1)
    coords = [rng.uniform(-99999.0, 99999.0) for _ in range(n)]
    text = qc.pack_coordinates(coords)
    assert text == base64.b64encode(struct.pack(f"<{n}f", *coords)).decode()
    mb = n * 4 / 1e6  # packed bytes
    print(f"pack_coordinates, {n} coordinates ({mb:.1f} MB of f32, {len(text) / 1e6:.1f} MB of text)")
    py = best(lambda: base64.b64encode(struct.pack(f"<{n}f", *coords)).decode())
    ours = best(lambda: qc.pack_coordinates(coords))
    line("python: b64encode(struct.pack(...))", py, mb)
    line("quenlor_core.pack_coordinates", ours, mb, py)
    print()
    print("unpack_coordinates of the same text")
    fmt = f"<{n}f"
    py = best(lambda: list(struct.unpack(fmt, base64.b64decode(text))))
    ours = best(lambda: qc.unpack_coordinates(text))
    line("python: list(struct.unpack(b64decode(...)))", py, mb)
    line("quenlor_core.unpack_coordinates", ours, mb, py)
    print()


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


def python_batch(cbytes, ibytes, spans):
    # The same work in plain Python: decode, check every mesh, pack f32 and i32.
    coords = struct.unpack(f"<{len(cbytes) // 8}d", cbytes)
    idx = struct.unpack(f"<{len(ibytes) // 4}I", ibytes)
    for c0, nc, i0, ni in spans:
        nv = nc // 3
        for v in coords[c0:c0 + nc]:
            if not abs(v) < 1e5:
                raise ValueError(v)
        for i in idx[i0:i0 + ni]:
            if i >= nv:
                raise ValueError(i)
    return struct.pack(f"<{len(coords)}f", *coords), struct.pack(f"<{len(idx)}i", *idx)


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


def batch_bench():
    cbytes, ibytes, spans = make_meshes(100 * 1024 * 1024)
    mb = (len(cbytes) + len(ibytes)) / 1e6
    limits = dict(max_meshes=len(spans), max_coordinate_values=len(cbytes) // 8, max_indices=len(ibytes) // 4,
                  max_output_bytes=2**63)
    out = qc.pack_mesh_batch_bytes(cbytes, ibytes, spans, **limits)
    ref = python_batch(cbytes, ibytes, spans)
    assert out["coordinate_bytes"] == ref[0] and out["index_bytes"] == ref[1]
    print(f"pack_mesh_batch_bytes, {len(spans)} meshes, {mb:.1f} MB of input")
    py = best(lambda: python_batch(cbytes, ibytes, spans), repeat=2)
    ours = best(lambda: qc.pack_mesh_batch_bytes(cbytes, ibytes, spans, **limits))
    line("python: struct + per-mesh checks", py, mb)
    if np is not None:
        npt = best(lambda: numpy_batch(cbytes, ibytes, spans))
        line("numpy: astype + per-mesh checks", npt, mb)
    line("quenlor_core.pack_mesh_batch_bytes", ours, mb, py)
    if np is not None:
        print(f"  {'(vs numpy)':<44} {npt / ours:6.1f}x")


if __name__ == "__main__":
    coordinates_bench()
    batch_bench()
