"""Tiling benchmarks, each beside the strongest Python peer on the same input, outputs checked
equal before any time is reported; runs interleaved, medians with min and max.

1. scalar_reanchor_f64 on 10^6 points against numpy (frombuffer, the same operations, tobytes).
   Target: at least as fast as numpy.
2. generate_tiles_for_polygon on a 2000-vertex city polygon (about 100 non-empty tiles) against
   a Python route over the same grid: shapely for emptiness, uuid.uuid5 for the ids.
   Target: at least 10x faster.
3. assign_buildings_to_tiles of 20000 buildings over a 10 x 10 grid against json.loads + a
   pure-Python loop over the tiles + json.dumps on the same texts. Target: at least 10x faster.
4. TerrainSlicer.slice of a 10^6-triangle terrain over 100 tiles against a numpy route (per-tile
   box masks over the triangle corners, np.unique renumbering). Target: at least 3x faster.

Run once as is and once with MIMALLOC_PURGE_DELAY set to see page-fault cost apart."""
import json
import math
import os
import statistics
import time
import uuid

import benchlib  # noqa: F401  (module path)
import numpy as np

import quenlor_core as qc

R = 6371000.0
D = 0.017453292519943295
RD = 57.29577951308232


def compare(title, ours, peer, runs=7, target=None):
    a, b = [], []
    for _ in range(runs):
        t = time.perf_counter()
        ours()
        a.append(time.perf_counter() - t)
        t = time.perf_counter()
        peer()
        b.append(time.perf_counter() - t)
    ma, mb = statistics.median(a), statistics.median(b)
    print(title)
    print(f"  peer          median {mb * 1e3:9.2f} ms (min {min(b) * 1e3:.2f}, max {max(b) * 1e3:.2f})")
    print(f"  quenlor_core  median {ma * 1e3:9.2f} ms (min {min(a) * 1e3:.2f}, max {max(a) * 1e3:.2f})")
    print(f"  speed-up {mb / ma:6.2f}x" + (f"  (target >= {target}x)" if target else ""))


# ---------------------------------------------------------------- 1. scalar_reanchor_f64


def bench_reanchor():
    rng = np.random.default_rng(1)
    data = rng.uniform(-5000, 5000, 3 * 10**6).tobytes()
    scale, dx, dy = 0.99987, 123.25, -45.5

    def peer():
        a = np.frombuffer(data, dtype="<f8").reshape(-1, 3).copy()
        a[:, 0] = a[:, 0] * scale + dx
        a[:, 1] = a[:, 1] + dy
        return a.tobytes()

    def ours():
        return qc.scalar_reanchor_f64(data, [scale, dx, dy])

    assert ours() == peer()
    compare("scalar_reanchor_f64, 10^6 points (24 MB)", ours, peer, target=1)


# ---------------------------------------------------------------- 2. tile grid


def city_polygon(n=2000):
    # A wobbly ring about 2.2 km across near Zurich: about 100 non-empty tiles in the solar preset.
    lon0, lat0 = 8.54, 47.37
    ring = []
    for k in range(n):
        a = 2 * math.pi * k / n
        r = 2450 * (1 + 0.15 * math.sin(7 * a) + 0.05 * math.sin(31 * a))
        x, y = r * math.cos(a), r * math.sin(a)
        ring.append([round(lon0 + x / (R * math.cos(lat0 * D)) * RD, 7), round(lat0 + y / R * RD, 7)])
    ring.append(ring[0])
    return {"type": "Polygon", "coordinates": [ring]}


def python_grid(poly, step=512.0):
    from shapely.geometry import Polygon, box

    ring = poly["coordinates"][0]
    area = sum(ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1] for k in range(len(ring) - 1))
    if area < 0:
        ring = ring[::-1]
    v = [(p[1], p[0]) for p in ring[:-1]]
    shape = Polygon([(lo, la) for la, lo in v])
    lat_min, lat_max = min(p[0] for p in v), max(p[0] for p in v)
    lon_min, lon_max = min(p[1] for p in v), max(p[1] for p in v)
    dphi = (step / R) * RD
    c = math.cos(lat_min * D)
    dlam = (step / (c * R)) * RD
    rows = max(1, math.ceil((lat_max - lat_min) / dphi))
    cols = max(1, math.ceil((lon_max - lon_min) / dlam))
    hlat = 0.0023022633111519503
    hlon = (256 / (c * R)) * RD
    text = ";".join(f"{la:.5f},{lo:.5f}" for la, lo in v)
    ns = uuid.uuid5(uuid.NAMESPACE_DNS, "tiles.quenlor.example")
    grid = []
    for r in range(rows):
        row = []
        for col in range(cols):
            clat = (r + 0.5) * dphi + lat_min
            clon = (col + 0.5) * dlam + lon_min
            sq = box(clon - hlon, clat + (-hlat), hlon + clon, clat + hlat)
            row.append({"tileId": str(uuid.uuid5(ns, f"{text}:{r}:{col}")), "empty": not shape.intersects(sq),
                        "centroid": {"latitude": clat, "longitude": clon}, "size": {"x": 512.0, "y": 512.0}})
        grid.append(row)
    return {"ok": True, "tiles": grid}


def bench_grid():
    poly = city_polygon()
    text = json.dumps(poly)
    ours_v = json.loads(qc.generate_tiles_for_polygon(text, "solar-radiation"))
    peer_v = python_grid(poly)
    assert [[t["tileId"] for t in r] for r in ours_v["tiles"]] == [[t["tileId"] for t in r] for r in peer_v["tiles"]]
    assert [[t["empty"] for t in r] for r in ours_v["tiles"]] == [[t["empty"] for t in r] for r in peer_v["tiles"]]
    non_empty = sum(not t["empty"] for r in ours_v["tiles"] for t in r)
    compare(f"generate_tiles_for_polygon, 2000 vertices, {len(ours_v['tiles'])} x {len(ours_v['tiles'][0])} tiles, "
            f"{non_empty} non-empty", lambda: qc.generate_tiles_for_polygon(text, "solar-radiation"),
            lambda: python_grid(json.loads(text)), target=10)


# ---------------------------------------------------------------- 3. building assignment


def python_assign(buildings_json, tiles_json):
    size, ctx, step = 512.0, 768.0, 512.0
    margin = (ctx - size) * 0.5
    buildings = json.loads(buildings_json)
    tiles = json.loads(tiles_json)
    recs = []
    out = {}
    for t in tiles:
        x_sw = ((t["col"] + 0.5) * step) - (0.5 * size)
        y_sw = ((t["row"] + 0.5) * step) - (0.5 * size)
        recs.append((t["tileId"], x_sw - margin, y_sw - margin, (size + x_sw) + margin, (size + y_sw) + margin, x_sw, y_sw))
        out.setdefault(t["tileId"], {})
    for key, b in buildings.items():
        c = b["coordinates"]
        xs, ys = c[0::3], c[1::3]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        for tid, lx, ly, hx, hy, x_sw, y_sw in recs:
            if hx > x0 and lx < x1 and hy > y0 and ly < y1:
                moved = []
                for k in range(0, len(c), 3):
                    moved += [float(c[k] - x_sw), float(c[k + 1] - y_sw), float(c[k + 2])]
                nb = dict(b)
                nb["coordinates"] = moved
                out[tid][key] = nb
    return json.dumps({k: out[k] for k in sorted(out, key=lambda s: s.encode())}, separators=(",", ":"))


def bench_assign():
    rng = np.random.default_rng(2)
    tiles = [{"row": r, "col": c, "tileId": str(uuid.UUID(int=int(rng.integers(1 << 62)) << 64 | r * 10 + c))}
             for r in range(10) for c in range(10)]
    buildings = {}
    for i in range(20000):
        x, y = rng.uniform(0, 5120), rng.uniform(0, 5120)
        coords = []
        for _ in range(8):
            coords += [round(float(x + rng.uniform(0, 30)), 3), round(float(y + rng.uniform(0, 30)), 3), round(float(rng.uniform(0, 40)), 2)]
        buildings[f"b{i:05d}"] = {"height": 12.5, "coordinates": coords, "name": f"n{i}"}
    bj, tj = json.dumps(buildings), json.dumps(tiles)
    assert json.loads(qc.assign_buildings_to_tiles(bj, tj, "solar-radiation")) == json.loads(python_assign(bj, tj))
    compare("assign_buildings_to_tiles, 20000 buildings over 10 x 10 tiles",
            lambda: qc.assign_buildings_to_tiles(bj, tj, "solar-radiation"), lambda: python_assign(bj, tj), runs=5,
            target=10)


# ---------------------------------------------------------------- 4. terrain slicing


def bench_terrain():
    # A regular grid terrain of 10^6 triangles over a 10 x 10 tile site (solar preset).
    n = 708  # cells per side: 2 * 708^2 ~ 10^6 triangles
    extent = 5120.0
    xs = np.linspace(-100, extent + 100, n + 1)
    gx, gy = np.meshgrid(xs, xs)
    gz = np.sin(gx / 300) * 10 + np.cos(gy / 400) * 5
    coords = np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1)
    i = np.arange(n)
    a = (i[:, None] * (n + 1) + i[None, :]).ravel()
    tri = np.concatenate([np.stack([a, a + 1, a + n + 2], 1), np.stack([a, a + n + 2, a + n + 1], 1)]).astype("<u4")
    coord_bytes = coords.astype("<f8").tobytes()
    index_bytes = tri.tobytes()
    s = qc.TerrainSlicer(["ground"], coord_bytes, [0, coords.size], index_bytes, [0, tri.size], '[{"m":1}]', "[null]")
    tiles = [(r, c, f"t{r}_{c}") for r in range(10) for c in range(10)]
    tiles_json = json.dumps([[r, c, t] for r, c, t in tiles])
    solids_json = json.dumps([None] * len(tiles))
    size, ctx, step = 512.0, 768.0, 512.0

    def peer():
        v = coords
        corners = v[tri]  # (T, 3, 3)
        lo = corners[:, :, :2].min(axis=1)
        hi = corners[:, :, :2].max(axis=1)
        reach = (ctx - size) * 0.5 + 20
        cparts, iparts = [], []
        for r, c, _ in tiles:
            x_sw = (c + 0.5) * step - size * 0.5
            y_sw = (r + 0.5) * step - size * 0.5
            b = (x_sw - reach, y_sw - reach, size + x_sw + reach, size + y_sw + reach)
            keep = (lo[:, 0] <= b[2]) & (lo[:, 1] <= b[3]) & (b[0] <= hi[:, 0]) & (b[1] <= hi[:, 1])
            kept = tri[keep]
            verts, inverse = np.unique(kept, return_inverse=True)
            out = v[verts].copy()
            out[:, 0] -= x_sw
            out[:, 1] -= y_sw
            cparts.append(out.ravel())
            iparts.append(inverse.astype("<u4"))
        return np.concatenate(cparts).astype("<f8").tobytes(), np.concatenate(iparts).tobytes()

    def ours():
        return s.slice(tiles_json, solids_json, size, ctx, step)

    doc, cb, ib = ours()
    pc, pi = peer()
    assert cb == pc and ib == pi
    compare("TerrainSlicer.slice, 10^6 triangles over 100 tiles", ours, peer, runs=5, target=3)


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    bench_reanchor()
    bench_grid()
    bench_assign()
    bench_terrain()


if __name__ == "__main__":
    main()
