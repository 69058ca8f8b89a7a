import json
import math
import random
import struct

import numpy as np
import pytest

import quenlor_core as qc


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def square(lon, lat, d=0.0002):
    return [[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]


def feature(lon, lat, props=None, d=0.0002):
    return {"type": "Feature", "properties": props or {},
            "geometry": {"type": "Polygon", "coordinates": [square(lon, lat, d)]}}


def fc(features):
    return dumps({"type": "FeatureCollection", "features": features})


def tile(tid, bbox, **extra):
    return dict({"id": tid, "bbox": bbox}, **extra)


FNS = [("buildings_assign_and_extrude", qc.buildings_assign_and_extrude),
       ("buildings_assign_and_extrude_with_attributes", qc.buildings_assign_and_extrude_with_attributes)]


def run(features, tiles, h=5.0, attributes=False, source="osm"):
    fn = qc.buildings_assign_and_extrude_with_attributes if attributes else qc.buildings_assign_and_extrude
    return json.loads(fn(fc(features), source, dumps(tiles), h))


# --- error order -----------------------------------------------------------------------------

@pytest.mark.parametrize("name,fn", FNS)
def test_error_order(name, fn):
    def err(*args):
        with pytest.raises(ValueError) as e:
            fn(*args)
        return str(e.value)

    assert err("[1,2]", "osm", "[]", 1.0) == f"`tiles` is empty: {name} needs at least one rectangle"
    assert err("{", "osm", "[]", 1.0).startswith("fc: EOF while parsing an object at line 1 column 1")
    assert err("{}", "", "[", 1.0).startswith("tiles: EOF while parsing a list at line 1")
    one = dumps([tile("t", [0, 0, 1, 1])])
    assert err("{}", "", one, 1.0) == 'Unsupported building source: ""; the label must not be empty'
    assert err("[]", "osm", one, 1.0) == "building input must be a FeatureCollection object with a `features` array"


@pytest.mark.parametrize("tiles,text", [
    ({"id": "t"}, "`tiles` must be a JSON array of {\"id\", \"bbox\", \"chunk\"?} objects"),
    ([1], "tiles[0]: `id` must be a non-empty string"),
    ([{"id": "", "bbox": [0, 0, 1, 1]}], "tiles[0]: `id` must be a non-empty string"),
    ([tile("a", [0, 0, 1, 1]), tile("a", [0, 0, 1, 1])], "tile a: duplicate tile id"),
    ([tile("a", [1, 0, 0, 1])], "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] "
                                "with min <= max, got [1,0,0,1]"),
    ([tile("a", [0, 0, 1, 1], chunk="")], "tile a: `chunk` must be a non-empty string when it is present"),
])
def test_tile_list_texts_unchanged(tiles, text):
    for _, fn in FNS:
        with pytest.raises(ValueError) as e:
            fn("{}", "osm", dumps(tiles), 1.0)
        assert str(e.value) == text


def test_argument_types_in_order():
    with pytest.raises(TypeError):
        qc.buildings_assign_and_extrude("{}", None, "[", "x")
    with pytest.raises(TypeError) as e:
        qc.buildings_assign_and_extrude("{}", "osm", "[", "x")
    assert "default_height" in str(e.value)
    with pytest.raises(TypeError) as e:
        qc.buildings_assign_and_extrude(1, "osm", 2, 1.0)
    assert str(e.value) == "expected a document as str or bytes"


# --- assignment ------------------------------------------------------------------------------

def test_rectangles_and_their_frames():
    tiles = [tile("w", [13.0, 52.0, 13.001, 52.001]), tile("e", [13.001, 52.0, 13.002, 52.001]),
             tile("empty", [14.0, 53.0, 14.001, 53.001])]
    edge = feature(13.0008, 52.0002, {"source_id": "edge"})  # east edge at exactly 13.001
    inside = feature(13.0012, 52.0002)
    out = run([edge, inside], tiles)
    assert list(out) == ["w", "e", "empty"]
    assert out["empty"] == {}
    assert list(out["w"]) == ["edge"] and list(out["e"]) == ["edge", "unknown-1"]
    assert out["w"]["edge"]["mesh_id"] == 0 and out["e"]["edge"]["mesh_id"] == 0
    assert out["e"]["unknown-1"]["mesh_id"] == 1
    w, e = out["w"]["edge"], out["e"]["edge"]
    assert len(w["coordinates"]) == len(e["coordinates"]) and w["indices"] == e["indices"]
    assert w["coordinates"] != e["coordinates"]
    with_attr = run([edge, inside], tiles, attributes=True)
    assert with_attr["empty"] == {"meshes": {}, "attributes": {}}
    assert with_attr["e"]["attributes"]["edge"]["source_id"] == "edge"


def test_unknown_ids_count_per_rectangle():
    tiles = [tile("a", [0, 0, 0.001, 0.001]), tile("b", [0.0009, 0, 0.002, 0.001])]
    features = [feature(0.0001, 0.0001), feature(0.0009, 0.0001), feature(0.0015, 0.0001)]
    out = run(features, tiles)
    assert list(out["a"]) == ["unknown-0", "unknown-1"]
    assert list(out["b"]) == ["unknown-0", "unknown-1"]  # the shared footprint is first in b


def test_chunk_ignored_and_heights_normalised():
    feats = [feature(0.0001, 0.0001, {"height": "15", "source_id": "a"}), feature(0.0004, 0.0001, {"source_id": "b"})]
    plain = run(feats, [tile("t", [0, 0, 0.001, 0.001])], h=77.0, attributes=True)
    chunked = run(feats, [tile("t", [0, 0, 0.001, 0.001], chunk="c1")], h=77.0, attributes=True)
    assert plain == chunked
    rows = plain["t"]["attributes"]
    assert rows["a"]["height"] == 15.0 and rows["b"]["height"] == 9.0
    assert max(plain["t"]["meshes"]["a"]["coordinates"][2::3]) == 15.0


def test_whole_area_rectangle_equals_single_frame_extrusion():
    rng = random.Random(5)
    features = []
    for i in range(500):
        lon, lat = 8.5 + rng.uniform(0, 0.01), 47.3 + rng.uniform(0, 0.01)
        props = rng.choice([{}, {"height": rng.uniform(3, 40)}, {"source_id": f"b{rng.randrange(400)}"},
                            {"height": "12", "num_floors": 3}])
        features.append(feature(lon, lat, props, d=rng.uniform(1e-5, 3e-4)))
    doc = fc(features)
    bbox = [8.4, 47.2, 8.7, 47.4]
    tiled = qc.buildings_assign_and_extrude(doc, "osm", dumps([tile("all", bbox)]), 5.0)
    single = qc.extrude_footprints_to_dotbim(qc.buildings_normalize(doc, "osm"), bbox[0], bbox[1], 5.0)
    assert tiled == b'{"all":' + single + b"}"
    tiled_a = qc.buildings_assign_and_extrude_with_attributes(doc, "osm", dumps([tile("all", bbox)]), 5.0)
    single_a = qc.extrude_footprints_with_attributes(qc.buildings_normalize(doc, "osm"), bbox[0], bbox[1], 5.0)
    assert tiled_a == b'{"all":' + single_a + b"}"


# --- drop to grade ---------------------------------------------------------------------------

def f64(*v):
    return struct.pack(f"<{len(v)}d", *v)


def unpack(b):
    return struct.unpack(f"<{len(b) // 8}d", b)


NAN, INF = float("nan"), float("inf")
OFFSETS_TEXT = "geometry group offsets must ascend and end at the coordinate count ({} meshes described, {} coordinate values in the buffer)"


@pytest.mark.parametrize("values,offsets,z_out,removed", [
    ((), [0], (), []),
    ((0, 0, 3.0, 1, 1, 5.0), [0, 6], (0.0, 2.0), [3.0]),
    ((0, 0, -2.5, 1, 1, 1.0), [0, 6], (0.0, 3.5), [-2.5]),
    ((0, 0, 0.0, 1, 1, 4.0), [0, 6], (0.0, 4.0), [0.0]),
    ((0, 0, -0.0, 1, 1, 4.0), [0, 6], (-0.0, 4.0), [0.0]),
    ((0, 0, 3.0), [0, 0, 3], (0.0,), [0.0, 3.0]),
    ((0, 0, NAN, 1, 1, NAN), [0, 6], (NAN, NAN), [0.0]),
    ((0, 0, NAN, 1, 1, 4.0), [0, 6], (NAN, 0.0), [4.0]),
    ((0, 0, -INF, 1, 1, 4.0), [0, 6], (-INF, 4.0), [0.0]),
    ((0, 0, INF, 1, 1, 2.0), [0, 6], (INF, 0.0), [2.0]),
    ((0, 0, 7.0, 1, 1, 2.0), [3, 6], None, [2.0]),
])
def test_drop_to_grade_table(values, offsets, z_out, removed):
    src = f64(*values)
    out, rem = qc.drop_to_grade(src, offsets)
    assert rem == removed and all(type(r) is float for r in rem)
    assert [math.copysign(1, r) for r in rem] == [math.copysign(1, r) for r in removed]
    got = unpack(out)
    if z_out is None:  # offsets [3, 6]: the first vertex belongs to no mesh and is unchanged
        assert out[:24] == src[:24] and got[5] == 0.0
        return
    for i, v in enumerate(values):
        if i % 3 != 2:
            assert out[8 * i:8 * i + 8] == src[8 * i:8 * i + 8]  # x and y bit for bit
    zs = got[2::3]
    assert len(zs) == len(z_out)
    for a, b in zip(zs, z_out):
        assert (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if removed == [0.0] * len(removed):
        assert out == src  # untouched byte for byte


@pytest.mark.parametrize("nbytes,offsets,text", [
    (48, [], OFFSETS_TEXT.format(0, 6)),
    (48, [0, 5], OFFSETS_TEXT.format(1, 6)),
    (32, [0, 4], "coordinates length 4 is not a multiple of 3"),
    (24, [0, 6, 3], OFFSETS_TEXT.format(2, 3)),
    (48, [3, 0, 6], OFFSETS_TEXT.format(2, 6)),
    (7, [0], "the coordinate buffer must be whole little-endian f64 values, got 7 bytes"),
])
def test_drop_to_grade_errors(nbytes, offsets, text):
    src = bytes(range(nbytes)) if nbytes == 7 else f64(*([1.0] * (nbytes // 8)))
    before = bytes(src)
    with pytest.raises(ValueError) as e:
        qc.drop_to_grade(src, offsets)
    assert str(e.value) == text
    assert src == before


def test_drop_to_grade_argument_conversion():
    for bad in ("0,6", [0, 6.0], [0, -1], [0, 4294967296]):
        with pytest.raises((TypeError, OverflowError)) as e:
            qc.drop_to_grade(f64(0, 0, 1), bad)
        assert "offsets" in str(e.value)
    with pytest.raises(TypeError):
        qc.drop_to_grade(bytearray(24), [0, 3])


def test_drop_to_grade_against_numpy():
    rng = np.random.default_rng(3)
    counts = rng.integers(0, 8, 1000) * 3
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.uint32)
    values = rng.normal(5, 10, int(offsets[-1]))
    z = values[2::3]
    z[rng.random(z.size) < 0.05] = np.nan
    values[2::3] = z
    out, removed = qc.drop_to_grade(values.tobytes(), offsets.tolist())
    got = np.frombuffer(out, "<f8")
    expected = values.copy()
    ref_removed = []
    for s, e in zip(offsets[:-1], offsets[1:]):
        zs = expected[s + 2:e:3]
        m = np.nanmin(zs) if zs.size and not np.all(np.isnan(zs)) else np.inf
        if np.isfinite(m) and m != 0:
            expected[s + 2:e:3] = zs - m
            ref_removed.append(float(m))
        else:
            ref_removed.append(0.0)
    assert removed == ref_removed
    np.testing.assert_array_equal(got, expected)


def test_drop_to_grade_hostile_offsets():
    class Evil:
        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.clear()
            return 0

    offsets = [0, 0, 0]
    offsets.insert(1, Evil(offsets))
    with pytest.raises((ValueError, TypeError, IndexError)):
        qc.drop_to_grade(f64(0, 0, 1), offsets)
    n = 2_000_000
    out, removed = qc.drop_to_grade(f64(0, 0, 1.5) * 1, [0] * n + [3])
    assert len(removed) == n and removed[-1] == 1.5
