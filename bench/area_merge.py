"""AreaGridMerger on 5 x 5, 10 x 10 and 20 x 20 grids (25 / 100 / 400 tiles: 1x, 4x, 16x) of
512-cell f4 tiles at step 256, the GZIP tile archives pushed from 8 threads, then `finish` with
the clip to a 5-vertex area polygon scaled to the grid; beside a ThreadPool route in Python:
gzip.decompress, the frame's value and validity sections read with numpy, the centre crops
placed under a lock, shapely.vectorized.contains on the cell centres and nanmin / nanmax. Both
grids are checked equal before any time is reported; timings interleave A B B A, medians with
min and max, the load average beside each figure.

Two tables: free (every core), and pinned, where this script runs again under `taskset -c 0`
so the module's pool and the peer's thread pool share one core alike. Then the module with 8
pushing threads beside 1, and the resident peak of a 16 x 16 and a 40 x 40 f2 run beside twice
the canvas. Targets: >= 3x the peer at every size, free and pinned; 8 threads >= 3x one.

    /usr/bin/python3 bench/area_merge.py            # both tables
    /usr/bin/python3 bench/area_merge.py --table    # this process's table only (used pinned)
"""
import gzip
import json
import os
import struct
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import shapely.geometry
import shapely.vectorized

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

U, S = 512, 256
SIZES = (5, 10, 20)
DISTINCT = 25  # distinct archives, pushed in turn: the 400-tile run needs no 400 MB of them
CONFIG = json.dumps({"inference_size_m": 512.0, "inference_size_cells": U, "context_size_m": 512.0,
                     "step_m": 256.0, "step_cells": S, "cell_size_m": 1.0})
# About 1.9 km x 2 km at 52° N for an 8 x 8 grid (2048 m), no vertex on a cell centre; scaled
# about its south-west corner with the grid.
RING = [[13.0, 52.0], [13.0271, 52.0013], [13.0262, 52.0179], [13.0121, 52.0183], [13.0007, 52.0102], [13.0, 52.0]]


def polygon(n):
    k = n / 8.0
    ring = [[13.0 + (x - 13.0) * k, 52.0 + (y - 52.0) * k] for x, y in RING]
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


POLYGON = polygon(8)


def frame(values, valid, dtype_code):
    """A numeric-grid frame: header, two section entries, metadata, values, validity bitmap."""
    rows, cols = values.shape
    md = json.dumps({"schemaVersion": 1, "shape": [rows, cols], "root": "object"}, separators=(",", ":")).encode()
    pad = lambda b: b + b"\0" * (-len(b) % 8)  # noqa: E731
    bits = np.packbits(valid.ravel(), bitorder="little").tobytes()
    payloads = [(1, dtype_code, np.where(valid, values, 0).astype(values.dtype).tobytes(), values.itemsize),
                (2, 1, bits, 1)]
    at = 32 + 32 * 2 + len(pad(md))
    table, data = b"", b""
    for role, code, payload, size in payloads:
        table += struct.pack("<HBBIQQQ", role, code, 0, 0, len(payload) // size, at, len(payload))
        data += pad(payload)
        at += len(pad(payload))
    header = b"QLBF\r\n\x1a\n" + struct.pack("<HHHHIIQ", 1, 2, 0, 0, len(md), 2, at)
    return header + table + pad(md) + data


def tile_archives(dtype=np.float32, code=4, seed=1, count=DISTINCT):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:U, 0:U]
    out = []
    for k in range(count):
        v = (2.0 + np.sin(r / (30.0 + k % 7)) * np.cos(c / 41.0) + rng.normal(0, 0.01, (U, U))).astype(dtype)
        valid = rng.random((U, U)) > 0.001
        out.append(gzip.compress(frame(v, valid, code), compresslevel=6))
    return out


def jobs(n, archives):
    return [(k // n, k % n, archives[k % len(archives)]) for k in range(n * n)]


def ours(n, archives, threads=8):
    m = qc.AreaGridMerger(n, n, CONFIG, polygon(n))
    if threads == 1:
        for r, c, a in jobs(n, archives):
            m.push(r, c, a)
    else:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda j: m.push(*j), jobs(n, archives)))
    return m.finish()


def peer(n, archives, metre_ring):
    canvas = np.full((n * S, n * S), np.nan, np.float32)
    lock = threading.Lock()
    W = (U - S) // 2

    def push(job):
        r, c, a = job
        f = gzip.decompress(a)
        vcount, voff = struct.unpack_from("<QQ", f, 32 + 8)  # section entry 0: count, offset, length
        boff, blen = struct.unpack_from("<QQ", f, 64 + 16)
        values = np.frombuffer(f, "<f4", vcount, voff).reshape(U, U).copy()
        valid = np.unpackbits(np.frombuffer(f, np.uint8, blen, boff), bitorder="little")[: U * U].reshape(U, U)
        values[valid == 0] = np.nan
        with lock:
            canvas[r * S:(r + 1) * S, c * S:(c + 1) * S] = values[W:W + S, W:W + S]

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(push, jobs(n, archives)))
    xs = np.arange(n * S) + 0.5
    gx, gy = np.meshgrid(xs, xs)
    inside = shapely.vectorized.contains(shapely.geometry.Polygon(metre_ring), gx, gy)
    canvas[~inside] = np.nan
    return canvas, float(np.nanmin(canvas)), float(np.nanmax(canvas))


def check(n, archives, metre_ring):
    out = ours(n, archives)
    grid = np.frombuffer(out["values"], "<f4").reshape(out["shape"])
    want, lo, hi = peer(n, archives, metre_ring)
    assert np.array_equal(np.isnan(grid), np.isnan(want)) and np.array_equal(grid[~np.isnan(grid)], want[~np.isnan(want)])
    assert (out["min_legend"], out["max_legend"]) == (lo, hi)
    assert 0.2 < np.isnan(grid).mean() < 0.8


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def table(archives, label):
    print(f"{label}: CPUs {sorted(os.sched_getaffinity(0))}, MIMALLOC_PURGE_DELAY "
          f"{'present' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'absent'}", flush=True)
    for n in SIZES:
        metre_ring = json.loads(qc.project_polygon_to_meters(polygon(n)))["polygon_meters"]
        check(n, archives, metre_ring)
        before = load()
        a, b = benchlib.compare(lambda: ours(n, archives), lambda: peer(n, archives, metre_ring), rounds=7)
        print(f"  {n}x{n} = {n * n:3d} tiles ({n * S}^2 canvas): AreaGridMerger {a.text()}  "
              f"ThreadPool+gzip+numpy+shapely {b.text()}  ratio {b.median / a.median:.2f}x (target >= 3x)  "
              f"load {before} -> {load()}", flush=True)


def peak_child(n, code):
    """Resident peak (MB) of one f2 run of n x n tiles above the process before it, and the canvas."""
    script = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import benchlib, quenlor_core as qc
from concurrent.futures import ThreadPoolExecutor
import area_merge as am
import numpy as np
archives = am.tile_archives(np.float16, 8, count=8)
cfg = json.dumps({{"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0,
                  "step_m": 256.0, "step_cells": 256, "cell_size_m": 1.0}})
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
# The peak is reset here (a child's ru_maxrss starts at its parent's): only this run counts.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
m = qc.AreaGridMerger({n}, {n}, cfg, am.POLYGON)
with ThreadPoolExecutor(8) as pool:
    list(pool.map(lambda k: m.push(k // {n}, k % {n}, archives[k % 8]), range({n} * {n})))
out = m.finish()
peak = status("VmHWM:")
print((peak - base) / 1024, len(out["values"]) / 2 ** 20, out["values_dtype"])
"""
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    peak, canvas, dtype = res.stdout.split()
    return float(peak), float(canvas), dtype


def main():
    archives = tile_archives()
    print(f"{DISTINCT} distinct 512 x 512 f4 tile archives, {sum(map(len, archives)) / DISTINCT / 2**20:.2f} MB "
          f"each, pushed in turn from 8 threads; finish + clip", flush=True)
    table(archives, "free")
    if "--table" in sys.argv:
        return
    pinned = subprocess.run(["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--table"],
                            capture_output=True, text=True, check=True)
    print(pinned.stdout.split("\n", 1)[1].replace("free:", "pinned (taskset -c 0, module and peer alike):", 1),
          end="", flush=True)
    before = load()
    one, eight = benchlib.compare(lambda: ours(10, archives, 1), lambda: ours(10, archives, 8), rounds=5)
    print(f"  10x10: 1 pushing thread {one.text()}, 8 threads {eight.text()}   ratio {one.median / eight.median:.2f}x "
          f"(target >= 3x)  load {before} -> {load()}")
    for n in (16, 40):
        peak, canvas, dtype = peak_child(n, 8)
        print(f"  {n}x{n} {dtype} run: resident peak +{peak:.0f} MB beside 2 x canvas {2 * canvas:.0f} MB")


if __name__ == "__main__":
    main()
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--table" not in sys.argv:
        env = dict(os.environ, MIMALLOC_PURGE_DELAY="1000")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--table"], env=env, check=True)
