"""The older conversions: flat layer tessellation, mesh translation and bim wrapping, and the
whole-file map-data (FlatGeobuf) conversion to GeoJSON features on files written by GDAL
(tests/data/fgb), with GDAL's own reading as the oracle."""
import json
import math
import os
import random
import struct

import pytest

import quenlor_core as qc
from test_geodata_fgb import DATA, fixture, gdal_features, gdal_select, same

K = 0.017453292519943295
R = 6371000.0
SQUARE = [[0.001, 0.001], [0.002, 0.001], [0.002, 0.002], [0.001, 0.002], [0.001, 0.001]]


def dumps(v):
    return json.dumps(v, separators=(",", ":"))


def layer(*geometries):
    return {"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": g} for g in geometries]}


def polygon(*rings):
    return {"type": "Polygon", "coordinates": list(rings)}


def tess(doc):
    return json.loads(qc.geojson_layers_to_dotbim(dumps(doc)))


def fail(doc):
    with pytest.raises(ValueError) as e:
        qc.geojson_layers_to_dotbim(doc if isinstance(doc, str) else dumps(doc))
    return str(e.value)


def project(lon, lat, lon_min, lat_min):
    lon0, lat0 = lon_min * K, lat_min * K
    return ((lon * K) - lon0) * R * math.cos(lat0), ((lat * K) - lat0) * R


def check_triangles(mesh, expected_area=None):
    c, idx = mesh["coordinates"], mesh["indices"]
    assert len(idx) % 3 == 0
    area = 0.0
    for t in range(0, len(idx), 3):
        a, b, d = idx[t:t + 3]
        assert max(a, b, d) < len(c) // 3
        cross = (c[3 * b] - c[3 * a]) * (c[3 * d + 1] - c[3 * a + 1]) - (c[3 * b + 1] - c[3 * a + 1]) * (c[3 * d] - c[3 * a])
        assert cross >= 0
        area += cross / 2
    if expected_area is not None:
        assert area == pytest.approx(expected_area, rel=1e-9)


# --- flat layer tessellation -----------------------------------------------------------------

def test_empty_and_polygon_free_layers():
    assert qc.geojson_layers_to_dotbim("{}") == "{}"
    doc = {"num": 3, "nofeatures": {"type": "FeatureCollection"},
           "points": layer({"type": "Point", "coordinates": [1, 2]}, {"type": "LineString", "coordinates": [[0, 0], [1, 1]]})}
    assert tess(doc) == {"num": [], "nofeatures": [], "points": []}


def test_closed_square():
    out = tess({"L": layer(polygon(SQUARE))})
    [mesh] = out["L"]
    assert mesh["mesh_id"] == 0
    c = mesh["coordinates"]
    assert len(c) == 15 and c[12:15] == c[0:3] and c[2::3] == [0.0] * 5
    assert len(mesh["indices"]) == 6
    for k, (lon, lat) in enumerate(SQUARE):
        assert tuple(c[3 * k:3 * k + 2]) == project(lon, lat, 0.001, 0.001)  # bit for bit
    check_triangles(mesh, expected_area=c[3] * c[7])
    assert '"coordinates":[0.0,0.0,0.0,' in qc.geojson_layers_to_dotbim(dumps({"L": layer(polygon(SQUARE))}))


def test_origin_is_the_least_lon_and_lat_over_all_layers():
    doc = {"A": layer(polygon(SQUARE)), "B": layer({"type": "Point", "coordinates": [0.0005, 5]}),
           "C": layer({"type": "LineString", "coordinates": [[3, 0.0002], [4, 4]]})}
    [mesh] = tess(doc)["A"]
    assert tuple(mesh["coordinates"][0:2]) == project(0.001, 0.001, 0.0005, 0.0002)
    assert mesh["mesh_id"] == 0


def test_heights_ignored_and_multipolygons_in_order():
    ring3d = [[x, y, 99.0] for x, y in SQUARE]
    multi = {"type": "MultiPolygon", "coordinates": [[SQUARE], [[[p[0] + 0.01, p[1]] for p in SQUARE]]]}
    out = tess({"L": layer(polygon(ring3d), multi)})["L"]
    assert len(out) == 3 and all(m["mesh_id"] == 0 for m in out)
    assert out[0]["coordinates"][2::3] == [0.0] * 5
    assert out[2]["coordinates"][0] > out[1]["coordinates"][0]


def test_hole_and_random_polygons_against_the_projection():
    rng = random.Random(2)
    for _ in range(50):
        n = rng.randrange(4, 60)
        ring = []
        for k in range(n):
            t = 2 * math.pi * (k + rng.uniform(0.1, 0.9)) / n
            r = rng.uniform(0.006, 0.01)
            ring.append([8.5 + r * math.cos(t), 47.3 + r * math.sin(t)])
        hole = [[8.5 + 0.002 * math.cos(-2 * math.pi * k / 6), 47.3 + 0.002 * math.sin(-2 * math.pi * k / 6)] for k in range(6)]
        [mesh] = tess({"L": layer(polygon(ring, hole))})["L"]
        lon_min = min(p[0] for p in ring)
        lat_min = min(p[1] for p in ring)
        pts = ring + hole
        for k, (lon, lat) in enumerate(pts):
            assert tuple(mesh["coordinates"][3 * k:3 * k + 2]) == project(lon, lat, lon_min, lat_min)
        assert len(mesh["indices"]) == 3 * (len(pts) + 2 - 2)
        check_triangles(mesh)


@pytest.mark.parametrize("doc,text", [
    ({"L": layer(polygon())}, "layer L: empty polygon ring"),
    ({"L": layer(polygon([], [])), "P": layer({"type": "Point", "coordinates": [1, 1]})}, "layer L: empty polygon ring"),
    ({"L": layer(polygon())}, "layer L: empty polygon ring"),
    ({"L": layer({"type": "Polygon", "coordinates": []})}, "layer L: no finite coordinates in layer"),
    ({"L": layer(polygon([], SQUARE))}, "layer L: earcut failed: Unknown error"),
    ({"L": layer({"type": "Polygon", "coordinates": None})}, "layer L: Polygon coordinates not an array"),
    ({"L": layer({"type": "MultiPolygon", "coordinates": None})}, "layer L: MultiPolygon coordinates not an array"),
    ({"L": layer({"type": "MultiPolygon", "coordinates": [3]})}, "layer L: Polygon coordinates not an array"),
    ({"L": layer(polygon(3))}, "layer L: ring is not an array"),
    ({"L": layer(polygon([3]))}, "layer L: position is not an array"),
    ({"L": layer(polygon([["1", 2]]))}, "layer L: non-numeric position"),
    ({"L": layer(polygon([[1]]))}, "layer L: non-numeric position"),
    ({"A": layer(polygon(SQUARE)), "B": layer(polygon([["x", 1]]))}, "layer B: non-numeric position"),
])
def test_tessellation_errors(doc, text):
    if text == "layer L: empty polygon ring" and doc["L"]["features"][0]["geometry"]["coordinates"] == []:
        doc = dict(doc, P=layer({"type": "Point", "coordinates": [1, 1]}))  # a position exists somewhere
    assert fail(doc) == text


def test_skipped_geometries_and_reader_errors():
    doc = {"L": {"features": [3, {"geometry": None}, {"geometry": {"type": "Polygon"}},
                              {"geometry": {"type": "polygon", "coordinates": 5}}]}}
    assert tess(doc) == {"L": []}
    assert fail("[1]") == "invalid type: sequence, expected a map at line 1 column 0"
    assert fail("{").startswith("EOF while parsing an object at line 1")
    with pytest.raises(TypeError):
        qc.geojson_layers_to_dotbim(b"{}")


def test_hostile_sizes():
    n = 1_000_000
    ring = [[8.5 + 0.01 * math.cos(2 * math.pi * k / n), 47.3 + 0.01 * math.sin(2 * math.pi * k / n)] for k in range(n)]
    out = qc.geojson_layers_to_dotbim(dumps({"L": layer(polygon(ring))}))
    assert out.count(",") > 3 * n
    deep = '{"L":{"features":[{"geometry":{"type":"Polygon","coordinates":' + "[" * 100_000 + "]" * 100_000 + "}}]}}"
    assert fail(deep).startswith("recursion limit exceeded at line 1 column ")


# --- translation and bim wrapping ------------------------------------------------------------

def test_translate_meshes():
    assert qc.translate_meshes("[]", 0, 0, 1, 1) == "[]"
    assert qc.translate_meshes("[3,{}]", 0, 0, 1, 1) == (
        '[{"mesh_id":0,"coordinates":[],"indices":[]},{"mesh_id":0,"coordinates":[],"indices":[]}]')
    mesh = '[{"mesh_id":"a","coordinates":[0,0,7],"indices":[0,1,2],"name":"x"}]'
    assert qc.translate_meshes(mesh, 10, 20, 15, 18) == '[{"mesh_id":"a","coordinates":[5.0,-2.0,7.0],"indices":[0,1,2]}]'


@pytest.mark.parametrize("doc,text", [
    ('[{"coordinates":null}]', "mesh 0: coordinates is not an array"),
    ('[{"coordinates":[1,2]}]', "mesh 0: coordinates length not divisible by 3"),
    ('[{"coordinates":[1,"2",3]}]', "mesh 0: non-numeric coordinate"),
    ('[{},{"coordinates":[1,2,3]},{"coordinates":{}}]', "mesh 2: coordinates is not an array"),
    ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
])
def test_translate_errors(doc, text):
    with pytest.raises(ValueError) as e:
        qc.translate_meshes(doc, 0, 0, 1, 1)
    assert str(e.value) == text


@pytest.mark.parametrize("shift,mesh", [((0, 0, float("inf"), 0), 0), ((0, 0, 0, float("nan")), 0),
                                        ((-1e308, 0, 1e308, 0), 0), ((0, 0, 1e308, 0), 1)])
def test_translate_refuses_what_only_null_could_carry(shift, mesh):
    """A shift that is not finite, or one that carries a coordinate past the largest double, is
    refused instead of writing null; meshes without coordinates have nothing to carry."""
    with pytest.raises(ValueError) as e:
        qc.translate_meshes('[{"coordinates":[0,0,0]},{"coordinates":[1e308,1e308,0]}]', *shift)
    assert str(e.value) == "mesh %d: translated coordinate is not finite" % mesh
    assert qc.translate_meshes('[{"mesh_id":1}]', *shift) == '[{"mesh_id":1,"coordinates":[],"indices":[]}]'


def test_wrap_mesh_to_bim_file():
    assert qc.wrap_mesh_to_bim_file("{}", "g1") == (
        '{"schema_version":"1.0.0","meshes":[{"mesh_id":0,"coordinates":[],"indices":[]}],"elements":[{"mesh_id":0,'
        '"vector":{"x":0.0,"y":0.0,"z":0.0},"rotation":{"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0},"guid":"g1","info":{},'
        '"color":{"r":76,"g":140,"b":43,"a":255}}]}')
    out = json.loads(qc.wrap_mesh_to_bim_file('{"mesh_id":5,"coordinates":[1,2,3],"indices":"abc"}', "x"))
    assert out["meshes"] == [{"mesh_id": 5, "coordinates": [1, 2, 3], "indices": "abc"}]
    assert '"coordinates":[1,2,3]' in qc.wrap_mesh_to_bim_file('{"coordinates":[1,2,3]}', "x")
    assert json.loads(qc.wrap_mesh_to_bim_file("[1,2]", "g"))["meshes"] == [{"mesh_id": 0, "coordinates": [], "indices": []}]


def test_str_only_arguments():
    for call in (lambda: qc.wrap_mesh_to_bim_file(b"{}", "g"), lambda: qc.wrap_mesh_to_bim_file("{}", b"g"),
                 lambda: qc.translate_meshes(b"[]", 0, 0, 0, 0), lambda: qc.translate_meshes("[]", "0", 0, 0, 0)):
        with pytest.raises(TypeError):
            call()


def test_registration_order():
    names = [n for n in ("geojson_layers_to_dotbim", "translate_meshes", "wrap_mesh_to_bim_file", "fgb_to_features")
             if n in qc.__all__]
    assert [qc.__all__.index(n) for n in names] == sorted(qc.__all__.index(n) for n in names)


def test_repeated_names_keep_the_tree_readers_meaning():
    # A repeated layer keeps its first place and its last value; a superseded value's positions do
    # not move the origin. A repeated `features` member keeps its last value.
    far_west = dumps(layer({"type": "Point", "coordinates": [-50, -50]}))
    square = dumps(layer(polygon(SQUARE)))
    doc = '{"A":%s,"B":%s,"A":%s}' % (far_west, square, dumps(layer()))
    out = json.loads(qc.geojson_layers_to_dotbim(doc))
    assert list(out) == ["A", "B"] and out["A"] == []
    assert out["B"][0]["coordinates"][0:2] == [0.0, 0.0]
    doc2 = '{"L":{"features":%s,"features":[]}}' % dumps(layer(polygon([["x", 1]]))["features"])
    assert json.loads(qc.geojson_layers_to_dotbim(doc2)) == {"L": []}



@pytest.mark.parametrize("name", ["points1", "points17", "points100", "polygons100", "points100_noindex", "typed"])
def test_all_features_match_gdal(name):
    out = qc.fgb_to_features(fixture(name))
    assert isinstance(out, str)
    feats = json.loads(out)
    assert all(list(f) == ["type", "properties", "geometry"] for f in feats)
    same(feats, gdal_features(name))


@pytest.mark.parametrize("name", ["points100", "polygons100"])
def test_box_selects_by_the_index(name):
    path = os.path.join(DATA, name + ".fgb")
    data = fixture(name)
    boxes = [[0, 0, 3, 3], [100, 100, 101, 101], [0.5, 0.25, 0.5, 0.25], [1.5, 0, 2, 1.5], [-1, -1, 30, 30]]
    for box, expected in zip(boxes, gdal_select(path, boxes, by_id=True)):
        feats = json.loads(qc.fgb_to_features(data, box))
        assert sorted(f["properties"]["id"] for f in feats) == sorted(expected), box
    assert qc.fgb_to_features(data, [100, 100, 101, 101]) == "[]"
    assert qc.fgb_to_features(data, bbox=None) == qc.fgb_to_features(data)


def test_index_missing_and_truncation():
    noindex = fixture("points100_noindex")
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(noindex, [0, 0, 1, 1])
    assert str(e.value) == "flatgeobuf decode: Index missing"
    assert len(json.loads(qc.fgb_to_features(noindex))) == 100
    data = fixture("points17")
    lay = qc.fgb_layout(data)
    # Cut after the fifth whole record: the features present, without error.
    at = lay["features_offset"]
    for _ in range(5):
        at += 4 + struct.unpack_from("<I", data, at)[0]
    assert len(json.loads(qc.fgb_to_features(data[:at]))) == 5
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(data[: at + 7])
    assert str(e.value) == "flatgeobuf decode: failed to fill whole buffer"
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(b"fgc\x03fgb\x00" + bytes(8))
    assert str(e.value) == "flatgeobuf decode: Missing magic bytes. Is this an fgb file?"


def test_arguments():
    data = fixture("points17")
    with pytest.raises(ValueError, match="argument 'bbox': expected a sequence of length 4 \\(got 0\\)"):
        qc.fgb_to_features(data, [])
    with pytest.raises(TypeError, match="argument 'bbox'"):
        qc.fgb_to_features(data, [0, 0, "x", 1])
    with pytest.raises(TypeError, match="argument 'bytes'"):
        qc.fgb_to_features(bytearray(data))
    assert qc.fgb_to_features(bytes=data, bbox=(0, 0, 1, 1)) == qc.fgb_to_features(data, [0, 0, 1, 1])
