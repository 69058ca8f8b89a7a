"""SurfaceAreaMerger (push_job for every job, then finish) beside the Python route on the same
buffers: json.loads of each job's metadata, dict merges of the aggregates, struct slicing of the
values and the cell triangles, the origin and triangle shift, and json.dumps + struct.pack at the
end. Target >= 3x on both shapes:
  area:  150 jobs x 40 surfaces x 50 values, no triangles, 4 000 buildings per job (600 000)
  cells: 500 jobs x 200 surfaces x 100 cells with triangles, 2 000 buildings per job
`python3 bench/surface_merge.py [area|cells] [JOBS]` runs one shape (JOBS: fewer jobs). Timings
are interleaved A B B A; the outputs are compared first.
"""
import json
import os
import statistics
import struct
import sys
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

SHAPES = {  # jobs, surfaces, cells per surface, buildings per job, cell triangles
    "area": (150, 40, 50, 4000, False),
    "cells": (500, 200, 100, 2000, True),
}
SLOTS = 50


def make_job(j, surfaces, cells, buildings, triangles):
    names = [f"j{j}s{k}" for k in range(surfaces)]
    ids = "".join(names).encode()
    id_offsets, at = [0], 0
    for n in names:
        at += len(n)
        id_offsets.append(at)
    values = struct.pack(f"<{surfaces * cells}d", *[float(i % 97) for i in range(surfaces * cells)])
    value_offsets = [k * cells for k in range(surfaces + 1)]
    slot_values = [float(i % 13) for i in range(SLOTS * 9)]
    tri = None if not triangles else (
        struct.pack(f"<{len(slot_values)}d", *slot_values), struct.pack(f"<{SLOTS + 1}I", *range(0, SLOTS * 9 + 1, 9)),
        struct.pack(f"<{surfaces * cells}i", *[(c % (SLOTS + 1)) - 1 for c in range(surfaces * cells)]),
        struct.pack(f"<{surfaces + 1}I", *value_offsets), b"\x01" * surfaces)
    meta = {"surfaces": {n: {"origin": [1.0, 2.0, 3.0], "nu": 10, "nv": 10} for n in names},
            "aggregates": {"buildings": {f"j{j}b{b}": {"area": 1.5, "mean": 2} for b in range(buildings)}},
            "min-legend": 0.0, "max-legend": float(j), "sensor-count": surfaces * cells}
    return (f"job{j}", json.dumps(meta), ids, struct.pack(f"<{surfaces + 1}I", *id_offsets), values,
            struct.pack(f"<{surfaces + 1}I", *value_offsets), tri, 100.0 * j, 50.0)


def ours(jobs):
    m = q.SurfaceAreaMerger()
    for job in jobs:
        m.push_job(*job)
    return m.finish()


def python_route(jobs):
    surfaces, aggregates, entries = {}, {}, []
    lo = hi = None
    sensors = 0
    for entry_id, meta_text, ids, id_offsets, values, value_offsets, tri, sw_x, sw_y in jobs:
        meta = json.loads(meta_text)
        io = struct.unpack(f"<{len(id_offsets) // 4}I", id_offsets)
        vo = struct.unpack(f"<{len(value_offsets) // 4}I", value_offsets)
        if tri is not None:
            tv, to, cells, co, present = tri
            to = struct.unpack(f"<{len(to) // 4}I", to)
            cells = struct.unpack(f"<{len(cells) // 4}i", cells)
            co = struct.unpack(f"<{len(co) // 4}I", co)
            tvals = struct.unpack(f"<{len(tv) // 8}d", tv)
        for g, bs in meta.get("aggregates", {}).items():
            into = aggregates.setdefault(g, {})
            for b, v in bs.items():
                if b in into:
                    raise ValueError(b)
                into[b] = v
        for i in range(len(io) - 1):
            sid = ids[io[i]:io[i + 1]].decode()
            sm = meta["surfaces"][sid]
            o = sm["origin"]
            o[0] += sw_x
            o[1] += sw_y
            surfaces[sid] = sm
            vals = values[8 * vo[i]:8 * vo[i + 1]]
            if tri is None:
                entries.append({"key": sid, "values": vals, "triangle_values": b"", "triangle_offsets": b"",
                                "triangle_mask": b"", "has_cell_tris": False})
                continue
            tv_out, offs, mask = [], [0], bytearray()
            for c in cells[co[i]:co[i + 1]]:
                if c < 0:
                    mask.append(0)
                    continue
                mask.append(1)
                t = list(tvals[to[c]:to[c + 1]])
                for k in range(0, len(t) // 3 * 3, 3):
                    t[k] += sw_x
                    t[k + 1] += sw_y
                tv_out += t
                offs.append(len(tv_out))
            entries.append({"key": sid, "values": vals, "triangle_values": struct.pack(f"<{len(tv_out)}d", *tv_out),
                            "triangle_offsets": struct.pack(f"<{len(offs)}I", *offs), "triangle_mask": bytes(mask),
                            "has_cell_tris": True})
        sensors += meta.get("sensor-count", 0)
        lo = meta["min-legend"] if lo is None else min(lo, meta["min-legend"])
        hi = meta["max-legend"] if hi is None else max(hi, meta["max-legend"])
    text = json.dumps({"surfaces": surfaces, "aggregates": aggregates, "min-legend": lo, "max-legend": hi,
                       "sensor-count": sensors}, separators=(",", ":"))
    return {"metadata_json": text, "entries": entries}


def run(shape, jobs_arg=None):
    n, surfaces, cells, buildings, triangles = SHAPES[shape]
    n = jobs_arg or n
    jobs = [make_job(j, surfaces, cells, buildings, triangles) for j in range(n)]
    a, b = ours(jobs), python_route(jobs)
    assert a["metadata_json"] == b["metadata_json"]
    assert a["entries"] == b["entries"]
    del a, b
    t_ours, t_py, c_ours, c_py = [], [], [], []

    def once(f, t_into, c_into):
        t, c = time.perf_counter(), time.process_time()
        f(jobs)
        t_into.append(time.perf_counter() - t)
        c_into.append(time.process_time() - c)

    for r in range(6):  # A B B A A B ...
        if r % 2 == 0:
            once(ours, t_ours, c_ours)
            once(python_route, t_py, c_py)
        else:
            once(python_route, t_py, c_py)
            once(ours, t_ours, c_ours)
    f = lambda xs: f"{statistics.median(xs):.3f} s (min {min(xs):.3f}, max {max(xs):.3f})"  # noqa: E731
    print(f"[{shape}] {n} jobs x {surfaces} surfaces x {cells} cells{' with triangles' if triangles else ''}, "
          f"{buildings} buildings each; load {os.getloadavg()[0]:.1f}")
    print(f"  SurfaceAreaMerger: {f(t_ours)}, CPU {statistics.median(c_ours):.3f} s")
    print(f"  Python route:      {f(t_py)}, CPU {statistics.median(c_py):.3f} s")
    # On a loaded machine wall time mostly measures waiting for a core: CPU time beside it.
    print(f"  speed-up {statistics.median(t_py) / statistics.median(t_ours):.2f}x wall, "
          f"{statistics.median(c_py) / statistics.median(c_ours):.2f}x CPU time (target >= 3x)")


def main():
    args = sys.argv[1:]
    shapes = [a for a in args if a in SHAPES] or list(SHAPES)
    jobs = next((int(a) for a in args if a.isdigit()), None)
    for shape in shapes:
        run(shape, jobs)


if __name__ == "__main__":
    main()
