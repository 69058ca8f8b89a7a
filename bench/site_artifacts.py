"""Site.artifacts over 64 tiles against zipfile (DEFLATE level 1, stored below 262,144 bytes) and
hashlib over the same frames; Site.facade_archive of a 4 MB frame without a deflater against
zipfile (level 1) and hashlib.

The peer only archives and hashes frames it is given; the module also assembles each tile's
geometry from the site, encodes and self-checks its frame, and joins the archives.
"""
import hashlib
import io
import random
import struct
import zipfile

from benchlib import compare
import quenlor_core as qc

STEP = 256.0
SIDE = 8  # 8 x 8 = 64 tiles
PER_TILE = 400
LIMITS = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=1 << 20, max_meshes=1 << 20, max_instances=0)


def box(x0, y0, w, d, h):
    c = []
    for z in (0.0, h):
        c += [x0, y0, z, x0 + w, y0, z, x0 + w, y0 + d, z, x0, y0 + d, z]
    return c


IDX = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]


def site():
    rng = random.Random(11)
    ids, coords, offsets, doc = [], [], [0], {}
    for k in range(SIDE * SIDE * PER_TILE):
        c = box(rng.uniform(0, SIDE * STEP - 20), rng.uniform(0, SIDE * STEP - 20), rng.uniform(5, 20),
                rng.uniform(5, 20), rng.uniform(3, 40))
        ids.append("b%d" % k)
        coords += c
        offsets.append(len(coords))
        doc["b%d" % k] = {"coordinates": c, "indices": IDX, "height": 12.5}
    import json
    rows = [r for r in range(SIDE) for _ in range(SIDE)]
    cols = [c for _ in range(SIDE) for c in range(SIDE)]
    return qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offsets, [], b"", [0], rows, cols,
                   ["t%d" % i for i in range(SIDE * SIDE)], 512.0, 512.0, STEP, 8.54, 47.37, json.dumps(doc), None,
                   None, None, None, json.dumps({"type": "Polygon", "coordinates": [[[8.54, 47.37], [8.6, 47.37],
                                                                                    [8.6, 47.4], [8.54, 47.37]]]}))


def zip_and_hash(frame):
    buf = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if len(frame) >= 262144 else zipfile.ZIP_STORED
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("geometry.qlbf", (1980, 1, 1, 0, 0, 0)), frame, method, 1)
    archive = buf.getvalue()
    content = hashlib.sha256(b"ql/geometry-document/qlbf/v1\0" + struct.pack("<Q", len(frame)) + frame).hexdigest()
    return archive, hashlib.sha256(archive).hexdigest(), content


def main():
    s = site()
    n = s.tile_count()
    out = s.artifacts(0, n, **LIMITS)
    cuts = struct.unpack(f"<{n + 1}I", out[1])
    frames = []
    for k in range(n):
        with zipfile.ZipFile(io.BytesIO(out[0][cuts[k]:cuts[k + 1]])) as z:
            frames.append(z.read("geometry.qlbf"))
    assert [zip_and_hash(f)[2] for f in frames] == out[3]
    total = sum(len(f) for f in frames)
    print(f"Site.artifacts(0, {n}): {total / 1e6:.1f} MB of frames -> {len(out[0]) / 1e6:.1f} MB of archives "
          f"({out[4].count('zip-deflate')} deflated)")
    a, b = compare(lambda: s.artifacts(0, n, **LIMITS), lambda: [zip_and_hash(f) for f in frames], rounds=7)
    print(f"  zipfile (level 1) + hashlib over the frames  {b.text()}")
    print(f"  Site.artifacts                               {a.text()}  {b.median / a.median:5.2f}x  (target >= 2x)")

    # The largest tile's own frame (the archive refuses bytes that are no frame, so no repeat of it).
    big = frames[max(range(n), key=lambda k: len(frames[k]))]
    r = s.facade_archive(big)
    assert r["content_digest"] == zip_and_hash(big)[2]
    print(f"Site.facade_archive of a {len(big) / 1e6:.1f} MB frame ({r['encoding']})")
    a, b = compare(lambda: s.facade_archive(big), lambda: zip_and_hash(big), rounds=9)
    print(f"  zipfile (level 1) + hashlib                  {b.text()}")
    print(f"  Site.facade_archive                          {a.text()}  {b.median / a.median:5.2f}x  (target >= 1x)")


if __name__ == "__main__":
    main()
