"""grid_to_png and render_grid_registry beside numpy + PIL on the same f32 grid.

The peer is what a Python user writes without the module: the finite minimum and maximum with
numpy, the 256-entry table lookup (the same bins), the no-data colour, and PIL's
`save(format="PNG", compress_level=1)`. For the capped case the peer samples the same centre
rows and columns first. Both images are decoded and compared pixel for pixel. Runs are
interleaved; median (min-max) of each side, with the allocator's purge delay as set in the
environment (run once more with MIMALLOC_PURGE_DELAY=1000 to see page-fault cost apart).

render_grid_registry is timed with a linear registry scheme over numeric steps (-5 to 45) at
500^2, 1000^2 and 2000^2 cells (1x, 4x, 16x), uncapped; the peer is the same 256-entry table
lookup with numpy (alpha 200, no data transparent in the colour of 0.0) and PIL at level 1.

    QL_MODULE_DIR=build/python /usr/bin/python3 bench/render.py [--runs 7] [--only registry]
    taskset -c 2 /usr/bin/python3 bench/render.py   # pinned: module and peer on one core alike
"""
import argparse
import io
import json
import os

import benchlib
import numpy as np
from PIL import Image
import quenlor_core as q


def magma_r():
    # The module's own default table, read back from a 256 × 1 render of bin centres.
    cells = ((np.arange(256) + 0.5) / 256).astype("<f4").tobytes()
    png = q.grid_to_png(cells, 256, 1, vmin=0.0, vmax=1.0)
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))[0]


def peer(grid, w, h, cap, lut):
    a = np.frombuffer(grid, dtype="<f4").reshape(h, w)
    fin = np.isfinite(a)
    vals = a[fin]
    lo, hi = float(vals.min()), float(vals.max())
    if cap and max(w, h) > cap:
        long = max(w, h)
        if w < h:
            oh, ow = cap, max(1, (w * cap + long // 2) // long)
        else:
            ow, oh = cap, max(1, (h * cap + long // 2) // long)
        rows = ((2 * np.arange(oh) + 1) * h) // (2 * oh)
        cols = ((2 * np.arange(ow) + 1) * w) // (2 * ow)
        a = a[rows][:, cols]
        fin = fin[rows][:, cols]
    t = (a.astype(np.float64) - lo) / (hi - lo) if hi != lo else np.zeros(a.shape)
    idx = np.clip((np.clip(t, 0.0, 1.0) * 256).astype(np.int64), 0, 255)
    rgba = lut[idx]
    rgba[~fin] = (255, 255, 255, 255)
    buf = io.BytesIO()
    Image.fromarray(rgba, "RGBA").save(buf, format="PNG", compress_level=1)
    return buf.getvalue()


REGISTRY = {"colors": [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]],
            "steps": [-5, 45]}


def registry_table():
    # The scheme's own 256-entry table, read back from a render of bin centres over its steps.
    lo, hi = REGISTRY["steps"][0], REGISTRY["steps"][-1]
    cells = (lo + (np.arange(256) + 0.5) / 256 * (hi - lo)).astype("<f4").tobytes()
    png = q.render_grid_registry(cells, 256, 1, json.dumps(REGISTRY), max_long_axis_px=None)
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))[0]


def registry_peer(grid, w, h, lut):
    lo, hi = float(REGISTRY["steps"][0]), float(REGISTRY["steps"][-1])
    a = np.frombuffer(grid, dtype="<f4").reshape(h, w)
    fin = np.isfinite(a)
    t = np.clip((np.where(fin, a, lo).astype(np.float64) - lo) / (hi - lo), 0.0, 1.0)
    idx = np.minimum((t * 256).astype(np.int64), 255)
    rgba = lut[idx]
    # No data: the colour of 0.0, transparent.
    none = lut[min(255, int(np.floor((0.0 - lo) / (hi - lo) * 256)))].copy()
    none[3] = 0
    rgba[~fin] = none
    buf = io.BytesIO()
    Image.fromarray(rgba, "RGBA").save(buf, format="PNG", compress_level=1)
    return buf.getvalue()


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))


def grid_of(w, h, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    g = np.sin(x / 97.0) * np.cos(y / 53.0) * 20.0 + y / h * 5.0 + rng.normal(0, 0.3, (h, w)).astype(np.float32)
    g[rng.random((h, w)) < 0.02] = np.nan
    return g.astype("<f4").tobytes()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", choices=("grid_to_png", "registry"))
    args = ap.parse_args()
    load = lambda: open("/proc/loadavg").read().split()[0]  # noqa: E731
    print("affinity %s" % sorted(os.sched_getaffinity(0)))
    if args.only != "grid_to_png":
        lut = registry_table()
        config = json.dumps(REGISTRY)
        print("render_grid_registry vs numpy LUT + PIL (compress_level=1), uncapped, MIMALLOC_PURGE_DELAY=%s" % (
            os.environ.get("MIMALLOC_PURGE_DELAY", "default")))
        for side in (500, 1000, 2000):
            grid = grid_of(side, side, 7)
            ours = lambda: q.render_grid_registry(grid, side, side, config, max_long_axis_px=None)  # noqa: E731
            theirs = lambda: registry_peer(grid, side, side, lut)  # noqa: E731
            a, b = ours(), theirs()
            assert np.array_equal(pixels(a), pixels(b)), side
            so, sp = benchlib.compare(ours, theirs, rounds=args.runs)
            print("%4d^2 ours %-26s peer %-26s  %.2fx (target >= 2)  load %s" % (
                side, so.text(), sp.text(), sp.median / so.median, load()))
        if args.only:
            return
    lut = np.zeros((256, 4), dtype=np.uint8)
    lut[:, :] = magma_r()
    cases = [
        ("500^2 uncapped", 500, 500, None),
        ("2000^2 uncapped", 2000, 2000, None),
        ("4096^2 capped to 960", 4096, 4096, 960),
    ]
    print("grid_to_png vs numpy + PIL (compress_level=1), MIMALLOC_PURGE_DELAY=%s, %d workers" % (
        os.environ.get("MIMALLOC_PURGE_DELAY", "default"), os.cpu_count()))
    for name, w, h, cap in cases:
        grid = grid_of(w, h, 7)
        ours = lambda: q.grid_to_png(grid, w, h, max_long_axis_px=cap)  # noqa: E731
        theirs = lambda: peer(grid, w, h, cap, lut)  # noqa: E731
        a, b = ours(), theirs()
        assert np.array_equal(pixels(a), pixels(b)), name
        so, sp = benchlib.compare(ours, theirs, rounds=args.runs)
        print("%-22s ours %-26s peer %-26s  %.2fx  (png %d vs %d bytes)" % (
            name, so.text(), sp.text(), sp.median / so.median, len(a), len(b)))


if __name__ == "__main__":
    main()
