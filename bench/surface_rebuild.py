"""Outlines and cell triangles rebuilt by join_surface_jobs from remembered captures, beside a
Python loop of synthesize_surfaces_from_capture over the same jobs.

200 jobs over 50 distinct captures: each capture was submitted by four jobs (four analyses of the
same facade batch). Jobs of one capture carry the same surface ids, so one join holds one job per
capture: the run is joined as four joins of 50 jobs against one store; the first synthesises the
50 captures on the pool, the others find them in the store's cache. Figures:
- all cores against the same script pinned to one core (`taskset -c 0`, run as a subprocess), in
  alternating rounds; target: speed-up >= 0.6 x cores;
- against the Python loop (one synthesize_surfaces_from_capture per job, positions gathered per
  kept cell) and against its strongest form, memoised by capture bytes; target >= 3x on all cores.
Checks that our positions equal the Python ones, and prints the figures again with
MIMALLOC_PURGE_DELAY present, which makes the module leave the allocator's own delay before freed
memory is returned (the linked mimalloc 2.0 does not read that variable: its default, 25 ms, holds).
`--single` prints only our median (used pinned).
"""
import gzip
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import time

import benchlib
import quenlor_core as q

LIMITS = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)
GRID, OFFSET, CAP = 1.0, 0.1, 100000
ECHO = {"mode": "facades", "grid-size": GRID, "offset": OFFSET, "max-sensors": CAP, "partial-cells": True,
        "min-coverage": 0.05, "emit-cell-tris": True, "surfgrid-version": 7}
CAPTURES, ROUNDS = 50, 4


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def make_captures():
    rng = random.Random(3)
    out = []
    for k in range(CAPTURES):
        geoms = {f"c{k}b{b}": box(40.0 * b + rng.uniform(0, 5), rng.uniform(0, 5), rng.uniform(12, 20),
                                  rng.uniform(10, 16), rng.uniform(20, 40)) for b in range(3)}
        out.append(json.dumps({"v": 1, "geometries": geoms, "ground-geometry": None}).encode())
    return out


def synth(capture):
    return q.synthesize_surfaces_from_capture(capture, "facades", GRID, OFFSET, CAP, partial_cells=True,
                                              min_coverage=0.05, emit_cell_tris=True)


def archive(syn):
    surfaces = {f["key"]: {"origin": f["origin"], "u-axis": f["u_axis"], "v-axis": f["v_axis"], "grid-size": GRID,
                           "nu": f["nu"], "nv": f["nv"], "values": [1.0] * (f["nu"] * f["nv"]), "area": 1.0,
                           "mean": 1.0, "peak": 1.0} for f in syn["frames"]}
    doc = {"surfaces": surfaces, "sensor-layout-hash": syn["sensor_layout_hash"], "synth-params": ECHO}
    return gzip.compress(json.dumps(doc).encode(), compresslevel=1)


def positions_of(syn):
    offs = struct.unpack(f"<{len(syn['cell_tris_offsets']) // 4}I", syn["cell_tris_offsets"])
    tris = syn["cell_tris"]
    return b"".join(tris[4 * offs[c]:4 * offs[c + 1]] for f in syn["frames"] for c in f["cells"] if c is not None)


def ours(captures, archives):
    """The four joins of the run against one store; the positions of every job in job order."""
    store = q.CaptureStore()
    for r in range(ROUNDS):
        for k, c in enumerate(captures):
            store.remember(f"r{r}c{k}", c)
    ids = [f"job{k:02d}" for k in range(CAPTURES)]
    out = []
    for r in range(ROUNDS):
        d = q.join_surface_jobs(archives, ids, [0.0] * (2 * CAPTURES), store=store,
                                job_ids=[f"r{r}c{k}" for k in range(CAPTURES)], emit_cell_tris=True, **LIMITS)
        assert d["fallbacks"] == [], d["fallbacks"][:3]
        out.extend(d["triangles"]["positions"])
    return out


def python_loop(captures, memo=False):
    seen, out = {}, []
    for r in range(ROUNDS):
        for c in captures:
            if memo and c in seen:
                out.append(seen[c])
                continue
            p = positions_of(synth(c))
            seen[c] = p
            out.append(p)
    return out


def timed(f, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    captures = make_captures()
    archives = [archive(synth(c)) for c in captures]
    if "--single" in sys.argv:
        ours(captures, archives)
        print(timed(lambda: ours(captures, archives)))
        return
    assert ours(captures, archives) == python_loop(captures) == python_loop(captures, memo=True)
    a, b = benchlib.compare(lambda: ours(captures, archives), lambda: python_loop(captures), rounds=5)
    _, m = benchlib.compare(lambda: ours(captures, archives), lambda: python_loop(captures, memo=True), rounds=3)
    cores = len(os.sched_getaffinity(0))
    # All cores against one core in alternating rounds: three calls here, then the pinned script.
    all_cores, pinned = [], []
    for _ in range(3):
        for _ in range(3):
            t = time.perf_counter()
            ours(captures, archives)
            all_cores.append(time.perf_counter() - t)
        run = subprocess.run(["taskset", "-c", "0", sys.executable, __file__, "--single"], capture_output=True,
                             text=True, check=True)
        pinned.append(float(run.stdout.split()[-1]))
    one, every = statistics.median(pinned), statistics.median(all_cores)
    print(f"{ROUNDS * CAPTURES} jobs over {CAPTURES} distinct captures, load average {os.getloadavg()[0]:.1f}")
    print(f"join_surface_jobs (4 joins, {cores} cores): {a.text()}")
    print(f"Python loop, one synthesis per job:      {b.text()}  -> {b.median / a.median:.2f}x (target >= 3x)")
    print(f"Python loop memoised by capture bytes:   {m.text()}  -> {m.median / a.median:.2f}x")
    print(f"alternating rounds: all cores {benchlib._ms(every)} (min {benchlib._ms(min(all_cores))}, "
          f"max {benchlib._ms(max(all_cores))}), pinned to one core {benchlib._ms(one)} "
          f"(min {benchlib._ms(min(pinned))}, max {benchlib._ms(max(pinned))})")
    print(f"  -> all cores {one / every:.2f}x (target >= {0.6 * cores:.1f}x = 0.6 x {cores} cores)")
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        # The same run with freed memory kept a while: page-fault cost and code cost seen apart.
        print("with MIMALLOC_PURGE_DELAY present (the allocator's default delay, 25 ms, instead of 0):")
        sys.stdout.flush()
        subprocess.run([sys.executable, __file__], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
