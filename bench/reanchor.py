"""Re-anchoring a ~100 MB document of meshes (plus a few ground-material layers) from a site frame
into a tile frame: the module's frame_reanchor (bytes in, bytes out) against the same work in
Python: json.loads, the affine applied in its fixed operation order, json.dumps compact.
Both outputs are checked to hold the same numbers before any time is reported."""
import json
import math
import os
import random
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402

K = 0.017453292519943295
R = 6371000.0
FRAMES = (8.5402, 47.3686, 8.5511, 47.3759)


def make_document(target_bytes):
    rng = random.Random(3)
    doc = {}
    size = 0
    n = 0
    while size < target_bytes:
        verts = rng.randint(200, 4000)
        coords = []
        for _ in range(verts):
            coords += [round(rng.uniform(-2000, 2000), 3), round(rng.uniform(-2000, 2000), 3),
                       round(rng.uniform(0, 120), 2)]
        indices = [rng.randrange(verts) for _ in range(3 * (2 * verts - 4))]
        doc["b%06d" % n] = {"coordinates": coords, "indices": indices}
        size += 8 * len(coords) + 5 * len(indices)
        n += 1
        if n % 50 == 0:
            ring = [[round(rng.uniform(-2000, 2000), 3), round(rng.uniform(-2000, 2000), 3)] for _ in range(200)]
            doc["layer%04d" % n] = {"type": "FeatureCollection", "bbox": [0, 0, 1, 1], "features": [
                {"type": "Feature", "properties": {"material": "grass"},
                 "geometry": {"type": "Polygon", "coordinates": [ring + [ring[0]]]}}]}
    return json.dumps(doc, separators=(",", ":")).encode()


def python_reanchor(text, lon0, lat0, lon1, lat1):
    c0 = math.cos(lat0 * K)
    c1 = math.cos(lat1 * K)
    scale = c1 / c0
    dx = ((lon0 * K - lon1 * K) * R) * c1
    dy = (lat0 * K - lat1 * K) * R

    def positions(c):
        if c and not isinstance(c[0], list):
            c[0] = c[0] * scale + dx
            c[1] = c[1] + dy
        else:
            for p in c:
                positions(p)

    doc = json.loads(text)
    for entry in doc.values():
        if entry is None:
            continue
        if "coordinates" in entry and "indices" in entry:
            c = entry["coordinates"]
            for i in range(0, len(c), 3):
                c[i] = c[i] * scale + dx
                c[i + 1] = c[i + 1] + dy
        else:
            entry.pop("bbox", None)
            for f in entry["features"]:
                positions(f["geometry"]["coordinates"])
    return json.dumps(doc, separators=(",", ":")).encode()


def best_of(n, f):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    target = int(float(os.environ.get("QL_BENCH_MB", "100")) * 1e6)
    text = make_document(target)
    print(f"document: {len(text) / 1e6:.1f} MB")
    t_mod, out_mod = best_of(3, lambda: qc.frame_reanchor(text, *FRAMES))
    t_py, out_py = best_of(3, lambda: python_reanchor(text, *FRAMES))
    a, b = json.loads(out_mod), json.loads(out_py)
    assert a == b, "outputs differ"
    print(f"frame_reanchor:                      {t_mod:8.3f} s  ({len(text) / 1e6 / t_mod:7.1f} MB/s)")
    print(f"json.loads + affine + json.dumps:    {t_py:8.3f} s  ({len(text) / 1e6 / t_py:7.1f} MB/s)")
    print(f"speed-up: {t_py / t_mod:.1f}x")


if __name__ == "__main__":
    main()
