"""The ground clean of a ~20 MB ground-material document (50,000 polygons in 5 layers, a fifth of
them across the crop square's edge): the module's ground_clean_v3 (str in, str out, layers cropped
in parallel) against the same crop and stamping in Python with Debian's shapely (GEOS underneath)
for the intersections and `json` for reading and writing. Both outputs are checked equal before
any time is reported; medians with min and max over interleaved runs. Skipped, with a message,
when shapely is not installed."""
import json
import math
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402

try:
    from shapely.geometry import Polygon, box, mapping  # noqa: E402
except ImportError:  # pragma: no cover
    Polygon = None

LAT, LON, DIST = 47.3769, 8.5417, 1500.0
RANK = {"water": 0, "concrete": 2, "vegetation": 3, "soil": 4, "asphalt": 5}
LAYERS = ["asphalt", "soil", "vegetation", "water", "concrete"]
K = 0.017453292519943295


def crop_square():
    lat_c = min(max(LAT, -89.9), 89.9)
    d = (DIST / 6371009.0) * 57.29577951308232
    c = math.cos(lat_c * K)
    return LON - d / c, lat_c - d, d / c + LON, d + lat_c


def make_document(polygons, seed=7):
    rng = random.Random(seed)
    w, s, e, n = crop_square()
    # Centres over a box 1.25 times the square: about a fifth of the polygons cross its edge.
    cw, ch = (e - w) * 0.625, (n - s) * 0.625
    cx, cy = (w + e) / 2, (s + n) / 2
    doc = {}
    per_layer = polygons // len(LAYERS)
    for name in LAYERS:
        features = []
        for i in range(per_layer):
            x0, y0 = cx + rng.uniform(-cw, cw), cy + rng.uniform(-ch, ch)
            r = rng.uniform(0.0001, 0.0006)
            k = rng.randint(8, 14)
            ring = []
            for j in range(k):
                a = 2 * math.pi * j / k
                rr = r * rng.uniform(0.7, 1.0)
                ring.append([round(x0 + rr * math.cos(a), 7), round(y0 + rr * math.sin(a) * 0.7, 7)])
            ring.append(ring[0])
            features.append({"type": "Feature", "properties": {"class": name, "osm_id": rng.randrange(10 ** 9)},
                             "geometry": {"type": "Polygon", "coordinates": [ring]}})
        doc[name] = {"type": "FeatureCollection", "features": features}
    return json.dumps(doc, separators=(",", ":"))


def python_clean(text, z_step=0.05, default="asphalt"):
    """The same clean in Python for documents of Polygon features with valid rings."""
    w, s, e, n = crop_square()
    area = (n - s) * (e - w)
    clip = box(min(w, e), min(s, n), max(w, e), max(s, n))
    layers = json.loads(text)
    order = sorted(layers, key=lambda k: (RANK.get(k, 1), k.encode()))
    if default not in layers:
        order = sorted(order + [default], key=lambda k: (RANK.get(k, 1), k.encode()))

    def inside(c):
        if not isinstance(c, list) or not c:
            return True
        if isinstance(c[0], (int, float)):
            return len(c) > 1 and w <= c[0] <= e and s <= c[1] <= n
        return all(inside(x) for x in c)

    def ring_area(r):
        return abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(r, r[1:]))) / 2

    out = {}
    for i, name in enumerate(order, start=1):
        z = i * z_step
        feats = (layers.get(name) or {}).get("features", [])
        keys = []
        for f in feats:
            for k in (f.get("properties") or {}):
                if k not in keys:
                    keys.append(k)
        kept = []
        if name == default:
            ring = [[w, s, 0.0], [e, s, 0.0], [e, n, 0.0], [w, n, 0.0], [w, s, 0.0]]
            kept.append({"type": "Feature", "id": "default_bbox", "properties": {},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
        for p, f in enumerate(feats):
            g = f["geometry"]
            if inside(g["coordinates"]):
                coords = g["coordinates"]
            else:
                cut = Polygon(g["coordinates"][0], g["coordinates"][1:]).intersection(clip)
                parts = [q for q in getattr(cut, "geoms", [cut]) if q.geom_type == "Polygon" and not q.is_empty]
                if not parts:
                    continue
                rings = [[[[min(max(x, w), e), min(max(y, s), n)] for x, y in r.coords]
                          for r in [q.exterior, *q.interiors]] for q in parts]
                g = {"type": "Polygon", "coordinates": rings[0]} if len(rings) == 1 else \
                    {"type": "MultiPolygon", "coordinates": rings}
                coords = g["coordinates"]
            base = z
            if name == default and g["type"] == "Polygon":
                a = max(ring_area(coords[0]) - sum(ring_area(h) for h in coords[1:]), 0)
                if a >= 0.98 * area:
                    base = 0.0

            def stamp(c):
                if c and isinstance(c[0], (int, float)):
                    return [c[0], c[1], base]
                return [stamp(x) for x in c]

            props = f.get("properties") or {}
            kept.append({"id": str(p), "type": "Feature", "properties": {k: props.get(k) for k in keys},
                         "geometry": {**g, "coordinates": stamp(coords)}})
        out[name] = {"type": "FeatureCollection", "features": kept}
    return json.dumps(out, separators=(",", ":"))


def run(f, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return times, out


def main():
    if Polygon is None:
        print("skipped: shapely is not installed (Debian package python3-shapely)")
        return
    polygons = int(os.environ.get("QL_BENCH_POLYGONS", "50000"))
    text = make_document(polygons)
    print(f"document: {len(text) / 1e6:.1f} MB, {polygons} polygons in {len(LAYERS)} layers; "
          f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'absent'}")
    mod = qc.ground_clean_v3(text, LAT, LON, DIST)
    peer = python_clean(text)
    assert json.loads(mod) == json.loads(peer), "outputs differ"
    t_mod, t_py = [], []
    for _ in range(3):  # interleaved
        t_mod += run(lambda: qc.ground_clean_v3(text, LAT, LON, DIST), 2)[0]
        t_py += run(lambda: python_clean(text), 1)[0]

    def fmt(ts):
        return f"median {statistics.median(ts):7.3f} s (min {min(ts):.3f}, max {max(ts):.3f})"

    print(f"ground_clean_v3:                    {fmt(t_mod)}")
    print(f"json + shapely + json:              {fmt(t_py)}")
    print(f"speed-up: {statistics.median(t_py) / statistics.median(t_mod):.1f}x (goal: 3x)")
    if "MIMALLOC_PURGE_DELAY" not in os.environ and not os.environ.get("QL_BENCH_CHILD"):
        env = dict(os.environ, MIMALLOC_PURGE_DELAY="1000", QL_BENCH_CHILD="1")
        subprocess.run([sys.executable, __file__], env=env, check=True)


if __name__ == "__main__":
    main()
