"""Ground-material composition of one tile: ground_materials_compose on 5,000 roads and 5,000
map areas beside the same steps in Python with shapely (a flat buffer per segment and a round
join wedge at each turn, unary_union per road, intersection with the box, the street and water
union, difference of each soil and vegetation polygon). Goal >= 1.5x.

    flock /tmp/bench.lock /usr/bin/python3 bench/ground_compose.py
"""
import json
import math
import os
import random

import benchlib
import quenlor_core as qc
from shapely.geometry import LineString, Point, Polygon, box, mapping, shape
from shapely.ops import transform, unary_union

K = 0.017453292519943295
R = 6371000.0
ORIGIN = (13.0, 52.0)
BBOX = [13.0, 52.0, 13.03, 52.02]
HIGHWAYS = ["residential", "primary", "footway", "service", "secondary", "track"]
WIDTH = {"motorway": 9.0, "primary": 6.0, "secondary": 5.0, "residential": 3.5, "service": 2.5, "footway": 1.5,
         "track": 2.0}
STREETS = {"residential", "primary", "secondary", "service"}


def inputs(rng, n_roads=5000, n_areas=5000):
    roads = []
    for i in range(n_roads):
        x, y = 13.0 + rng.uniform(0, 0.03), 52.0 + rng.uniform(0, 0.02)
        coords = [[x, y]]
        for _ in range(rng.randint(1, 4)):
            x += rng.uniform(-4e-4, 4e-4)
            y += rng.uniform(-4e-4, 4e-4)
            coords.append([x, y])
        roads.append({"type": "Feature", "id": f"way/{i}", "geometry": {"type": "LineString", "coordinates": coords},
                      "properties": {"surface": rng.choice([None, "asphalt", "concrete"]),
                                     "highway": rng.choice(HIGHWAYS), "name": None, "lanes": None}})
    areas = []
    for i in range(n_areas):
        x, y = 12.998 + rng.uniform(0, 0.034), 51.998 + rng.uniform(0, 0.024)
        w, h = rng.uniform(1e-4, 1.5e-3), rng.uniform(1e-4, 1.5e-3)
        ring = [[x, y], [x + w, y], [x + w, y + h], [x, y + h], [x, y]]
        kind = rng.random()
        if kind < 0.15:
            props = {"overture_type": "water"}
        elif kind < 0.55:
            props = {"overture_type": "land_use", "class": rng.choice(["park", "farmland", "retail", "grass"])}
        else:
            props = {"overture_type": "land_cover", "subtype": rng.choice(["forest", "sand", "grass"])}
        areas.append({"type": "Feature", "properties": props, "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return {"type": "FeatureCollection", "features": roads}, {"type": "FeatureCollection", "features": areas}


def py_compose(roads_text, areas_text, one_buffer=False):
    roads = json.loads(roads_text)["features"]
    areas = json.loads(areas_text)["features"]
    lam0, phi0 = ORIGIN[0] * K, ORIGIN[1] * K
    c0 = math.cos(phi0)
    fwd = lambda x, y: (((x * K - lam0) * R) * c0, (y * K - phi0) * R)  # noqa: E731
    back = lambda x, y: ((x / (c0 * R) + lam0) * 57.29577951308232, (y / R + phi0) * 57.29577951308232)  # noqa: E731
    layers = {n: [] for n in ["asphalt", "concrete", "water", "soil", "vegetation"]}
    street_shapes = []
    for r in roads:
        h = WIDTH.get(r["properties"]["highway"], 3.5)
        pts = [fwd(*p) for p in r["geometry"]["coordinates"]]
        if one_buffer:
            # What a shapely user would write: one flat-capped, round-joined buffer per road.
            g = transform(back, LineString(pts).buffer(h, 8, cap_style=2, join_style=1))
        else:
            parts = [LineString([a, b]).buffer(h, cap_style=2) for a, b in zip(pts, pts[1:])]
            parts += [Point(p).buffer(h, 8) for p in pts[1:-1]]
            g = transform(back, unary_union(parts))
        surface = (r["properties"]["surface"] or "asphalt").lower()
        layers["concrete" if surface == "concrete" else "asphalt"].append(
            {"type": "Feature", "id": r["id"], "geometry": mapping(g), "properties": {}})
        if r["properties"]["highway"] in STREETS:
            street_shapes.append(g)
    window = box(*BBOX)
    kept = []
    for f in areas:
        g = shape(f["geometry"])
        if not g.intersects(window):
            continue
        if not window.contains(g):
            g = g.intersection(window)
            if g.is_empty:
                continue
        p = f["properties"]
        t = p["overture_type"]
        if t == "water":
            cls = "water"
        elif t == "land_use":
            cls = {"park": "vegetation", "grass": "vegetation", "farmland": "soil", "retail": "concrete"}[p["class"].lower()]
        else:
            cls = {"forest": "vegetation", "grass": "vegetation", "sand": "soil"}[p["subtype"].lower()]
        kept.append((cls, g, f))
    cutters = street_shapes + [g for cls, g, _ in kept if cls == "water"]
    u = unary_union(cutters)
    from shapely.prepared import prep
    pu = prep(u)
    for cls, g, f in kept:
        if cls in ("soil", "vegetation") and pu.intersects(g):
            d = g.difference(u)
            if d.is_empty:
                continue
            g = d
        layers[cls].append({"type": "Feature", "properties": f["properties"], "geometry": mapping(g)})
    return json.dumps({n: {"type": "FeatureCollection", "features": v} for n, v in layers.items()},
                      separators=(",", ":"))


def main():
    rng = random.Random(7)
    roads, areas = inputs(rng)
    rt, at = json.dumps(roads), json.dumps(areas)
    ours = json.loads(qc.ground_materials_compose(rt, at, ORIGIN[0], ORIGIN[1], BBOX))
    peer = json.loads(py_compose(rt, at))
    for n in ours:
        print(f"  {n:10s} ours {len(ours[n]['features']):5d}  shapely {len(peer[n]['features']):5d}")
    a, b = benchlib.compare(lambda: qc.ground_materials_compose(rt, at, ORIGIN[0], ORIGIN[1], BBOX),
                            lambda: py_compose(rt, at), rounds=5)
    print(f"ground_materials_compose  {a.text()}")
    print(f"shapely composition       {b.text()}")
    print(f"speed-up {b.median / a.median:.1f}x (goal >= 1.5x), load {os.getloadavg()[0]:.1f}")

    # The stronger peer: one shapely buffer per road, at 1 250 / 5 000 roads and as many areas.
    for n in (1250, 5000):
        roads, areas = inputs(random.Random(7), n, n)
        rt, at = json.dumps(roads), json.dumps(areas)
        ours = json.loads(qc.ground_materials_compose(rt, at, ORIGIN[0], ORIGIN[1], BBOX))
        peer = json.loads(py_compose(rt, at, one_buffer=True))
        for k in ours:
            assert len(ours[k]["features"]) == len(peer[k]["features"]), (k, n)
        a, b = benchlib.compare(lambda: qc.ground_materials_compose(rt, at, ORIGIN[0], ORIGIN[1], BBOX),
                                lambda: py_compose(rt, at, one_buffer=True), rounds=5)
        print(f"{n} roads + {n} areas, one buffer per road")
        print(f"  ground_materials_compose  {a.text()}")
        print(f"  shapely, one buffer/road  {b.text()}")
        print(f"  speed-up {b.median / a.median:.1f}x (goal >= 1.5x), load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
