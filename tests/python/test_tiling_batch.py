"""The building batchers: estimate_synthesized_sensor_count, batch_buildings_by_sensor_estimate
and batch_buildings."""
import json
import math
import random

import pytest

import quenlor_core as qc

NAN = float("nan")
INF = float("inf")
TRI = [0, 0, 0, 1, 0, 0, 0, 1, 0]


def est(building, grid=1.0):
    text = building if isinstance(building, str) else json.dumps(building)
    return qc.estimate_synthesized_sensor_count(text, grid)


@pytest.mark.parametrize("building, grid, expected", [
    ("{}", 1.0, 0.0),
    ("[1, 2]", 1.0, 0.0),
    ("null", 1.0, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, 0, INF),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, -1, INF),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, NAN, INF),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, INF, INF),
    ("{}", 0.0, INF),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, 1, 0.5),
    ({"coordinates": TRI, "indices": [0, 1, 2]}, 0.5, 2.0),
    ({"coordinates": TRI, "indices": [0, 1, 2, 0]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, 3]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, -1]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, 2.0]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, 2**63]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, "2"]}, 1, 0.0),
    ({"coordinates": TRI, "indices": [0, 1, None]}, 1, 0.0),
    ({"coordinates": TRI, "indices": "012"}, 1, 0.0),
    ({"coordinates": [0, 0, 0, 1, 0, None, 0, 1, 0], "indices": [0, 1, 2]}, 1, INF),
    ({"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0, None], "indices": [0, 1, 2]}, 1, 0.5),
    ({"coordinates": [0, 0, 0, 1, 0, "0", 0, 1, 0], "indices": [0, 1, 2]}, 1, 0.0),
    ({"coordinates": [0, 0, 0, 1, 0, [], 0, 1, 0], "indices": [0, 1, 2]}, 1, 0.0),
    ({"coordinates": TRI + [7], "indices": [0, 1, 2]}, 1, 0.5),
    ({"coordinates": TRI[:7], "indices": [0, 1, 2]}, 1, 0.0),
    ('{"coordinates": [9, 9, 9], "coordinates": [0,0,0,1,0,0,0,1,0], "indices": [0,1,2]}', 1, 0.5),
])
def test_estimate_table(building, grid, expected):
    assert est(building, grid) == expected


def oracle_estimate(coords, indices, g):
    if not (math.isfinite(g) and g > 0):
        return INF
    if not coords or not indices or len(indices) % 3:
        return 0.0
    n = len(coords) // 3
    total = 0.0
    for t in range(0, len(indices), 3):
        i, j, k = indices[t:t + 3]
        if min(i, j, k) < 0 or max(i, j, k) >= n:
            return 0.0
        a, b, c = coords[3 * i:3 * i + 3], coords[3 * j:3 * j + 3], coords[3 * k:3 * k + 3]
        u = [b[m] - a[m] for m in range(3)]
        v = [c[m] - a[m] for m in range(3)]
        x, y, z = u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]
        total += 0.5 * math.sqrt((x * x + y * y) + z * z)
    if not math.isfinite(total):
        return INF
    return total / (g * g)


def test_estimate_equals_the_rule_bit_for_bit():
    rng = random.Random(5)
    for _ in range(300):
        n = rng.randint(1, 12)
        coords = [rng.uniform(-50, 50) for _ in range(3 * n)]
        indices = [rng.randrange(n) for _ in range(3 * rng.randint(1, 15))]
        g = rng.choice([0.25, 1.0, 1.7, 3.0])
        assert est({"coordinates": coords, "indices": indices}, g) == oracle_estimate(coords, indices, g)


def test_estimate_errors():
    with pytest.raises(ValueError) as e:
        est("{", 1.0)
    assert str(e.value) == "EOF while parsing an object at line 1 column 1"
    with pytest.raises(ValueError) as e:
        est("{} {}", 1.0)
    assert str(e.value) == "trailing characters at line 1 column 4"
    with pytest.raises(TypeError) as e:
        qc.estimate_synthesized_sensor_count(b"{}", 1.0)
    assert str(e.value) == "argument 'building_json': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as e:
        qc.estimate_synthesized_sensor_count("{}", "1")
    assert str(e.value).startswith("argument 'grid_size': ")


def with_estimate(e):
    s = math.sqrt(2 * e)
    return {"coordinates": [0, 0, 0, s, 0, 0, 0, s, 0], "indices": [0, 1, 2]}


def partition(buildings, maximum, grid=1.0):
    text = buildings if isinstance(buildings, str) else json.dumps(buildings)
    out = qc.batch_buildings_by_sensor_estimate(text, grid, maximum)
    assert " " not in out
    return json.loads(out)


def test_partition():
    assert partition({"b": with_estimate(4), "a": with_estimate(3), "c": with_estimate(5)}, 8) == [["a", "b"], ["c"]]
    assert partition({"a": with_estimate(3), "b": with_estimate(9), "c": with_estimate(2)}, 8) == [["a"], ["b"], ["c"]]
    assert partition({"a": with_estimate(2), "b": with_estimate(2), "c": with_estimate(1)}, 4) == [["a", "b"], ["c"]]
    assert qc.batch_buildings_by_sensor_estimate("{}", 1.0, 8) == "[]"
    # Bad geometry never refuses a building; it only counts as 0.0.
    assert partition({"x": 3, "y": {"coordinates": "no"}, "z": with_estimate(9)}, 8) == [["x", "y"], ["z"]]
    # A repeated id keeps its first place and its last value; ids are written as JSON strings.
    assert partition('{"q\\"": {}, "a": {}, "q\\"": 5}', 8) == [['a', 'q"']]


def test_partition_ignores_the_key_order():
    rng = random.Random(9)
    items = [(f"id{i:03d}", with_estimate(rng.uniform(0, 6))) for i in range(60)]
    first = partition(dict(items), 10)
    rng.shuffle(items)
    assert partition(dict(items), 10) == first
    assert [i for b in first for i in b] == sorted(k for k, _ in items)


@pytest.mark.parametrize("doc, message", [
    ("[]", "invalid type: sequence, expected a map at line 1 column 0"),
    ("not json", "expected ident at line 1 column 2"),
    ('{"a": {}', "EOF while parsing an object at line 1 column 8"),
])
def test_partition_errors(doc, message):
    with pytest.raises(ValueError) as e:
        qc.batch_buildings_by_sensor_estimate(doc, 1.0, 8)
    assert str(e.value) == message


def box(x0, y0, x1, y1):
    return {"coordinates": [x0, y0, 0, x1, y0, 0, x1, y1, 5, x0, y1, 5], "indices": [0, 1, 2, 0, 2, 3]}


FIVE = {k: box(i, 0, i + 1, 1) for i, k in enumerate("abcde")}


def batch(buildings, size, halo=None):
    text = buildings if isinstance(buildings, str) else json.dumps(buildings)
    return qc.batch_buildings(text, size, halo) if halo is not None else qc.batch_buildings(text, size)


def test_batch_by_count():
    assert batch(FIVE, 2) == '{"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":null}'
    assert json.loads(batch(FIVE, 0))["batches"] == [["a"], ["b"], ["c"], ["d"], ["e"]]
    assert json.loads(batch(FIVE, 2**64 - 1))["batches"] == [list("abcde")]
    assert batch('{"z": {"coordinates": [0, 0, 0]}, "a": {"coordinates": [1, 1, 1]}}', 1) == \
        '{"batches":[["z"],["a"]],"occluder_sets":null}'
    assert batch("{}", 3) == '{"batches":[],"occluder_sets":null}'
    assert batch("{}", 3, 10.0) == '{"batches":[],"occluder_sets":[]}'
    assert batch('{"k": {"coordinates": [1, 2, 3], "indices": null}}', 1) == '{"batches":[["k"]],"occluder_sets":null}'


def test_halos():
    # Halo 0: boxes sharing only an edge are occluders of each other's batches.
    assert json.loads(batch(FIVE, 2, 0.0))["occluder_sets"] == [["a", "b", "c"], ["b", "c", "d", "e"], ["d", "e"]]
    assert json.loads(batch(FIVE, 2, NAN))["occluder_sets"] == [[], [], []]
    assert json.loads(batch(FIVE, 1, -0.25))["occluder_sets"] == [["a"], ["b"], ["c"], ["d"], ["e"]]


def oracle_halo(buildings, size, h):
    keys = list(buildings)
    boxes = []
    for k in keys:
        c = buildings[k]["coordinates"]
        boxes.append((min(c[0::3]), min(c[1::3]), max(c[0::3]), max(c[1::3])))
    sets = []
    for s in range(0, len(keys), max(size, 1)):
        part = boxes[s:s + max(size, 1)]
        lo_x, lo_y = min(b[0] for b in part) - h, min(b[1] for b in part) - h
        hi_x, hi_y = max(b[2] for b in part) + h, max(b[3] for b in part) + h
        sets.append([keys[i] for i, b in enumerate(boxes)
                     if b[0] <= hi_x and lo_x <= b[2] and b[1] <= hi_y and lo_y <= b[3]])
    return sets


def test_halos_against_the_rule():
    rng = random.Random(3)
    buildings = {}
    for i in range(120):
        x, y = rng.uniform(0, 500), rng.uniform(0, 500)
        buildings[f"b{rng.randrange(10**6)}_{i}"] = box(x, y, x + rng.uniform(1, 30), y + rng.uniform(1, 30))
    for size, h in ((1, 0.0), (7, 12.5), (25, 40.0), (200, 3.0)):
        assert json.loads(batch(buildings, size, h))["occluder_sets"] == oracle_halo(buildings, size, h)


TAIL = (" values, which is not a whole number of triangles: the list is flat and re-tripled downstream, so a "
        "trailing remainder would be silently discarded")


@pytest.mark.parametrize("value, message", [
    ([], "Building 'k': missing or non-sequence coordinates"),
    ({"indices": []}, "Building 'k': missing or non-sequence coordinates"),
    ({"coordinates": [1, 2, 3, 4]}, "Building 'k': empty or invalid coordinates"),
    ({"coordinates": [1, 2, "3"]}, "Building 'k': empty or invalid coordinates"),
    ({"coordinates": []}, "Building 'k': empty or invalid coordinates"),
    ({"coordinates": [1, 2, 3], "indices": "012"}, "Building 'k': 'indices' is present but is not an array"),
    ({"coordinates": [1, 2, 3], "indices": [0, 0, -1]},
     "Building 'k': a negative integer (-1) is not a wire index: an `indices` element must be a non-negative "
     "JSON integer. Rejected rather than SKIPPED"),
    ({"coordinates": [1, 2, 3], "indices": [0, 0, 4294967296]},
     "Building 'k': index 4294967296 does not fit the 32-bit wire index domain (require index <= 4294967295)"),
    ({"coordinates": [1, 2, 3], "indices": [0, 0, 0, 0]}, "Building 'k': 'indices' has 4" + TAIL),
])
def test_batch_refusals(value, message):
    with pytest.raises(ValueError) as e:
        batch({"ok": box(0, 0, 1, 1), "k": value, "later": []}, 2)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("args, exc, message", [
    (("[]", 1), ValueError, "invalid type: sequence, expected a map at line 1 column 0"),
    (("{", 1), ValueError, "EOF while parsing an object at line 1 column 1"),
    (("{}", -1), OverflowError, "argument 'batch_size': can't convert negative int to unsigned"),
    (("{}", 1.5), TypeError, "argument 'batch_size': 'float' object cannot be interpreted as an integer"),
    ((b"{}", 1), TypeError, "argument 'buildings_json': 'bytes' object cannot be converted to 'PyString'"),
    (("{}", 1, "x"), TypeError, "argument 'halo_radius_m': must be real number, not str"),
])
def test_batch_argument_errors(args, exc, message):
    with pytest.raises(exc) as e:
        qc.batch_buildings(*args)
    assert type(e.value) is exc and str(e.value) == message
