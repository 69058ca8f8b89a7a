"""Merging 400 per-tile ground-material documents (~30 MB in all): the module's merge_tile_layers
(str in, bytes out) against the same merge in Python: json.loads, a dedup keyed by
json.dumps(geometry, sort_keys=True) per layer, json.dumps. Pairs of neighbouring tiles share a
third of their polygons, so about a sixth of the features are duplicates. Both outputs are checked
equal before any time is reported; medians with min and max over interleaved runs."""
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

LAYERS = ["asphalt", "soil", "vegetation", "water", "concrete"]


def polygon(rng, x0, y0):
    k = rng.randint(6, 12)
    r = rng.uniform(0.0001, 0.0005)
    ring = [[round(x0 + r * math.cos(2 * math.pi * j / k), 7), round(y0 + r * math.sin(2 * math.pi * j / k), 7)]
            for j in range(k)]
    ring.append(ring[0])
    return {"type": "Polygon", "coordinates": [ring]}


def make_tiles(n_tiles, per_tile, seed=11):
    rng = random.Random(seed)
    side = int(math.sqrt(n_tiles))
    shared = {}  # every third feature of a tile is also carried by its east or west neighbour
    tiles = []
    for t in range(n_tiles):
        row, col = divmod(t, side)
        doc = {}
        for name in LAYERS:
            feats = []
            for i in range(per_tile):
                x0 = 8.5 + col * 0.007 + rng.random() * 0.007
                y0 = 47.3 + row * 0.005 + rng.random() * 0.005
                if i % 3 == 0:
                    geometry = shared.setdefault((name, i, row, col // 2), polygon(rng, x0, y0))
                else:
                    geometry = polygon(rng, x0, y0)
                # Half of the copies list their members in another order: still duplicates.
                feats.append({"type": "Feature", "properties": {"tile": t, "class": name},
                              "geometry": json.loads(json.dumps(geometry, sort_keys=rng.random() < 0.5))})
            doc[name] = {"type": "FeatureCollection", "features": feats}
        tiles.append(doc)
    return json.dumps(tiles, separators=(",", ":"))


def python_merge(text):
    order, seen = {}, {}
    for doc in json.loads(text):
        if not isinstance(doc, dict):
            continue
        for name, value in doc.items():
            if name in ("error", "traceback"):
                continue
            layer = order.setdefault(name, {"type": "FeatureCollection", "features": []})
            keys = seen.setdefault(name, set())
            feats = value if isinstance(value, list) else (value.get("features") if isinstance(value, dict) else None)
            for f in feats if isinstance(feats, list) else []:
                key = json.dumps(f["geometry"], sort_keys=True) if isinstance(f, dict) and "geometry" in f else "{}"
                if key not in keys:
                    keys.add(key)
                    layer["features"].append(f)
    return json.dumps(order, separators=(",", ":")).encode()


def main():
    n_tiles = int(os.environ.get("QL_BENCH_TILES", "400"))
    per_tile = int(os.environ.get("QL_BENCH_PER_TILE", "40"))
    text = make_tiles(n_tiles, per_tile)
    print(f"tiles: {n_tiles}, {len(text) / 1e6:.1f} MB; MIMALLOC_PURGE_DELAY "
          f"{'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'absent'}")
    mod = qc.merge_tile_layers(text)
    peer = python_merge(text)
    assert mod == peer, "outputs differ"
    merged = json.loads(mod)
    kept = sum(len(v["features"]) for v in merged.values())
    print(f"features: {n_tiles * per_tile * len(LAYERS)} in, {kept} kept")
    t_mod, t_py = [], []
    for _ in range(3):
        for _ in range(2):
            t = time.perf_counter()
            qc.merge_tile_layers(text)
            t_mod.append(time.perf_counter() - t)
        t = time.perf_counter()
        python_merge(text)
        t_py.append(time.perf_counter() - t)

    def fmt(ts):
        return f"median {statistics.median(ts):7.3f} s (min {min(ts):.3f}, max {max(ts):.3f})"

    print(f"merge_tile_layers:                        {fmt(t_mod)}")
    print(f"json.loads + sort_keys dedup + json.dumps: {fmt(t_py)}")
    print(f"speed-up: {statistics.median(t_py) / statistics.median(t_mod):.1f}x (goal: 5x)")
    if "MIMALLOC_PURGE_DELAY" not in os.environ and not os.environ.get("QL_BENCH_CHILD"):
        env = dict(os.environ, MIMALLOC_PURGE_DELAY="1000", QL_BENCH_CHILD="1")
        subprocess.run([sys.executable, __file__], env=env, check=True)


if __name__ == "__main__":
    main()
