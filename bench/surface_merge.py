"""SurfaceAreaMerger (push_job for every job, then finish) beside the Python route on the same
buffers: json.loads of each job's metadata, dict merges of the aggregates, struct slicing of the
values and the cell triangles, the origin and triangle shift, and json.dumps + struct.pack at the
end. Default: 500 jobs x 200 surfaces x 100 cells with triangles and 2 000 buildings per job
(target >= 3x); `python3 bench/surface_merge.py JOBS` for a smaller run. Outputs are compared.
"""
import json
import statistics
import struct
import sys
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

SURFACES, CELLS, BUILDINGS, SLOTS = 200, 100, 2000, 50


def make_job(j):
    names = [f"j{j}s{k}" for k in range(SURFACES)]
    ids = "".join(names).encode()
    id_offsets, at = [0], 0
    for n in names:
        at += len(n)
        id_offsets.append(at)
    values = struct.pack(f"<{SURFACES * CELLS}d", *[float(i % 97) for i in range(SURFACES * CELLS)])
    value_offsets = [k * CELLS for k in range(SURFACES + 1)]
    slot_values = [float(i % 13) for i in range(SLOTS * 9)]
    tri = (struct.pack(f"<{len(slot_values)}d", *slot_values), struct.pack(f"<{SLOTS + 1}I", *range(0, SLOTS * 9 + 1, 9)),
           struct.pack(f"<{SURFACES * CELLS}i", *[(c % (SLOTS + 1)) - 1 for c in range(SURFACES * CELLS)]),
           struct.pack(f"<{SURFACES + 1}I", *value_offsets), b"\x01" * SURFACES)
    meta = {"surfaces": {n: {"origin": [1.0, 2.0, 3.0], "nu": 10, "nv": 10} for n in names},
            "aggregates": {"buildings": {f"j{j}b{b}": {"area": 1.5, "mean": 2} for b in range(BUILDINGS)}},
            "min-legend": 0.0, "max-legend": float(j), "sensor-count": SURFACES * CELLS}
    return (f"job{j}", json.dumps(meta), ids, struct.pack(f"<{SURFACES + 1}I", *id_offsets), values,
            struct.pack(f"<{SURFACES + 1}I", *value_offsets), tri, 100.0 * j, 50.0)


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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    jobs = [make_job(j) for j in range(n)]
    a, b = ours(jobs), python_route(jobs)
    assert json.loads(a["metadata_json"]) == json.loads(b["metadata_json"])
    assert a["entries"] == b["entries"]
    del a, b
    t_ours, t_py, c_ours, c_py = [], [], [], []
    for _ in range(3):
        t, c = time.perf_counter(), time.process_time()
        ours(jobs)
        t_ours.append(time.perf_counter() - t)
        c_ours.append(time.process_time() - c)
        t, c = time.perf_counter(), time.process_time()
        python_route(jobs)
        t_py.append(time.perf_counter() - t)
        c_py.append(time.process_time() - c)
    f = lambda xs: f"{statistics.median(xs):.2f} s (min {min(xs):.2f}, max {max(xs):.2f})"  # noqa: E731
    print(f"{n} jobs x {SURFACES} surfaces x {CELLS} cells, {BUILDINGS} buildings each")
    print(f"SurfaceAreaMerger: {f(t_ours)}")
    print(f"Python route:      {f(t_py)}")
    print(f"speed-up {statistics.median(t_py) / statistics.median(t_ours):.2f}x wall (target >= 3x)")
    # On a loaded machine wall time mostly measures waiting for a core: CPU time beside it.
    print(f"speed-up {statistics.median(c_py) / statistics.median(c_ours):.2f}x CPU time")


if __name__ == "__main__":
    main()
