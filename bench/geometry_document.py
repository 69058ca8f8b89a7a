"""geometry_document_json on a large schema-1 geometry document against numpy running the same
checks on the same bytes.

The document: about 10 million f32 coordinates in 1,000 meshes (3,333 vertices and 6,666
triangles each, ~120 MB of frame). The numpy route reads the metadata with json.loads, views the
sections with np.frombuffer, checks every coordinate finite and below 1e5 in magnitude and every
mesh's index maximum against its vertex count (np.maximum.reduceat) - the numeric work of the
structural check, without its other rules.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from benchlib import best  # noqa: E402
import quenlor_core as qc  # noqa: E402
import numpy as np  # noqa: E402
from geometry_frames import schema1  # noqa: E402

MESHES = 1000
VERTICES = 3333
TRIANGLES = 2 * VERTICES


def build():
    rng = np.random.default_rng(1)
    coords = rng.uniform(-99999.0, 99999.0, size=MESHES * VERTICES * 3).astype("<f4")
    idx = rng.integers(0, VERTICES, size=MESHES * TRIANGLES * 3, dtype=np.uint32).astype("<u4")
    groups = [{"name": "geometries", "meshes": [
        {"id": "m%d" % m, "coordinateStart": m * VERTICES * 3, "coordinateCount": VERTICES * 3,
         "indexStart": m * TRIANGLES * 3, "indexCount": TRIANGLES * 3} for m in range(MESHES)]}]
    return schema1({"schemaVersion": 1, "groups": groups}, coords.tobytes(), idx.tobytes())


def numpy_route(frame):
    md_len, n = struct.unpack_from("<II", frame, 16)
    md = json.loads(frame[32 + 32 * n:32 + 32 * n + md_len])
    (c_count, c_off), (i_count, i_off) = (struct.unpack_from("<QQ", frame, 32 + 32 * k + 8) for k in range(2))
    c = np.frombuffer(frame, dtype="<f4", count=c_count, offset=c_off)
    i = np.frombuffer(frame, dtype="<u4", count=i_count, offset=i_off)
    if not (np.isfinite(c).all() and (np.abs(c) < 1e5).all()):
        raise ValueError("coordinate")
    meshes = [m for g in md["groups"] for m in g["meshes"]]
    starts = np.array([m["indexStart"] for m in meshes], dtype=np.int64)
    vertex_counts = np.array([m["coordinateCount"] // 3 for m in meshes], dtype=np.int64)
    if (np.maximum.reduceat(i, starts) >= vertex_counts).any():
        raise ValueError("index")
    return md


def main():
    frame = build()
    mb = len(frame) / 1e6
    ours_md = json.loads(qc.geometry_document_json(frame))["metadata"]
    assert ours_md == numpy_route(frame)
    print(f"geometry_document_json, schema 1, {MESHES} meshes, {MESHES * VERTICES * 3} coordinates ({mb:.0f} MB)")
    results = []
    for _ in range(3):  # interleaved rounds
        results.append((best(lambda: numpy_route(frame), 3), best(lambda: qc.geometry_document_json(frame), 3)))
    py = min(r[0] for r in results)
    ours = min(r[1] for r in results)
    print(f"  numpy (frombuffer, isfinite/abs, maximum.reduceat) {py * 1e3:8.1f} ms  {mb / py:8.0f} MB/s")
    print(f"  quenlor_core.geometry_document_json             {ours * 1e3:8.1f} ms  {mb / ours:8.0f} MB/s"
          f"  {py / ours:5.2f}x")


if __name__ == "__main__":
    main()
