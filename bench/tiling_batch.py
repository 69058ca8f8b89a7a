"""The building batchers on 20,000 box buildings (8 vertices, 12 triangles each):
batch_buildings_by_sensor_estimate against json.loads plus the same estimate and greedy rule in
Python, and batch_buildings (without and with an occluder halo) against json.loads plus the same
strict reading, batching and halo test in Python with json.dumps. Answers are checked equal
before any time is reported.

    /usr/bin/python3 bench/tiling_batch.py       # targets: >= 5x (estimate), >= 3x (count)
"""
import json
import math
import random
import statistics
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as qc

TRIS = [0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]


def make_buildings(n, rng):
    out = {}
    for i in range(n):
        x, y = rng.uniform(0, 2000), rng.uniform(0, 2000)
        w, d, h = rng.uniform(5, 30), rng.uniform(5, 30), rng.uniform(3, 60)
        c = []
        for z in (0.0, h):
            for dx, dy in ((0, 0), (w, 0), (w, d), (0, d)):
                c += [round(x + dx, 3), round(y + dy, 3), round(z, 3)]
        out["%08x-%04d" % (rng.getrandbits(32), i)] = {"coordinates": c, "indices": TRIS, "height": h}
    return json.dumps(out, separators=(",", ":"))


def py_estimate(b, g):
    if not (math.isfinite(g) and g > 0):
        return math.inf
    if not isinstance(b, dict):
        return 0.0
    c = b.get("coordinates")
    coords = []
    if isinstance(c, list):
        for v in c:
            if v is None:
                coords.append(math.nan)
            elif isinstance(v, (int, float)) and not isinstance(v, bool):
                coords.append(float(v))
            else:
                coords = []
                break
    ix = b.get("indices")
    idx = []
    if isinstance(ix, list):
        idx = [v if isinstance(v, int) and not isinstance(v, bool) and v < 2**63 else -1 for v in ix]
    if not coords or not idx or len(idx) % 3:
        return 0.0
    n = len(coords) // 3
    total = 0.0
    for t in range(0, len(idx), 3):
        i, j, k = idx[t], idx[t + 1], idx[t + 2]
        if i < 0 or j < 0 or k < 0 or i >= n or j >= n or k >= n:
            return 0.0
        ax, ay, az = coords[3 * i], coords[3 * i + 1], coords[3 * i + 2]
        ux, uy, uz = coords[3 * j] - ax, coords[3 * j + 1] - ay, coords[3 * j + 2] - az
        vx, vy, vz = coords[3 * k] - ax, coords[3 * k + 1] - ay, coords[3 * k + 2] - az
        cx, cy, cz = uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx
        total += 0.5 * math.sqrt((cx * cx + cy * cy) + cz * cz)
    if not math.isfinite(total):
        return math.inf
    return total / (g * g)


def py_partition(text, g, maximum):
    doc = json.loads(text)
    ids = sorted(doc, key=lambda s: s.encode())
    out, batch, s = [], [], 0.0
    for k in ids:
        e = py_estimate(doc[k], g)
        if batch and s + e > maximum:
            out.append(batch)
            batch, s = [], 0.0
        batch.append(k)
        if e > maximum:
            out.append(batch)
            batch, s = [], 0.0
        else:
            s = s + e
    if batch:
        out.append(batch)
    return json.dumps(out, separators=(",", ":"))


def py_batch(text, size, halo=None):
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise ValueError("not an object")
    keys, boxes = [], []
    for k, b in doc.items():
        c = b.get("coordinates") if isinstance(b, dict) else None
        if not isinstance(c, list):
            raise ValueError(f"Building '{k}': missing or non-sequence coordinates")
        if not c or len(c) % 3 or any(not isinstance(v, (int, float)) or isinstance(v, bool) for v in c):
            raise ValueError(f"Building '{k}': empty or invalid coordinates")
        ix = b.get("indices")
        if ix is not None:
            if not isinstance(ix, list):
                raise ValueError(f"Building '{k}': 'indices' is present but is not an array")
            for v in ix:
                if not isinstance(v, int) or isinstance(v, bool) or v < 0 or v > 0xFFFFFFFF:
                    raise ValueError(f"Building '{k}': bad index")
            if len(ix) % 3:
                raise ValueError(f"Building '{k}': 'indices' has {len(ix)} values")
        xs, ys = c[0::3], c[1::3]
        keys.append(k)
        boxes.append((min(xs), min(ys), max(xs), max(ys)))
    size = max(size, 1)
    batches, sets = [], []
    for s in range(0, len(keys), size):
        batches.append(keys[s:s + size])
        if halo is not None:
            part = boxes[s:s + size]
            lo_x, lo_y = min(b[0] for b in part) - halo, min(b[1] for b in part) - halo
            hi_x, hi_y = max(b[2] for b in part) + halo, max(b[3] for b in part) + halo
            sets.append([keys[i] for i, b in enumerate(boxes)
                         if b[0] <= hi_x and lo_x <= b[2] and b[1] <= hi_y and lo_y <= b[3]])
    return json.dumps({"batches": batches, "occluder_sets": sets if halo is not None else None},
                      separators=(",", ":"))


def compare(name, ours, peer, target, runs=7):
    assert json.loads(ours()) == json.loads(peer()), name + ": answers differ"
    a, b = [], []
    for _ in range(runs):
        t = time.perf_counter(); ours(); a.append(time.perf_counter() - t)
        t = time.perf_counter(); peer(); b.append(time.perf_counter() - t)
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:44s} ours {ma * 1e3:7.2f} ms (min {min(a) * 1e3:.2f}, max {max(a) * 1e3:.2f})   "
          f"python {mb * 1e3:8.2f} ms (min {min(b) * 1e3:.2f}, max {max(b) * 1e3:.2f})   "
          f"{mb / ma:6.1f}x (target >= {target}x)")


def main():
    rng = random.Random(17)
    text = make_buildings(20000, rng)
    print(f"20000 buildings, {len(text) / 1e6:.1f} MB of JSON")
    compare("batch_buildings_by_sensor_estimate", lambda: qc.batch_buildings_by_sensor_estimate(text, 1.0, 5000.0),
            lambda: py_partition(text, 1.0, 5000.0), 5)
    compare("batch_buildings (size 64)", lambda: qc.batch_buildings(text, 64),
            lambda: py_batch(text, 64), 3)
    compare("batch_buildings (size 500, halo 50 m)", lambda: qc.batch_buildings(text, 500, 50.0),
            lambda: py_batch(text, 500, 50.0), 3, runs=3)


if __name__ == "__main__":
    main()
