"""The older conversions beside what a Python user writes without the module.

1. translate_meshes on 20,000 meshes (about 10 MB) beside json.loads + numpy (a reshape and an
   addition per mesh) + json.dumps with the same number texts: goal >= 3x.
2. geojson_layers_to_dotbim on 20,000 convex polygons beside a Python loop with the same
   projection and a fan triangulation (enough for convex rings; the module's triangles may differ,
   so coordinates and triangle counts are compared): goal >= 10x.

    /usr/bin/python3 bench/legacy_convert.py
"""
import json
import math
import random

import numpy as np

import benchlib
import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0


def translate_peer(text, ox, oy, dx_, dy_):
    meshes = json.loads(text)
    dx, dy = dx_ - ox, dy_ - oy
    out = []
    for m in meshes:
        c = np.asarray(m["coordinates"], dtype=np.float64).reshape(-1, 3)
        c[:, 0] += dx
        c[:, 1] += dy
        out.append({"mesh_id": m["mesh_id"], "coordinates": c.ravel().tolist(), "indices": m["indices"]})
    return json.dumps(out, separators=(",", ":"))


def tessellate_peer(text):
    doc = json.loads(text)
    xs, ys = [], []
    for lay in doc.values():
        for f in lay["features"]:
            for ring in f["geometry"]["coordinates"]:
                for p in ring:
                    xs.append(p[0])
                    ys.append(p[1])
    lon0, lat0 = min(xs) * K, min(ys) * K
    c = math.cos(lat0)
    out = {}
    for name, lay in doc.items():
        meshes = []
        for f in lay["features"]:
            ring = f["geometry"]["coordinates"][0]
            coords = []
            for lon, lat in ring:
                coords += (((lon * K) - lon0) * R * c, ((lat * K) - lat0) * R, 0.0)
            n = len(ring) - 1
            idx = []
            for k in range(1, n - 1):
                idx += (0, k, k + 1)
            meshes.append({"mesh_id": 0, "coordinates": coords, "indices": idx})
        out[name] = meshes
    return json.dumps(out, separators=(",", ":"))


def main():
    rng = random.Random(3)
    meshes = []
    for i in range(20_000):
        nv = rng.randrange(8, 40)
        meshes.append({"mesh_id": i, "coordinates": [round(rng.uniform(-500, 500), 3) for _ in range(3 * nv)],
                       "indices": [rng.randrange(nv) for _ in range(3 * nv)]})
    text = json.dumps(meshes, separators=(",", ":"))
    ours = qc.translate_meshes(text, 10, 20, 15.5, 18.25)
    assert json.loads(ours) == json.loads(translate_peer(text, 10, 20, 15.5, 18.25)), "translations differ"
    a, b = benchlib.compare(lambda: qc.translate_meshes(text, 10, 20, 15.5, 18.25),
                            lambda: translate_peer(text, 10, 20, 15.5, 18.25), rounds=7)
    print(f"translate_meshes, 20000 meshes ({len(text) / 1e6:.1f} MB)")
    print(f"  module {a.text()}   peer {b.text()}   speed-up {b.median / a.median:.1f}x (goal >= 3x)")

    feats = []
    for i in range(20_000):
        lon, lat = 8.5 + rng.uniform(0, 0.1), 47.3 + rng.uniform(0, 0.1)
        d = rng.uniform(1e-4, 3e-4)
        ring = [[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]
        feats.append({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [ring]}})
    layers = json.dumps({"buildings": {"type": "FeatureCollection", "features": feats[:10_000]},
                         "parks": {"type": "FeatureCollection", "features": feats[10_000:]}}, separators=(",", ":"))
    mod = json.loads(qc.geojson_layers_to_dotbim(layers))
    ref = json.loads(tessellate_peer(layers))
    for name in ref:
        for m, r in zip(mod[name], ref[name]):
            assert m["coordinates"] == r["coordinates"] and len(m["indices"]) == len(r["indices"])
    a, b = benchlib.compare(lambda: qc.geojson_layers_to_dotbim(layers), lambda: tessellate_peer(layers), rounds=7)
    print(f"geojson_layers_to_dotbim, 20000 polygons ({len(layers) / 1e6:.1f} MB)")
    print(f"  module {a.text()}   peer {b.text()}   speed-up {b.median / a.median:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
