"""daylight_merge_binary: part results, as frames or as the worker's JSON, joined into the
daylight-points frame of the single request. Part results are written by small Python writers of
the worker's layouts; the whole floor they were cut from, computed here, is the oracle."""

import json
import math
import os
import subprocess
import sys
import threading
import time

import pytest

import quenlor_core as q

FREE = "sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate"


def num(x):
    # The worker's number text for the moderate values used here (Python's repr agrees there).
    return repr(float(x))


def round_sig4(x):
    if x == 0 or not math.isfinite(x):
        return x
    d = math.floor(math.log10(abs(x)))
    if d <= 3:
        s = 10.0 ** (3 - d)
        q_ = x * s
        n = math.floor(abs(q_) + 0.5) * (1 if q_ > 0 else -1)
        return n / s
    p = 10.0 ** (d - 3)
    q_ = x / p
    return math.floor(abs(q_) + 0.5) * (1 if q_ > 0 else -1) * p


class Floor:
    """The sensors of one floor: coordinates, sc, the worker's base value or final df (with the
    unrounded df-raw), and a room id or None; the rooms' metadata and the floor-wide terms."""

    def __init__(self, n, rooms=True, seed=1, base_every=2):
        self.meta = {"r1": {"name": "Office", "window-area": 2.5, "floor-area": 10.0, "irc": 0.25},
                     "r2": {"name": "Hall", "window-area": 1.0, "floor-area": 4.0, "irc": 0.5},
                     "r3": {"name": "Empty", "window-area": 1.0, "floor-area": 4.0, "irc": 0.5}} if rooms else None
        self.w, self.a, self.rho = 2.0, 8.0, 0.5
        self.sensors = []
        for i in range(n):
            room = (None, "r1", "r2", "r1")[(i * seed) % 4] if rooms else None
            sc = 0.25 * ((i * 7 + seed) % 9)
            if i % base_every == 0:
                s = {"sc": sc, "base": 100.0 + 12.5 * ((i * 3 + seed) % 11)}
            else:
                df = 0.25 * ((i * 5 + seed) % 13)
                s = {"sc": sc, "df": df, "raw": df + 0.125}
            s.update(x=0.5 + i, y=2.0, z=0.75, room=room)
            self.sensors.append(s)

    def irc(self):
        total = len(self.sensors)
        if total == 0:
            return 0.0
        sum_sc = 0.0
        for s in self.sensors:
            sum_sc += s["sc"]
        d = self.a * (1.0 - self.rho)
        return (self.rho * (self.w * (sum_sc / total))) / d if d > 0 else 0.0

    def chunk(self, start, end, free=None):
        out = []
        for s in self.sensors[start:end]:
            t = '{"x":%s,"y":%s,"z":%s' % (num(s["x"]), num(s["y"]), num(s["z"]))
            if self.meta is not None:
                t += ',"room":' + (json.dumps(s["room"]) if s["room"] else "null")
            t += ',"sc":' + num(s["sc"])
            if "base" in s:
                t += ',"df-base":' + num(s["base"])
            else:
                t += ',"df":%s,"df-raw":%s' % (num(s["df"]), num(s["raw"]))
            out.append(t + "}")
        if free is None:
            free = sum(1 for s in self.sensors[start:end] if s["room"] is None) if self.meta else 0
        text = ('{"output":[' + ",".join(out) + '],"min-legend":0,"max-legend":100,"sensor-range":{"start":%d,"end":%d,'
                '"total":%d},"irc-floor-wide":{"window-area":%s,"floor-area":%s,"rho-avg":%s,"sum-sc":1.0,"count":%d,'
                '"free-count":%d}' % (start, end, len(self.sensors), num(self.w), num(self.a), num(self.rho), end - start, free))
        if self.meta is not None:
            text += ',"room-meta":' + json.dumps(self.meta, separators=(",", ":"))
        return text + "}"

    def whole(self):
        """The whole floor as the worker writes it, and its count of sensors in no room."""
        irc = self.irc()
        out, values, room_values = [], [], {}
        for s in self.sensors:
            if "base" in s:
                v = ((s["base"] + irc) / 10000) * 100
                df = round_sig4(v)
            else:
                v, df = s["raw"], s["df"]
            values.append(v)
            t = '{"x":%s,"y":%s,"z":%s,"df":%s' % (num(s["x"]), num(s["y"]), num(s["z"]), num(df))
            if self.meta is not None:
                t += ',"room":' + (json.dumps(s["room"]) if s["room"] else "null")
                if s["room"]:
                    room_values.setdefault(s["room"], []).append(v)
            out.append(t + "}")
        text = '{"output":[' + ",".join(out) + '],"min-legend":0,"max-legend":100'
        if self.meta is None:
            return text + "}"
        rooms, room_sum, room_count = [], 0.0, 0
        for rid in self.meta:
            for v in room_values.get(rid, []):
                room_sum += v
                room_count += 1
        for rid, m in self.meta.items():
            vs = sorted(room_values.get(rid, []))
            if not vs:
                continue
            n = len(vs)
            total = -0.0
            for v in vs:
                total += v
            median = vs[n // 2] if n % 2 else (vs[n // 2 - 1] + vs[n // 2]) * 0.5
            rooms.append('"%s":{"name":"%s","sensors":%d,"mean-df":%s,"median-df":%s,"min-df":%s,"max-df":%s,'
                         '"area-pct-df-ge-2":%s,"window-area":%s,"floor-area":%s,"irc":%s}' % (
                             rid, m["name"], n, num(total / n), num(median), num(vs[0]), num(vs[-1]),
                             num(sum(1 for v in vs if v >= 2.0) * 100 / n), num(m["window-area"]),
                             num(m["floor-area"]), num(m["irc"])))
        all_sum = 0.0
        for v in values:
            all_sum += v
        mean = num(room_sum / room_count) if room_count else "null"
        mean_all = num(all_sum / len(values)) if values else "null"
        return text + ',"rooms":{' + ",".join(rooms) + '},"mean-df":%s,"mean-df-all":%s}' % (mean, mean_all)

    def free(self):
        return sum(1 for s in self.sensors if s["room"] is None) if self.meta else 0


def result(floors, warnings=None):
    text = '{"floors":{' + ",".join('"%s":%s' % (k, v) for k, v in floors) + "}"
    if warnings:
        text += ',"warnings":' + json.dumps(warnings, separators=(",", ":"))
    return (text + "}").encode()


def whole_floor(n, seed):
    f = Floor(n, rooms=False, seed=seed, base_every=10 ** 9)
    return f.whole()


def floor_part(key, floor_keys, rng=None):
    p = {"key": key, "floors": list(range(len(floor_keys))), "floor_keys": floor_keys, "sensors": 1}
    if rng:
        p["range"] = list(rng)
    return p


def plan_of(parts, tier="floors"):
    return json.dumps({"tier": tier, "target": 10, "total_sensors": 10, "parts": parts, "unsplit_reason": None,
                       "notes": []})


def frame(doc):
    return q.daylight_frame_from_json(doc)


def as_json(frame_bytes):
    return q.daylight_json_from_frame(frame_bytes)


def test_one_part_plans():
    p1 = plan_of([floor_part("part0", ["A"])])
    with pytest.raises(ValueError, match=r"^the plan has 1 parts, 0 results were given$"):
        q.daylight_merge_binary(p1, [])
    doc = result([("A", whole_floor(3, 1))], ["w", "v"])
    assert q.daylight_merge_binary(p1, [doc]) == frame(doc)
    f = frame(doc)
    out = q.daylight_merge_binary(p1, [f])
    assert out == f
    # A repeated warning: rebuilt with the warning once.
    rep = result([("A", whole_floor(3, 1))], ["w", "v", "w"])
    assert as_json(q.daylight_merge_binary(p1.encode(), [frame(rep)])) == result([("A", whole_floor(3, 1))], ["w", "v"])
    # Fewer than 8 bytes, or no magic: JSON.
    with pytest.raises(ValueError, match=r"^part part0: "):
        q.daylight_merge_binary(p1, [b"QLBF\r\n\x1a"])
    with pytest.raises(ValueError, match=r"^part part0: the result answers other floors than the plan expects$"):
        q.daylight_merge_binary(p1, [result([("B", whole_floor(1, 1))])])
    chunk = result([("A", Floor(2).chunk(0, 2))])
    with pytest.raises(ValueError, match=r"^part part0: a one-part plan has no range chunk$"):
        q.daylight_merge_binary(p1, [chunk])
    # A whole request: any floors.
    whole = plan_of([{"key": "part0", "floor_keys": [], "sensors": 1}])
    assert q.daylight_merge_binary(whole, [doc]) == frame(doc)


def split_floor(f, cuts):
    return [(a, b) for a, b in zip(cuts, cuts[1:])]


def test_floors_tier_end_to_end_matches_the_whole_floor():
    # A plan from daylight_parts: floor 0 whole, floor 1 (4 x 5 = 20 sensors) cut into ranges of 8.
    request = json.dumps({"floors": [0, 1], "grid-size": 1, "barriers": {
        "s0": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0],
                                                              "indices": [0, 1, 2, 0, 2, 3]}}},
        "s1": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 3, 4, 0, 3, 4, 5, 3, 0, 5, 3],
                                                              "indices": [0, 1, 2, 0, 2, 3]}}}}})
    plan = q.daylight_parts(request, 8)
    parts = json.loads(plan)["parts"]
    ranges = [tuple(p["range"]) for p in parts if "range" in p]
    assert len(ranges) >= 3
    whole_keys = [p["floor_keys"] for p in parts if "range" not in p]
    big_key = [p for p in parts if "range" in p][0]["floor_keys"][0]
    total = ranges[-1][1]
    f = Floor(total, seed=3)
    mesh = "room 'Hall' (r2) has no closed mesh: its internal reflection uses the floor-wide estimate"
    gone = "room 'Empty' (r3) has no window attributed to it: no internal reflection"
    results, small = [], {}
    for p in parts:
        if "range" in p:
            a, b = p["range"]
            results.append(result([(big_key, f.chunk(a, b))], [mesh, gone, "own " + p["key"]]))
        else:
            floors = [(k, whole_floor(2, len(small) + 5)) for k in p["floor_keys"]]
            small.update(floors)
            results.append(result(floors, ["small"]))
    # Frames and JSON mixed in one call.
    mixed = [frame(r) if i % 2 else r for i, r in enumerate(results)]
    out = q.daylight_merge_binary(plan, mixed)
    expected_floors = []
    for p in parts:
        for k in p["floor_keys"]:
            if k == big_key:
                if not expected_floors or expected_floors[-1][0] != big_key:
                    expected_floors.append((big_key, f.whole()))
            else:
                expected_floors.append((k, small[k]))
    range_keys = ["own " + p["key"] for p in parts if "range" in p]
    warnings = []
    for p in parts:
        if "range" in p:
            warnings.append("own " + p["key"])
            if p is [x for x in parts if "range" in x][-1]:
                warnings += [mesh, "%d %s" % (f.free(), FREE)]
        elif "small" not in warnings:
            warnings.append("small")
    assert as_json(out) == result(expected_floors, warnings)
    if hasattr(q, "daylight_merge"):
        assert as_json(out) == q.daylight_merge(plan, results)
    assert whole_keys


def test_buildings_tier():
    def building_floor(n, seed):
        return whole_floor(n, seed)

    def bdoc(buildings, warnings=None):
        text = '{"buildings":{' + ",".join(
            '"%s":{"floors":{%s}}' % (b, ",".join('"%s":%s' % (k, v) for k, v in floors)) for b, floors in buildings) + "}"
        if warnings:
            text += ',"warnings":' + json.dumps(warnings, separators=(",", ":"))
        return (text + "}").encode()

    a0, a1, b0 = building_floor(2, 1), building_floor(1, 2), building_floor(3, 3)
    # Part 0 computes B's floor, part 1 A's floors, part 2 nothing; every part lists A then B.
    parts = [
        {"key": "part0", "floor_keys": ["B::0"], "sensors": 1, "building_floors": [{"building": "B", "floors": [0], "keys": ["0"]}]},
        {"key": "part1", "floor_keys": ["A::0", "A::1"], "sensors": 1,
         "building_floors": [{"building": "A", "floors": [0, 1], "keys": ["0", "1"]}]},
        {"key": "part2", "floor_keys": [], "sensors": 0, "building_floors": [{"building": "A", "floors": [], "keys": []}]},
    ]
    plan = plan_of(parts, "buildings")
    docs = [bdoc([("A", []), ("B", [("0", b0)])], ["x"]), bdoc([("A", [("0", a0), ("1", a1)]), ("B", [])], ["y", "x"]),
            bdoc([("A", []), ("B", [])])]
    out = q.daylight_merge_binary(plan, [frame(docs[0]), docs[1], frame(docs[2])])
    s = q.decode_daylight_result(out)
    assert s["layout"] == "buildings"
    assert [g["key"] for g in s["groups"]] == ["0", "1", "0"]
    assert [g["building"] for g in s["groups"]] == [0, 0, 1]
    assert s["buildings"] == ["A", "B"]
    assert as_json(out) == bdoc([("A", [("0", a0), ("1", a1)]), ("B", [("0", b0)])], ["x", "y"])
    # Another building order in a later part.
    with pytest.raises(ValueError, match=r"^part part1: the buildings differ from part part0$"):
        q.daylight_merge_binary(plan, [docs[0], bdoc([("B", []), ("A", [("0", a0), ("1", a1)])]), docs[2]])
    with pytest.raises(ValueError, match=r'^part part0: building "B" answers floors \[\], the plan expects \["0"\]$'):
        q.daylight_merge_binary(plan, [bdoc([("A", []), ("B", [])]), docs[1], docs[2]])
    with pytest.raises(ValueError, match=r'^part part0: the result has no building "B"$'):
        q.daylight_merge_binary(plan, [bdoc([("A", [])]), bdoc([("A", [("0", a0), ("1", a1)])]), bdoc([("A", [])])])
    with pytest.raises(ValueError, match=r"^part part0: the result is not a buildings result$"):
        q.daylight_merge_binary(plan, [result([("0", b0)]), result([]), result([])])
    whole = dict(parts[2])
    del whole["building_floors"]
    with pytest.raises(ValueError, match=r"^part part2 is a whole request, not a buildings part$"):
        q.daylight_merge_binary(plan_of(parts[:2] + [whole], "buildings"), docs)


def test_shapes_and_messages():
    two = plan_of([floor_part("part0", ["A"]), floor_part("part1", ["B"])])
    a = result([("A", whole_floor(1, 1))])
    b = result([("B", whole_floor(1, 2))])
    assert as_json(q.daylight_merge_binary(two, [a, b])) == result([("A", whole_floor(1, 1)), ("B", whole_floor(1, 2))])
    b100 = result([("B", whole_floor(1, 2).replace('"max-legend":100', '"max-legend":100.0'))])
    with pytest.raises(ValueError, match=r"^part part1: the result shape differs from part part0$"):
        q.daylight_merge_binary(two, [a, b100])
    with pytest.raises(ValueError, match=r"^the plan has no parts$"):
        q.daylight_merge_binary(plan_of([]), [])
    with pytest.raises(ValueError, match=r"^the plan has 2 parts, 1 results were given$"):
        q.daylight_merge_binary(two, [a])
    with pytest.raises(ValueError, match=r"^part part1: result metadata is invalid: daylight table: JSON result: "):
        q.daylight_merge_binary(two, [a, b"{}x"])
    # A conversion failure of a later part comes before a decoding failure of an earlier one.
    corrupt = bytearray(frame(a))
    corrupt[-9] ^= 0xFF
    with pytest.raises(ValueError, match=r"^part part1: result metadata"):
        q.daylight_merge_binary(two, [bytes(corrupt), b"{}x"])
    with pytest.raises(ValueError, match=r"^part part0: "):
        q.daylight_merge_binary(two, [bytes(corrupt), b])
    with pytest.raises(ValueError, match=r'^part part0: the result answers floors \["B"\], the plan expects \["A"\]$'):
        q.daylight_merge_binary(two, [b, b])
    with pytest.raises(TypeError, match=r"^argument 'parts': a str is not accepted as a sequence$"):
        q.daylight_merge_binary(two, "ab")
    with pytest.raises(TypeError, match=r"^argument 'parts': "):
        q.daylight_merge_binary(two, [a, bytearray(b)])
    with pytest.raises(TypeError, match=r"^expected a document as str or bytes$"):
        q.daylight_merge_binary(1, [a, b])
    with pytest.raises(ValueError, match=r" at line 1 column "):
        q.daylight_merge_binary("{", [a, b])


def test_floors_tier_messages():
    a = result([("A", whole_floor(1, 1))])
    b = result([("B", whole_floor(1, 2))])
    # One key in two runs that are not adjacent: the frame writer refuses two groups of one key.
    p = plan_of([floor_part("part0", ["A"]), floor_part("part1", ["B"]), floor_part("part2", ["A"])])
    with pytest.raises(ValueError, match=r"^the merged result has no frame: "):
        q.daylight_merge_binary(p, [a, b, a])
    f = Floor(4)
    chunks = [result([("F", f.chunk(0, 2))]), result([("F", f.chunk(2, 4))])]
    p = plan_of([floor_part("part0", ["F"], (0, 3)), floor_part("part1", ["F"], (3, 4))])
    with pytest.raises(ValueError, match=r"^floor F: chunk range 0\.\.2 is not the planned one$"):
        q.daylight_merge_binary(p, chunks)
    p = plan_of([floor_part("part0", ["F"]), floor_part("part1", ["F"], (2, 4))])
    with pytest.raises(ValueError, match=r"^floor F: part part0 is not a planned range of this floor$"):
        q.daylight_merge_binary(p, chunks)
    p = plan_of([{"key": "part0", "floor_keys": ["F"], "sensors": 1}, floor_part("part1", ["F"], (2, 4))])
    with pytest.raises(ValueError, match=r"^part part0 is a whole request, not a floor part$"):
        q.daylight_merge_binary(p, chunks)


class Fresh:
    """A sequence that makes a new bytes object every time an item is asked for."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return bytes(bytearray(self.items[i]))


def test_part_buffers_are_held_for_the_whole_call():
    # Under the debug allocator a freed buffer is overwritten at once: a part read after its last
    # reference went away would no longer decode or would give another frame.
    script = r'''
import json, threading, sys
sys.path.insert(0, %r)
import quenlor_core as q
import test_interior_merge_binary as t
f = t.Floor(4000, seed=7)
plan = t.plan_of([t.floor_part("part0", ["F"], (0, 2000)), t.floor_part("part1", ["F"], (2000, 4000))])
parts = [t.frame(t.result([("F", f.chunk(0, 2000))])), t.frame(t.result([("F", f.chunk(2000, 4000))]))]
expected = q.daylight_merge_binary(plan, parts)
assert t.as_json(expected) == t.result([("F", f.whole())], ["%%d %%s" %% (f.free(), t.FREE)])
for _ in range(20):
    assert q.daylight_merge_binary(plan, t.Fresh(parts)) == expected
churn = [bytes(bytearray(p)) for p in parts]
stop = False
def churner():
    while not stop:
        churn[0] = bytes(bytearray(parts[0]))
        churn[1] = bytes(bytearray(parts[1]))
th = threading.Thread(target=churner)
th.start()
try:
    for _ in range(50):
        assert q.daylight_merge_binary(plan, churn) == expected
finally:
    stop = True
    th.join()
print("ok")
''' % os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_ten_thousand_buildings():
    n = 10000
    ids = ["b%05d" % i for i in range(n)]
    fl = whole_floor(1, 1)

    def doc(with_floor):
        return ('{"buildings":{' + ",".join('"%s":{"floors":{%s}}' % (b, '"0":' + fl if b in with_floor else "")
                                            for b in ids) + "}}").encode()

    parts = [{"key": "part%d" % k, "floor_keys": [b + "::0" for b in ids[k::2]], "sensors": 1,
              "building_floors": [{"building": b, "floors": [0], "keys": ["0"]} for b in ids[k::2]]} for k in range(2)]
    plan = plan_of(parts, "buildings")
    out = q.daylight_merge_binary(plan, [doc(set(ids[0::2])), doc(set(ids[1::2]))])
    s = q.decode_daylight_result(out)
    assert [g["building"] for g in s["groups"]] == list(range(n))
    assert s["buildings"] == ids
