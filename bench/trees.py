"""Tree records, each call beside the same work in Python, outputs checked equal before any time
is reported; medians with min and max over interleaved runs.

- normalize: trees_normalize of 12,500 / 50,000 / 200,000 OpenStreetMap tree points, each with an
  HSTORE `other_tags` text, against `json.loads`, a plain Python normaliser of the same rules (a
  regular expression for the HSTORE pairs, dicts for the tags) and `json.dumps`, free and then
  again with both sides pinned to core 3. Target: at least 5 times the peer.
- dedup: dedup_trees of 12,500 / 50,000 / 200,000 trees from three sources (radius 2 m, one
  preferred source) against `json.loads`, a numpy projection, SciPy's `cKDTree.query_pairs`, a greedy
  pass over each tree's earlier neighbours and `json.dumps` (the plain grid-dict loop is checked
  too). Target: at least 3 times.
- meshes: vegetation_points_to_meshes of 20,000 trees on a 188-vertex template against
  `json.loads`, numpy broadcasting of the template and `json.dumps`. Target: at least 5 times.
- instances: instances_from_points of 200,000 trees against `json.loads`, numpy, `base64` and
  `json.dumps`; expand_instances of 50,000 trees on a 188-vertex template against `base64`, numpy
  broadcasting and `json.dumps`. Target: at least 3 times each.

    /usr/bin/python3 bench/trees.py [normalize|dedup|meshes|instances ...]
"""
import base64
import json
import math

import numpy as np
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

GENERA = ["Tilia", "Acer", "Quercus", "Platanus", "Sophora", "Betula", "Fraxinus", "Prunus", "Pinus", "Unknownia"]
DEFAULTS = {"tilia": (14.0, 0.65), "acer": (12.0, 0.65), "quercus": (14.0, 0.95), "platanus": (14.0, 0.85),
            "styphnolobium": (12.0, 0.85), "betula": (12.0, 0.4), "fraxinus": (13.0, 0.85), "prunus": (6.0, 0.85),
            "pinus": (13.0, 0.55)}
ALIASES = {"sophora": "styphnolobium", "styphlonobium": "styphnolobium"}
PAIR = re.compile(r'"((?:[^"\\]|\\.)*)"\s*=>\s*(?:"((?:[^"\\]|\\.)*)"|NULL)')
UNESCAPE = re.compile(r"\\(.)")
NUMBER = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\Z", re.I | re.A)


def make_document(n, seed=95):
    rng = random.Random(seed)
    features = []
    for i in range(n):
        pairs = [f'"genus"=>"{rng.choice(GENERA)}"']
        r = rng.random()
        if r < 0.4:
            pairs.append(f'"height"=>"{rng.randint(3, 30)} m"')
        elif r < 0.55:
            pairs.append(f'"diameter_crown"=>"{rng.randint(2, 14)}"')
        elif r < 0.65:
            pairs.append(f'"circumference"=>"{rng.uniform(0.3, 4):.2f}"')
        pairs.append(f'"leaf_type"=>"{rng.choice(["broadleaved", "needleleaved"])}"')
        if rng.random() < 0.5:
            pairs.append('"leaf_cycle"=>"deciduous"')
        if rng.random() < 0.3:
            pairs.append('"species"=>"Tilia cordata"')
        rng.shuffle(pairs)
        features.append({"type": "Feature",
                         "geometry": {"type": "Point", "coordinates": [round(rng.uniform(16.2, 16.5), 7),
                                                                        round(rng.uniform(48.1, 48.3), 7)]},
                         "properties": {"osm_id": str(rng.randrange(10 ** 10)), "natural": "tree",
                                        "other_tags": ", ".join(pairs)}})
    return json.dumps({"type": "FeatureCollection", "features": features}, separators=(",", ":"))


def meters(v):
    if not isinstance(v, str) or not v:
        return None
    s = v.lower().replace("meter", "").replace("m", "").replace(" ", "").strip()
    return float(s) if NUMBER.match(s) else None


def python_normalize(text):
    fc = json.loads(text)
    out = []
    for f in fc.get("features") or []:
        props = f.get("properties") if isinstance(f, dict) and isinstance(f.get("properties"), dict) else {}
        geometry = f.get("geometry") if isinstance(f, dict) else None
        other = props.get("other_tags")
        tags = {}
        if isinstance(other, str):
            for k, v in PAIR.findall(other):
                if v or '"=>"' in other:
                    tags[UNESCAPE.sub(r"\1", k)] = UNESCAPE.sub(r"\1", v)
        tags.update(props)
        name = None
        for key in ("genus", "species", "taxon"):
            v = tags.get(key)
            if isinstance(v, str) and v.split():
                name = v.split()[0].lower()
                name = ALIASES.get(name, name)
                break
        row = DEFAULTS.get(name)
        crown_tag = meters(tags.get("diameter_crown"))
        h = meters(tags.get("height"))
        c = meters(tags.get("circumference"))
        if h is not None and h > 0:
            height, source, conf = h, "osm:height", "high"
        elif crown_tag is not None and crown_tag > 0:
            height, source, conf = crown_tag * 0.9, "osm:diameter_crown", "medium"
        elif c is not None and c > 0:
            height, source, conf = min(max(c / math.pi * 4, 3.0), 35.0), "osm:circumference", "medium"
        elif row:
            height, source, conf = row[0], f"genus:{name}", "medium"
        else:
            height, source, conf = 6.0, "default", "low"
        crown = crown_tag if crown_tag is not None and crown_tag > 0 else min((row[1] if row else 0.7) * height, 15.0)
        ident = props.get("osm_id") or props.get("@id") or "0"
        out.append({"type": "Feature", "id": f"node/{ident}", "geometry": {} if geometry is None else geometry,
                    "properties": {
                        "natural": tags.get("natural", "tree"),
                        "height_m": float("%.1f" % height) if math.isfinite(height) else None,
                        "diameter_m": float("%.1f" % crown) if math.isfinite(crown) else None,
                        "height_source": source, "height_confidence": conf,
                        "height": tags.get("height"), "circumference": tags.get("circumference"),
                        "diameter_crown": tags.get("diameter_crown"), "leaf_type": tags.get("leaf_type"),
                        "leaf_cycle": tags.get("leaf_cycle"), "species": tags.get("species"), "genus": name,
                        "source": tags.get("source")}})
    return json.dumps({"type": "FeatureCollection", "features": out}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def bench_normalize(sizes=(12_500, 50_000, 200_000)):
    pinned = os.sched_getaffinity(0) == {3}
    for n in sizes:
        text = make_document(n)
        ours = qc.trees_normalize(text, "osm")
        peer = python_normalize(text)
        if json.loads(ours) != json.loads(peer):
            sys.exit("outputs differ")
        a, b = benchlib.compare(lambda: qc.trees_normalize(text, "osm"), lambda: python_normalize(text), rounds=5)
        print(f"trees_normalize  {n} OSM features, {len(text) / 1e6:.1f} MB in, {len(ours) / 1e6:.1f} MB out, "
              f"{'pinned to core 3 (both sides)' if pinned else 'free'}; load {os.getloadavg()[0]:.1f}")
        print(f"  module  {a.text()}")
        print(f"  python  {b.text()}   json.loads + normaliser + json.dumps")
        print(f"  ratio   {b.median / a.median:.1f}x (target >= 5x)")
    if not pinned:
        # The same again with the process and its worker threads on one core.
        subprocess.run(["taskset", "-c", "3", sys.executable, os.path.abspath(__file__), "normalize"], check=True)


K = 0.017453292519943295


def dedup_document(n, seed=96):
    rng = random.Random(seed)
    features = []
    for i in range(n):
        # About a third of the trees are listed twice, a metre or so apart.
        if features and rng.random() < 0.3:
            lon, lat = features[rng.randrange(len(features))]["geometry"]["coordinates"]
            lon, lat = lon + rng.uniform(-1.5e-5, 1.5e-5), lat + rng.uniform(-1e-5, 1e-5)
        else:
            lon, lat = rng.uniform(16.2, 16.5), rng.uniform(48.1, 48.3)
        features.append({"type": "Feature", "id": f"t{i}", "geometry": {"type": "Point", "coordinates": [lon, lat]},
                         "properties": {"source": rng.choice(["osm", "vienna-ogd", "survey"]), "height_m": 12.5}})
    return json.dumps(features, separators=(",", ":"))


def projected(text, preferred):
    """The features, and their positions projected as the module does, with the located and
    preferred flags."""
    features = json.loads(text)
    n = len(features)
    lonlat = np.full((n, 2), np.nan)
    located = np.zeros(n, bool)
    pref = np.zeros(n, bool)
    for i, f in enumerate(features):
        c = (f.get("geometry") or {}).get("coordinates")
        if isinstance(c, list) and len(c) >= 2:
            lonlat[i] = c[:2]
            located[i] = True
        pref[i] = (f.get("properties") or {}).get("source") in preferred
    first = int(np.argmax(located))
    lon0, lat0 = lonlat[first] * K
    c0 = math.cos(lonlat[first, 1] * K)
    x = ((lonlat[:, 0] * K - lon0) * 6371000.0) * c0
    y = (lonlat[:, 1] * K - lat0) * 6371000.0
    return features, x, y, located, pref


def python_dedup(text, radius, preferred):
    features, x, y, located, pref = projected(text, preferred)
    n = len(features)
    order = np.concatenate([np.flatnonzero(pref), np.flatnonzero(~pref)])
    col = np.floor(x / radius).astype(np.int64)
    row = np.floor(y / radius).astype(np.int64)
    r2 = radius * radius
    grid = {}
    keep = np.zeros(n, bool)
    xs, ys, cs, rs = x.tolist(), y.tolist(), col.tolist(), row.tolist()
    for i in order.tolist():
        if not located[i]:
            keep[i] = True
            continue
        xi, yi, ci, ri = xs[i], ys[i], cs[i], rs[i]
        hit = False
        for dc in (-1, 0, 1):
            for dr in (-1, 0, 1):
                for (x2, y2) in grid.get((ci + dc, ri + dr), ()):
                    if (xi - x2) ** 2 + (yi - y2) ** 2 <= r2:
                        hit = True
                        break
                if hit:
                    break
            if hit:
                break
        if not hit:
            keep[i] = True
            grid.setdefault((ci, ri), []).append((xi, yi))
    return json.dumps([f for f, k in zip(features, keep.tolist()) if k], separators=(",", ":"))


def kdtree_dedup(text, radius, preferred):
    """The strongest route a Python user has: SciPy's k-d tree lists every pair within the radius
    at once, and the greedy pass walks each tree's neighbours in processing order."""
    from scipy.spatial import cKDTree
    features, x, y, located, pref = projected(text, preferred)
    n = len(features)
    idx = np.flatnonzero(located)
    pairs = cKDTree(np.column_stack([x[idx], y[idx]])).query_pairs(radius, output_type="ndarray")
    # Rank of each tree in processing order (preferred first, each group in input order).
    rank = np.empty(n, np.int64)
    order = np.concatenate([np.flatnonzero(pref), np.flatnonzero(~pref)])
    rank[order] = np.arange(n)
    a, b = idx[pairs[:, 0]], idx[pairs[:, 1]]
    swap = rank[a] > rank[b]
    early, late = np.where(swap, b, a), np.where(swap, a, b)
    # Each tree's earlier neighbours, grouped by the later tree.
    by = np.argsort(late, kind="stable")
    late, early = late[by], early[by]
    starts = np.searchsorted(late, np.arange(n + 1))
    keep = np.ones(n, bool)
    early_l, starts_l = early.tolist(), starts.tolist()
    for i in order.tolist():
        s, e = starts_l[i], starts_l[i + 1]
        for j in early_l[s:e]:
            if keep[j]:
                keep[i] = False
                break
    return json.dumps([f for f, k in zip(features, keep.tolist()) if k], separators=(",", ":"))


def bench_dedup(sizes=(12_500, 50_000, 200_000)):
    for n in sizes:
        text = dedup_document(n)
        ours = qc.dedup_trees(text, 2.0, ["vienna-ogd"])
        for peer in (python_dedup, kdtree_dedup):
            if json.loads(ours) != json.loads(peer(text, 2.0, {"vienna-ogd"})):
                sys.exit(f"dedup outputs differ ({peer.__name__})")
        a, b = benchlib.compare(lambda: qc.dedup_trees(text, 2.0, ["vienna-ogd"]),
                                lambda: kdtree_dedup(text, 2.0, {"vienna-ogd"}), rounds=5)
        print(f"dedup_trees  {n} trees, {len(text) / 1e6:.1f} MB in, {len(json.loads(ours))} kept, "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"  module  {a.text()}")
        print(f"  kdtree  {b.text()}   json.loads + numpy projection + cKDTree.query_pairs + greedy pass + json.dumps")
        print(f"  ratio   {b.median / a.median:.2f}x (target >= 3x)")


def template(vertices=188, seed=103):
    rng = random.Random(seed)
    coords = []
    for _ in range(vertices):
        coords += [round(rng.uniform(-2, 2), 6), round(rng.uniform(-2, 2), 6), round(rng.uniform(0, 8), 6)]
    indices = []
    for _ in range(372):
        indices += [rng.randrange(vertices) for _ in range(3)]
    return {"height": 8.0, "crownDiameter": 4.0, "mesh": {"mesh_id": 3, "coordinates": coords, "indices": indices}}


def mesh_document(n, seed=104):
    rng = random.Random(seed)
    return json.dumps([{"type": "Feature", "geometry": {"type": "Point", "coordinates": [13.4 + rng.uniform(-0.02, 0.02),
                                                                                       52.5 + rng.uniform(-0.02, 0.02)]},
                        "properties": {"height": round(rng.uniform(4, 25), 1),
                                       "diameter_crown": round(rng.uniform(2, 12), 1)}} for _ in range(n)],
                      separators=(",", ":"))


def python_meshes(features_text, lon0, lat0, registry_text):
    features = json.loads(features_text)
    model = next(iter(json.loads(registry_text)["clientModels"].values()))
    t = np.array(model["mesh"]["coordinates"], dtype=np.float64).reshape(-1, 3)
    indices = model["mesh"]["indices"]
    pos = np.array([f["geometry"]["coordinates"][:2] for f in features], dtype=np.float64)
    h = np.array([f["properties"]["height"] for f in features], dtype=np.float64)
    c = np.array([f["properties"]["diameter_crown"] for f in features], dtype=np.float64)
    c0 = math.cos(lat0 * K)
    tx = (((pos[:, 0] - lon0) * K) * 6371000.0) * c0
    ty = ((pos[:, 1] - lat0) * K) * 6371000.0
    sxy = (c / model["crownDiameter"])[:, None]
    sz = (h / model["height"])[:, None]
    v = np.empty((len(features), len(t), 3))
    v[:, :, 0] = t[None, :, 0] * sxy + tx[:, None]
    v[:, :, 1] = t[None, :, 1] * sxy + ty[:, None]
    v[:, :, 2] = t[None, :, 2] * sz + 0.0
    out = [{"mesh_id": model["mesh"]["mesh_id"], "coordinates": row.tolist(), "indices": indices}
           for row in v.reshape(len(features), -1)]
    return json.dumps(out, separators=(",", ":"))


def bench_meshes(n=20_000):
    registry = json.dumps({"clientModels": {"m": template()}})
    text = mesh_document(n)
    ours = qc.vegetation_points_to_meshes(text, 13.4, 52.5, registry)
    peer = python_meshes(text, 13.4, 52.5, registry)
    if json.loads(ours) != json.loads(peer):
        sys.exit("mesh outputs differ")
    a, b = benchlib.compare(lambda: qc.vegetation_points_to_meshes(text, 13.4, 52.5, registry),
                            lambda: python_meshes(text, 13.4, 52.5, registry), rounds=5)
    print(f"vegetation_points_to_meshes  {n} trees x 188 vertices, {len(ours) / 1e6:.1f} MB out")
    print(f"  module  {a.text()}")
    print(f"  python  {b.text()}   json.loads + numpy broadcasting + json.dumps")
    print(f"  ratio   {b.median / a.median:.1f}x (target >= 5x)")


def python_instances(features_text, lon0, lat0, registry_text, version):
    features = json.loads(features_text)
    models = json.loads(registry_text)["clientModels"]
    name, model = next(iter(models.items()))
    pos = np.array([f["geometry"]["coordinates"][:2] for f in features], dtype=np.float64)
    h = np.array([f["properties"]["height"] for f in features], dtype=np.float64)
    c = np.array([f["properties"]["diameter_crown"] for f in features], dtype=np.float64)
    c0 = math.cos(lat0 * K)
    t = np.empty((len(features), 4))
    t[:, 0] = c / model["crownDiameter"]
    t[:, 1] = h / model["height"]
    t[:, 2] = (((pos[:, 0] - lon0) * K) * 6371000.0) * c0
    t[:, 3] = ((pos[:, 1] - lat0) * K) * 6371000.0
    ids = [f"tree-{i}" for i in range(len(features))]
    return json.dumps({"registry-version": version, "groups": [
        {"template": name, "ids": ids, "instances_bin": base64.b64encode(t.astype("<f8").tobytes()).decode()}]},
        separators=(",", ":"))


def python_expand(doc_text, registry_text):
    doc = json.loads(doc_text)
    models = json.loads(registry_text)["clientModels"]
    out = {}
    for g in doc["groups"]:
        model = models[g["template"]]
        tpl = np.array(model["mesh"]["coordinates"], dtype=np.float64).reshape(-1, 3)
        t = np.frombuffer(base64.b64decode(g["instances_bin"]), dtype="<f8").reshape(-1, 4)
        v = np.empty((len(t), len(tpl), 3))
        v[:, :, 0] = tpl[None, :, 0] * t[:, 0:1] + t[:, 2:3]
        v[:, :, 1] = tpl[None, :, 1] * t[:, 0:1] + t[:, 3:4]
        v[:, :, 2] = tpl[None, :, 2] * t[:, 1:2] + 0.0
        for i, row in zip(g["ids"], v.reshape(len(t), -1).tolist()):
            out[i] = {"mesh_id": model["mesh"]["mesh_id"], "coordinates": row, "indices": model["mesh"]["indices"]}
    return json.dumps(out, separators=(",", ":"))


def bench_instances(n_points=200_000, n_expand=50_000):
    registry = json.dumps({"clientModels": {"m": template()}})
    text = mesh_document(n_points)
    ours = qc.instances_from_points(text, 13.4, 52.5, registry, "1.2.0")
    peer = python_instances(text, 13.4, 52.5, registry, "1.2.0")
    if json.loads(ours) != json.loads(peer):
        sys.exit("instance documents differ")
    a, b = benchlib.compare(lambda: qc.instances_from_points(text, 13.4, 52.5, registry, "1.2.0"),
                            lambda: python_instances(text, 13.4, 52.5, registry, "1.2.0"), rounds=5)
    print(f"instances_from_points  {n_points} trees, {len(text) / 1e6:.1f} MB in, {len(ours) / 1e6:.1f} MB out")
    print(f"  module  {a.text()}")
    print(f"  python  {b.text()}   json.loads + numpy + base64 + json.dumps")
    print(f"  ratio   {b.median / a.median:.1f}x (target >= 3x)")
    doc = qc.instances_from_points(mesh_document(n_expand, seed=105), 13.4, 52.5, registry, "1.2.0")
    ours = qc.expand_instances(doc, registry, "1.2.0")
    if json.loads(ours) != json.loads(python_expand(doc, registry)):
        sys.exit("expansions differ")
    a, b = benchlib.compare(lambda: qc.expand_instances(doc, registry, "1.2.0"),
                            lambda: python_expand(doc, registry), rounds=5)
    print(f"expand_instances  {n_expand} trees x 188 vertices, {len(ours) / 1e6:.1f} MB out")
    print(f"  module  {a.text()}")
    print(f"  python  {b.text()}   base64 + numpy broadcasting + json.dumps")
    print(f"  ratio   {b.median / a.median:.1f}x (target >= 3x)")


def main():
    which = sys.argv[1:] or ["normalize", "dedup", "meshes", "instances"]
    for name in which:
        {"normalize": bench_normalize, "dedup": bench_dedup, "meshes": bench_meshes,
         "instances": bench_instances}[name]()


if __name__ == "__main__":
    main()
