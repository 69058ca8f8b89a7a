"""The per-tile artifact step on a tile of 5,000 building meshes (24 vertices, 36 triangles each,
one attribute) against the Python route on the same tile: numpy f32/u32 packing with the range
and index checks, the metadata as JSON, zipfile (DEFLATE level 1) and hashlib for the two digests.

Both sides start from a tile already read, as a site holds its tiles: the Python route from the
parsed dict, the module's step (through the test-only `_ql_site_probe`) from a tile prepared once
from the same text. The step does more than the peer: the exact weld, the column tables, the
group hash of the buildings and the read-back of the document. The figures with the JSON text
read on each call are printed too.
"""
import hashlib
import io
import json
import random
import zipfile

from benchlib import compare
import numpy as np
import _ql_site_probe as probe

MESHES = 5000
VERTICES = 24
TRIANGLES = 36
LIMITS = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=1 << 20, max_meshes=MESHES, max_instances=0)


def build():
    rng = random.Random(7)
    meshes = {}
    for m in range(MESHES):
        x0, y0 = rng.uniform(0, 480), rng.uniform(0, 480)
        coords = []
        for _ in range(VERTICES):
            coords += [round(x0 + rng.uniform(0, 30), 3), round(y0 + rng.uniform(0, 30), 3), round(rng.uniform(0, 40), 3)]
        idx = [rng.randrange(VERTICES) for _ in range(3 * TRIANGLES)]
        meshes["b%d" % m] = {"coordinates": coords, "indices": idx, "height": 12.5}
    tile = {"tile_id": "t", "row": 0, "col": 0, "step_m": 256.0, "origin": [13.4, 52.5], "geometries": meshes}
    return json.dumps(tile, separators=(",", ":"))


def python_route(text):
    return python_step(json.loads(text))


def python_step(tile):
    coords, idx, spans = [], [], []
    for mid, m in tile["geometries"].items():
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
    ours = probe.tile_artifact(text, box_trees=False, **LIMITS)
    theirs = python_route(text)
    print(f"tile_artifact, {MESHES} meshes, {len(text) / 1e6:.1f} MB tile text -> archive "
          f"{len(ours['archive']) / 1e6:.2f} MB ({ours['encoding']}); Python route archive {len(theirs[0]) / 1e6:.2f} MB")
    held = probe.prepare_tile(text)
    parsed = json.loads(text)
    assert probe.tile_artifact(held, box_trees=False, **LIMITS) == ours
    a, b = compare(lambda: probe.tile_artifact(held, box_trees=False, **LIMITS), lambda: python_step(parsed), rounds=9)
    print("tile already read:")
    print(f"  Python route (numpy, zipfile, hashlib)        {b.text()}")
    print(f"  per-tile step (_ql_site_probe.tile_artifact)  {a.text()}  {b.median / a.median:5.2f}x")
    a, b = compare(lambda: probe.tile_artifact(text, box_trees=False, **LIMITS), lambda: python_route(text), rounds=5)
    print("tile text read on each call:")
    print(f"  Python route (json, numpy, zipfile, hashlib) {b.text()}")
    print(f"  probe reading the text, then the step        {a.text()}  {b.median / a.median:5.2f}x")


if __name__ == "__main__":
    main()
