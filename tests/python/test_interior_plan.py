import json

import pytest

import quenlor_core as q

import growth


def slab(w, d, z, hang=False):
    # An axis-aligned w x d slab: at grid size 1 it holds exactly w * d sensors. With `hang`, a large
    # vertical triangle below it gives every slab about the same area, so that storeys of very
    # different sensor counts all stay storeys; being vertical and below the top, it places no sensor.
    coords = [0, 0, z, w, 0, z, w, d, z, 0, d, z]
    idx = [0, 1, 2, 0, 2, 3]
    if hang:
        coords += [0, 0, z - 0.5, 0, 0, z - 2000, 2000, 0, z - 2000]
        idx += [4, 5, 6]
    return {"category": "floor", "geometry": {"payload": {"coordinates": coords, "indices": idx}}}


def floors_request(*sizes, floors=None):
    barriers = {"s%d" % k: slab(w, d, 3.0 * k, hang=True) for k, (w, d) in enumerate(sizes)}
    return json.dumps({"floors": floors if floors is not None else list(range(len(sizes))), "barriers": barriers,
                       "grid-size": 1})


def plan(request, *target):
    return json.loads(q.daylight_parts(request, *target))


def brief(p):
    return [(part["key"], part["floors"], part["floor_keys"], part["sensors"], part.get("range")) for part in p["parts"]]


def test_example_at_the_default_target():
    p = plan(floors_request((400, 500), (700, 1000), (200, 250)))
    assert (p["tier"], p["target"], p["total_sensors"], p["unsplit_reason"], p["notes"]) == (
        "floors", 300000, 950000, None, [])
    assert brief(p) == [
        ("part0", [0], ["0"], 200000, None),
        ("part1", [1], ["1"], 300000, [0, 300000]),
        ("part2", [1], ["1"], 300000, [300000, 600000]),
        ("part3", [1], ["1"], 100000, [600000, 700000]),
        ("part4", [2], ["2"], 50000, None),
    ]
    assert list(p["parts"][0]) == ["key", "floors", "floor_keys", "sensors"]
    assert list(p["parts"][1]) == ["key", "floors", "floor_keys", "sensors", "range"]
    assert list(p) == ["tier", "target", "total_sensors", "parts", "unsplit_reason", "notes"]


@pytest.mark.parametrize(
    "sizes, target, parts",
    [
        # 100 + 250 and 250 + 80 both exceed 300: one floor per part
        ([(10, 10), (10, 25), (8, 10)], 300, [([0], 100, None), ([1], 250, None), ([2], 80, None)]),
        ([(10, 10), (10, 20), (10, 30)], 300, [([0, 1], 300, None), ([2], 300, None)]),
        # target 1 on a floor of 3 sensors
        ([(3, 1)], 1, [([0], 1, [0, 1]), ([0], 1, [1, 2]), ([0], 1, [2, 3])]),
        # a floor of exactly the target after a group of 10
        ([(2, 5), (5, 10)], 50, [([0], 10, None), ([1], 50, None)]),
        # a range floor between two small floors
        ([(2, 5), (10, 12), (2, 5)], 50,
         [([0], 10, None), ([1], 50, [0, 50]), ([1], 50, [50, 100]), ([1], 20, [100, 120]), ([2], 10, None)]),
    ],
)
def test_floors_packing(sizes, target, parts):
    p = plan(floors_request(*sizes), target)
    assert [(x["floors"], x["sensors"], x.get("range")) for x in p["parts"]] == parts
    assert [x["key"] for x in p["parts"]] == ["part%d" % i for i in range(len(parts))]
    assert sum(x["sensors"] for x in p["parts"]) == p["total_sensors"]


def test_buildings_packing():
    a = {"barriers": {"g": slab(2, 2, 0.0), "u": slab(2, 2, 3.0)}}
    b = {"barriers": {"g": slab(3, 1, 0.0)}}
    p = plan(json.dumps({"buildings": {"A": a, "B": b}, "grid-size": 1}))
    assert len(p["parts"]) == 1
    part = p["parts"][0]
    assert part["floors"] is None and part["floor_keys"] == ["A::0", "A::1", "B::0"] and part["sensors"] == 11
    assert part["building_floors"] == [
        {"building": "A", "floors": [0, 1], "keys": ["0", "1"]},
        {"building": "B", "floors": [0], "keys": ["0"]},
    ]
    assert list(part) == ["key", "floors", "floor_keys", "sensors", "building_floors"]
    # A floor above the target is a part of its own, never cut into ranges.
    big = {"barriers": {"g": slab(2, 5, 0.0, hang=True), "u": slab(400, 1000, 3.0, hang=True)}}
    p = plan(json.dumps({"buildings": {"A": big}, "grid-size": 1}))
    assert [(x["floor_keys"], x["sensors"], "range" in x) for x in p["parts"]] == [
        (["A::0"], 10, False), (["A::1"], 400000, False)]
    # Every building empty: one part without floors.
    p = plan(json.dumps({"buildings": {"A": {"floors": []}, "B": {"floors": []}}}))
    assert p["total_sensors"] == 0
    assert p["parts"] == [{"key": "part0", "floors": None, "floor_keys": [], "sensors": 0, "building_floors": []}]


def test_one_part_tiers_and_notes():
    p = plan('{"sensor-points":[[0,0,0],[1,1,1],[2,2,2]],"grid-size":0}', 1)
    assert p["parts"] == [{"key": "part0", "floors": None, "floor_keys": [], "sensors": 3}]
    assert p["unsplit_reason"] is None
    assert p["notes"] == ["grid-size 0 is not a positive finite number in meters; using the default 0.5 m"]
    p = plan(json.dumps({"floor-index": 0, "barriers": {"s": slab(10, 10, 0)}, "grid-size": 1}), 7)
    assert p["tier"] == "floor" and p["parts"][0]["sensors"] == 100 and len(p["parts"]) == 1


def test_repeat_reasons():
    out = q.daylight_parts(floors_request((2, 2), (2, 2), floors=[1, 0, 1]))
    p = json.loads(out)
    assert p["unsplit_reason"] == 'floors names the result key "1" twice; the request stays one part'
    assert b'"unsplit_reason":"floors names the result key \\"1\\" twice; the request stays one part"' in out
    assert p["parts"] == [{"key": "part0", "floors": None, "floor_keys": [], "sensors": 12}]
    a = {"barriers": {'g"\\': slab(2, 2, 0.0)}, "floors": [0, 'g"\\', 0]}
    p = plan(json.dumps({"buildings": {"A\t": a, "B": {"barriers": {"g": slab(1, 1, 0)}}}, "grid-size": 1}))
    assert p["unsplit_reason"] == 'building "A\\t" names the result key "0" twice; the request stays one part'
    # The same key under two buildings is no repeat.
    two = {"A": {"barriers": {"g": slab(1, 1, 0)}}, "B": {"barriers": {"g": slab(1, 1, 0)}}}
    assert plan(json.dumps({"buildings": two}))["unsplit_reason"] is None


def test_target_conversion():
    req = '{"sensor-points":[[0,0,0]]}'
    assert plan(req)["target"] == 300000
    assert plan(req, None)["target"] == 300000
    assert json.loads(q.daylight_parts(req, target=None))["target"] == 300000
    assert plan(req, True)["target"] == 1
    assert plan(req, 2**64 - 1)["target"] == 2**64 - 1
    for target, kind, text in [
        (False, ValueError, "the part sensor target must be at least 1"),
        (0, ValueError, "the part sensor target must be at least 1"),
        (1.5, TypeError, "argument 'target': 'float' object cannot be interpreted as an integer"),
        ("3", TypeError, "argument 'target': 'str' object cannot be interpreted as an integer"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
    ]:
        with pytest.raises(kind) as e:
            q.daylight_parts(req, target)
        if text is not None:
            assert str(e.value) == text
    # The request is parsed before the target is checked; the target is converted before the request.
    with pytest.raises(ValueError) as e:
        q.daylight_parts("{", 0)
    assert str(e.value) == "the request is not JSON: EOF while parsing an object at line 1 column 1"
    with pytest.raises(ValueError) as e:
        q.daylight_parts("[]", 0)
    assert str(e.value) == "the request is not a JSON object"
    with pytest.raises(TypeError) as e:
        q.daylight_parts(5, 1.5)
    assert str(e.value).startswith("argument 'target'")
    with pytest.raises(TypeError) as e:
        q.daylight_parts(5)
    assert str(e.value) == "expected a document as str or bytes"


def test_many_floors_with_a_late_repeat_is_linear():
    n = 100_000
    tiny = {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0], "indices": []}}}
    barriers = {"f%d" % k: tiny for k in range(n)}
    text = json.dumps({"floors": ["f%d" % k for k in range(n)] + ["f0"], "barriers": barriers})
    # A check that rescanned the rows seen so far would take about 5e9 steps here; the time
    # figure is in bench/linear_growth.py.
    p = plan(text)
    assert p["unsplit_reason"] == 'floors names the result key "f0" twice; the request stays one part'
    text = json.dumps({"floors": ["f%d" % k for k in range(n)], "barriers": barriers})
    p = plan(text, 1)
    assert len(p["parts"]) == 1 and len(p["parts"][0]["floors"]) == n


def test_many_floors_with_a_late_repeat_peak_grows_with_the_floors():
    growth.assert_linear("""
        import json
        def make(k):
            n = 10_000 * k
            tiny = {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0], "indices": []}}}
            return json.dumps({"floors": ["f%d" % i for i in range(n)] + ["f0"],
                               "barriers": {"f%d" % i: tiny for i in range(n)}})
        def call(text):
            return qc.daylight_parts(text, 300000)
        def check(k, out):
            assert json.loads(out)["unsplit_reason"] == 'floors names the result key "f0" twice; the request stays one part'
    """)


def _pack_floors(rows, t):
    # The floors packing written out plainly, from the counted rows (key, selector, sensors).
    parts, open_ = [], None
    for key, sel, s in rows:
        if s > t:
            if open_:
                parts.append(open_)
                open_ = None
            for start in range(0, s, t):
                end = min(s, start + t)
                parts.append({"floors": [sel], "floor_keys": [key], "sensors": end - start, "range": [start, end]})
        elif open_ and open_["sensors"] + s <= t:
            open_["floors"].append(sel)
            open_["floor_keys"].append(key)
            open_["sensors"] += s
        else:
            if open_:
                parts.append(open_)
            open_ = {"floors": [sel], "floor_keys": [key], "sensors": s}
    if open_:
        parts.append(open_)
    for i, p in enumerate(parts):
        p["key"] = "part%d" % i
    return parts


def test_many_floors_cut_into_ranges_pack_as_written():
    # 1 200 floors of 10 x 10 sensors at target 1 make 120 000 range parts; between them small and
    # exact-target floors, so groups open and close too. The plan equals the packing written out.
    barriers, floors, rows = {}, [], []
    for k in range(1200):
        w, d = (10, 10) if k % 50 else (1, 1 + k % 3)
        barriers["f%d" % k] = slab(w, d, 0.0)
        floors.append("f%d" % k)
    request = json.dumps({"floors": floors, "barriers": barriers, "grid-size": 1})
    counted = json.loads(q.daylight_sensor_counts(request))
    rows = [(r["key"], r["selector"], r["sensors"]) for r in counted["floors"]]
    assert rows[0][2] == 1 and rows[1][2] == 100
    for target in (1, 2, 150):
        p = plan(request, target)
        want = _pack_floors(rows, target)
        assert len(p["parts"]) == len(want)
        assert p["parts"] == want
        assert p["total_sensors"] == sum(r[2] for r in rows)
