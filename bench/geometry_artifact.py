"""geometry_artifact on a ~50 MB request body of 20,000 meshes against the Python route on the same
body: json.loads, numpy f32/u32 packing with the range and index checks, the metadata as JSON,
zipfile (DEFLATE level 1) and hashlib for the two digests.

The Python route does less than the module: no exact weld, no column tables, no read-back of the
document. Both produce a deflated one-entry archive of about the same size.
"""
import hashlib
import io
import json
import os
import random
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from benchlib import best  # noqa: E402
import quenlor_core as qc  # noqa: E402
import numpy as np  # noqa: E402

MESHES = 20_000
VERTICES = 60
TRIANGLES = 100
LIMITS = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=16384, max_meshes=MESHES, max_instances=0)


def build():
    rng = random.Random(5)
    meshes = {}
    for m in range(MESHES):
        coords = [round(rng.uniform(-500.0, 500.0), 4) for _ in range(3 * VERTICES)]
        idx = [rng.randrange(VERTICES) for _ in range(3 * TRIANGLES)]
        meshes["b%d" % m] = {"coordinates": coords, "indices": idx, "height": 12.5}
    return json.dumps({"geometries": meshes}, separators=(",", ":"))


def python_route(text):
    body = json.loads(text)
    coords, idx, spans = [], [], []
    for mid, m in body["geometries"].items():
        c = np.asarray(m["coordinates"], dtype=np.float64)
        i = np.asarray(m["indices"], dtype=np.uint32)
        if c.size % 3 or i.size % 3 or not np.isfinite(c).all() or (np.abs(c.astype(np.float32)) >= 1e5).any():
            raise ValueError(mid)
        if i.size and i.max() >= c.size // 3:
            raise ValueError(mid)
        coords.append(c.astype("<f4"))
        idx.append(i.astype("<u4"))
        spans.append({"id": mid, "coordinates": c.size, "indices": i.size,
                      "attributes": {k: v for k, v in m.items() if k not in ("coordinates", "indices")}})
    frame = json.dumps({"meshes": spans}).encode() + np.concatenate(coords).tobytes() + np.concatenate(idx).tobytes()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr(zipfile.ZipInfo("geometry.qlbf", (1980, 1, 1, 0, 0, 0)), frame, zipfile.ZIP_DEFLATED, 1)
    archive = buf.getvalue()
    return archive, hashlib.sha256(archive).hexdigest(), hashlib.sha256(frame).hexdigest()


def main():
    text = build()
    mb = len(text) / 1e6
    ours = qc.geometry_artifact(text, **LIMITS)
    theirs = python_route(text)
    print(f"geometry_artifact, {MESHES} meshes, {mb:.1f} MB body -> archive {len(ours['archive']) / 1e6:.1f} MB "
          f"({ours['encoding']}); Python route archive {len(theirs[0]) / 1e6:.1f} MB")
    rounds = [(best(lambda: python_route(text), 2), best(lambda: qc.geometry_artifact(text, **LIMITS), 2))
              for _ in range(2)]
    py = min(r[0] for r in rounds)
    us = min(r[1] for r in rounds)
    print(f"  Python route (json, numpy, zipfile, hashlib) {py * 1e3:8.1f} ms  {mb / py:7.1f} MB/s")
    print(f"  quenlor_core.geometry_artifact                {us * 1e3:8.1f} ms  {mb / us:7.1f} MB/s  {py / us:5.2f}x")


if __name__ == "__main__":
    main()
