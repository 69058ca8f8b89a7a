"""The union of one road's buffers: ground_materials_compose on a single "MultiLineString" road
that is a grid of crossing lines (n east-west and n north-south lines, each of two positions, so
that the union is one polygon with about (n/2)² holes), beside shapely.ops.unary_union of the same
buffers (the flat quadrilateral of every segment, in the same metre frame). Goal: at most 2x the
peer's time. Sizes n = 100, 200, 400 lines, interleaved A B B A; --full adds the 800-line grid
(about 28 KB of input, 160 000 holes) with two rounds each. Every size is timed free (every core)
and pinned (a child process held to one core with taskset, module and peer alike), the load
average beside each figure.

    flock /tmp/bench.lock /usr/bin/python3 bench/ground_union.py [--full]

Measured quiet (load 0.7-1.0, 8 cores), ours/peer free and pinned: 100 lines 1.12 / 1.05,
200 lines 1.12 / 1.20, 400 lines 1.07 / 1.15, 800 lines (159 201 holes) 12.9 s vs 11.2 s = 1.15
free, 17.3 s vs 14.8 s = 1.17 pinned.
"""
import json
import math
import os
import sys

import benchlib
import quenlor_core as qc
from shapely.geometry import Polygon
from shapely.ops import unary_union

K = 0.017453292519943295
R = 6371000.0
ORIGIN = (13.0, 52.0)
STEP = 0.0002  # degrees between neighbouring lines (about 14 m east-west, 22 m north-south)
H = 3.5  # residential buffer distance (m)


def grid_road(n):
    """n lines: n/2 east-west, n/2 north-south, STEP apart."""
    half = n // 2
    span = half * STEP
    lines = []
    for i in range(half):
        t = (i + 0.5) * STEP
        lines.append([[ORIGIN[0], ORIGIN[1] + t], [ORIGIN[0] + span, ORIGIN[1] + t]])
        lines.append([[ORIGIN[0] + t, ORIGIN[1]], [ORIGIN[0] + t, ORIGIN[1] + span]])
    road = {"type": "Feature", "id": "grid", "geometry": {"type": "MultiLineString", "coordinates": lines},
            "properties": {"surface": None, "highway": "residential", "name": None, "lanes": None}}
    return {"type": "FeatureCollection", "features": [road]}, lines


def quads(lines):
    """The flat buffer of every segment, computed as the module computes it (same frame)."""
    lam0, phi0 = ORIGIN[0] * K, ORIGIN[1] * K
    c0 = math.cos(phi0)
    out = []
    for (ax, ay), (bx, by) in lines:
        a = (((ax * K - lam0) * R) * c0, (ay * K - phi0) * R)
        b = (((bx * K - lam0) * R) * c0, (by * K - phi0) * R)
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        ox, oy = -dy / length * H, dx / length * H
        out.append(Polygon([(a[0] - ox, a[1] - oy), (b[0] - ox, b[1] - oy), (b[0] + ox, b[1] + oy),
                            (a[0] + ox, a[1] + oy)]))
    return out


def metres(geometry):
    """The module's polygons (degrees) back in the metre frame, as shapely polygons."""
    lam0, phi0 = ORIGIN[0] * K, ORIGIN[1] * K
    c0 = math.cos(phi0)
    to_m = lambda p: (((p[0] * K - lam0) * R) * c0, (p[1] * K - phi0) * R)  # noqa: E731
    polys = geometry["coordinates"] if geometry["type"] == "MultiPolygon" else [geometry["coordinates"]]
    return [Polygon([to_m(p) for p in rings[0]], [[to_m(p) for p in r] for r in rings[1:]]) for rings in polys]


def compare_at(n):
    """Checks the module's union against the peer's on the n-line grid, then times both
    interleaved; returns the two Stats, the hole count, the input size and the load average."""
    bbox = [ORIGIN[0], ORIGIN[1], ORIGIN[0] + n // 2 * STEP, ORIGIN[1] + n // 2 * STEP]
    fc, lines = grid_road(n)
    text = json.dumps(fc)
    pieces = quads(lines)
    ours = lambda: qc.ground_materials_compose(text, "{}", ORIGIN[0], ORIGIN[1], bbox)  # noqa: E731
    peer = lambda: unary_union(pieces)  # noqa: E731
    # Same region: equal hole counts and areas within the rounding of the degree round trip.
    doc = json.loads(ours())
    mine = metres(doc["asphalt"]["features"][0]["geometry"])
    theirs = peer()
    theirs = list(theirs.geoms) if theirs.geom_type == "MultiPolygon" else [theirs]
    holes_m = sum(len(p.interiors) for p in mine)
    holes_p = sum(len(p.interiors) for p in theirs)
    area_m, area_p = sum(p.area for p in mine), sum(p.area for p in theirs)
    assert holes_m == holes_p and abs(area_m - area_p) <= 1e-6 * area_p, (holes_m, holes_p, area_m, area_p)
    before = os.getloadavg()[0]
    a, b = benchlib.compare(ours, peer, rounds=2 if n >= 800 else 4)
    return a, b, holes_m, len(text), (before + os.getloadavg()[0]) / 2


def pinned_child(n):
    """The same in a child process held to one core: its medians, min and max, and the load."""
    import subprocess
    core = str(max(os.sched_getaffinity(0)))
    code = ("import sys; sys.path.insert(0, %r); import ground_union as g\n"
            "a, b, _, _, l = g.compare_at(%d)\n"
            "print(a.median, a.min, a.max, b.median, b.min, b.max, l)") % (os.path.dirname(__file__), n)
    out = subprocess.run(["taskset", "-c", core, sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    v = [float(x) for x in out.stdout.split()]
    return benchlib.Stats(v[0:3]), benchlib.Stats(v[3:6]), v[6], core


def main():
    sizes = [100, 200, 400] + ([800] if "--full" in sys.argv else [])
    print(f"{len(os.sched_getaffinity(0))} cores")
    for n in sizes:
        a, b, holes, size, load = compare_at(n)
        print(f"{n:4d} lines ({size / 1000:.0f} KB, {holes} holes)")
        print(f"  free    ground_materials_compose {a.text()}  shapely unary_union {b.text()}  "
              f"ours/peer {a.median / b.median:.2f} (goal <= 2), load {load:.1f}", flush=True)
        a, b, load, core = pinned_child(n)
        print(f"  pinned  ground_materials_compose {a.text()}  shapely unary_union {b.text()}  "
              f"ours/peer {a.median / b.median:.2f} (goal <= 2), load {load:.1f} (taskset -c {core})", flush=True)


if __name__ == "__main__":
    main()
