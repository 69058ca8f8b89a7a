"""daylight_sensor_counts on a request of 8 floors of 250 000 sensors each (250 m x 250 m slabs of
800 triangles, grid size 0.5 m), beside the Python peer on the same request: json.loads, a numpy
grid (the slab's rectangle, the same point formula) and a vectorised hit test per triangle, and
hashlib.sha256 over each floor's sensors. Both sides must give the same counts and digests.

    QL_MODULE_DIR=build/python python3 bench/interior_counts.py

Target: >= 3x the peer. Medians of interleaved runs with min and max.
"""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

import benchlib
import quenlor_core as q

FLOORS, SIDE, QUADS = 8, 250.0, 20


def slab(z):
    n = QUADS
    step = SIDE / n
    coords, idx = [], []
    for j in range(n + 1):
        for i in range(n + 1):
            coords += [i * step, j * step, z]
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            idx += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return {"category": "floor", "geometry": {"payload": {"coordinates": coords, "indices": idx}}}


def request():
    barriers = {"slab%d" % k: slab(4.0 * k) for k in range(FLOORS)}
    return json.dumps({"floors": list(range(FLOORS)), "barriers": barriers, "grid-size": 0.5}).encode()


def peer(text):
    """The same counts in Python: storeys are the slabs in height order (4 m apart, equal areas)."""
    req = json.loads(text)
    u = float(req.get("grid-size", 0.5))
    height = 0.8
    slabs = sorted(req["barriers"].values(), key=lambda b: max(b["geometry"]["payload"]["coordinates"][2::3]))
    rows = []
    for sel in req["floors"]:
        pts = floor_points(*slab_arrays(slabs[sel]), u, height)
        rows.append((len(pts), hashlib.sha256(pts.tobytes()).hexdigest()))
    return rows


def floor_points(v, t, u, height):
    """The sensors of one axis-aligned slab floor (rectangle at angle 0), in grid order."""
    h = 0.5 * u
    top = v[:, 2].max()
    x0, y0 = v[:, 0].min(), v[:, 1].min()
    x1, y1 = v[:, 0].max(), v[:, 1].max()
    # The minimum-area rectangle of an axis-aligned slab is the slab itself, at angle 0.
    nx = max(int(np.ceil((x1 - x0 - h) / u)), 0)
    ny = max(int(np.ceil((y1 - y0 - h) / u)), 0)
    i = np.arange(nx, dtype=np.float64)
    j = np.arange(ny, dtype=np.float64)
    xs = i * u + h
    ys = j * u + h
    gx = ((xs[None, :] * 1.0 - ys[:, None] * 0.0) + x0).ravel()
    gy = ((xs[None, :] * 0.0 + ys[:, None] * 1.0) + y0).ravel()
    z = top + height
    keep = np.zeros(gx.shape, dtype=bool)
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    for k in range(len(t)):
        lo_x = min(a[k, 0], b[k, 0], c[k, 0]) - 1e-6
        hi_x = max(a[k, 0], b[k, 0], c[k, 0]) + 1e-6
        lo_y = min(a[k, 1], b[k, 1], c[k, 1]) - 1e-6
        hi_y = max(a[k, 1], b[k, 1], c[k, 1]) + 1e-6
        ix0, ix1 = np.searchsorted(gx[:nx], [lo_x, hi_x])
        iy0, iy1 = np.searchsorted(gy[::nx], [lo_y, hi_y])
        if ix0 >= ix1 or iy0 >= iy1:
            continue
        px = gx[:nx][ix0:ix1][None, :]
        py = gy[::nx][iy0:iy1][:, None]
        e1 = b[k] - a[k]
        e2 = c[k] - a[k]
        d11, d12, d22 = e1 @ e1, e1 @ e2, e2 @ e2
        vx, vy = px - a[k, 0], py - a[k, 1]
        d1p = e1[0] * vx + e1[1] * vy
        d2p = e2[0] * vx + e2[1] * vy
        inv = 1.0 / (d11 * d22 - d12 * d12)
        beta = (d22 * d1p - d12 * d2p) * inv
        gamma = (d11 * d2p - d12 * d1p) * inv
        alpha = 1.0 - beta - gamma
        lo, hi = -1e-13, 1.0000000000001
        hit = (alpha > lo) & (alpha < hi) & (beta > lo) & (beta < hi) & (gamma > lo) & (gamma < hi)
        keep.reshape(ny, nx)[iy0:iy1, ix0:ix1] |= hit
    pts = np.empty((int(keep.sum()), 3), dtype="<f8")
    pts[:, 0] = gx[keep]
    pts[:, 1] = gy[keep]
    pts[:, 2] = z
    return pts


def slab_arrays(entity):
    p = entity["geometry"]["payload"]
    return np.array(p["coordinates"], dtype=np.float64).reshape(-1, 3), np.array(p["indices"]).reshape(-1, 3)


def main():
    text = request()
    ours = [(r["sensors"], r["sensors_sha256"]) for r in json.loads(q.daylight_sensor_counts(text))["floors"]]
    theirs = peer(text)
    assert ours == theirs, (ours[:2], theirs[:2])
    assert all(n == 250000 for n, _ in ours)
    a, b = benchlib.compare(lambda: q.daylight_sensor_counts(text), lambda: peer(text), rounds=7)
    print("request %.1f MB, %d floors of %d sensors; load %s" % (len(text) / 1e6, FLOORS, ours[0][0],
                                                                 os.getloadavg()[0]))
    print("daylight_sensor_counts %s" % a.text())
    print("numpy + hashlib peer   %s" % b.text())
    print("speed-up %.2fx (target >= 3x); MIMALLOC_PURGE_DELAY=%s" % (b.median / a.median,
                                                                     os.environ.get("MIMALLOC_PURGE_DELAY")))
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        subprocess.run([sys.executable, __file__, "--once"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"),
                       check=True)


if __name__ == "__main__":
    sys.exit(main())
