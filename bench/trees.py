"""Tree records: trees_normalize of 200,000 OpenStreetMap tree points, each with an HSTORE
`other_tags` text (genus, height, crown and leaf tags in varying mixes), against `json.loads`, a
plain Python normaliser of the same rules (a regular expression for the HSTORE pairs, dicts for
the tags) and `json.dumps`. Both outputs are read back and checked equal as values before any time
is reported; medians with min and max over interleaved runs. Target: at least 5 times the peer.

    /usr/bin/python3 bench/trees.py [features]
"""
import json
import math
import os
import random
import re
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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    text = make_document(n)
    ours = qc.trees_normalize(text, "osm")
    peer = python_normalize(text)
    if json.loads(ours) != json.loads(peer):
        sys.exit("outputs differ")
    a, b = benchlib.compare(lambda: qc.trees_normalize(text, "osm"), lambda: python_normalize(text), rounds=5)
    print(f"trees_normalize  {n} OSM features, {len(text) / 1e6:.1f} MB in, {len(ours) / 1e6:.1f} MB out")
    print(f"  module  {a.text()}")
    print(f"  python  {b.text()}   json.loads + normaliser + json.dumps")
    print(f"  ratio   {b.median / a.median:.1f}x (target >= 5x)")


if __name__ == "__main__":
    main()
