"""walk_graph_build of 100,000 street segments and 150,000 connectors beside the same work in
Python: `json.loads` of both documents, a plain Python build of the same graph (connector dict,
references sorted by position, line cuts, the local frame, the node and pair sets) and
`json.dumps`. The graphs are checked equal before any time is reported. Target: at least 5 times.

    flock /tmp/bench.lock /usr/bin/python3 bench/walk_graph.py
"""
import json
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

K = 0.017453292519943295
R = 6371000.0
WALKABLE = {"footway", "pedestrian", "path", "steps", "cycleway", "living_street", "residential", "service",
            "track", "unclassified", "tertiary", "secondary", "primary", "trunk"}


def make(n_segments=100_000, n_connectors=150_000, seed=104):
    rng = random.Random(seed)
    cons = [{"type": "Feature", "id": f"c{i}",
             "geometry": {"type": "Point", "coordinates": [round(16.3 + rng.random() * 0.1, 7),
                                                           round(48.2 + rng.random() * 0.1, 7)]},
             "properties": {}} for i in range(n_connectors)]
    segs = []
    for _ in range(n_segments):
        x, y = 16.3 + rng.random() * 0.1, 48.2 + rng.random() * 0.1
        coords = [[round(x + k * 1e-4, 7), round(y + rng.random() * 1e-4, 7)] for k in range(rng.randint(2, 5))]
        refs = sorted(rng.sample(range(n_connectors), rng.randint(2, 3)))
        ats = sorted([0.0, 1.0] + [round(rng.random(), 6) for _ in range(len(refs) - 2)])
        segs.append({"type": "Feature", "geometry": {"type": "LineString", "coordinates": coords},
                     "properties": {"class": rng.choice(["footway", "residential", "motorway", "path"]),
                                    "road_surface": "paved",
                                    "connectors": [{"connector_id": f"c{r}", "at": a} for r, a in zip(refs, ats)]}})
    return (json.dumps({"type": "FeatureCollection", "features": segs}),
            json.dumps({"type": "FeatureCollection", "features": cons}))


def dist(a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    return math.sqrt(dx * dx + dy * dy)


def length(line):
    t = -0.0
    for a, b in zip(line, line[1:]):
        t += dist(a, b)
    return t


def point_at(line, total, d):
    if d < 0:
        d += total
    if d <= 0:
        return line[0]
    if d >= total:
        return line[-1]
    c = 0.0
    for p1, p2 in zip(line, line[1:]):
        seg = dist(p1, p2)
        if seg != 0 and c + seg >= d:
            t = (d - c) / seg
            return (p1[0] + (p2[0] - p1[0]) * t, p1[1] + (p2[1] - p1[1]) * t)
        c += seg
    return line[-1]


def substring(line, start, end):
    L = length(line)
    if start == end or (start >= 1 and end >= 1) or (start <= -1 and end <= -1):
        return None
    s, e = start * L, end * L
    if (s < 0 < e and abs(s) + e == L) or (e < 0 < s and abs(e) + s == L):
        return None
    ps, pe = point_at(line, L, s), point_at(line, L, e)
    if s < 0:
        s += L
    if e < 0:
        e += L
    rev = s > e
    if rev:
        s, e = e, s
    s = max(s, 0.0)
    out = [pe if rev else ps]
    c = 0.0
    for p1, p2 in zip(line, line[1:]):
        if s < c < e:
            out.append(p1)
        elif c >= e:
            break
        c += dist(p1, p2)
    out.append(ps if rev else pe)
    if rev:
        out.reverse()
    return out


def python_build(seg_text, con_text, lon0, lat0, speed):
    segs, cons = json.loads(seg_text), json.loads(con_text)
    lookup = {}
    for f in cons["features"]:
        g = f.get("geometry")
        if isinstance(g, dict) and g.get("type") == "Point" and isinstance(f.get("id"), str) and f["id"]:
            c = g["coordinates"]
            lookup[f["id"]] = (c[0], c[1])
    cosl = math.cos(lat0 * K)

    def proj(p):
        return (((p[0] * K - lon0 * K) * R) * cosl, (p[1] * K - lat0 * K) * R)

    mps = speed * 1000 / 3600
    nodes, edges, pairs = {}, [], set()
    for f in segs["features"]:
        p = f["properties"]
        if p.get("class") not in WALKABLE or f["geometry"].get("type") != "LineString":
            continue
        line = [(c[0], c[1]) for c in f["geometry"]["coordinates"]]
        refs = sorted(((r["connector_id"], float(r.get("at", 0.0))) for r in p.get("connectors", [])),
                      key=lambda r: r[1])
        for (a, ta), (b, tb) in zip(refs, refs[1:]):
            if a not in lookup or b not in lookup or abs(tb - ta) < 1e-9:
                continue
            cut = substring(line, ta, tb)
            if cut is None or length(cut) < 1e-9:
                continue
            for n in (a, b):
                if n not in nodes:
                    x, y = proj(lookup[n])
                    nodes[n] = {"x": x, "y": y}
            pts = [proj(q) for q in cut]
            ln = length(pts)
            pairs.add((a, b) if a <= b else (b, a))
            edges.append({"from": a, "to": b, "length": ln, "travel_time": ln / mps if mps > 0 else 0.0,
                          "road_class": p["class"], "surface": p.get("road_surface", ""),
                          "coordinates": [list(q) for q in pts]})
    return json.dumps({"nodes": nodes, "edges": edges, "metadata": {
        "raw_segments": len(segs["features"]), "raw_connectors": len(cons["features"]),
        "reachable_connectors": len(lookup), "edges": len(edges), "distinct_pairs": len(pairs), "nodes": len(nodes),
        "walk_speed_kph": speed, "origin": [lon0, lat0]}}, separators=(",", ":"))


def main():
    seg_text, con_text = make()
    ours = qc.walk_graph_build(seg_text, con_text, 16.35, 48.25, 5.0)
    peer = python_build(seg_text, con_text, 16.35, 48.25, 5.0)
    assert json.loads(ours) == json.loads(peer)
    a, b = benchlib.compare(lambda: qc.walk_graph_build(seg_text, con_text, 16.35, 48.25, 5.0),
                            lambda: python_build(seg_text, con_text, 16.35, 48.25, 5.0), rounds=5)
    print(f"walk_graph_build  100000 segments, 150000 connectors, {(len(seg_text) + len(con_text)) / 1e6:.1f} MB in, "
          f"{len(ours) / 1e6:.1f} MB out; load {os.getloadavg()[0]:.1f}")
    print(f"  ours {a.text()}   peer {b.text()}   ratio {b.median / a.median:.1f}x (target >= 5x)")


if __name__ == "__main__":
    main()
