"""compose_tile_payloads of 10,000 buildings, 50,000 point trees and a context category of 500
items over 10 x 10 tiles (solar preset), against a Python implementation of the buildings,
vegetation and context policies with the same formulas (json.loads, the candidate window of the
grid, strict overlap and containment, moved copies, tile ids in byte order, json.dumps). Answers
are checked equal before any time is reported. The two sides run interleaved (benchlib.compare),
once with the module's import-time allocator setting and once, in a fresh interpreter, with
MIMALLOC_PURGE_DELAY present, so that page-fault cost and code cost are seen apart; the goal holds
at the default.

    /usr/bin/python3 bench/tile_payloads.py        # goal: >= 10x
"""
import json
import math
import os
import random
import subprocess
import sys

import benchlib
import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0
LON0, LAT0 = 13.0, 52.3
POLYGON = {"type": "Polygon", "coordinates": [[[LON0, LAT0], [13.1, LAT0], [13.1, 52.35], [LON0, 52.35], [LON0, LAT0]]]}
SIZE, CONTEXT, STEP = 512.0, 768.0, 512.0


def python_compose(categories_text, tiles_text, polygon_text):
    categories = json.loads(categories_text)
    tiles = json.loads(tiles_text)
    polygon = json.loads(polygon_text)
    m = (CONTEXT - SIZE) * 0.5
    grid, boxes, sws = {}, [], []
    for i, t in enumerate(tiles):
        sx = (t["col"] + 0.5) * STEP - SIZE / 2
        sy = (t["row"] + 0.5) * STEP - SIZE / 2
        sws.append((sx, sy))
        boxes.append((sx - m, sy - m, (SIZE + sx) + m, (SIZE + sy) + m))
        grid[(t["row"], t["col"])] = i
    max_row = max(t["row"] for t in tiles)
    max_col = max(t["col"] for t in tiles)
    off = STEP * 0.5 - 0.5 * SIZE

    def candidates(x0, x1, y0, y1):
        r0 = max(0, math.floor((y0 - SIZE - m - off) / STEP) - 1)
        r1 = min(max_row, math.ceil((y1 + m - off) / STEP) + 1)
        c0 = max(0, math.floor((x0 - SIZE - m - off) / STEP) - 1)
        c1 = min(max_col, math.ceil((x1 + m - off) / STEP) + 1)
        for r in range(r0, r1 + 1):
            for c in range(c0, c1 + 1):
                i = grid.get((r, c))
                if i is not None:
                    yield i

    def moved(item, coords, sx, sy):
        out = {}
        for k, v in item.items():
            if k == "coordinates":
                v = [coords[j] - sx if j % 3 == 0 else coords[j] - sy if j % 3 == 1 else float(coords[j])
                     for j in range(len(coords))]
            out[k] = v
        return out

    ring = polygon["coordinates"][0]
    lon0, lat0 = min(p[0] for p in ring), min(p[1] for p in ring)
    cos0, l0, p0 = math.cos(lat0 * K), lon0 * K, lat0 * K
    payloads = [dict() for _ in tiles]
    for cat in categories:
        key, kind, data = cat["key"], cat["kind"], cat.get("data", {})
        shares = [dict() for _ in tiles]
        if kind == "buildings":
            for bid, b in data.items():
                coords = b["coordinates"]
                xs, ys = coords[0::3], coords[1::3]
                x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
                for i in candidates(x0, x1, y0, y1):
                    c = boxes[i]
                    if c[2] > x0 and c[0] < x1 and c[3] > y0 and c[1] < y1:
                        shares[i][bid] = moved(b, coords, *sws[i])
        elif kind == "vegetation":
            for fid, f in data.items():
                lon, lat = f["geometry"]["coordinates"][:2]
                x = ((lon * K - l0) * R) * cos0
                y = (lat * K - p0) * R
                for i in candidates(x, x, y, y):
                    b = boxes[i]
                    if b[0] < x < b[2] and b[1] < y < b[3]:
                        shares[i][fid] = f
        elif kind == "context":
            for i in range(len(tiles)):
                sx, sy = sws[i]
                shares[i] = {cid: moved(item, item["coordinates"], sx, sy) for cid, item in data.items()}
        for i, t in enumerate(tiles):
            payloads[i][key] = shares[i]
    result = {t["tileId"]: payloads[i] for i, t in enumerate(tiles)}
    ordered = {k: result[k] for k in sorted(result, key=lambda s: s.encode())}
    return json.dumps(ordered, separators=(",", ":"))


def main():
    rng = random.Random(5)
    n = 10
    extent = n * STEP
    tiles = [{"row": r, "col": c, "tileId": "%08x-%d-%d" % (rng.getrandbits(32), r, c)} for r in range(n) for c in range(n)]
    buildings = {}
    for i in range(10000):
        x, y = rng.uniform(-100, extent + 100), rng.uniform(-100, extent + 100)
        w, d, h = rng.uniform(8, 40), rng.uniform(8, 40), round(rng.uniform(5, 60), 2)
        ring = [(x, y), (x + w, y), (x + w, y + d), (x, y + d)]
        coords = [v for px, py in ring for v in (round(px, 3), round(py, 3), 0.0)]
        coords += [v for px, py in ring for v in (round(px, 3), round(py, 3), h)]
        buildings["bldg/%d" % i] = {"id": i, "height": h, "coordinates": coords}
    cos0 = math.cos(LAT0 * K)
    trees = {}
    for i in range(50000):
        x, y = rng.uniform(-100, extent + 100), rng.uniform(-100, extent + 100)
        trees["tree/%d" % i] = {"type": "Feature", "geometry": {"type": "Point",
                                                                "coordinates": [LON0 + x / (R * cos0) / K,
                                                                                LAT0 + y / R / K]},
                                "properties": {"height": round(rng.uniform(3, 25), 1)}}
    context = {}
    for i in range(500):
        x, y = rng.uniform(-800, extent + 800), rng.uniform(-800, extent + 800)
        context["ctx/%d" % i] = {"coordinates": [round(x, 2), round(y, 2), 0.0, round(x + 20, 2), round(y, 2), 15.0]}
    categories = [{"key": "buildings", "kind": "buildings", "data": buildings, "strict": True},
                  {"key": "trees", "kind": "vegetation", "data": trees},
                  {"key": "context", "kind": "context", "data": context}]
    args = (json.dumps(categories, separators=(",", ":")), json.dumps(tiles), json.dumps(POLYGON))
    child = "--child" in sys.argv
    if not child:
        print(f"10000 buildings, 50000 trees, 500 context items ({len(args[0]) / 1e6:.1f} MB), {n}x{n} tiles")
    ours = qc.compose_tile_payloads(*args, "solar")
    assert json.loads(ours) == json.loads(python_compose(*args)), "answers differ"
    a, b = benchlib.compare(lambda: qc.compose_tile_payloads(*args, "solar"), lambda: python_compose(*args), rounds=5)
    if child:
        print(f"{a.text()} vs {b.text()} = {b.median / a.median:.1f}x")
        return
    print(f"answer {len(ours) / 1e6:.1f} MB")
    print(f"compose_tile_payloads  {a.text()}")
    print(f"python policies        {b.text()}")
    print(f"speed-up {b.median / a.median:.1f}x (goal >= 10x)")
    env = dict(os.environ, MIMALLOC_PURGE_DELAY="10")
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
    print(f"with MIMALLOC_PURGE_DELAY present: {out.stdout.strip() or out.stderr.strip()}")


if __name__ == "__main__":
    main()
