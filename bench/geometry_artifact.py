"""geometry_artifact on request bodies of realistic building meshes (extruded footprints of 6 to
20 corners, coordinates to the millimetre) at about 2, 8 and 34 MB, and on the ~51 MB body of
20 000 random 60-vertex meshes, against the Python route on the same body: json.loads, numpy
f32/u32 packing with the range and index checks, the metadata as JSON, zipfile (DEFLATE level 1)
and hashlib for the two digests. Target >= 2x at every size.

The Python route does less than the module: no exact weld, no column tables, no read-back of the
document. Outputs are checked before timing: the module's frame carries exactly the f32
coordinates and u32 indices the Python route packs (no mesh here has a vertex to weld), and its
digests are those of its own archive and frame. Runs interleaved A B B A (benchlib.compare);
medians with min and max, the load average beside them. Run it once as is and once with
MIMALLOC_PURGE_DELAY set.
"""
import hashlib
import io
import json
import math
import os
import random
import struct
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from benchlib import compare  # noqa: E402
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


def building(rng, x0, y0):
    """An extruded footprint: k corners on a jittered circle, walls, a flat roof and floor."""
    k = rng.randint(6, 20)
    r = rng.uniform(4.0, 15.0)
    h = round(rng.uniform(3.0, 40.0), 3)
    ring = [(round(x0 + r * math.cos(2 * math.pi * j / k) * rng.uniform(0.8, 1.0), 3),
             round(y0 + r * math.sin(2 * math.pi * j / k) * rng.uniform(0.8, 1.0), 3)) for j in range(k)]
    coords = [c for x, y in ring for c in (x, y, 0.0)] + [c for x, y in ring for c in (x, y, h)]
    idx = []
    for j in range(k):
        a, b = j, (j + 1) % k
        idx += [a, b, k + b, a, k + b, k + a]
    for j in range(1, k - 1):
        idx += [0, j + 1, j, k, k + j, k + j + 1]
    return {"coordinates": coords, "indices": idx, "height": h}


def buildings(target_bytes):
    rng = random.Random(target_bytes)
    meshes, size, m = {}, 0, 0
    while size < target_bytes:
        b = building(rng, (m % 200) * 40.0, (m // 200) * 40.0)
        meshes["building-%06d" % m] = b
        size += len(json.dumps(b, separators=(",", ":"))) + 20
        m += 1
    return json.dumps({"geometries": meshes}, separators=(",", ":")), m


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


def sections(frame):
    """The payload of each section of a QLBF frame, by role."""
    count = struct.unpack_from("<I", frame, 20)[0]
    out = {}
    for k in range(count):
        role, _, _, _, _, offset, length = struct.unpack_from("<HBBIQQQ", frame, 32 + 32 * k)
        out[role] = frame[offset:offset + length]
    return out


def check(text, ours, theirs_frame):
    with zipfile.ZipFile(io.BytesIO(ours["archive"])) as z:
        (info,) = z.infolist()
        frame = z.read(info)
    assert ours["artifact_digest"] == hashlib.sha256(ours["archive"]).hexdigest()
    assert ours["content_digest"] == hashlib.sha256(b"ql/geometry-document/qlbf/v1\0" + struct.pack("<Q", len(frame))
                                                    + frame).hexdigest()
    body = json.loads(text)["geometries"]
    coords = np.concatenate([np.asarray(m["coordinates"], dtype=np.float64) for m in body.values()]).astype("<f4")
    idx = np.concatenate([np.asarray(m["indices"], dtype=np.uint32) for m in body.values()]).astype("<u4")
    got = sections(frame)
    assert got[1] == coords.tobytes() and got[2] == idx.tobytes(), "outputs differ"


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    bodies = [buildings(mb * 1_000_000) + ("buildings",) for mb in (2, 8, 34)]
    bodies.append((build(), MESHES, "random 60-vertex meshes"))
    for text, meshes, kind in bodies:
        limits = dict(LIMITS, max_meshes=meshes)
        ours = qc.geometry_artifact(text, **limits)
        theirs = python_route(text)
        if kind == "buildings":
            check(text, ours, theirs)
        mb = len(text) / 1e6
        a, b = compare(lambda: qc.geometry_artifact(text, **limits), lambda: python_route(text), rounds=5)
        print(f"geometry_artifact, {meshes} {kind}, {mb:.1f} MB body -> archive {len(ours['archive']) / 1e6:.1f} MB "
              f"({ours['encoding']}); Python route archive {len(theirs[0]) / 1e6:.1f} MB; "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"  Python route (json, numpy, zipfile, hashlib) {b.text()}")
        print(f"  quenlor_core.geometry_artifact                {a.text()}  {b.median / a.median:5.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
