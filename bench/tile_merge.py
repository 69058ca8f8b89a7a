"""The centre-crop tile merge on the JSON path: the module's merge_tiles against the same merge in
Python (json.loads, base64.b64decode, numpy centre crops with later non-NaN values on top,
base64.b64encode, json.dumps), on square tile grids of 512 x 512 f32 tiles: 1 x 1 (about 1.4 MB of
JSON), 4 x 4 (22 MB) and 8 x 8 (90 MB), for the wind preset (crop 256) and the edge-to-edge preset
(crop 512). Both outputs are checked equal (the same text) before any time is reported; medians
with min and max over interleaved runs. The run repeats itself with MIMALLOC_PURGE_DELAY present,
so the cost of first-touch page faults shows apart from the code's.

The wind merges: merge_tiles_directional on 5 x 5 tiles of 512 (step 256) against json + base64 +
the numpy argmax with the reliability mask precomputed (outputs equal, the same text), and
merge_tiles_smart on 6 x 6 tiles against the numpy argmax + two scipy.signal.fftconvolve + scipy's
distance_transform_cdt (outputs equal within 2e-6 relative), with the peak resident memory of a
fresh process per block size. `python bench/tile_merge.py directional` (or smart, or crop) runs one
part alone; `growth` prints
both merges at 1x, 4x and 16x the input beside the peer's growth."""
import base64
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

N = 512
WIND = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0, "step_m": 256.0,
        "step_cells": 256, "cell_size_m": 1.0}
OTHER = dict(WIND, context_size_m=768.0, step_m=512.0, step_cells=512)


def make_tiles(side, seed=5):
    rng = np.random.default_rng(seed)
    tiles = []
    for r in range(side):
        for c in range(side):
            v = rng.normal(3.0, 1.5, size=N * N).astype("<f4")
            v[rng.random(N * N) < 0.05] = np.nan  # buildings: no data
            tiles.append({"row": r, "col": c, "rows": N, "cols": N, "data_bin": base64.b64encode(v.tobytes()).decode()})
    return json.dumps(tiles)


def python_merge(tiles_json, num_rows, num_cols, config_json):
    cfg = json.loads(config_json)
    n_tile, n = cfg["inference_size_cells"], cfg["step_cells"]
    m = (n_tile - n) // 2
    out = np.full((num_rows * n, num_cols * n), np.nan, dtype="<f4")
    for t in json.loads(tiles_json):
        crop = np.frombuffer(base64.b64decode(t["data_bin"]), dtype="<f4").reshape(n_tile, n_tile)[m:m + n, m:m + n]
        view = out[t["row"] * n:(t["row"] + 1) * n, t["col"] * n:(t["col"] + 1) * n]
        np.copyto(view, crop, where=~np.isnan(crop))
    return json.dumps({"rows": num_rows * n, "cols": num_cols * n, "data_bin": base64.b64encode(out.tobytes()).decode()},
                      separators=(",", ":"))


def reliability_mask(n, bearing):
    """The mask cell by cell with the C library's sin, cos and exp (the same bits as the module)."""
    import math
    theta = bearing * 0.017453292519943295
    s, c = math.sin(theta), math.cos(theta)
    use_s = not (abs(s) < 1e-6)
    use_c = (not (abs(c) < 1e-6)) if use_s else True
    out = np.zeros((n, n))
    half = n * 0.5
    for r in range(n):
        for k in range(n):
            fetch = 2.0 * n
            if use_s:
                b = (n - (k + 0.5)) / s if s > 0 else (k + 0.5) / (-s)
                fetch = b if (b < fetch or b != b) else fetch
            if use_c:
                b = (n - (r + 0.5)) / c if c > 0 else (r + 0.5) / (-c)
                fetch = b if (b < fetch or b != b) else fetch
            fetch = fetch if fetch > 0 else 0.0
            z = (fetch - 0.3 * n) / 96.0
            sigma = 1.0 / (1.0 + math.exp(-z)) if z >= 0 else math.exp(z) / (1.0 + math.exp(z))
            d = math.sqrt((k - half) ** 2 + (r - half) ** 2)
            out[r, k] = (0.01 + 0.99 * sigma) * min(1.0, max(0.0, (240.0 - d) / 24.0))
    return out


def python_select(tiles_json, num_rows, num_cols, config_json, mask, ranges=False):
    cfg = json.loads(config_json)
    n_tile, n = cfg["inference_size_cells"], cfg["step_cells"]
    hf, wf = (num_rows - 1) * n + n_tile, (num_cols - 1) * n + n_tile
    best = np.full((hf, wf), -np.inf)
    sel = np.full((hf, wf), np.nan, dtype=np.float32 if not ranges else np.float64)
    hi = np.full((hf, wf), -np.inf) if ranges else None
    lo = np.full((hf, wf), np.inf) if ranges else None
    tiles = sorted(json.loads(tiles_json), key=lambda t: (t["row"], t["col"]))
    for t in tiles:
        v = np.frombuffer(base64.b64decode(t["data_bin"]), dtype="<f4").reshape(n_tile, n_tile)
        view = np.s_[t["row"] * n:t["row"] * n + n_tile, t["col"] * n:t["col"] * n + n_tile]
        finite = np.isfinite(v)
        score = np.where(finite, mask, -np.inf)
        take = score > best[view]
        np.copyto(best[view], score, where=take)
        np.copyto(sel[view], v, where=take)
        if ranges:
            np.maximum(hi[view], np.where(finite, v, -np.inf), out=hi[view])
            np.minimum(lo[view], np.where(finite, v, np.inf), out=lo[view])
    return sel, hi, lo, (n_tile - n) // 2, num_rows * n, num_cols * n


def python_directional(tiles_json, num_rows, num_cols, config_json, mask):
    sel, _, _, m, h, w = python_select(tiles_json, num_rows, num_cols, config_json, mask)
    out = np.ascontiguousarray(sel[m:m + h, m:m + w])
    return json.dumps({"rows": h, "cols": w, "data_bin": base64.b64encode(out.tobytes()).decode()},
                      separators=(",", ":"))


def python_smart(tiles_json, num_rows, num_cols, config_json, mask, kernel):
    from scipy import ndimage, signal
    sel, hi, lo, m, h, w = python_select(tiles_json, num_rows, num_cols, config_json, mask, ranges=True)
    has = np.isfinite(sel)
    num = signal.fftconvolve(np.where(has, sel, 0.0), kernel, mode="same")
    den = signal.fftconvolve(has.astype(np.float64), kernel, mode="same")
    dist = ndimage.distance_transform_cdt(has, metric="taxicab").astype(np.float64) if not has.all() \
        else np.full(sel.shape, 1e9)
    with np.errstate(invalid="ignore", divide="ignore"):
        smooth = np.where(den > 1e-9, num / den, np.nan)
        weight = np.clip(2.0 * (hi - lo), 0, 1) * np.clip((dist - 3.0) / 3.0, 0, 1)
        out = np.where(np.isfinite(smooth), sel * (1.0 - weight) + smooth * weight, sel)
    out = np.ascontiguousarray(out[m:m + h, m:m + w]).astype("<f4")
    return json.dumps({"rows": h, "cols": w, "data_bin": base64.b64encode(out.tobytes()).decode()},
                      separators=(",", ":"))


def wind_kernel(bearing):
    import math
    theta = bearing * 0.017453292519943295
    sw, cw = math.sin(theta), math.cos(theta)
    dy, dx = np.meshgrid(np.arange(49) - 24.0, np.arange(49) - 24.0, indexing="ij")
    k = np.exp(-0.125 * (sw * dy - cw * dx) ** 2 + (-0.0078125) * ((sw * dx + cw * dy) + 6.0) ** 2)
    return k / k.sum()


def wind_tiles(side, seed=9):
    """Tiles of one smooth field plus per-tile noise, so overlapping tiles disagree a little."""
    rng = np.random.default_rng(seed)
    tiles = []
    for r in range(side):
        for c in range(side):
            v = (rng.normal(3.0, 0.3, size=N * N) + rng.normal(0, 0.5)).astype("<f4")
            v[rng.random(N * N) < 0.02] = np.nan
            tiles.append({"row": r, "col": c, "rows": N, "cols": N, "data_bin": base64.b64encode(v.tobytes()).decode()})
    return json.dumps(tiles)


def bench_directional():
    bearing = 250.0
    mask = reliability_mask(N, bearing)
    text, config_json = wind_tiles(5), json.dumps(WIND)
    ours = qc.merge_tiles_directional(text, 5, 5, config_json, bearing)
    assert ours == python_directional(text, 5, 5, config_json, mask), "outputs differ"
    a, b = benchlib.compare(lambda: qc.merge_tiles_directional(text, 5, 5, config_json, bearing),
                            lambda: python_directional(text, 5, 5, config_json, mask), rounds=7)
    print(f"merge_tiles_directional, 5x5 tiles of 512 ({len(text) / 1e6:.1f} MB), mask precomputed for numpy; "
          f"load {os.getloadavg()[0]:.1f}; target >= 3x")
    print(f"  ours {a.text():>24}   numpy {b.text():>24}   ratio {b.median / a.median:5.1f}x")


SMART_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import tile_merge as tm
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) // 1024
text = tm.wind_tiles(6)
block = None if sys.argv[3] == "None" else int(sys.argv[3])
tm.qc.merge_tiles_smart(text, 6, 6, json.dumps(tm.WIND), 250.0, block)  # the pool started, pages settled
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the present size
tm.qc.merge_tiles_smart(text, 6, 6, json.dumps(tm.WIND), 250.0, block)
print(before, status("VmHWM:"))
"""


def bench_smart():
    bearing = 250.0
    mask, kernel = reliability_mask(N, bearing), wind_kernel(bearing)
    text, config_json = wind_tiles(6), json.dumps(WIND)
    ours = qc.merge_tiles_smart(text, 6, 6, config_json, bearing)
    peer = python_smart(text, 6, 6, config_json, mask, kernel)
    got = np.frombuffer(base64.b64decode(json.loads(ours)["data_bin"]), dtype="<f4").astype(np.float64)
    want = np.frombuffer(base64.b64decode(json.loads(peer)["data_bin"]), dtype="<f4").astype(np.float64)
    assert np.array_equal(np.isnan(got), np.isnan(want)), "NaN patterns differ"
    ok = ~np.isnan(want)
    assert np.all(np.abs(got[ok] - want[ok]) <= 2e-6 * np.abs(want[ok]) + 1e-9), "outputs differ"
    a, b = benchlib.compare(lambda: qc.merge_tiles_smart(text, 6, 6, config_json, bearing),
                            lambda: python_smart(text, 6, 6, config_json, mask, kernel), rounds=5)
    print(f"merge_tiles_smart, 6x6 tiles of 512 ({len(text) / 1e6:.1f} MB) on {os.cpu_count()} cores; "
          f"load {os.getloadavg()[0]:.1f}; target >= 3x")
    print(f"  ours {a.text():>24}   numpy+scipy {b.text():>24}   ratio {b.median / a.median:5.1f}x")
    here = os.path.dirname(os.path.abspath(__file__))
    for block in ("None", "464", "128"):
        out = subprocess.run([sys.executable, "-c", SMART_CHILD, os.environ.get("QL_MODULE_DIR") or os.path.join(benchlib.ROOT, "build", "python"), here, block],
                             check=True, capture_output=True, text=True).stdout.split()
        print(f"  block {block:>4}: resident {out[0]} MiB before the call, peak {out[1]} MiB during it "
              f"(+{int(out[1]) - int(out[0])} MiB)")


def compare_cpu(ours, peer, rounds):
    """Wall and process CPU time of both sides, interleaved A B B A; medians. CPU time shows the
    work on a machine where the wall time mostly measures the wait for a core."""
    wall, cpu = ([], []), ([], [])
    ours(), peer()
    for r in range(rounds):
        for k in ((0, 1) if r % 2 == 0 else (1, 0)):
            f = (ours, peer)[k]
            t, c = time.perf_counter(), time.process_time()
            f()
            wall[k].append(time.perf_counter() - t)
            cpu[k].append(time.process_time() - c)
    return [statistics.median(x) for x in wall], [statistics.median(x) for x in cpu]


def bench_growth():
    """Both tile merges at 2 x 2, 4 x 4 and 8 x 8 tiles of 512 (1x, 4x and 16x the input), each
    size's time over the 2 x 2 time beside the peer's."""
    bearing = 250.0
    mask = reliability_mask(N, bearing)
    rows = [("merge_tiles crop 256", WIND, make_tiles, lambda t, s, c: qc.merge_tiles(t, s, s, c),
             lambda t, s, c: python_merge(t, s, s, c)),
            ("merge_tiles crop 512", OTHER, make_tiles, lambda t, s, c: qc.merge_tiles(t, s, s, c),
             lambda t, s, c: python_merge(t, s, s, c)),
            ("merge_tiles_directional", WIND, wind_tiles,
             lambda t, s, c: qc.merge_tiles_directional(t, s, s, c, bearing),
             lambda t, s, c: python_directional(t, s, s, c, mask))]
    for name, cfg, make, ours, peer in rows:
        config_json = json.dumps(cfg)
        print(f"{name}: growth with the input (x over 2x2), wall and process CPU, median of 5")
        first = None
        for side in (2, 4, 8):
            text = make(side)
            assert ours(text, side, config_json) == peer(text, side, config_json), "outputs differ"
            (wa, wb), (ca, cb) = compare_cpu(lambda: ours(text, side, config_json),
                                             lambda: peer(text, side, config_json), rounds=5)
            first = first or (wa, wb, ca, cb)
            print(f"  {side}x{side} {len(text) / 1e6:5.1f} MB  ours {wa * 1e3:8.1f} ms wall {ca * 1e3:8.1f} ms cpu "
                  f"(x{wa / first[0]:5.1f} / x{ca / first[2]:5.1f})   peer {wb * 1e3:8.1f} ms wall {cb * 1e3:8.1f} ms cpu "
                  f"(x{wb / first[1]:5.1f} / x{cb / first[3]:5.1f})   ratio {wb / wa:5.1f}x wall {cb / ca:5.1f}x cpu; "
                  f"load {os.getloadavg()[0]:.1f}")
            del text


def main():
    parts = sys.argv[1:] or ["crop", "directional", "smart", "growth"]
    if "growth" in parts:
        bench_growth()
    if "directional" in parts:
        bench_directional()
    if "smart" in parts:
        bench_smart()
    if "crop" not in parts:
        return
    purge = "present (1000)" if "MIMALLOC_PURGE_DELAY" in os.environ else "absent"
    print(f"merge_tiles against json + base64 + numpy; MIMALLOC_PURGE_DELAY {purge}; target >= 3x")
    for side in (1, 4, 8):
        text = make_tiles(side)
        for name, cfg in (("crop 256", WIND), ("crop 512", OTHER)):
            config_json = json.dumps(cfg)
            ours = qc.merge_tiles(text, side, side, config_json)
            assert ours == python_merge(text, side, side, config_json), "outputs differ"
            a, b = benchlib.compare(lambda: qc.merge_tiles(text, side, side, config_json),
                                    lambda: python_merge(text, side, side, config_json), rounds=7 if side < 8 else 5)
            print(f"  {side}x{side} tiles, {len(text) / 1e6:5.1f} MB, {name}: merge_tiles {a.text():>24}   "
                  f"python {b.text():>24}   ratio {b.median / a.median:5.1f}x")
        del text
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        subprocess.run([sys.executable, __file__, "crop"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
