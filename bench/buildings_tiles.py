"""Footprints over rectangles and the drop to grade.

1. buildings_assign_and_extrude: 20,000 footprints over 64 rectangles in one call, beside one
   extrude_footprints_to_dotbim call per rectangle on features selected beforehand (with the
   normalisation done once, outside the timing of the peer): goal >= 1.5x.
2. drop_to_grade on 5,000,000 vertices in 100,000 meshes beside numpy (frombuffer, a NaN-masked
   minimum per slot with minimum.reduceat, a subtraction, tobytes): goal >= 1x.

    /usr/bin/python3 bench/buildings_tiles.py
"""
import json
import random

import numpy as np

import benchlib
import quenlor_core as qc


def footprints(n, rng):
    out = []
    for i in range(n):
        lon, lat = 13.0 + rng.uniform(0, 0.08), 52.3 + rng.uniform(0, 0.08)
        d = rng.uniform(1e-4, 3e-4)
        ring = [[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]
        out.append({"type": "Feature", "properties": {"height": rng.uniform(3, 40), "source_id": f"b{i}"},
                    "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return {"type": "FeatureCollection", "features": out}


def main():
    rng = random.Random(8)
    doc = json.dumps(footprints(20_000, rng), separators=(",", ":"))
    tiles = [{"id": f"t{r}-{c}", "bbox": [13.0 + c * 0.01, 52.3 + r * 0.01, 13.0 + (c + 1) * 0.01, 52.3 + (r + 1) * 0.01]}
             for r in range(8) for c in range(8)]
    tiles_text = json.dumps(tiles)
    normalised = json.loads(qc.buildings_normalize(doc, "osm"))["features"]

    def envelope(f):
        xs = [p[0] for p in f["geometry"]["coordinates"][0]]
        ys = [p[1] for p in f["geometry"]["coordinates"][0]]
        return min(xs), min(ys), max(xs), max(ys)

    envs = [envelope(f) for f in normalised]
    per_tile = []
    for t in tiles:
        w, s, e, n = t["bbox"]
        sel = [f for f, (a, b, c, d) in zip(normalised, envs) if w <= c and s <= d and a <= e and b <= n]
        per_tile.append((t, json.dumps({"features": sel}, separators=(",", ":"))))

    def peer():
        parts = []
        for t, text in per_tile:
            parts.append(b'"' + t["id"].encode() + b'":' + qc.extrude_footprints_to_dotbim(text, t["bbox"][0], t["bbox"][1], 5.0))
        return b"{" + b",".join(parts) + b"}"

    ours = qc.buildings_assign_and_extrude(doc, "osm", tiles_text, 5.0)
    assert ours == peer(), "answers differ"
    a, b = benchlib.compare(lambda: qc.buildings_assign_and_extrude(doc, "osm", tiles_text, 5.0), peer, rounds=7)
    print(f"20000 footprints ({len(doc) / 1e6:.1f} MB) over 64 rectangles")
    print(f"buildings_assign_and_extrude     {a.text()}")
    print(f"extrude per rectangle (peer)     {b.text()}")
    print(f"speed-up {b.median / a.median:.2f}x (goal >= 1.5x)")

    nrng = np.random.default_rng(1)
    counts = nrng.integers(1, 100, 100_000) * 3
    counts = (counts * (15_000_000 / counts.sum())).astype(np.int64) // 3 * 3
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    values = nrng.normal(10, 5, int(offsets[-1]))
    buf = values.tobytes()
    off_list = offsets.tolist()
    starts = offsets[:-1]

    def numpy_peer():
        v = np.frombuffer(buf, "<f8").copy()
        z = v[2::3]
        zstarts = starts // 3
        nonempty = counts > 0
        zmin = np.full(len(counts), np.inf)
        zmin[nonempty] = np.fmin.reduceat(z, zstarts[nonempty])
        drop = np.where(np.isfinite(zmin) & (zmin != 0), zmin, 0.0)
        z -= np.repeat(drop, counts // 3)
        return v.tobytes(), drop.tolist()

    got, removed = qc.drop_to_grade(buf, off_list)
    ref, ref_removed = numpy_peer()
    assert got == ref and removed == ref_removed, "drop_to_grade differs"
    a, b = benchlib.compare(lambda: qc.drop_to_grade(buf, off_list), numpy_peer, rounds=7)
    print(f"drop_to_grade {len(values) // 3} vertices, {len(counts)} meshes")
    print(f"drop_to_grade       {a.text()}")
    print(f"numpy reduceat      {b.text()}")
    print(f"speed-up {b.median / a.median:.2f}x (goal >= 1x)")


if __name__ == "__main__":
    main()
