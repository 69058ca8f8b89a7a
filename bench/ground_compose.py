"""Ground-material composition of one tile: ground_materials_compose beside the strongest route a
shapely user would write (one flat-capped, round-joined shapely buffer per road in the same metre
frame, the street and water union, intersection with the box, difference of each soil and
vegetation polygon), on n roads and n map areas, n = 1 250, 5 000 (and 20 000 with --full: 1x, 4x,
16x). Goal >= 1.5x.

Each size is timed free (every core) and pinned (a child process held to one core with taskset,
module and peer alike), interleaved A B B A, medians with min and max, the load average beside
each figure. Outputs are checked to agree as far as the peer can: the same features in every
layer, and each layer's area within 0.1 % (the buffers' arcs and the polygon library's choices
differ in the last digits). `--segments` adds the older, weaker peer that buffers each segment
and unites per road.

    flock /tmp/bench.lock /usr/bin/python3 bench/ground_compose.py [--full] [--segments]

Measured quiet (load 1.1-1.6, 8 cores), peer/ours: 1 250 roads 3.68x free, 2.65x pinned; 5 000
roads 6.74x free, 3.42x pinned.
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


def layer_areas(text):
    """Feature count and total area (degrees squared) of each layer of a layer document."""
    doc = json.loads(text)
    return {n: (len(c["features"]), sum(shape(f["geometry"]).area for f in c["features"])) for n, c in doc.items()}


def check_agree(ours, peer, n):
    a, b = layer_areas(ours), layer_areas(peer)
    for k in a:
        assert a[k][0] == b[k][0], (n, k, a[k], b[k])
        assert abs(a[k][1] - b[k][1]) <= 1e-3 * max(b[k][1], 1e-12), (n, k, a[k], b[k])
    return a


def load():
    return os.getloadavg()[0]


def compare_at(n, rounds, segments=False):
    """Interleaved timings of the module and the peer on n roads and n areas, in this process."""
    roads, areas = inputs(random.Random(7), n, n)
    rt, at = json.dumps(roads), json.dumps(areas)
    ours = lambda: qc.ground_materials_compose(rt, at, ORIGIN[0], ORIGIN[1], BBOX)  # noqa: E731
    peer = lambda: py_compose(rt, at, one_buffer=not segments)  # noqa: E731
    counts = check_agree(ours(), peer(), n)
    before = load()
    a, b = benchlib.compare(ours, peer, rounds=rounds)
    return a, b, counts, (before + load()) / 2


def pinned_child(n, rounds, segments):
    """The same comparison in a child process held to one core; its printed medians."""
    import subprocess
    import sys
    core = str(max(os.sched_getaffinity(0)))
    code = ("import sys; sys.path.insert(0, %r); import ground_compose as g\n"
            "a, b, _, l = g.compare_at(%d, %d, %r)\n"
            "print(a.median, a.min, a.max, b.median, b.min, b.max, l)") % (os.path.dirname(__file__), n, rounds,
                                                                          segments)
    out = subprocess.run(["taskset", "-c", core, sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    v = [float(x) for x in out.stdout.split()]
    return benchlib.Stats([v[0], v[1], v[2]]), benchlib.Stats([v[3], v[4], v[5]]), v[6], core


def main():
    import sys
    sizes = [1250, 5000] + ([20000] if "--full" in sys.argv else [])
    segments = "--segments" in sys.argv
    peer_name = "shapely, buffer per segment" if segments else "shapely, one buffer per road"
    purge = "present" if "MIMALLOC_PURGE_DELAY" in os.environ else "absent"
    print(f"ground_materials_compose against {peer_name}; MIMALLOC_PURGE_DELAY {purge}; "
          f"{len(os.sched_getaffinity(0))} cores")
    for n in sizes:
        rounds = 2 if n >= 20000 else 4
        a, b, counts, l = compare_at(n, rounds, segments)
        print(f"{n} roads + {n} areas (" + ", ".join(f"{k} {c}" for k, (c, _) in counts.items()) + ")")
        print(f"  free    ours {a.text()}  peer {b.text()}  speed-up {b.median / a.median:.2f}x (goal >= 1.5x), "
              f"load {l:.1f}", flush=True)
        a, b, l, core = pinned_child(n, rounds, segments)
        print(f"  pinned  ours {a.text()}  peer {b.text()}  speed-up {b.median / a.median:.2f}x (goal >= 1.5x), "
              f"load {l:.1f} (taskset -c {core})", flush=True)


if __name__ == "__main__":
    main()
