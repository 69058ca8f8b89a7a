"""Site handle benchmarks on a synthetic area of 10,000 buildings over 10 x 10 tiles, beside the
strongest Python peer on the same input; runs interleaved, medians with min and max.

1. `Site(...)`: the whole site read once (tiling decision, the five group documents, terrain
   slicing, vegetation and ground-material layers) against `json.loads` of the same five
   documents alone (target: at least 2x faster).

Run once as is and once with MIMALLOC_PURGE_DELAY set to see page-fault cost apart."""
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


if __name__ == "__main__":
    main()
