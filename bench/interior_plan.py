"""daylight_parts on a request of 2 000 floors (slabs of 10 m to 100 m by 50 m, grid size 1 m,
floors named by their barrier ids) planned at target 50 000, beside the Python peer on the same
request: json.loads, the numpy floor grid and hit test of the counts benchmark for every floor's
count, a packer of the plan's rules in Python and json.dumps. Both must write the same bytes.

    QL_MODULE_DIR=build/python python3 bench/interior_plan.py

Target: >= 3x the peer. Medians of interleaved runs with min and max.
"""
import json
import os
import subprocess
import sys

import benchlib
import quenlor_core as q
from interior_counts import floor_points, slab_arrays

FLOORS, TARGET = 2000, 50000


def request():
    barriers, floors = {}, []
    for k in range(FLOORS):
        w = 10 + (k * 37) % 91
        coords = [0, 0, 3.0 * k, w, 0, 3.0 * k, w, 50, 3.0 * k, 0, 50, 3.0 * k]
        barriers["f%d" % k] = {"category": "floor",
                               "geometry": {"payload": {"coordinates": coords, "indices": [0, 1, 2, 0, 2, 3]}}}
        floors.append("f%d" % k)
    return json.dumps({"floors": floors, "barriers": barriers, "grid-size": 1}).encode()


def peer(text, target):
    req = json.loads(text)
    u = float(req["grid-size"])
    rows = [(sel, sel, len(floor_points(*slab_arrays(req["barriers"][sel]), u, 0.8))) for sel in req["floors"]]
    parts, open_part = [], None
    for sel, key, s in rows:
        if s > target:
            if open_part:
                parts.append(open_part)
                open_part = None
            start = 0
            while start < s:
                end = min(s, start + target)
                parts.append({"key": "", "floors": [sel], "floor_keys": [key], "sensors": end - start,
                              "range": [start, end]})
                start = end
        elif open_part and open_part["sensors"] + s <= target:
            open_part["floors"].append(sel)
            open_part["floor_keys"].append(key)
            open_part["sensors"] += s
        else:
            if open_part:
                parts.append(open_part)
            open_part = {"key": "", "floors": [sel], "floor_keys": [key], "sensors": s}
    if open_part:
        parts.append(open_part)
    for i, p in enumerate(parts):
        p["key"] = "part%d" % i
    plan = {"tier": "floors", "target": target, "total_sensors": sum(r[2] for r in rows), "parts": parts,
            "unsplit_reason": None, "notes": []}
    return json.dumps(plan, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    text = request()
    ours = q.daylight_parts(text, TARGET)
    assert ours == peer(text, TARGET)
    a, b = benchlib.compare(lambda: q.daylight_parts(text, TARGET), lambda: peer(text, TARGET), rounds=5)
    plan = json.loads(ours)
    print("request %.1f MB, %d floors, %d sensors, %d parts; load %.1f" % (
        len(text) / 1e6, FLOORS, plan["total_sensors"], len(plan["parts"]), os.getloadavg()[0]))
    print("daylight_parts          %s" % a.text())
    print("python + numpy peer     %s" % b.text())
    print("speed-up %.2fx (target >= 3x); MIMALLOC_PURGE_DELAY=%s" % (b.median / a.median,
                                                                     os.environ.get("MIMALLOC_PURGE_DELAY")))
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        subprocess.run([sys.executable, __file__, "--once"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"),
                       check=True)


if __name__ == "__main__":
    sys.exit(main())
