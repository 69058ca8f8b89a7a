"""Identity digests against their Python transcriptions on the same input.

1. ground_materials_layer_hash of a ~20 MB materials document against json.loads and a Python
   transcription of the ground-layer leaf and the tile composition with hashlib (target >= 10x).
2. entity_hash_mesh of 3 000 000 coordinates (a Python list of floats) against
   struct.pack("<f"/"<i") + hashlib.sha256, argument conversion included (target >= 2x).

Both routes must agree on the result; runs are interleaved, medians printed with min and max.
"""
import hashlib
import json
import os
import random
import statistics
import struct
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402


def u64(n):
    return struct.pack("<Q", n)


def py_ground_leaf(material, collection):
    out = [b"ql-geo/entity/ground-layer/v1"]
    name = material.encode()
    out += [u64(len(name)), name]
    feats = []
    for f in collection["features"]:
        g = f.get("geometry") if isinstance(f, dict) else None
        t = g.get("type") if isinstance(g, dict) else None
        if t in ("Polygon", "MultiPolygon"):
            feats.append((t, g["coordinates"]))
    out.append(u64(len(feats)))
    for t, coords in feats:
        polys = coords if t == "MultiPolygon" else [coords]
        out.append(u64(len(polys)))
        for poly in polys:
            out.append(u64(len(poly)))
            for ring in poly:
                out.append(u64(len(ring)))
                for pos in ring:
                    out.append(u64(len(pos)))
                    out.append(struct.pack(f"<{len(pos)}d", *[float(x) + 0.0 for x in pos]))
    return hashlib.sha256(b"".join(out)).hexdigest()


def py_layer_hash(text):
    layers = json.loads(text)
    leaves = sorted(py_ground_leaf(k, v) for k, v in sorted(layers.items(), key=lambda kv: kv[0].encode()))
    return hashlib.sha256(b"ql-geo/tile/v1" + u64(len(leaves)) + "".join(leaves).encode()).hexdigest()


def materials_document(target_bytes):
    rng = random.Random(4)
    materials = {}
    size = 0
    names = ["asphalt", "water", "grass", "concrete", "soil", "sand", "gravel", "tiles"]
    k = 0
    while size < target_bytes:
        feats = []
        for _ in range(200):
            x0, y0 = rng.uniform(16.0, 16.5), rng.uniform(48.0, 48.5)
            ring = [[round(x0 + rng.uniform(-1e-3, 1e-3), 7), round(y0 + rng.uniform(-1e-3, 1e-3), 7)] for _ in range(12)]
            ring.append(ring[0])
            feats.append({"type": "Feature", "properties": {"id": k},
                          "geometry": {"type": "Polygon", "coordinates": [ring]}})
        name = f"{names[k % len(names)]}-{k}"
        text = json.dumps({"type": "FeatureCollection", "features": feats})
        materials[name] = {"type": "FeatureCollection", "features": feats}
        size += len(text)
        k += 1
    return json.dumps(materials)


def timed(f):
    t = time.perf_counter()
    r = f()
    return time.perf_counter() - t, r


def compare(label, ours, peer, repeat=5):
    ours_t, peer_t = [], []
    for _ in range(repeat):
        t, a = timed(ours)
        ours_t.append(t)
        t, b = timed(peer)
        peer_t.append(t)
        assert a == b
    o, p = statistics.median(ours_t), statistics.median(peer_t)
    print(f"  {label}")
    print(f"    python peer   median {p * 1e3:9.1f} ms  (min {min(peer_t) * 1e3:.1f}, max {max(peer_t) * 1e3:.1f})")
    print(f"    quenlor_core  median {o * 1e3:9.1f} ms  (min {min(ours_t) * 1e3:.1f}, max {max(ours_t) * 1e3:.1f})")
    print(f"    speed-up {p / o:.1f}x")


def main():
    purge = "MIMALLOC_PURGE_DELAY" in os.environ
    print(f"MIMALLOC_PURGE_DELAY {'set' if purge else 'unset (module default: purge at once)'}")
    text = materials_document(20_000_000)
    compare(f"ground_materials_layer_hash, {len(text) / 1e6:.1f} MB (target >= 10x)",
            lambda: qc.ground_materials_layer_hash(text), lambda: py_layer_hash(text))

    rng = random.Random(9)
    n = 3_000_000
    coords = [rng.uniform(-5000.0, 5000.0) for _ in range(n)]
    indices = [rng.randrange(0, n // 3) for _ in range(300_000)]

    def py_mesh():
        c = struct.pack(f"<{n}f", *coords)
        i = struct.pack(f"<{len(indices)}i", *indices)
        return hashlib.sha256(b"ql-geo/entity/mesh/v1" + u64(len(c)) + c + u64(len(i)) + i).hexdigest()

    compare(f"entity_hash_mesh, {n} coordinates + {len(indices)} indices (target >= 2x)",
            lambda: qc.entity_hash_mesh(coords, indices), py_mesh)


if __name__ == "__main__":
    main()
