"""assign_vegetation_to_tiles of 200,000 point trees over a 40 x 40 tile grid, against a Python
loop with the same formulas (json.loads, the seat of each point, the projection about the
polygon's south-west corner, the candidate window of the grid, strict containment in the context
boxes, tile ids in byte order, json.dumps). Answers are checked equal before any time is reported.

    /usr/bin/python3 bench/tile_layers.py        # goal: >= 10x
"""
import json
import math
import random
import statistics
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0
CFG = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 768.0, "step_m": 512.0,
       "step_cells": 512, "cell_size_m": 1.0}
LON0, LAT0 = 13.0, 52.3
POLYGON = {"type": "Polygon", "coordinates": [[[LON0, LAT0], [13.3, LAT0], [13.3, 52.49], [LON0, 52.49], [LON0, LAT0]]]}


def python_assign(veg_text, tiles_text, polygon_text, config_text):
    veg = json.loads(veg_text)
    tiles = json.loads(tiles_text)
    polygon = json.loads(polygon_text)
    cfg = json.loads(config_text)
    ring = polygon["coordinates"][0]
    lon0 = min(p[0] for p in ring)
    lat0 = min(p[1] for p in ring)
    c = math.cos(lat0 * K)
    l0, p0 = lon0 * K, lat0 * K
    size, step = cfg["inference_size_m"], cfg["step_m"]
    m = (cfg["context_size_m"] - size) * 0.5
    grid = {}
    boxes = []
    for i, t in enumerate(tiles):
        sx = (t["col"] + 0.5) * step - 0.5 * size
        sy = (t["row"] + 0.5) * step - 0.5 * size
        boxes.append((sx - m, sy - m, (size + sx) + m, (size + sy) + m))
        grid[(t["row"], t["col"])] = i
    max_row = max(t["row"] for t in tiles)
    max_col = max(t["col"] for t in tiles)
    sw = step * 0.5 - 0.5 * size
    result = {t["tileId"]: {} for t in tiles}
    for key, f in veg.items():
        coords = f["geometry"]["coordinates"]
        lon, lat = coords[0], coords[1]
        x = ((lon * K - l0) * R) * c
        y = (lat * K - p0) * R
        r0 = max(0, math.floor((y - size - m - sw) / step) - 1)
        r1 = min(max_row, math.ceil((y + m - sw) / step) + 1)
        c0 = max(0, math.floor((x - size - m - sw) / step) - 1)
        c1 = min(max_col, math.ceil((x + m - sw) / step) + 1)
        for r in range(r0, r1 + 1):
            for col in range(c0, c1 + 1):
                i = grid.get((r, col))
                if i is None:
                    continue
                b = boxes[i]
                if b[0] < x < b[2] and b[1] < y < b[3]:
                    result[tiles[i]["tileId"]][key] = f
    ordered = {k: result[k] for k in sorted(result, key=lambda s: s.encode())}
    return json.dumps(ordered, separators=(",", ":"))


def main():
    rng = random.Random(4)
    n = 40
    tiles = [{"row": r, "col": c, "tileId": "%08x-%d-%d" % (rng.getrandbits(32), r, c)} for r in range(n) for c in range(n)]
    c = math.cos(LAT0 * K)
    veg = {}
    for i in range(200000):
        x, y = rng.uniform(-200, n * 512 + 200), rng.uniform(-200, n * 512 + 200)
        lon, lat = LON0 + x / (R * c) / K, LAT0 + y / R / K
        veg["tree/%d" % i] = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]},
                              "properties": {"height": round(rng.uniform(3, 25), 1)}}
    args = (json.dumps(veg, separators=(",", ":")), json.dumps(tiles), json.dumps(POLYGON), json.dumps(CFG))
    print(f"200000 trees ({len(args[0]) / 1e6:.1f} MB), {n}x{n} tiles")
    ours = qc.assign_vegetation_to_tiles(*args)
    assert json.loads(ours) == json.loads(python_assign(*args)), "answers differ"
    a, b = [], []
    for _ in range(5):
        t = time.perf_counter(); qc.assign_vegetation_to_tiles(*args); a.append(time.perf_counter() - t)
        t = time.perf_counter(); python_assign(*args); b.append(time.perf_counter() - t)
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"assign_vegetation_to_tiles  median {ma * 1e3:8.1f} ms (min {min(a) * 1e3:.1f}, max {max(a) * 1e3:.1f})")
    print(f"python loop                 median {mb * 1e3:8.1f} ms (min {min(b) * 1e3:.1f}, max {max(b) * 1e3:.1f})")
    print(f"speed-up {mb / ma:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
