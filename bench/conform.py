"""conform_scene of 5,000 box solids (and 5,000 sensor points) on a 100,000-triangle terrain,
against the same rule in numpy: json.loads, every vertex sampled on the terrain by barycentric
weights over the triangles (brute force, with a bounding-box prefilter per chunk of nearby
vertices, the terrain test written in the kernel's operation order), the seated band, the
rigid shift, json.dumps. Both answers are checked equal before any time is reported.

    /usr/bin/python3 bench/conform.py            # target: >= 20x
"""
import json
import math
import random
import statistics
import time

import numpy as np

import benchlib  # noqa: F401  (module path)
import quenlor_core as qc

SLACK = -0.000000001
PLAN_EPS = 2.220446049250313e-16


def make_terrain(n=224, size=2000.0):
    xs = np.linspace(0.0, size, n + 1)
    gx, gy = np.meshgrid(xs, xs)
    gz = 30.0 + 8.0 * np.sin(gx / 97.0) * np.cos(gy / 131.0) + gx * 0.01
    coords = np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1)
    tris = []
    for r in range(n):
        for c in range(n):
            a = r * (n + 1) + c
            tris += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return coords.ravel().tolist(), tris


def make_solids(count, rng):
    solids = {}
    for i in range(count):
        x, y = rng.uniform(-50, 2040), rng.uniform(-50, 2040)
        w, d, h = rng.uniform(5, 30), rng.uniform(5, 30), rng.uniform(3, 60)
        z0 = round(rng.uniform(0, 70), 2)
        c = []
        for z in (z0, z0 + h):
            for dx, dy in ((0, 0), (w, 0), (w, d), (0, d)):
                c += [round(x + dx, 3), round(y + dy, 3), round(z, 3)]
        solids["b%05d" % i] = {"coordinates": c, "indices": [0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                                             1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]}
    return solids


class Sampler:
    """Brute-force terrain heights for many points: the highest covering triangle."""

    def __init__(self, coords, indices):
        xyz = np.asarray(coords, dtype=np.float64).reshape(-1, 3)
        tri = np.asarray(indices, dtype=np.int64).reshape(-1, 3)
        self.a, self.b, self.c = xyz[tri[:, 0]], xyz[tri[:, 1]], xyz[tri[:, 2]]
        t = np.stack([self.a, self.b, self.c])
        self.lo = t[:, :, :2].min(axis=0)
        self.hi = t[:, :, :2].max(axis=0)

    def heights(self, px, py):
        out = np.full(px.shape, np.nan)
        found = np.zeros(px.shape, dtype=bool)
        order = np.lexsort((np.floor(px / 64.0), np.floor(py / 64.0)))
        for s in range(0, len(order), 256):
            sel = order[s:s + 256]
            x, y = px[sel], py[sel]
            keep = ((self.hi[:, 0] >= x.min()) & (self.lo[:, 0] <= x.max()) &
                    (self.hi[:, 1] >= y.min()) & (self.lo[:, 1] <= y.max()))
            a, b, c = self.a[keep], self.b[keep], self.c[keep]
            if not len(a):
                continue
            e1x, e1y = b[:, 0] - a[:, 0], b[:, 1] - a[:, 1]
            e2x, e2y = c[:, 0] - a[:, 0], c[:, 1] - a[:, 1]
            det = e1x * e2y - e2x * e1y
            dx = x[:, None] - a[None, :, 0]
            dy = y[:, None] - a[None, :, 1]
            with np.errstate(divide="ignore", invalid="ignore"):
                u = (e2y * dx - e2x * dy) / det
                v = (e1x * dy - e1y * dx) / det
            w = 1.0 - u - v
            inside = (np.abs(det) > PLAN_EPS) & (u >= SLACK) & (v >= SLACK) & (w >= SLACK)
            h = np.where(inside, v * c[None, :, 2] + (w * a[None, :, 2] + u * b[None, :, 2]), -np.inf)
            any_in = inside.any(axis=1)
            out[sel] = np.where(any_in, h.max(axis=1), np.nan)
            found[sel] = any_in
        return out, found


def numpy_conform(solids_json, points, coords, indices, skirt=0.5, eps=1.0):
    solids = json.loads(solids_json)
    sampler = Sampler(coords, indices)
    ids = list(solids)
    verts = [np.asarray(solids[k]["coordinates"], dtype=np.float64).reshape(-1, 3) for k in ids]
    # The wire reader rounds coordinates through single precision.
    verts = [v.astype(np.float32).astype(np.float64) for v in verts]
    counts = np.array([len(v) for v in verts])
    allv = np.concatenate(verts)
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    h, found = sampler.heights(np.concatenate([allv[:, 0], pts[:, 0]]), np.concatenate([allv[:, 1], pts[:, 1]]))
    hv, fv = h[:len(allv)], found[:len(allv)]
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    q = np.minimum.reduceat(np.where(fv, hv, np.inf), starts)
    low = np.minimum.reduceat(allv[:, 2], starts)
    covered = np.logical_or.reduceat(fv, starts)
    band = (q - skirt - eps <= low) & (low <= q + eps)
    seat = covered & ~band
    shift = np.where(seat, (q - skirt) - low, 0.0)
    allv[:, 2] += np.repeat(shift, counts)
    report = {"seated": int(seat.sum()), "passthrough": int((covered & band).sum()),
              "skipped_off_terrain": int((~covered).sum()), "skipped_non_finite": 0}
    lifts = [float(np.abs(shift[seat]).max())] if seat.any() else []
    hp, fp = h[len(allv):], found[len(allv):]
    d = np.abs(pts[:, 2] - hp)
    moved = fp & ~(d <= eps)
    report["seated"] += int(moved.sum())
    report["passthrough"] += int((fp & (d <= eps)).sum())
    report["skipped_off_terrain"] += int((~fp).sum())
    if moved.any():
        lifts.append(float(d[moved].max()))
    report["max_lift_m"] = max([0.0] + lifts)
    pts[:, 2] = np.where(moved, hp, pts[:, 2])
    out_solids = {}
    for k, s, n in zip(ids, starts, counts):
        out_solids[k] = {"coordinates": allv[s:s + n].ravel().tolist(), "indices": solids[k]["indices"]}
    return json.dumps({"solids": out_solids, "sensor_points": pts.tolist(), "report": report},
                      separators=(",", ":"))


def main():
    rng = random.Random(11)
    coords, indices = make_terrain()
    solids_json = json.dumps(make_solids(5000, rng), separators=(",", ":"))
    points = [[rng.uniform(-20, 2020), rng.uniform(-20, 2020), rng.uniform(20, 45)] for _ in range(5000)]
    ours = qc.conform_scene(solids_json, points, coords, indices)
    peer = numpy_conform(solids_json, points, coords, indices)
    assert json.loads(ours) == json.loads(peer), "answers differ"
    r = json.loads(ours)["report"]
    print(f"terrain {len(indices) // 3} triangles, {r}")
    a, b = [], []
    for _ in range(5):
        t = time.perf_counter(); qc.conform_scene(solids_json, points, coords, indices); a.append(time.perf_counter() - t)
        t = time.perf_counter(); numpy_conform(solids_json, points, coords, indices); b.append(time.perf_counter() - t)
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"conform_scene   median {ma * 1e3:8.1f} ms (min {min(a) * 1e3:.1f}, max {max(a) * 1e3:.1f})")
    print(f"numpy peer      median {mb * 1e3:8.1f} ms (min {min(b) * 1e3:.1f}, max {max(b) * 1e3:.1f})")
    print(f"speed-up {mb / ma:.1f}x (target >= 20x)")


if __name__ == "__main__":
    main()
