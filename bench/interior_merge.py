"""daylight_merge on a split request of two whole floors and one floor cut into four range chunks,
15 625 / 62 500 / 250 000 sensors each with rooms, beside the Python peer on the same results: json.loads of every
result, a Python merge (whole floors copied, the chunks rejoined with their daylight factors
finished and room statistics recomputed, warnings merged) and json.dumps. Both must give the
same values.

    QL_MODULE_DIR=build/python flock /tmp/bench.lock python3 bench/interior_merge.py

Target: >= 8x the peer. Medians of interleaved runs with min and max.
"""
import json
import math
import os
import random

import benchlib
import quenlor_core as q

N = 250_000
ROOMS = ["r%d" % k for k in range(40)]
META = {r: {"name": "Room %s" % r, "window-area": 2.5, "floor-area": 30.0, "irc": 0.4} for r in ROOMS}


def sensor_texts(rng, n, floor, chunk):
    out = []
    for k in range(n):
        x, y = rng.uniform(0, 300), rng.uniform(0, 300)
        room = '"%s"' % ROOMS[k % 40] if k % 13 else "null"
        if chunk:
            base = rng.uniform(0, 8)
            out.append('{"x":%r,"y":%r,"z":%d.8,"room":%s,"sc":%r,"df-base":%r}' % (
                x, y, floor, room, rng.uniform(0, 3), base))
        else:
            out.append('{"x":%r,"y":%r,"z":%d.8,"df":%r,"room":%s}' % (x, y, floor, round(rng.uniform(0, 9), 2), room))
    return out


def whole_floor(rng, floor):
    return ('{"output":[' + ",".join(sensor_texts(rng, N, floor, False)) +
            '],"min-legend":0,"max-legend":100,"rooms":{},"mean-df":1.0,"mean-df-all":1.0}')


def chunk(rng, start, end):
    meta = json.dumps(META, separators=(",", ":"))
    return ('{"output":[' + ",".join(sensor_texts(rng, end - start, 2, True)) +
            '],"min-legend":0,"max-legend":100,"sensor-range":{"start":%d,"end":%d,"total":%d},'
            '"irc-floor-wide":{"window-area":25.0,"floor-area":900.0,"rho-avg":0.5,"sum-sc":1.0,"count":%d,'
            '"free-count":%d},"room-meta":%s}' % (start, end, N, end - start, (end - start) // 13, meta))


def result(floors, warnings):
    return ('{"model":"daylight-factor","floors":{' + ",".join('"%s":%s' % kv for kv in floors) +
            '},"warnings":%s,"grid-size":0.5}' % json.dumps(warnings)).encode()


def setup():
    rng = random.Random(3)
    parts = [{"key": "part0", "floors": [0, 1], "floor_keys": ["0", "1"], "sensors": 2 * N}]
    results = [result([("0", whole_floor(rng, 0)), ("1", whole_floor(rng, 1))], ["a"])]
    step = N // 4
    for k in range(4):
        a, b = k * step, (k + 1) * step if k < 3 else N
        parts.append({"key": "part%d" % (k + 1), "floors": [2], "floor_keys": ["2"], "sensors": b - a, "range": [a, b]})
        results.append(result([("2", chunk(rng, a, b))], ["a", "room 'Room r3' (r3) has no window attributed to it: "
                                                               "no internal reflection"]))
    plan = json.dumps({"tier": "floors", "target": 500000, "total_sensors": 3 * N, "parts": parts,
                       "unsplit_reason": None, "notes": []})
    return plan, results


def rnd(y):
    f = math.floor(abs(y))
    return math.copysign(f + 1 if abs(y) - f >= 0.5 else f, y)


def round_sig4(x):
    if x == 0 or not math.isfinite(x):
        return x
    d = math.floor(math.log10(abs(x)))
    if 10.0 ** d > abs(x):
        d -= 1
    if d < -19 or d > 25:
        return x
    if d <= 3:
        p = float(10 ** (3 - d))
        return rnd(x * p) / p
    p = float(10 ** (d - 3))
    return rnd(x / p) * p


def peer(plan_text, results):
    plan = json.loads(plan_text)
    docs = [json.loads(r) for r in results]
    first = docs[0]
    floors, chunks = {}, {}
    for d in docs:
        for k, v in d["floors"].items():
            if "sensor-range" in v:
                chunks.setdefault(k, []).append(v)
            else:
                floors[k] = v
    for k, cs in chunks.items():
        sensors = [s for c in cs for s in c["output"]]
        fw = cs[-1]["irc-floor-wide"]
        total = cs[-1]["sensor-range"]["total"]
        sum_sc = 0.0
        for s in sensors:
            sum_sc += s["sc"]
        d = fw["floor-area"] * (1 - fw["rho-avg"])
        irc = (fw["rho-avg"] * (fw["window-area"] * (sum_sc / total))) / d if total > 0 and d > 0 else 0.0
        meta = cs[-1]["room-meta"]
        values = {r: [] for r in meta}
        out, sum_all = [], 0.0
        for s in sensors:
            if "df-base" in s:
                v = ((s["df-base"] + irc) / 10000) * 100
                df = round_sig4(v)
            else:
                v = s.get("df-raw", s["df"])
                df = s["df"]
            sum_all += v
            out.append({"x": s["x"], "y": s["y"], "z": s["z"], "df": df, "room": s.get("room")})
            if s.get("room") in values:
                values[s["room"]].append(v)
        rooms = {}
        for r, vs in values.items():
            if not vs:
                continue
            v = sorted(vs)
            n = len(v)
            m = meta[r]
            rooms[r] = {"name": m.get("name"), "sensors": n, "mean-df": sum(v, -0.0) / n,
                        "median-df": v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) * 0.5,
                        "min-df": v[0], "max-df": v[-1], "area-pct-df-ge-2": sum(1 for x in v if x >= 2.0) * 100.0 / n,
                        "window-area": m.get("window-area"), "floor-area": m.get("floor-area"), "irc": m.get("irc")}
        count = sum(len(vs) for vs in values.values())
        floors[k] = {"output": out, "min-legend": 0, "max-legend": 100, "rooms": rooms,
                     "mean-df": sum(x for vs in values.values() for x in vs) / count if count else None,
                     "mean-df-all": sum_all / len(sensors)}
    warnings = []
    for d in docs:
        for w in d.get("warnings", []):
            if "has no window" in w or "has no closed mesh" in w:
                continue
            if w not in warnings:
                warnings.append(w)
    merged = {}
    for key, v in first.items():
        merged[key] = {k: floors[k] for k in plan["parts"][0]["floor_keys"] + ["2"]} if key == "floors" else (
            warnings if key == "warnings" else v)
    return json.dumps(merged, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    global N
    for n in (15_625, 62_500, 250_000):
        N = n
        plan, results = setup()
        ours = q.daylight_merge(plan, results)
        theirs = peer(plan, results)
        a_doc, b_doc = json.loads(ours), json.loads(theirs)
        # the rebuilt room warnings are the merge's own; the values must agree
        assert a_doc["floors"] == b_doc["floors"]
        a, b = benchlib.compare(lambda: q.daylight_merge(plan, results), lambda: peer(plan, results), rounds=5)
        print("results %.1f MB in %d parts, %d sensors; load %.1f" % (
            sum(map(len, results)) / 1e6, len(results), 3 * N, os.getloadavg()[0]))
        print("  daylight_merge                   %s" % a.text())
        print("  loads + python merge + dumps     %s" % b.text())
        print("  speed-up %.1fx (target >= 8x)" % (b.median / a.median))


if __name__ == "__main__":
    main()
