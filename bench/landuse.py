"""landuse_classify beside the same work in Python: `json.loads`, a dict of the land-use texts,
one output dict per kept feature and `json.dumps`. Outputs are checked equal before any time is
reported; medians with min and max over interleaved runs, at 6,250 / 25,000 / 100,000 polygons
(1x / 4x / 16x), with the growth of each side. Target: at least 2 times the peer, and linear.

    /usr/bin/python3 bench/landuse.py
"""
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

TABLE = {
    "farmland": "agriculture", "farmyard": "agriculture", "grass": "agriculture", "meadow": "agriculture",
    "orchard": "agriculture", "vineyard": "agriculture", "cemetery": "cemetery", "commercial": "commercial",
    "retail": "commercial", "brownfield": "construction", "construction": "construction",
    "greenfield": "construction", "college": "educational", "education": "educational", "school": "educational",
    "university": "educational", "forest": "forest", "wood": "forest", "industrial": "industrial",
    "landfill": "industrial", "quarry": "industrial", "airport": "infrastructure", "highway": "infrastructure",
    "port": "infrastructure", "railway": "infrastructure", "government": "institutional",
    "institutional": "institutional", "military": "military", "mixed": "mixed_use", "mixed_use": "mixed_use",
    "grassland": "natural", "heath": "natural", "nature_reserve": "natural", "scrub": "natural",
    "wetland": "natural", "allotments": "park", "garden": "park", "park": "park", "dog_park": "recreational",
    "pitch": "recreational", "playground": "recreational", "recreation": "recreational",
    "recreation_ground": "recreational", "sports_centre": "recreational", "place_of_worship": "religious",
    "religious": "religious", "residential": "residential", "basin": "water", "reservoir": "water",
}
CLASSES = list(TABLE) + ["unknown_a", "unknown_b", "unknown_c"]


def make(n, seed=7):
    rng = random.Random(seed)
    features = []
    for i in range(n):
        lon, lat = rng.uniform(16.2, 16.5), rng.uniform(48.1, 48.3)
        ring = [[round(lon + 1e-4 * k, 7), round(lat + 1e-4 * (k % 3), 7)] for k in range(rng.randint(5, 20))]
        ring.append(ring[0])
        features.append({"type": "Feature", "id": f"lu{i}",
                         "geometry": {"type": "Polygon", "coordinates": [ring]},
                         "properties": {"class": rng.choice(CLASSES), "subtype": rng.choice(["", "park", "x"]),
                                        "name": f"Area {i}", "height": 3.5}})
    return json.dumps({"type": "FeatureCollection", "features": features}, separators=(",", ":"))


def empty(g):
    return g is None or g is False or (not isinstance(g, bool) and isinstance(g, (int, float)) and g == 0) or g in ("", [], {})


def python_classify(text):
    fc = json.loads(text)
    features = fc.get("features") or []
    out, counts, unmapped = [], {}, set()
    for f in features:
        g = f.get("geometry") if isinstance(f, dict) else None
        if empty(g):
            continue
        p = f.get("properties") if isinstance(f.get("properties"), dict) else {}
        cls = p.get("class") if isinstance(p.get("class"), str) else ""
        sub = p.get("subtype") if isinstance(p.get("subtype"), str) else ""
        cat = TABLE.get(cls) or TABLE.get(sub) or "other"
        if cat == "other" and cls:
            unmapped.add(cls)
        counts[cat] = counts.get(cat, 0) + 1
        out.append({"type": "Feature", "geometry": g,
                    "properties": {"name": p.get("name") if isinstance(p.get("name"), str) else "",
                                   "overture_class": cls, "category": cat}})
    doc = {"features": {"type": "FeatureCollection", "features": out},
           "metadata": {"total_features": len(features), "categorized": len(out),
                        "unmapped_classes": sorted(unmapped)[:20],
                        "category_counts": dict(sorted(counts.items()))}}
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


SIZES = (6_250, 25_000, 100_000)


def main():
    prev = None
    for n in SIZES:
        text = make(n)
        ours = qc.landuse_classify(text)
        if ours != python_classify(text):
            sys.exit("landuse outputs differ")
        a, b = benchlib.compare(lambda: qc.landuse_classify(text), lambda: python_classify(text), rounds=5)
        grow = f", growth {a.median / prev[0]:.1f}x vs peer {b.median / prev[1]:.1f}x" if prev else ""
        print(f"landuse_classify  {n} polygons, {len(text) / 1e6:.1f} MB in, load {os.getloadavg()[0]:.1f}")
        print(f"  module  {a.text()}")
        print(f"  python  {b.text()}   json.loads + dict lookups + json.dumps")
        print(f"  ratio   {b.median / a.median:.2f}x (target >= 2x){grow}")
        prev = (a.median, b.median)


if __name__ == "__main__":
    main()
