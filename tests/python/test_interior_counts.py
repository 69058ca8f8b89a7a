import hashlib
import json
import math
import os
import struct
import subprocess
import sys

import pytest

import quenlor_core as q
from interior_grid import floor_sensors, place, sensors_sha256

EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def counts(request):
    text = request if isinstance(request, (str, bytes)) else json.dumps(request)
    return json.loads(q.daylight_sensor_counts(text))


def refused(request):
    text = request if isinstance(request, (str, bytes)) else json.dumps(request)
    with pytest.raises(ValueError) as e:
        q.daylight_sensor_counts(text)
    return str(e.value)


def rect(x0, y0, w, d, z):
    return [(x0, y0, z), (x0 + w, y0, z), (x0 + w, y0 + d, z), (x0, y0 + d, z)], [(0, 1, 2), (0, 2, 3)]


def entity(verts, tris, category="floor", position=None, rotation=None):
    geometry = {"payload": {"coordinates": [c for v in verts for c in v], "indices": [i for t in tris for i in t]}}
    if position is not None:
        geometry["position"] = dict(zip("xyz", position))
    if rotation is not None:
        geometry["rotation"] = dict(zip("xyzw", rotation))
    out = {"geometry": geometry}
    if category is not None:
        out["category"] = category
    return out


def slab(x0, y0, w, d, z, **kw):
    return entity(*rect(x0, y0, w, d, z), **kw)


def ref(meshes, u=0.5, h=0.8, obb=True):
    s = floor_sensors(meshes, u, h, obb)
    return len(s), sensors_sha256(s)


def row(doc, i=0):
    r = doc["floors"][i]
    return r["sensors"], r["sensors_sha256"]


# --- request, settings and the sensor-points tier ---


def test_one_point_document_bytes():
    out = q.daylight_sensor_counts('{"sensor-points":[[0,0,0]],"floors":[0]}')
    sha = hashlib.sha256(bytes(24)).hexdigest()
    assert out == (
        b'{"tier":"sensor-points","floors":[{"key":"sensor-points","selector":null,"sensors":1,'
        b'"sensors_sha256":"' + sha.encode() + b'"}],"total":1,"notes":[]}'
    )
    # str and bytes give the same bytes
    assert q.daylight_sensor_counts(b'{"sensor-points":[[0,0,0]],"floors":[0]}') == out


def test_points_digest_in_list_order():
    pts = [[1, 2.5, -3], [1e300, -0.0, 5e-324], [7, 8, 9]]
    doc = counts({"sensor-points": pts})
    h = hashlib.sha256(b"".join(struct.pack("<3d", *map(float, p)) for p in pts))
    assert row(doc) == (3, h.hexdigest()) and doc["total"] == 3


@pytest.mark.parametrize(
    "value, slot",
    [("0", "0"), ("-1", "-1"), ('"0.25"', '"0.25"'), ("null", "null"), ("[1]", "[1]"),
     ("-0.0", "-0.0"), ('"\\u00e9"', '"\u00e9"')],
)
def test_grid_size_note(value, slot):
    doc = counts('{"sensor-points":[[0,0,0]],"grid-size":%s}' % value)
    assert doc["notes"] == ["grid-size %s is not a positive finite number in meters; using the default 0.5 m" % slot]


def test_grid_size_integer_taken():
    verts, tris = rect(0, 0, 6, 3, 1)
    doc = counts({"floor-index": 0, "grid-size": 1, "barriers": {"s": entity(verts, tris)}})
    assert doc["notes"] == [] and row(doc) == ref([(verts, tris)], 1.0)


@pytest.mark.parametrize(
    "request_, message",
    [
        ("{", None),
        ("[1]", "the request is not a JSON object"),
        ({"sensor-points": None}, "sensor-points must be a non-empty list of [x, y, z] coordinates"),
        ({"sensor-points": []}, "sensor-points must be a non-empty list of [x, y, z] coordinates"),
        ({"sensor-points": [[0, 0]]}, "sensor-points must be a non-empty list of [x, y, z] coordinates"),
        ({"sensor-points": [[0, 0, "1"]]}, "sensor-points must be a non-empty list of [x, y, z] coordinates"),
        ({"sensor-points": [[0, 0, 0]], "analysis-height": None}, "analysis-height is not a number"),
        ({}, "floor None: Either floor_index or floor_uuid must be provided"),
        ({"sensor-surfaces": {}}, "sensor-surfaces must be a non-empty object keyed by surface id"),
        ({"buildings": []}, "buildings must be a non-empty object keyed by building id"),
        ({"buildings": {"a": {}}, "target": 1}, "target must be a building id (a string)"),
        ({"buildings": {"a": {}}, "target": "b"}, "target 'b' is not a building of this request"),
        ({"buildings": {"a": {"floors": 3}}}, "building 'a': floors must be a list"),
        ({"floors": []}, "floors must be a non-empty list of floor-index integers or floor-uuid strings"),
        ({"floors": {"0": 1}}, "floors must be a non-empty list of floor-index integers or floor-uuid strings"),
    ],
)
def test_refusals(request_, message):
    got = refused(request_)
    if message is None:
        assert got.startswith("the request is not JSON: ") and got.endswith(" at line 1 column 1")
    else:
        assert got == message


def test_not_json_text():
    assert refused('{"a":1,}') == "the request is not JSON: trailing comma at line 1 column 8"


TURNED = (0.0, 0.0, math.sin(math.radians(15)), math.cos(math.radians(15)))


@pytest.mark.parametrize(
    "value, obb",
    [(0, False), ("", False), ([], False), (None, False), ({}, False), ("no", True), (1, True), (0.5, True),
     (False, False), (True, True), ("MISSING", True)],
)
def test_use_obb_truthiness(value, obb):
    verts, tris = rect(0, 0, 7, 3, 2)
    request = {"floor-index": 0, "barriers": {"s": entity(verts, tris, rotation=TURNED)}}
    if value != "MISSING":
        request["use_obb"] = value
    placed = place(verts, rotation=TURNED)
    assert row(counts(request)) == ref([(placed, tris)], obb=obb)
    assert ref([(placed, tris)], obb=True) != ref([(placed, tris)], obb=False)


def test_negative_analysis_height():
    verts, tris = rect(0, 0, 3, 2, 1)
    doc = counts({"floor-index": 0, "analysis-height": -0.3, "barriers": {"s": entity(verts, tris)}})
    assert row(doc) == ref([(verts, tris)], h=-0.3)


# --- storeys and selectors ---


def slabs(*specs):
    # (id, x0, y0, w, d, z) per slab
    return {sid: slab(x0, y0, w, d, z) for sid, x0, y0, w, d, z in specs}


def test_storeys_group_close_tops():
    barriers = slabs(("g", 0, 0, 10, 10, 0.0), ("m", 0, 0, 2, 1, 0.05), ("u", 0, 0, 10, 10, 3.0))
    doc = counts({"floors": [0, 1], "barriers": barriers})
    low = [rect(0, 0, 10, 10, 0.0), rect(0, 0, 2, 1, 0.05)]
    assert [r["key"] for r in doc["floors"]] == ["0", "1"]
    assert row(doc, 0) == ref(low)
    assert row(doc, 1) == ref([rect(0, 0, 10, 10, 3.0)])
    assert doc["total"] == doc["floors"][0]["sensors"] + doc["floors"][1]["sensors"]


def test_chain_of_close_tops_is_one_storey_of_the_largest():
    barriers = slabs(("a", 0, 0, 10, 10, 0.0), ("b", 0, 0, 4, 4, 0.9), ("c", 0, 0, 4, 4, 1.8), ("d", 0, 0, 4, 4, 2.7))
    doc = counts({"floors": [0], "barriers": barriers})
    assert row(doc) == ref([rect(0, 0, 10, 10, 0.0)])
    assert refused({"floors": [1], "barriers": barriers}) == (
        "floor 1: floor index 1 out of range: building has 1 storey(s) (0..0)"
    )


def test_small_mezzanine_dropped_and_indices_shift():
    barriers = slabs(("g", 0, 0, 10, 10, 0.0), ("mz", 0, 0, 5, 2, 2.0), ("u", 0, 0, 10, 10, 4.0))
    doc = counts({"floors": [1], "barriers": barriers})
    assert row(doc) == ref([rect(0, 0, 10, 10, 4.0)])


def test_selector_kinds():
    barriers = slabs(("g", 0, 0, 4, 4, 0.0), ("u", 0, 0, 4, 4, 3.0))
    barriers["w"] = slab(0, 0, 4, 4, 1.0, category="wall")
    barriers["n"] = slab(0, 0, 4, 4, 1.0, category=None)
    doc = counts({"floors": [True, "g", 0], "barriers": barriers})
    assert [(r["key"], r["selector"]) for r in doc["floors"]] == [("1", True), ("g", "g"), ("0", 0)]
    assert row(doc, 1) == row(doc, 2) == ref([rect(0, 0, 4, 4, 0.0)])
    for floors, message in [
        ([1.0], "non-integer floor index 1.0"),
        ([2.5], "non-integer floor index 2.5"),
        ([9223372036854775808], "non-integer floor index 9223372036854775808"),
        ([[0]], "unsupported floor selector [0]"),
        ([{"a": "x"}], 'unsupported floor selector {"a":"x"}'),
        ([None], "floor None: Either floor_index or floor_uuid must be provided"),
        (["w"], "floor 'w': Barrier w is not a floor (category: wall)"),
        (["n"], "floor 'n': Barrier n is not a floor (category: None)"),
        ([0, "missing"], "floor 'missing': Floor UUID 'missing' not found in barriers"),
        ([5, 0], "floor 5: floor index 5 out of range: building has 2 storey(s) (0..1)"),
        ([-1], "floor -1: floor index -1 out of range: building has 2 storey(s) (0..1)"),
    ]:
        assert refused({"floors": floors, "barriers": barriers}) == message, floors


def test_floor_errors_of_the_model():
    assert refused({"floors": [0]}) == "floor 0: No floor barriers found in the model"
    no_payload = {"f": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0], "indices": []}}}}
    assert refused({"floors": [0], "barriers": {"w": slab(0, 0, 1, 1, 0, category="wall")}}) == (
        "floor 0: No floor barriers found in the model"
    )
    bad = {"f": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0], "indices": []}}}}
    assert refused({"floors": [0], "barriers": bad}) == "floor 0: floor f: coordinates length not divisible by 3"
    assert counts({"floors": ["f"], "barriers": no_payload})["floors"][0]["sensors"] == 0
    bad_entity = {"f": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0], "indices": [0, 0, 1]}}}}
    assert refused({"floors": ["f"], "barriers": bad_entity}) == "floor 'f': entity: index 1 out of range"


# --- tiers over model geometry ---


def test_floor_tier_selector_choice():
    barriers = slabs(("a", 0, 0, 3, 3, 0.0), ("b", 0, 0, 3, 3, 3.0), ("c", 0, 0, 3, 3, 6.0), ("d", 0, 0, 3, 3, 9.0))
    doc = counts({"floor-uuid": None, "floor-index": 2, "barriers": barriers})
    assert doc["tier"] == "floor" and doc["floors"][0]["key"] == "2"
    doc = counts({"floor-uuid": 3, "barriers": barriers})
    assert doc["floors"][0]["key"] == "3" and doc["floors"][0]["selector"] == 3
    assert row(doc) == ref([rect(0, 0, 3, 3, 9.0)])
    # In tier floors a floor barrier without a mesh payload is not in the map.
    barriers["bare"] = {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0]}}}
    assert refused({"floors": ["bare"], "barriers": barriers}) == (
        "floor 'bare': Floor UUID 'bare' not found in barriers"
    )


def test_sensor_surfaces():
    verts, tris = rect(0, 0, 2, 1, 1.5)
    surfaces = {"s1": entity(verts, tris, category=None), "none": {"geometry": {}}, "s2": entity(*rect(0, 0, 1, 1, 0))}
    doc = counts({"sensor-surfaces": surfaces})
    assert doc["tier"] == "sensor-surfaces"
    assert [(r["key"], r["selector"]) for r in doc["floors"]] == [("s1", "s1"), ("s2", "s2")]
    assert row(doc, 0) == ref([(verts, tris)])
    assert doc["total"] == doc["floors"][0]["sensors"] + doc["floors"][1]["sensors"]
    bad = {"s": {"geometry": {"payload": {"coordinates": "x", "indices": []}}}}
    assert refused({"sensor-surfaces": bad}) == "sensor-surface 's': entity: coordinates not an array"


def test_buildings_tier():
    b1 = {"barriers": slabs(("g", 0, 0, 4, 4, 0.0), ("u", 0, 0, 4, 4, 3.0))}
    b2 = {"barriers": slabs(("g", 0, 0, 2, 2, 0.0)), "floors": ["g"]}
    req = {"buildings": {"A": b1, "B": b2, "C": {"floors": []}}}
    doc = counts(req)
    assert [(r["building"], r["key"]) for r in doc["floors"]] == [("A", "0"), ("A", "1"), ("B", "g")]
    assert doc["tier"] == "buildings"
    assert row(doc, 2) == ref([rect(0, 0, 2, 2, 0.0)])
    only = counts(dict(req, target="B"))
    assert [r["building"] for r in only["floors"]] == ["B"]
    assert refused({"buildings": {"A": b1, "X": 7}}) == "building 'X': No floor barriers found in the model"
    # A floor barrier with coordinates but no indices still clusters (area 0) and counts 0 sensors.
    lone = {"f": {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0]}}}}
    assert [r["sensors"] for r in counts({"buildings": {"A": {"barriers": lone}}})["floors"]] == [0]
    assert counts({"buildings": {"A": {"barriers": lone}}})["floors"][0]["sensors_sha256"] == EMPTY_SHA


def test_escaped_keys_in_document():
    b = {"barriers": slabs(('q"\n', 0, 0, 1, 1, 0.0)), "floors": ['q"\n']}
    out = q.daylight_sensor_counts(json.dumps({"buildings": {"\u00e9/\x01": b}}))
    assert b'"key":"q\\"\\n","selector":"q\\"\\n","building":"\xc3\xa9/\\u0001"' in out


# --- digests against the reference ---


def test_rotated_multi_mesh_and_sloped_floors():
    rot = (0.0, 0.0, math.sin(math.radians(20)), math.cos(math.radians(20)))
    a = rect(0, 0, 6, 3, 0.0)
    b = rect(6, 0, 3, 4, 0.2)
    ramp = ([(0, 0, 3.0), (5, 0, 3.0), (5, 4, 3.6), (0, 4, 3.6), (7, 2, 3.58)], [(0, 1, 2), (0, 2, 3), (1, 4, 2)])
    barriers = {
        "a": entity(*a, position=(3, 1, 0), rotation=rot),
        "b": entity(*b, position=(3, 1, 0), rotation=rot),
        "r": entity(*ramp),
    }
    gt = {"scale": 1.5, "rotation": dict(zip("xyzw", (0.0, 0.0, math.sin(0.1), math.cos(0.1)))), "translation": {"x": -2}}
    doc = counts({"floors": [0, 1], "barriers": barriers, "grid-size": 0.3, "global_transform": gt})

    def world(mesh, position=(0, 0, 0), rotation=(0, 0, 0, 1)):
        v = place(mesh[0], position, rotation)
        v = [(x * 1.5, y * 1.5, z * 1.5) for x, y, z in v]
        v = place(v, (0.0, 0.0, 0.0), (0.0, 0.0, math.sin(0.1), math.cos(0.1)))
        return [(x + -2, y + 0.0, z + 0.0) for x, y, z in v], mesh[1]

    assert row(doc, 0) == ref([world(a, (3, 1, 0), rot), world(b, (3, 1, 0), rot)], u=0.3)
    assert row(doc, 1) == ref([world(ramp)], u=0.3)
    assert doc["floors"][0]["sensors"] > 100


def _many_floors_request():
    barriers = {}
    for k in range(6):
        barriers["s%d" % k] = slab(0, 0, 30 + k, 20, 3.0 * k, rotation=TURNED)
    return json.dumps({"floors": list(range(6)) + ["s2"], "barriers": barriers, "grid-size": 0.25})


def test_pool_of_one_thread_counts_the_same():
    here = os.path.dirname(os.path.abspath(__file__))
    script = (
        "import os, sys; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
        "sys.path[:0] = %r; import test_interior_counts as t, quenlor_core as q\n"
        "sys.stdout.write(q.daylight_sensor_counts(t._many_floors_request()).decode())\n"
    ) % ([os.path.dirname(q.__file__), here],)
    one = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert one.encode() == q.daylight_sensor_counts(_many_floors_request())
    assert json.loads(one)["floors"][0]["sensors"] > 4096


# --- hostile input ---

_RSS_SCRIPT = r"""
import json, sys
import quenlor_core as q
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
s = {"category": "floor", "geometry": {"payload": {"coordinates": [0,0,0, 2000,0,0, 2000,2000,0, 0,2000,0],
     "indices": [0,1,2,0,2,3]}}}
req = json.dumps({"floors": [0], "grid-size": 0.0001, "barriers": {"s": s}})
before = peak()
try:
    q.daylight_sensor_counts(req)
except ValueError as e:
    print(e)
print(peak() - before)
"""


def test_too_fine_grid_refused_at_once():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _RSS_SCRIPT], capture_output=True, text=True, env=env, check=True)
    message, grown = out.stdout.splitlines()
    assert message == (
        "floor 0: grid-size 1e-4 m is too fine for a floor 2000.000 x 2000.000 m (over 1e8 raw grid points before "
        "floor-hit filtering) \u2014 use a coarser grid-size"
    ) or message == (
        "grid-size 1e-4 m is too fine for a floor 2000.000 x 2000.000 m (over 1e8 raw grid points before "
        "floor-hit filtering) \u2014 use a coarser grid-size"
    )
    assert int(grown) < (16 << 20)


def test_repeated_barriers_keys_and_deep_nesting():
    one = json.dumps(slabs(("g", 0, 0, 2, 2, 0.0)))
    text = '{"floors":[0],' + '"barriers":{"x":1},' * 100_000 + '"barriers":' + one + "}"
    doc = counts(text)
    assert row(doc) == ref([rect(0, 0, 2, 2, 0.0)])
    deep = '{"floors":[0],"x":' + "[" * 200 + "]" * 200 + "}"
    assert refused(deep).startswith("the request is not JSON: ")
    many = json.dumps({"floors": [0] * 100_000, "barriers": slabs(("g", 0, 0, 2, 2, 0.0))})
    doc = counts(many)
    assert len(doc["floors"]) == 100_000 and doc["total"] == 100_000 * doc["floors"][0]["sensors"]


def test_argument_types():
    with pytest.raises(TypeError):
        q.daylight_sensor_counts(1)
    with pytest.raises(TypeError):
        q.daylight_sensor_counts()


# --- the request's grid points, summed before any floor is walked ---

_BIG = 9999.0  # at grid size 1: 9 999 x 9 999 = 99 980 001 raw points, under the per-floor cap
_BIG_POINTS = 9999 * 9999


def _big_storeys(n):
    return slabs(*[("s%d" % k, 0, 0, _BIG, _BIG, 3.0 * k) for k in range(n)])


@pytest.mark.parametrize("tier, request_doc, points", [
    ("floors", {"floors": list(range(11)), "barriers": _big_storeys(11)}, 11 * _BIG_POINTS),
    ("floors", {"floors": list(range(12)), "barriers": _big_storeys(12), "use_obb": False}, 12 * _BIG_POINTS),
    # a storey selected twice is walked once; a slab named by its id is a floor of its own
    ("floors", {"floors": list(range(11)) + [0, "s3"], "barriers": _big_storeys(11)}, 12 * _BIG_POINTS),
    ("buildings", {"buildings": {"a": {"barriers": _big_storeys(6)}, "b": {"barriers": _big_storeys(5)}}},
     11 * _BIG_POINTS),
    ("sensor-surfaces", {"sensor-surfaces": _big_storeys(11)}, 11 * _BIG_POINTS),
])
def test_request_over_a_billion_grid_points_refused_before_walking(tier, request_doc, points):
    # Each floor stays under the per-floor cap; together they pass 10^9, which is refused before any
    # floor is walked (walking them would take hours). Both the counts and the plan refuse it.
    request = json.dumps(dict(request_doc, **{"grid-size": 1}))
    message = "the request needs %d floor grid points, more than 1000000000" % points
    assert refused(request) == message
    with pytest.raises(ValueError) as e:
        q.daylight_parts(request, 1)
    assert str(e.value) == message


def test_request_refusals_keep_their_order_before_the_request_bound():
    # A floor's own refusal, met while the floors are read, comes before the request's bound.
    barriers = _big_storeys(11)
    assert refused({"floors": list(range(11)) + ["nope"], "barriers": barriers, "grid-size": 1}) == (
        "floor 'nope': Floor UUID 'nope' not found in barriers")
    assert refused({"floors": list(range(11)), "barriers": barriers, "grid-size": 1e-4}).startswith(
        "grid-size 1e-4 m is too fine for a floor 9999.000 x 9999.000 m")
