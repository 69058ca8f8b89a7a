import json
import math
import random

import pytest

import quenlor_core as qc

K = 0.017453292519943295
SQUARE = [[[0, 0], [0.001, 0], [0.001, 0.001], [0, 0.001], [0, 0]]]


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def poly(coords=SQUARE):
    return {"type": "Polygon", "coordinates": coords}


def feature(props=None, geometry=None, **top):
    f = {"type": "Feature", "geometry": poly() if geometry is None else geometry}
    if props is not None:
        f["properties"] = props
    f.update(top)
    return f


def normalize(features, source="osm"):
    return json.loads(qc.buildings_normalize(dumps({"type": "FeatureCollection", "features": features}), source))


def props_of(prop_value, key):
    [f] = normalize([feature({key: prop_value})])["features"]
    return f["properties"][key]


# --- normalisation ---------------------------------------------------------------------------

@pytest.mark.parametrize("value,expected", [
    (12, 12.0), ("12.5", 12.5), (" 7 ", 7.0), ("1e3", 1000.0), ("\u3000 8\u2029", 8.0),
    ("abc", 9.0), ("", 9.0), ("inf", 9.0), ("nan", 9.0), (0, 9.0), (-3, 9.0), (False, 9.0), (True, 1.0),
])
def test_height_coercion(value, expected):
    assert props_of(value, "height") == expected


def test_height_is_written_as_a_float():
    out = qc.buildings_normalize(dumps({"features": [feature({"height": 12})]}), "osm")
    assert b'"height":12.0' in out
    assert b'"min_height":null' in out


@pytest.mark.parametrize("value,expected", [(-2, -2.0), ("0", 0.0), ("x", None), (None, None)])
def test_min_height_coercion(value, expected):
    assert props_of(value, "min_height") == expected


@pytest.mark.parametrize("text,expected", [
    ("4", 4), ("4.0", 4), ("3.9", 3), ("-2.7", -2), ("true", 1), ("false", 0), ('"12"', 12), ('"3.0"', None),
    ('"+5"', 5), ('" 7 "', 7), ('"-"', None), ('""', None), ("1e19", None), ("9.1e18", 9100000000000000000),
    ("9223372036854775807", 9223372036854775807), ("9223372036854775808", None),
    ("-9223372036854775808", -9223372036854775808), ("[]", None), ("{}", None), ("null", None),
])
def test_num_floors(text, expected):
    doc = '{"features":[{"geometry":%s,"properties":{"num_floors":%s}}]}' % (dumps(poly()), text)
    [f] = json.loads(qc.buildings_normalize(doc, "osm"))["features"]
    assert f["properties"]["num_floors"] == expected


@pytest.mark.parametrize("props,top,expected", [
    ({"source_id": "", "id": "w1"}, {}, "w1"),
    ({"source_id": 0}, {"id": 0}, 0),
    ({"source_id": False, "id": []}, {}, None),
    ({"source_id": True}, {}, True),
    ({"source_id": 17.5}, {"id": "x"}, 17.5),
    ({}, {"id": ""}, ""),
    (None, {"id": "f"}, "f"),
    (None, {}, None),
])
def test_source_id(props, top, expected):
    [f] = normalize([feature(props, **top)])["features"]
    assert f["properties"]["source_id"] == expected


def test_feature_without_properties():
    [f] = normalize([feature(None, id=3)])["features"]
    assert f["properties"] == {"height": 9.0, "min_height": None, "num_floors": None, "source_id": 3}


def test_dropped_features_and_order():
    bad_multi = {"type": "MultiPolygon", "coordinates": [SQUARE, [[[0, 0], [1], [1, 1], [0, 0]]]]}
    features = [
        feature({"source_id": "a"}),
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [0, 0]}},
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}},
        {"type": "Feature", "geometry": {"type": "GeometryCollection", "geometries": []}},
        {"type": "Feature", "geometry": None},
        {"type": "Feature"},
        "not an object",
        feature({}, geometry=bad_multi),
        feature({}, geometry={"type": "Polygon", "coordinates": [[]]}),
        feature({"source_id": "b"}, geometry={"type": "MultiPolygon", "coordinates": [SQUARE]}),
    ]
    out = normalize(features)
    assert [f["properties"]["source_id"] for f in out["features"]] == ["a", "b"]


def test_geometry_copied_with_its_numbers_and_members():
    geometry = {"type": "Polygon", "coordinates": [[[1, 2], [3.5, 2], [3, 4, 7], [1, 2]]], "extra": {"k": 1}}
    out = qc.buildings_normalize(dumps({"features": [feature({}, geometry=geometry), ]}), "osm")
    assert b'"geometry":{"type":"Polygon","coordinates":[[[1,2],[3.5,2],[3,4,7],[1,2]]],"extra":{"k":1}}' in out


def test_document_shape():
    for doc in ('{"features":[]}', '{"features":null}', "{}", '{"type":"Other","features":[]}'):
        assert qc.buildings_normalize(doc, "osm") == b'{"type":"FeatureCollection","features":[]}'
    shape = "building input must be a FeatureCollection object with a `features` array"
    for doc in ('{"features":{}}', '{"features":"x"}', "[]", "3"):
        with pytest.raises(ValueError) as e:
            qc.buildings_normalize(doc, "osm")
        assert str(e.value) == shape
    label = 'Unsupported building source: ""; the label must not be empty'
    for doc in ("[]", "{}"):
        with pytest.raises(ValueError) as e:
            qc.buildings_normalize(doc, "")
        assert str(e.value) == label  # the label error wins over the shape error
    with pytest.raises(ValueError) as e:
        qc.buildings_normalize("{", "")
    assert " at line 1 column " in str(e.value)  # JSON errors come first


def test_argument_types():
    with pytest.raises(TypeError):
        qc.buildings_normalize("{}", 3)
    with pytest.raises(TypeError) as e:
        qc.buildings_normalize(3, "osm")
    assert str(e.value) == "expected a document as str or bytes"


# --- extrusion -------------------------------------------------------------------------------

def extrude(features, lon=0.0, lat=0.0, h=5.0, attributes=False):
    doc = dumps({"type": "FeatureCollection", "features": features})
    fn = qc.extrude_footprints_with_attributes if attributes else qc.extrude_footprints_to_dotbim
    return json.loads(fn(doc, lon, lat, h))


def project(lon, lat, lon0=0.0, lat0=0.0):
    return ((lon * K - lon0 * K) * 6371000) * math.cos(lat0 * K), (lat * K - lat0 * K) * 6371000


def test_square_prism_layout():
    [(bid, m)] = extrude([feature({"height": 10})]).items()
    assert bid == "unknown-0" and m["mesh_id"] == 0
    c, idx = m["coordinates"], m["indices"]
    assert len(c) == 24 * 3 and len(idx) == 12 * 3
    ring = [project(lon, lat) for lon, lat in SQUARE[0][:4]]
    verts = [tuple(c[i:i + 3]) for i in range(0, len(c), 3)]
    assert verts[:4] == [(x, y, 0.0) for x, y in ring]              # bottom cap
    assert verts[4:8] == [(x, y, 10.0) for x, y in reversed(ring)]  # top cap, reversed
    # walls: four vertices per edge, two triangles (E, E+1, E+2), (E+1, E+3, E+2)
    for k in range(4):
        e = 8 + 4 * k
        (xu, yu), (xw, yw) = ring[k], ring[(k + 1) % 4]
        assert verts[e:e + 4] == [(xu, yu, 0.0), (xw, yw, 0.0), (xu, yu, 10.0), (xw, yw, 10.0)]
        assert idx[12 + 6 * k:18 + 6 * k] == [e, e + 1, e + 2, e + 1, e + 3, e + 2]
    # caps: a bottom triangle facing down, then its top triangle facing up
    for t in range(2):
        bottom, top = idx[6 * t:6 * t + 3], idx[6 * t + 3:6 * t + 6]
        a, b, cc = bottom[2], bottom[1], bottom[0]
        assert top == [7 - a, 7 - b, 7 - cc]
        (x0, y0, _), (x1, y1, _), (x2, y2, _) = (verts[i] for i in top)
        assert (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0) > 0


def test_rings_closed_open_and_clockwise_agree():
    open_ring = [SQUARE[0][:4]]
    clockwise = [list(reversed(SQUARE[0]))]
    base = extrude([feature({"height": 10})])
    assert extrude([feature({"height": 10}, geometry=poly(open_ring))]) == base
    cw = extrude([feature({"height": 10}, geometry=poly(clockwise))])["unknown-0"]
    assert len(cw["coordinates"]) == 72
    # a ring whose closing position differs in the last digit keeps all five positions
    nearly = [SQUARE[0][:4] + [[0, 1e-300]]]
    assert len(extrude([feature({"height": 10}, geometry=poly(nearly))])["unknown-0"]["coordinates"]) == 6 * 5 * 3


def test_hole_walls_follow_the_outer_walls():
    outer = [[0, 0], [0.004, 0], [0.004, 0.004], [0, 0.004]]
    hole = [[0.001, 0.001], [0.002, 0.001], [0.002, 0.002], [0.001, 0.002]]  # counter-clockwise: reversed
    m = extrude([feature({"height": 3}, geometry=poly([outer, hole]))])["unknown-0"]
    n = 8
    assert len(m["coordinates"]) == 6 * n * 3
    assert len(m["indices"]) == 3 * (2 * (n + 2 * 1 - 2) + 2 * n)
    verts = [tuple(m["coordinates"][i:i + 3]) for i in range(0, len(m["coordinates"]), 3)]
    # the hole walls follow the four outer walls, along the hole reversed into clockwise order
    assert verts[2 * n + 16][:2] == project(0.001, 0.002)
    assert verts[2 * n + 17][:2] == project(0.002, 0.002)


def test_multipolygons_and_shared_ids():
    two = {"type": "MultiPolygon", "coordinates": [SQUARE, [[[1, 1], [1.001, 1], [1.001, 1.001], [1, 1.001]]]]}
    assert len(extrude([feature({}, geometry=two)])["unknown-0"]["coordinates"]) == 48 * 3
    half_bad = {"type": "MultiPolygon", "coordinates": [SQUARE, [[[1, 1], [2], [3, 3], [1, 1]]]]}
    assert len(extrude([feature({}, geometry=half_bad)])["unknown-0"]["coordinates"]) == 24 * 3
    assert extrude([feature({}, geometry=poly([[[0, 0], [2], [3, 3], [0, 0]]]))]) == {}

    out = extrude([feature({"source_id": "b1", "height": 10}),
                   feature({"source_id": "b1", "height": 20},
                           geometry=poly([[[1, 1], [1.001, 1], [1.001, 1.001], [1, 1.001]]])),
                   feature({"source_id": 7.5})], attributes=True)
    meshes, rows = out["meshes"], out["attributes"]
    assert list(meshes) == ["b1", "7.5"] == list(rows)
    assert meshes["b1"]["mesh_id"] == 0 and meshes["7.5"]["mesh_id"] == 1
    b1 = meshes["b1"]
    assert len(b1["coordinates"]) == 48 * 3
    assert min(b1["indices"][36:]) == 24          # the second prism starts at vertex 24
    assert b1["coordinates"][24 * 3 + 2] == 0.0 and max(b1["coordinates"][2::3]) == 20.0
    assert rows["b1"] == {"height": 10.0, "min_height": None, "num_floors": None, "source_id": "b1"}
    raw = qc.extrude_footprints_with_attributes(dumps({"features": [feature({"source_id": "b1", "height": 10})]}),
                                                 0, 0, 5)
    assert b'"attributes":{"b1":{"height":10.0,' in raw


@pytest.mark.parametrize("props,top,expected", [
    ({"source_id": 7}, {}, "7"), ({"source_id": 12.0}, {}, "12.0"), ({"source_id": 7.5}, {}, "7.5"),
    ({"source_id": True, "id": "p"}, {}, "p"), ({"source_id": "", "id": 3}, {"id": "t"}, "3"),
    ({}, {"id": "top"}, "top"), ({"source_id": None}, {"id": None}, "unknown-0"),
])
def test_building_ids(props, top, expected):
    assert list(extrude([feature(props, **top)])) == [expected]


def test_unknown_ids_count_every_element():
    features = [feature({}), None, {"geometry": None}, feature({})]
    assert list(extrude(features)) == ["unknown-0", "unknown-3"]


@pytest.mark.parametrize("height_prop,default,present", [
    (0, 5.0, True), (-5, 5.0, True), ("12", 5.0, True),
    (None, 0.0, False), (None, float("nan"), False), (None, float("inf"), False), (None, -1.0, False),
])
def test_heights_and_defaults(height_prop, default, present):
    props = {} if height_prop is None else {"height": height_prop}
    out = extrude([feature(props)], h=default, attributes=True)
    assert bool(out["meshes"]) == present and bool(out["attributes"]) == present
    if present:
        assert out["attributes"]["unknown-0"]["height"] == default
        assert max(out["meshes"]["unknown-0"]["coordinates"][2::3]) == default


def test_extrusion_errors():
    with pytest.raises(ValueError) as e:
        qc.extrude_footprints_to_dotbim("{}", 16, float("nan"), 1)
    assert str(e.value) == "extrusion origin must be a finite lon/lat pair, got (16, NaN)"
    with pytest.raises(ValueError) as e:
        qc.extrude_footprints_to_dotbim("[]", 48.25, float("-inf"), 1)
    assert str(e.value) == "extrusion origin must be a finite lon/lat pair, got (48.25, -inf)"
    for doc in ("[]", '{"features":{}}', '{"features":3}'):
        with pytest.raises(ValueError) as e:
            qc.extrude_footprints_to_dotbim(doc, 0, 0, 1)
        assert str(e.value) == "footprint input must be a FeatureCollection object with a `features` array"
    assert qc.extrude_footprints_to_dotbim('{"features":null}', 0, 0, 1) == b"{}"
    assert qc.extrude_footprints_with_attributes("{}", 0, 0, 1) == b'{"meshes":{},"attributes":{}}'
    with pytest.raises(TypeError):
        qc.extrude_footprints_to_dotbim("{}", "x", 0, 1)
    with pytest.raises(TypeError):
        qc.extrude_footprints_to_dotbim(b"{}".decode(), 0, 0, None)


def test_positions_beyond_finite_metres_are_refused():
    """A finite longitude of 1e308 has no finite metre value in the frame: the footprint is
    refused by name instead of coming back with null coordinates."""
    far = [[[0, 0], [1e308, 0], [1e308, 1e-3], [0, 1e-3], [0, 0]]]
    text = "footprint b1: footprint position does not project to finite metres in the local frame"
    for fn in (qc.extrude_footprints_to_dotbim, qc.extrude_footprints_with_attributes):
        with pytest.raises(ValueError) as e:
            fn(dumps({"features": [feature({"source_id": "b1"}, geometry=poly(far))]}), 0, 0, 5)
        assert str(e.value) == text
    # A finite origin far off the globe puts every position out of reach the same way.
    with pytest.raises(ValueError) as e:
        qc.extrude_footprints_to_dotbim(dumps({"features": [feature({"source_id": "b1"})]}), 0, -1e308, 5)
    assert str(e.value) == text
    assert b"null" not in qc.extrude_footprints_to_dotbim(dumps({"features": [feature({"source_id": "b1"})]}), 0, 0, 5)


# --- hostile input ---------------------------------------------------------------------------

def test_many_features_sharing_one_id_stay_linear():
    def run(n):
        doc = dumps({"features": [feature({"source_id": "same", "height": 3})] * n})
        return qc.extrude_footprints_with_attributes(doc, 0, 0, 1)
    small, large = run(1_000), run(30_000)
    meshes = json.loads(large)["meshes"]
    assert list(meshes) == ["same"] and len(meshes["same"]["coordinates"]) == 30_000 * 72
    assert json.loads(small)["attributes"]["same"]["height"] == 3.0


def test_large_ring_extrudes():
    n = 20_000
    ring = [[0.01 * math.cos(2 * math.pi * k / n), 0.01 * math.sin(2 * math.pi * k / n)] for k in range(n)]
    out = json.loads(qc.extrude_footprints_to_dotbim(dumps({"features": [feature({}, geometry=poly([ring]))]}),
                                                     0, 0, 4))
    assert len(out["unknown-0"]["indices"]) == 3 * (2 * (n - 2) + 2 * n)


def holes_square(k, unit=1e-6):
    """A square with k x k square holes, in degrees near the origin."""
    def sq(x, y, w):
        return [[x * unit, y * unit], [(x + w) * unit, y * unit], [(x + w) * unit, (y + w) * unit],
                [x * unit, (y + w) * unit], [x * unit, y * unit]]
    return [sq(0, 0, 3 * k + 1)] + [sq(1 + 3 * j, 1 + 3 * i, 2) for i in range(k) for j in range(k)]


def comb(teeth, unit=1e-6):
    """A base strip with `teeth` teeth one unit wide, one unit apart, ten units high."""
    w = 2 * teeth
    ring = [[0, 0], [w, 0], [w, 1]]
    for t in reversed(range(teeth)):
        ring += [[2 * t + 1.5, 1], [2 * t + 1.5, 11], [2 * t + 0.5, 11], [2 * t + 0.5, 1]]
    ring += [[0, 1], [0, 0]]
    return [[[x * unit, y * unit] for x, y in ring]]


def shoelace(points):
    return sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(points, points[1:] + points[:1])) / 2


@pytest.mark.parametrize("rings", [holes_square(75), comb(20_000)], ids=["holes", "comb"])
def test_simple_footprints_that_need_much_clipping_extrude(rings):
    # Each was refused by a fixed step budget: bridging 5 625 holes walks the ring once per hole,
    # and a 20 000-tooth comb needs many ear tests. The top cap covers the footprint exactly.
    n = sum(len(r) - 1 for r in rings)
    mesh = extrude([feature({}, geometry=poly(rings))])["unknown-0"]
    xyz, idx = mesh["coordinates"], mesh["indices"]
    caps = (len(idx) // 3 - 2 * n) // 2
    assert len(idx) == 3 * (2 * caps + 2 * n) and caps >= n - 2
    top = 0.0
    for t in range(caps):
        a, b, c = idx[6 * t + 3: 6 * t + 6]
        tri = [(xyz[3 * v], xyz[3 * v + 1]) for v in (a, b, c)]
        assert shoelace(tri) >= 0  # counter-clockwise, facing up
        top += shoelace(tri)
    rings_m = [[project(lon, lat) for lon, lat in r[:-1]] for r in rings]
    expected = abs(shoelace(rings_m[0])) - sum(abs(shoelace(r)) for r in rings_m[1:])
    assert top == pytest.approx(expected, rel=1e-9)


def test_rings_crossing_themselves_are_refused_with_their_budget():
    rng = random.Random(3)
    rings = [[[rng.uniform(0, 1e-3), rng.uniform(0, 1e-3)] for _ in range(1600)] for _ in range(3)]
    budget = "the polygon of 1600 vertices crosses itself past its budget of 1844800 steps for splitting it"
    with pytest.raises(ValueError) as e:
        extrude([feature({}, geometry=poly([r])) for r in rings])
    assert str(e.value) == "footprint unknown-0: " + budget
    layers = {"L": {"features": [{"geometry": {"type": "Polygon", "coordinates": [rings[0]]}}]}}
    with pytest.raises(ValueError) as e:
        qc.geojson_layers_to_dotbim(json.dumps(layers))
    assert str(e.value) == "layer L: earcut failed: " + budget


def test_deep_nesting_is_refused_by_the_reader():
    doc = '{"features":[' + "[" * 200 + "]" * 200 + "]}"
    for fn in (lambda d: qc.buildings_normalize(d, "osm"), lambda d: qc.extrude_footprints_to_dotbim(d, 0, 0, 1)):
        with pytest.raises(ValueError) as e:
            fn(doc)
        assert " at line 1 column " in str(e.value)


def test_a_repeated_features_member_keeps_its_last_value():
    one = dumps([feature({"source_id": "a"})])
    two = dumps([feature({"source_id": "b"}), feature({"source_id": "c"})])
    cases = [
        ('{"features":%s,"features":%s}' % (one, two), ["b", "c"]),
        ('{"features":%s,"features":null}' % one, []),
        ('{"features":"x","features":%s}' % two, ["b", "c"]),
    ]
    for doc, ids in cases:
        out = json.loads(qc.buildings_normalize(doc, "osm"))
        assert [f["properties"]["source_id"] for f in out["features"]] == ids
        assert list(json.loads(qc.extrude_footprints_to_dotbim(doc, 0, 0, 1))) == ids
    for fn in (lambda d: qc.buildings_normalize(d, "osm"), lambda d: qc.extrude_footprints_to_dotbim(d, 0, 0, 1)):
        with pytest.raises(ValueError) as e:
            fn('{"features":%s,"features":{}}' % one)
        assert "FeatureCollection object with a `features` array" in str(e.value)


def test_json_faults_after_the_features_win():
    doc = '{"features":%s,"x":[1,}' % dumps([feature({})])
    for fn in (lambda d: qc.buildings_normalize(d, ""), lambda d: qc.extrude_footprints_to_dotbim(d, 0, float("nan"), 1)):
        with pytest.raises(ValueError) as e:
            fn(doc)
        assert str(e.value).startswith("expected value at line 1 column ")


@pytest.mark.parametrize("sid", ["\x01" * 4000, "\u00e9\"\\" * 2000, "b"])
def test_extrusion_text_holds_long_escaped_ids_and_long_numbers(sid):
    # Each mesh is written straight into a buffer sized once from a bound; ids that escape to six
    # bytes a character and coordinates of seventeen digits must fit it and read back whole.
    rng = random.Random(5)
    feats = []
    for i in range(400):
        x, y = 13.0 + rng.uniform(-0.5, 0.5), 52.0 + rng.uniform(-0.5, 0.5)
        w = rng.uniform(1e-7, 1e-3)
        ring = [[x, y], [x + w, y], [x + w, y + w], [x, y + w], [x, y]]
        feats.append({"type": "Feature", "properties": {"source_id": f"{sid}{i % 7}", "height": 1 / 3 + i},
                      "geometry": {"type": "Polygon", "coordinates": [ring]}})
    text = dumps({"type": "FeatureCollection", "features": feats})
    meshes = json.loads(qc.extrude_footprints_to_dotbim(text, 13.1, 51.9, 9.0))
    assert list(meshes) == [f"{sid}{k}" for k in range(7)]
    plain = dict(zip((f"p{k}" for k in range(7)), meshes.values()))
    renamed = [dict(f, properties=dict(f["properties"], source_id=f"p{i % 7}")) for i, f in enumerate(feats)]
    again = json.loads(qc.extrude_footprints_to_dotbim(dumps({"type": "FeatureCollection", "features": renamed}),
                                                       13.1, 51.9, 9.0))
    assert again == plain
    assert all(len(m["coordinates"]) == 400 // 7 * 72 or len(m["coordinates"]) == (400 // 7 + 1) * 72
               for m in meshes.values())
