"""join_surface_jobs beside the Python route on the same archives: gzip/zipfile, json.loads,
array-module columns joined with bytes.join (numpy is not installed here). Default: 400 archives holding 2 M cells in all
(target >= 4x); `python3 bench/surface_join.py ARCHIVES CELLS` for another size. Also reports
the resident memory before the call and after the result is dropped, then the same figures with
MIMALLOC_PURGE_DELAY set.
"""
import gc
import gzip
import json
import os
import random
import statistics
import subprocess
import sys
import time

from array import array

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

LIMITS = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 1e6


def make(n, cells_total):
    rng = random.Random(1)
    per_job = cells_total // n
    archives = []
    for j in range(n):
        surfaces = {}
        left, k = per_job, 0
        while left > 0:
            nu, nv = 10, min(10, max(1, left // 10))
            c = nu * nv
            surfaces[f"j{j}s{k}"] = {"origin": [rng.random(), rng.random(), 0.0], "u-axis": [1.0, 0.0, 0.0],
                                      "v-axis": [0.0, 0.0, 1.0], "grid-size": 1.0, "nu": nu, "nv": nv,
                                      "values": [round(rng.uniform(0, 40), 2) for _ in range(c)],
                                      "area": float(c), "mean": 1.0, "peak": 2.0}
            left -= c
            k += 1
        doc = {"surfaces": surfaces, "aggregates": {"buildings": {f"j{j}b{b}": b for b in range(20)}},
               "min-legend": 0.0, "max-legend": 40.0}
        archives.append(gzip.compress(json.dumps(doc).encode(), compresslevel=1))
    return archives


def python_route(archives, ids, anchors):
    order = sorted(range(len(ids)), key=lambda i: ids[i])
    origins, values, offsets, agg = array("d"), [], array("I", [0]), {}
    base = 0
    for g in order:
        doc = json.loads(gzip.decompress(archives[g]))
        for sid, s in doc["surfaces"].items():
            o = s["origin"]
            origins.extend((o[0] + anchors[2 * g], o[1] + anchors[2 * g + 1], o[2]))
            v = array("d", s["values"]).tobytes()
            values.append(v)
            base += len(v) // 8
            offsets.append(base)
        for grp, bs in doc.get("aggregates", {}).items():
            agg.setdefault(grp, {}).update(bs)
    return b"".join(values), offsets.tobytes(), origins.tobytes(), agg


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    cells = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    archives = make(n, cells)
    ids = [f"job{i:04d}" for i in range(n)]
    anchors = [0.0] * (2 * n)
    gc.collect()
    before = rss_mb()
    r = q.join_surface_jobs(archives, ids, anchors, **LIMITS)
    got = (r["values_dtype"], hash(r["values"]), hash(r["cell_offsets"]))
    del r
    gc.collect()
    after = rss_mb()
    v, o, _, _ = python_route(archives, ids, anchors)
    assert got == ("f8", hash(v), hash(o))
    del got
    t_ours, t_py, c_ours, c_py = [], [], [], []
    for _ in range(3):
        t, c = time.perf_counter(), time.process_time()
        q.join_surface_jobs(archives, ids, anchors, **LIMITS)
        t_ours.append(time.perf_counter() - t)
        c_ours.append(time.process_time() - c)
        t, c = time.perf_counter(), time.process_time()
        python_route(archives, ids, anchors)
        t_py.append(time.perf_counter() - t)
        c_py.append(time.process_time() - c)
    f = lambda xs: f"{statistics.median(xs):.3f} s (min {min(xs):.3f}, max {max(xs):.3f})"  # noqa: E731
    print(f"{n} archives, {cells} cells")
    print(f"join_surface_jobs: {f(t_ours)}")
    print(f"Python route:      {f(t_py)}")
    print(f"speed-up {statistics.median(t_py) / statistics.median(t_ours):.2f}x wall (target >= 4x); "
          f"CPU time of all threads {statistics.median(c_py) / statistics.median(c_ours):.2f}x")
    print(f"resident memory: {before:.1f} MB before the call, {after:.1f} MB after the result was dropped")
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        # The same run with freed memory kept a while: page-fault cost and code cost seen apart.
        print("with MIMALLOC_PURGE_DELAY=1000:")
        sys.stdout.flush()
        subprocess.run([sys.executable, __file__, *sys.argv[1:]], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"),
                       check=True)


if __name__ == "__main__":
    main()
