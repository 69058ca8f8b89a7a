"""Building footprints: buildings_normalize on 3,125 / 12,500 / 50,000 footprints beside json.loads + a Python
normaliser with the same rules + json.dumps (goal >= 5x), and the extrusion of the normalised
collection beside a Python prism loop over the same triangulation-free footprints (goal >= 10x).

The footprints are convex quadrilaterals, so the Python side can fan its caps (one triangle
per vertex after the second) without an ear clipper; the module's triangles may differ, so the
prism sides compare vertex counts, triangle counts and coordinates, not triangles.

    /usr/bin/python3 bench/buildings.py
"""
import json
import math
import random

import benchlib
import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0


def footprints(n, rng):
    features = []
    for i in range(n):
        lon, lat = 13.0 + rng.uniform(0, 0.2), 52.3 + rng.uniform(0, 0.2)
        w, h = rng.uniform(1e-4, 3e-4), rng.uniform(1e-4, 3e-4)
        ring = [[lon, lat], [lon + w, lat], [lon + w, lat + h], [lon, lat + h], [lon, lat]]
        props = {"height": rng.choice([12, "12.5", " 7 ", None, "abc", 0]), "num_floors": rng.choice([3, 4.0, "5", None]),
                 "min_height": rng.choice([None, 0, "2"]), "id": f"w{i}", "building": "yes"}
        features.append({"type": "Feature", "id": i, "properties": props,
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return {"type": "FeatureCollection", "features": features}


def py_float(v):
    if v is None or isinstance(v, (list, dict)):
        return None
    if isinstance(v, bool):
        d = 1.0 if v else 0.0
    elif isinstance(v, (int, float)):
        d = float(v)
    else:
        try:
            d = float(v.strip())
        except ValueError:
            return None
    return d if math.isfinite(d) else None


def py_floors(v):
    if v is None or isinstance(v, (list, dict)):
        return None
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v if -2**63 <= v < 2**63 else None
    if isinstance(v, float):
        return int(v) if abs(v) < 9.2e18 else None
    t = v.strip()
    body = t[1:] if t[:1] in "+-" else t
    if not body or not body.isascii() or not body.isdigit():
        return None
    i = int(t)
    return i if -2**63 <= i < 2**63 else None


def py_normalize(text):
    fc = json.loads(text)
    out = []
    for f in fc.get("features") or []:
        g = f.get("geometry") if isinstance(f, dict) else None
        if not g or g.get("type") != "Polygon":
            continue
        p = f.get("properties")
        p = p if isinstance(p, dict) else {}
        h = py_float(p.get("height"))
        sid = p.get("source_id") or p.get("id") or f.get("id")
        out.append({"type": "Feature", "geometry": g,
                    "properties": {"height": h if h is not None and h > 0 else 9.0,
                                   "min_height": py_float(p.get("min_height")),
                                   "num_floors": py_floors(p.get("num_floors")), "source_id": sid}})
    return json.dumps({"type": "FeatureCollection", "features": out}, separators=(",", ":"))


def py_extrude(text, lon0, lat0, default_height):
    fc = json.loads(text)
    l0, p0 = lon0 * K, lat0 * K
    c = math.cos(p0)
    meshes = {}
    for n, f in enumerate(fc["features"]):
        p = f["properties"]
        bid = str(p["source_id"]) if p.get("source_id") not in (None, "") else f"unknown-{n}"
        h = p["height"] if isinstance(p.get("height"), (int, float)) and p["height"] > 0 else default_height
        ring = f["geometry"]["coordinates"][0][:-1]
        xy = [(((lon * K - l0) * R) * c, (lat * K - p0) * R) for lon, lat in ring]
        m = meshes.setdefault(bid, {"mesh_id": len(meshes), "coordinates": [], "indices": []})
        coords, idx = m["coordinates"], m["indices"]
        base = len(coords) // 3
        nv = len(xy)
        top = base + 2 * nv - 1
        for x, y in xy:
            coords += (x, y, 0.0)
        for x, y in reversed(xy):
            coords += (x, y, h)
        for k in range(1, nv - 1):
            a, b, cc = 0, k, k + 1
            idx += (base + cc, base + b, base + a, top - a, top - b, top - cc)
        for k in range(nv):
            (xu, yu), (xw, yw) = xy[k], xy[(k + 1) % nv]
            e = len(coords) // 3
            coords += (xu, yu, 0.0, xw, yw, 0.0, xu, yu, h, xw, yw, h)
            idx += (e, e + 1, e + 2, e + 1, e + 3, e + 2)
    return json.dumps(meshes, separators=(",", ":"))


SIZES = (3_125, 12_500, 50_000)


def main():
    import os
    for n in SIZES:
        rng = random.Random(19)
        text = json.dumps(footprints(n, rng), separators=(",", ":"))
        print(f"{n} footprints ({len(text) / 1e6:.1f} MB), load {os.getloadavg()[0]:.1f}")

        ours = qc.buildings_normalize(text, "osm")
        assert json.loads(ours) == json.loads(py_normalize(text)), "normalised collections differ"
        a, b = benchlib.compare(lambda: qc.buildings_normalize(text, "osm"), lambda: py_normalize(text), rounds=7)
        print(f"  buildings_normalize   {a.text()}")
        print(f"  python normaliser     {b.text()}")
        print(f"  speed-up {b.median / a.median:.1f}x (goal >= 5x)")

        normalised = ours.decode()
        mod = json.loads(qc.extrude_footprints_to_dotbim(normalised, 13.0, 52.3, 9.0))
        ref = json.loads(py_extrude(normalised, 13.0, 52.3, 9.0))
        assert list(mod) == list(ref), "building ids differ"
        for k in mod:
            assert mod[k]["coordinates"] == ref[k]["coordinates"], k
            assert len(mod[k]["indices"]) == len(ref[k]["indices"]), k
        a, b = benchlib.compare(lambda: qc.extrude_footprints_to_dotbim(normalised, 13.0, 52.3, 9.0),
                                lambda: py_extrude(normalised, 13.0, 52.3, 9.0), rounds=7)
        print(f"  extrude_footprints_to_dotbim  {a.text()}")
        print(f"  python prism loop             {b.text()}")
        print(f"  speed-up {b.median / a.median:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
