"""Site handle benchmarks on a synthetic area of 10,000 buildings over 10 x 10 tiles, beside the
strongest Python peer on the same input; runs interleaved, medians with min and max.

1. `Site(...)`: the whole site read once (tiling decision, the five group documents, terrain
   slicing, vegetation and ground-material layers) against `json.loads` of the same five
   documents alone (target: at least 2x faster).
2. `Site.identity(0, N)`: every tile's presence mask and mesh-group hashes, against Python struct +
   hashlib computing the same mesh leaves and tile compositions from the same meshes, already
   re-anchored into each tile's frame (target: at least 5x faster); outputs checked equal first.
   A site memoises its leaves, so the first call on a fresh site and a repeated call are timed
   apart.

Run once as is and once with MIMALLOC_PURGE_DELAY set to see page-fault cost apart."""
import hashlib
import json
import math
import random
import struct

import benchlib
import quenlor_core as qc

LON, LAT = 8.54, 47.37
TILES = 10
SIZE = 512.0


def box(x0, y0, w, d, h):
    c = []
    for z in (0.0, h):
        c += [x0, y0, z, x0 + w, y0, z, x0 + w, y0 + d, z, x0, y0 + d, z]
    idx = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return c, idx


def synthetic_site(buildings=10_000, context=1_000, trees=2_000, seed=7):
    rng = random.Random(seed)
    span = TILES * SIZE
    B = {f"b{i}": box(rng.uniform(0, span - 40), rng.uniform(0, span - 40), rng.uniform(8, 30), rng.uniform(8, 30),
                      rng.uniform(5, 60)) for i in range(buildings)}
    C = {f"c{i}": box(rng.uniform(-100, span + 60), rng.uniform(-100, span + 60), 10, 10, 8) for i in range(context)}
    deg_x = 1 / (111_320 * math.cos(math.radians(LAT)))
    deg_y = 1 / 110_574
    veg = {f"v{i}": {"type": "Feature", "properties": {"h": 8},
                     "geometry": {"type": "Point",
                                  "coordinates": [LON + rng.uniform(0, span) * deg_x, LAT + rng.uniform(0, span) * deg_y]}}
           for i in range(trees)}
    feats = []
    for i in range(400):
        x, y = LON + rng.uniform(0, span) * deg_x, LAT + rng.uniform(0, span) * deg_y
        d = 20 * deg_y
        feats.append({"type": "Feature", "properties": {},
                      "geometry": {"type": "Polygon", "coordinates": [[[x, y], [x + d, y], [x + d, y + d], [x, y]]]}})
    ground = {"asphalt": {"type": "FeatureCollection", "features": feats[:200]},
              "water": {"type": "FeatureCollection", "features": feats[200:]}}
    n = 41
    tc, ti = [], []
    for j in range(n):
        for i in range(n):
            tc += [-200 + i * (span + 400) / (n - 1), -200 + j * (span + 400) / (n - 1), rng.uniform(400, 420)]
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i
            ti += [a, a + 1, a + n + 1, a, a + n + 1, a + n]
    terrain = {"terrain": {"coordinates": tc, "indices": ti}}
    polygon = {"type": "Polygon", "coordinates": [[[LON, LAT], [LON + span * deg_x, LAT], [LON + span * deg_x, LAT + span * deg_y],
                                                   [LON, LAT + span * deg_y], [LON, LAT]]]}

    def packed(meshes):
        ids, coords, offs = [], [], [0]
        for k, (c, _) in meshes.items():
            ids.append(k)
            coords += c
            offs.append(len(coords))
        return ids, struct.pack(f"<{len(coords)}d", *coords), offs

    def doc(meshes):
        return json.dumps({k: {"coordinates": c, "indices": i, "properties": {"height": c[-1]}} for k, (c, i) in meshes.items()})

    bi, bc, bo = packed(B)
    ci, cc, co = packed(C)
    rows = [r for r in range(TILES) for _ in range(TILES)]
    cols = [c for _ in range(TILES) for c in range(TILES)]
    tile_ids = [f"t{r}_{c}" for r, c in zip(rows, cols)]
    documents = dict(geometries=doc(B), context_geometry=doc(C), ground_geometry=json.dumps(terrain),
                     vegetation=json.dumps(veg), ground_materials=json.dumps(ground))
    args = dict(building_ids=bi, building_coordinates=bc, building_offsets=bo, context_ids=ci, context_coordinates=cc,
                context_offsets=co, rows=rows, cols=cols, tile_ids=tile_ids, inference_size_m=SIZE,
                context_size_m=768.0, step_m=SIZE, site_lon=LON, site_lat=LAT, polygon=json.dumps(polygon),
                terrain_margin_m=None, **documents)
    return args, documents, B, C


def main():
    args, documents, B, C = synthetic_site()
    total = sum(len(v) for v in documents.values())
    print(f"synthetic site: {len(B)} buildings, {len(C)} context entries, {TILES * TILES} tiles, "
          f"documents {total / 1e6:.1f} MB")
    ours, peer = benchlib.compare(lambda: qc.Site(**args), lambda: [json.loads(v) for v in documents.values()], rounds=5)
    print("Site(...) against json.loads of the five documents")
    print(f"  json.loads    {peer.text()}")
    print(f"  quenlor_core  {ours.text()}")
    print(f"  speed-up {peer.median / ours.median:6.2f}x  (target >= 2x)")

    identity(args, B, C)


def leaf(coords, indices):
    pre = b"ql-geo/entity/mesh/v1" + struct.pack("<Q", 4 * len(coords)) + struct.pack(f"<{len(coords)}f", *coords)
    return hashlib.sha256(pre + struct.pack("<Q", 4 * len(indices)) + struct.pack(f"<{len(indices)}i", *indices)).hexdigest()


def composed(leaves):
    if not leaves:
        return ""
    body = b"".join(sorted(h.encode() for h in leaves))
    return hashlib.sha256(b"ql-geo/tile/v1" + struct.pack("<Q", len(leaves)) + body).hexdigest()


def identity(args, B, C):
    site = qc.Site(**args)
    n = site.tile_count()
    # The peer's input: every tile's meshes in the tile frame (the buildings from tile_coords; the
    # context entries moved by the same frame arithmetic), prepared outside the timing.
    tiles = []
    for p in range(n):
        ids = json.loads(site.tile_ids(p))
        c, o = site.tile_coords(p)
        flat = struct.unpack(f"<{len(c) // 8}d", c)
        offs = struct.unpack(f"<{len(o) // 4}I", o)
        g = [(flat[offs[k]:offs[k + 1]], B[m][1]) for k, m in enumerate(ids["members"])]
        tiles.append((g, ids["context"]))
    frames = {}
    for p in range(n):
        row, col = args["rows"][p], args["cols"][p]
        frames[p] = tile_frame(row, col, SIZE, SIZE, LON, LAT)
    prepared = []
    for p, (g, context) in enumerate(tiles):
        s_, dx, dy = frames[p]
        cm = []
        for m in context:
            c = C[m][0]
            moved = []
            for i in range(0, len(c), 3):
                moved += [c[i] * s_ + dx, c[i + 1] + dy, c[i + 2]]
            cm.append((moved, C[m][1]))
        prepared.append((g, cm))

    def peer():
        out = []
        for g, cm in prepared:
            out.append(composed([leaf(c, i) for c, i in g]))
            out.append(composed([leaf(c, i) for c, i in cm]))
        return out

    present, hashes = site.identity(0, n)
    assert hashes == peer(), "identity differs from the hashlib oracle"
    # Each fresh site stays alive until the timings are done, so that freeing a whole site is not
    # counted as part of its identity call.
    fresh, used = [qc.Site(**args) for _ in range(6)], []

    def fresh_identity():
        used.append(fresh.pop())
        return used[-1].identity(0, n)

    ours_fresh, peer_stats = benchlib.compare(fresh_identity, peer, rounds=5)
    ours_memo, _ = benchlib.compare(lambda: site.identity(0, n), peer, rounds=5)
    print(f"Site.identity(0, {n}) against struct + hashlib leaves and compositions")
    print(f"  struct+hashlib          {peer_stats.text()}")
    print(f"  quenlor_core (fresh)    {ours_fresh.text()}   speed-up {peer_stats.median / ours_fresh.median:6.2f}x  (target >= 5x)")
    print(f"  quenlor_core (memoised) {ours_memo.text()}   speed-up {peer_stats.median / ours_memo.median:6.2f}x")


R, D, RD = 6371000.0, 0.017453292519943295, 57.29577951308232


def tile_frame(row, col, inference, step, lon0, lat0):
    x_sw, y_sw = (col + 0.5) * step - inference * 0.5, (row + 0.5) * step - inference * 0.5
    c0 = math.cos(lat0 * D)
    lon = (lon0 * D + x_sw / (c0 * R)) * RD
    lat = (lat0 * D + y_sw / R) * RD
    c1 = math.cos(lat * D)
    return c1 / c0, ((lon0 * D - lon * D) * R) * c1, (lat0 * D - lat * D) * R


if __name__ == "__main__":
    main()
