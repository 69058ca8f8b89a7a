"""An independent reference of the daylight worker's floor sensor grid, in plain Python floats
(IEEE doubles, no fused operations), for checking the module's sensors and digests bit for bit.

floor_sensors(meshes, grid_size, analysis_height, use_obb) takes world meshes as lists of
(vertices, triangles) and returns the kept sensors as (x, y, z) tuples in grid order.
"""

import hashlib
import math
import struct


def _band(meshes):
    band, top = [], -math.inf
    for verts, _ in meshes:
        if not verts:
            continue
        t = -math.inf
        for v in verts:
            if v[2] > t:
                t = v[2]
        lim = t + (-0.01)
        band.extend((v[0], v[1]) for v in verts if v[2] >= lim)
        if t > top:
            top = t
    return band, top


def _hull(pts):
    def cross(o, a, p):
        return (a[0] - o[0]) * (p[1] - o[1]) - (a[1] - o[1]) * (p[0] - o[0])

    lower, upper = [], []
    for p in pts:
        while len(lower) >= 2 and cross(lower[-2], lower[-1], p) <= 0:
            lower.pop()
        lower.append(p)
    for p in reversed(pts):
        while len(upper) >= 2 and cross(upper[-2], upper[-1], p) <= 0:
            upper.pop()
        upper.append(p)
    return lower[:-1] + upper[:-1]


def _layout(meshes, u, height, use_obb):
    band, top = _band(meshes)
    if not band:
        raise ValueError("no floor vertices to bound")
    h = 0.5 * u
    z = top + height
    x0 = min(p[0] for p in band)
    y0 = min(p[1] for p in band)
    x1 = max(p[0] for p in band)
    y1 = max(p[1] for p in band)
    rect = None
    if use_obb:
        rect = (x0, y0, x1 - x0, y1 - y0, 0.0, 1.0)
        pts = sorted(band)
        dedup = [pts[0]]
        for p in pts[1:]:
            if p != dedup[-1]:
                dedup.append(p)
        if len(dedup) >= 3:
            hull = _hull(dedup)
            if len(hull) > 2:
                best, chosen = math.inf, None
                for i in range(len(hull)):
                    p0, p1 = hull[i], hull[(i + 1) % len(hull)]
                    dx, dy = p1[0] - p0[0], p1[1] - p0[1]
                    ln = math.sqrt(dx * dx + dy * dy)
                    if ln < 1e-10:
                        continue
                    ux, uy = dx / ln, dy / ln
                    a = [ux * p[0] + uy * p[1] for p in hull]
                    q = [ux * p[1] - uy * p[0] for p in hull]
                    ea, eq = max(a) - min(a), max(q) - min(q)
                    area = eq * ea
                    if best * 0.999999999999 > area:
                        best = area
                        amin, qmin = min(a), min(q)
                        th = math.atan2(uy, ux)
                        chosen = (amin * ux - qmin * uy, amin * uy + qmin * ux, ea, eq, math.sin(th), math.cos(th))
                rect = chosen
    if rect is not None:
        ox, oy, ex, ey, s, c = rect
        nx = max(math.ceil((ex - h) / u), 0)
        ny = max(math.ceil((ey - h) / u), 0)

        def point(i, j):
            xs, ys = i * u + h, j * u + h
            return ((xs * c - ys * s) + ox, (xs * s + ys * c) + oy, z)
    else:
        ox, oy = x0 + h, y0 + h
        nx = max(math.ceil((x1 - ox) / u), 0)
        ny = max(math.ceil((y1 - oy) / u), 0)

        def point(i, j):
            return (i * u + ox, j * u + oy, z)

    return nx, ny, point


def _floor(v):
    return math.floor(v)


class _Cells:
    def __init__(self, meshes):
        self.tris, boxes = [], []
        for verts, tris in meshes:
            for t in tris:
                a, b, c = verts[t[0]], verts[t[1]], verts[t[2]]
                e1 = (b[0] - a[0], b[1] - a[1], b[2] - a[2])
                e2 = (c[0] - a[0], c[1] - a[1], c[2] - a[2])
                n = (e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0])
                n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2]
                if not n2 > 0:
                    continue
                ln = math.sqrt(n2)
                if not abs(n[2]) / ln > 1e-5:
                    continue
                self.tris.append((a, b, c, (n[0] / ln, n[1] / ln, n[2] / ln)))
                xs, ys = (a[0], b[0], c[0]), (a[1], b[1], c[1])
                big = max(1.0, abs(a[0]), abs(a[1]), abs(b[0]), abs(b[1]), abs(c[0]), abs(c[1]))
                pad = (1e-9 * max(max(xs) - min(xs), max(ys) - min(ys)) + 1e-6) + 1e-12 * big
                boxes.append((min(xs) - pad, max(xs) + pad, min(ys) - pad, max(ys) + pad))
        if not self.tris:
            return
        self.lx = min(b[0] for b in boxes)
        hx = max(b[1] for b in boxes)
        self.ly = min(b[2] for b in boxes)
        hy = max(b[3] for b in boxes)
        self.k = k = min(max(math.ceil(math.sqrt(len(self.tris))), 1), 512)
        self.cx = max(hx - self.lx, 1e-9) / k
        self.cy = max(hy - self.ly, 1e-9) / k
        self.cells = [[] for _ in range(k * k)]
        for ti, (bx0, bx1, by0, by1) in enumerate(boxes):
            for y in range(self._cell(by0, self.ly, self.cy), self._cell(by1, self.ly, self.cy) + 1):
                for x in range(self._cell(bx0, self.lx, self.cx), self._cell(bx1, self.lx, self.cx) + 1):
                    self.cells[y * k + x].append(ti)

    def _cell(self, v, lo, size):
        f = math.floor((v - lo) / size)
        return min(max(f, 0), self.k - 1)

    def hit(self, x, y, z):
        if not self.tris:
            return False
        k = self.k
        if not (self.lx <= x <= self.lx + k * self.cx and self.ly <= y <= self.ly + k * self.cy):
            return False
        cell = self._cell(y, self.ly, self.cy) * k + self._cell(x, self.lx, self.cx)
        for ti in self.cells[cell]:
            a, b, c, n = self.tris[ti]
            denom = -n[2]
            if abs(denom) <= 1e-5:
                continue
            t = (n[2] * (a[2] - z) + (n[0] * (a[0] - x) + n[1] * (a[1] - y))) / denom
            if not t > -1e-6:
                continue
            p = (x, y, z - t)
            e1 = (b[0] - a[0], b[1] - a[1], b[2] - a[2])
            e2 = (c[0] - a[0], c[1] - a[1], c[2] - a[2])
            v = (p[0] - a[0], p[1] - a[1], p[2] - a[2])
            d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]
            d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2]
            d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]
            d1p = e1[0] * v[0] + e1[1] * v[1] + e1[2] * v[2]
            d2p = e2[0] * v[0] + e2[1] * v[1] + e2[2] * v[2]
            inv = 1 / (d11 * d22 - d12 * d12)
            beta = (d22 * d1p - d12 * d2p) * inv
            gamma = (d11 * d2p - d12 * d1p) * inv
            alpha = 1 - beta - gamma
            if all(w < 1.0000000000001 and w > -1e-13 for w in (alpha, beta, gamma)):
                try:
                    struct.pack("<f", t + 0.01)
                except OverflowError:
                    continue
                return True
        return False


def floor_sensors(meshes, grid_size=0.5, analysis_height=0.8, use_obb=True):
    if not meshes:
        return []
    nx, ny, point = _layout(meshes, grid_size, analysis_height, use_obb)
    cells = _Cells(meshes)
    out = []
    for j in range(ny):
        for i in range(nx):
            p = point(i, j)
            if cells.hit(*p):
                out.append(p)
    return out


def sensors_sha256(sensors):
    h = hashlib.sha256()
    for p in sensors:
        h.update(struct.pack("<3d", *p))
    return h.hexdigest()


def quat_matrix(x, y, z, w):
    return (
        (1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)),
        (2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)),
        (2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)),
    )


def place(verts, position=(0.0, 0.0, 0.0), rotation=(0.0, 0.0, 0.0, 1.0)):
    r = quat_matrix(*rotation)
    return [tuple(v[2] * r[i][2] + (v[0] * r[i][0] + v[1] * r[i][1]) + position[i] for i in range(3)) for v in verts]
