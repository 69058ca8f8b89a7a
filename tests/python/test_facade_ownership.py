import base64
import json
import math
import random
import struct
import zlib

import pytest

import quenlor_core as qc


def box(lo_x, lo_y, hi_x, hi_y):
    return [lo_x, lo_y, 0, hi_x, hi_y, 10]


def partition(buildings, *extents):
    return json.loads(qc.partition_facade_core_context(json.dumps(buildings), *extents))


def packed(floats, encoding=None):
    raw = struct.pack("<%df" % len(floats), *floats)
    mesh = {"coordinates_bin": base64.b64encode(zlib.compress(raw) if encoding == "deflate" else raw).decode()}
    if encoding is not None:
        mesh["coordinates_bin_encoding"] = encoding
    return mesh


EMPTY = {"core": [], "context": [], "shrink_band": [], "packed": []}


@pytest.mark.parametrize(
    "mesh, extents, expected",
    [
        ({"coordinates": box(500, 100, 540, 140)}, (512, 512), {"context": ["a"]}),
        ({"coordinates": box(500, 100, 540, 140)}, (600, 512), {"core": ["a"]}),
        ({"coordinates": box(500, 100, 540, 140)}, (512, 512, 600, 600), {"context": ["a"], "shrink_band": ["a"]}),
        # closed on the west and south edges, open on the east and north
        ({"coordinates": [512, 0, 0]}, (512, 512, 600, 600), {"context": ["a"], "shrink_band": ["a"]}),
        ({"coordinates": [10, 512, 0]}, (512, 512), {"context": ["a"]}),
        ({"coordinates": [0, 0, 0]}, (512, 512), {"core": ["a"]}),
        ({"coordinates": [-0.5, 10, 0]}, (512, 512, 600, 600), {"context": ["a"]}),
        # the third value is a z position and is not read
        ({"coordinates": [1, 2, "a"]}, (512, 512), {"core": ["a"]}),
        ({"coordinates": ["a", 2, 3]}, (512, 512, 600, 600), {"context": ["a"]}),
        # a single value has no y: NaN centre
        ({"coordinates": [5]}, (512, 512), {"context": ["a"]}),
        ({"coordinates": []}, (512, 512), {"core": ["a"]}),
        ({"indices": [0, 1, 2]}, (512, 512), {"core": ["a"]}),
        ("not a mesh", (512, 512), {"core": ["a"]}),
        # packed coordinates: decided from the blob, listed in "packed"
        (packed([520, 10, 0, 530, 20, 0]), (512, 512), {"context": ["a"], "packed": ["a"]}),
        (packed([100, 10, 0, 130, 20, 0], "raw"), (512, 512), {"core": ["a"], "packed": ["a"]}),
        (packed([100, 10, 0, 130, 20, 0], "deflate"), (512, 512), {"core": ["a"], "packed": ["a"]}),
        (packed([520, 10, 0, 530, 20, 0], "deflate"), (512, 512), {"context": ["a"], "packed": ["a"]}),
        (dict(packed([520, 10, 0]), coordinates_bin_encoding=None), (512, 512), {"context": ["a"], "packed": ["a"]}),
        (packed([520, 10, 0], "gzip"), (512, 512), {"core": ["a"], "packed": ["a"]}),
        ({"coordinates_bin": "@@@@"}, (512, 512), {"core": ["a"], "packed": ["a"]}),
        (packed([520, 10]), (512, 512), {"core": ["a"], "packed": ["a"]}),
        # NaN lanes are skipped on the packed route, infinities count
        (packed([math.nan, 5, 0, 100, 10, 0]), (512, 512), {"core": ["a"], "packed": ["a"]}),
        (packed([math.inf, 5, 0, 100, 10, 0]), (512, 512), {"context": ["a"], "packed": ["a"]}),
        # usable "coordinates" win over a blob
        (dict(packed([520, 10, 0]), coordinates=[1, 1, 1]), (512, 512), {"core": ["a"]}),
    ],
)
def test_ownership_of_one_mesh(mesh, extents, expected):
    assert partition({"a": mesh}, *extents) == dict(EMPTY, **expected)


def test_deflate_blob_decides_like_its_plain_coordinates():
    rng = random.Random(5)
    for _ in range(50):
        coords = [float(rng.randint(-100, 700)) for _ in range(9)]
        plain = partition({"a": {"coordinates": coords}}, 512, 400, 600, 600)
        blob = partition({"a": packed(coords, "deflate")}, 512, 400, 600, 600)
        assert blob == dict(plain, packed=["a"])


def test_document_keeps_map_order_and_key_order():
    out = qc.partition_facade_core_context(
        json.dumps({"z": {"coordinates": [1, 1, 0]}, "a": {"coordinates": [700, 1, 0]}, "m": {"coordinates": [2, 2, 0]}}),
        512,
        512,
    )
    assert out == '{"core":["z","m"],"context":["a"],"shrink_band":[],"packed":[]}'


@pytest.mark.parametrize(
    "extents, message",
    [
        ((0, 5), "the core core extent must be finite and positive on both axes (x_m = 0)"),
        ((math.nan, math.nan), "the core core extent must be finite and positive on both axes (x_m = NaN, y_m = NaN)"),
        ((5, -1), "the core core extent must be finite and positive on both axes (y_m = -1)"),
        ((5, math.inf), "the core core extent must be finite and positive on both axes (y_m = inf)"),
        ((5, 5, -math.inf, 0.5), "the nominal core extent must be finite and positive on both axes (x_m = -inf)"),
        ((5, 5, 0, 0), "the nominal core extent must be finite and positive on both axes (x_m = 0, y_m = 0)"),
    ],
)
def test_extent_messages(extents, message):
    with pytest.raises(ValueError) as e:
        qc.partition_facade_core_context("{}", *extents)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        qc.partition_facade_core_context_f64([], b"", [0], *extents)
    assert str(e.value) == message


def test_subnormal_extent_is_positive():
    assert partition({}, 5e-324, 5e-324) == EMPTY


def test_partition_check_order_and_types():
    with pytest.raises(ValueError, match=r"^EOF while parsing a value at line 1 column 0$"):
        qc.partition_facade_core_context("", 0, 0)  # parsing comes before the extents
    with pytest.raises(ValueError, match=r"^the core core extent"):
        qc.partition_facade_core_context("[]", 0, 1)
    with pytest.raises(ValueError, match=r"^geometries must be an object$"):
        qc.partition_facade_core_context("[]", 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'geometries_json'"):
        qc.partition_facade_core_context(b"{}", 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'core_y_m'"):
        qc.partition_facade_core_context("{}", 1, "x")
    assert partition({}, 1, 1, None, None) == EMPTY


def split(payload, *args, report=False):
    fn = qc.split_facade_core_context_report if report else qc.split_facade_core_context
    return json.loads(fn(json.dumps(payload), *args))


def test_split_moves_buildings_the_tile_does_not_own():
    payload = {
        "geometries": {"in": {"coordinates": [10, 10, 0]}, "out": {"coordinates": [600, 10, 0]}},
        "k": 2.0,
        "context-geometry": {"c": {"coordinates": [1, 2, 3]}, "out": {"old": True}},
    }
    out = qc.split_facade_core_context(json.dumps(payload), 512)
    assert out == (
        '{"geometries":{"in":{"coordinates":[10,10,0]}},"k":2.0,'
        '"context-geometry":{"c":{"coordinates":[1,2,3]},"out":{"coordinates":[600,10,0]}}}'
    )


@pytest.mark.parametrize("context", [None, "absent"])
def test_split_adds_or_fills_context_geometry(context):
    payload = {"geometries": {"o": {"coordinates": [600, 10, 0]}}, "z": 1}
    if context is None:
        payload["context-geometry"] = None
    out = split(payload, 512)
    assert list(out) == ["geometries", "z", "context-geometry"] if context else ["geometries", "context-geometry", "z"]
    assert out["geometries"] == {}
    assert out["context-geometry"] == {"o": {"coordinates": [600, 10, 0]}}


def test_split_refusals_and_unchanged_payloads():
    with pytest.raises(ValueError, match=r"^context-geometry must be an object$"):
        split({"geometries": {"o": {"coordinates": [600, 10, 0]}}, "context-geometry": 5}, 512)
    # nothing to move: a non-object "context-geometry" is left alone
    assert split({"geometries": {"i": {"coordinates": [1, 1, 0]}}, "context-geometry": 5}, 512) == {
        "geometries": {"i": {"coordinates": [1, 1, 0]}},
        "context-geometry": 5,
    }
    assert qc.split_facade_core_context('{ "x" : [1.0, 2] }', 512) == '{"x":[1.0,2]}'
    assert qc.split_facade_core_context('{"geometries": 5}', 512) == '{"geometries":5}'
    with pytest.raises(ValueError, match=r"^payload must be an object$"):
        qc.split_facade_core_context("[]", 512)
    with pytest.raises(ValueError, match=r"^trailing comma at line 1 column 8$"):
        qc.split_facade_core_context('{"a":1,}', 512)
    with pytest.raises(ValueError, match=r"^the core core extent .*\(x_m = 0\)$"):
        qc.split_facade_core_context("[]", 512, 0)
    with pytest.raises(TypeError):
        qc.split_facade_core_context(b"{}", 512)


def test_split_report_shrink_band():
    payload = {"geometries": {"b": {"coordinates": [450, 100, 0]}, "c": {"coordinates": [100, 100, 0]}}}
    out = split(payload, 512, 400, report=True)
    assert out == {
        "payload": {"geometries": {"c": {"coordinates": [100, 100, 0]}}, "context-geometry": {"b": {"coordinates": [450, 100, 0]}}},
        "shrink_band": ["b"],
    }
    assert list(out) == ["payload", "shrink_band"]
    # the plain split uses the core as nominal extent: the same move, no band to report
    assert split(payload, 512, 400) == out["payload"]
    assert split({"x": 1}, 512, report=True) == {"payload": {"x": 1}, "shrink_band": []}


def f64(values):
    return struct.pack("<%dd" % len(values), *values)


@pytest.mark.parametrize(
    "offsets, message",
    [
        ([0, 3, 3], "b has no coordinates on the buffer route; an empty mesh is decided by partition_facade_core_context, which can read the rest of the mesh"),
        ([0, 3], "offsets must name the start of every mesh and the end of the last:              2 ids need 3 offsets, got 2"),
        ([1, 3, 3], "the first offset must be 0, got 1"),
        ([0, 3, 2], "the last offset must be the coordinate count: got 2, buffer holds 3"),
        ([0, 4, 3], "offsets must not go backwards: 4 then 3"),
    ],
)
def test_buffer_route_messages(offsets, message):
    with pytest.raises(ValueError) as e:
        qc.partition_facade_core_context_f64(["a", "b"], f64([1, 2, 3]), offsets, 512, 512)
    assert str(e.value) == message


def test_buffer_route_argument_checks():
    with pytest.raises(ValueError, match=r"^the coordinate buffer must be whole little-endian f64 values, got 20 bytes$"):
        qc.partition_facade_core_context_f64(["a"], b"\0" * 20, [0, 2], 0, 0)  # before the extents
    with pytest.raises(TypeError, match=r"^argument 'ids'"):
        qc.partition_facade_core_context_f64("ab", f64([1, 2, 3]), [0, 3], 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'coordinates'"):
        qc.partition_facade_core_context_f64(["a"], bytearray(8), [0, 1], 1, 1)
    with pytest.raises(OverflowError):
        qc.partition_facade_core_context_f64(["a"], f64([1, 2, 3]), [0, 2**32], 1, 1)
    assert json.loads(qc.partition_facade_core_context_f64((), b"", (0,), 1, 1)) == EMPTY


def rule(values, core, nominal):
    xs, ys = values[0::3], values[1::3]
    if any(not math.isfinite(v) for v in xs + ys):
        cx = cy = math.nan
    else:
        cx = (min(xs) + max(xs)) * 0.5 if xs else math.nan
        cy = (min(ys) + max(ys)) * 0.5 if ys else math.nan
    if 0 <= cx < core[0] and 0 <= cy < core[1]:
        return "core"
    if 0 <= cx < nominal[0] and 0 <= cy < nominal[1]:
        return "shrink"
    return "context"


def test_routes_agree_with_the_rule_on_random_meshes():
    rng = random.Random(11)
    ids, meshes = [], []
    for i in range(400):
        n = rng.randint(1, 14)
        values = [rng.choice([rng.uniform(-50, 650), float(rng.randint(-2, 620)), 400.0, 512.0, 0.0, -0.0]) for _ in range(n)]
        if rng.random() < 0.05:
            values[rng.randrange(n)] = rng.choice([math.inf, -math.inf, math.nan])
        ids.append("m%d" % i)
        meshes.append(values)
    core, nominal = (400.0, 512.0), (512.0, 600.0)
    expected = {"core": [], "context": [], "shrink_band": [], "packed": []}
    for i, values in zip(ids, meshes):
        d = rule(values, core, nominal)
        expected["core" if d == "core" else "context"].append(i)
        if d == "shrink":
            expected["shrink_band"].append(i)
    offsets = [0]
    for values in meshes:
        offsets.append(offsets[-1] + len(values))
    flat = [v for values in meshes for v in values]
    buffer_route = json.loads(qc.partition_facade_core_context_f64(ids, f64(flat), offsets, *core, *nominal))
    assert buffer_route == expected
    finite = [(i, v) for i, v in zip(ids, meshes) if all(math.isfinite(x) for x in v)]
    json_doc = "{" + ",".join('"%s":{"coordinates":%s}' % (i, json.dumps(v)) for i, v in finite) + "}"
    json_route = json.loads(qc.partition_facade_core_context(json_doc, *core, *nominal))
    keep = {i for i, _ in finite}
    assert json_route == {k: [i for i in expected[k] if i in keep] for k in expected}
