"""The per-tile layer functions: assign_vegetation_to_tiles, dedup_vegetation_features,
assign_ground_materials_to_tiles and validate_ground_layers."""
import json
import math
import random

import pytest

import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0
WIND = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0, "step_m": 256.0,
        "step_cells": 256, "cell_size_m": 1.0}
OTHER = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 768.0, "step_m": 512.0,
         "step_cells": 512, "cell_size_m": 1.0}
POLYGON = {"type": "Polygon", "coordinates": [[[13.2, 52.5], [13.4, 52.45], [13.3, 52.6], [13.2, 52.5]]]}
LON0, LAT0 = 13.2, 52.45


def project(lon, lat):
    c = math.cos(LAT0 * K)
    return ((lon * K - LON0 * K) * R) * c, (lat * K - LAT0 * K) * R


def degrees(x, y):
    c = math.cos(LAT0 * K)
    return LON0 + x / (R * c) / K, LAT0 + y / R / K


def tiles_of(n, shuffle=None):
    tiles = [{"row": r, "col": c, "tileId": f"tile-{r}-{c}"} for r in range(n) for c in range(n)]
    if shuffle:
        shuffle.shuffle(tiles)
    return tiles


def context_box(t, cfg):
    m = (cfg["context_size_m"] - cfg["inference_size_m"]) * 0.5
    sx = (t["col"] + 0.5) * cfg["step_m"] - 0.5 * cfg["inference_size_m"]
    sy = (t["row"] + 0.5) * cfg["step_m"] - 0.5 * cfg["inference_size_m"]
    return sx - m, sy - m, (cfg["inference_size_m"] + sx) + m, (cfg["inference_size_m"] + sy) + m


def assign_veg(veg, tiles, cfg=OTHER, polygon=POLYGON):
    return json.loads(qc.assign_vegetation_to_tiles(json.dumps(veg), json.dumps(tiles), json.dumps(polygon),
                                                    json.dumps(cfg)))


@pytest.mark.parametrize("cfg", [WIND, OTHER], ids=["wind", "other"])
def test_point_trees_reach_the_tiles_the_rule_gives(cfg):
    rng = random.Random(21)
    tiles = tiles_of(6, rng)
    extent = 6 * cfg["step_m"] + 300
    veg = {}
    for i in range(3000):
        lon, lat = degrees(rng.uniform(-300, extent), rng.uniform(-300, extent))
        veg[f"tree-{i}"] = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat, 12.5]},
                            "properties": {"h": i}}
    out = assign_veg(veg, tiles, cfg)
    assert list(out) == sorted(t["tileId"] for t in tiles)
    for t in tiles:
        lo_x, lo_y, hi_x, hi_y = context_box(t, cfg)
        expected = []
        for key, f in veg.items():
            x, y = project(*f["geometry"]["coordinates"][:2])
            if lo_x < x < hi_x and lo_y < y < hi_y:
                expected.append(key)
        assert list(out[t["tileId"]]) == expected
        for key in expected:
            assert out[t["tileId"]][key] == veg[key]


def test_vegetation_examples():
    tiles = [{"row": 0, "col": 1, "tileId": "b"}, {"row": 0, "col": 0, "tileId": "a"}, {"row": 3, "col": 3, "tileId": "z"}]
    veg = {"p": {"geometry": {"type": "Point", "coordinates": list(degrees(500, 100))}},
           "q": {"geometry": {"type": "Point", "coordinates": list(degrees(100, 100))}},
           "sq": {"geometry": {"type": "Polygon", "coordinates": [[list(degrees(90, 90)), list(degrees(110, 90)),
                                                                     list(degrees(110, 110)), list(degrees(90, 110))]]}},
           "skip": {"geometry": {"type": "LineString", "coordinates": []}}, "nogeom": {"id": 1}, "num": 3}
    out = assign_veg(veg, tiles)
    assert list(out) == ["a", "b", "z"]
    assert list(out["a"]) == ["p", "q", "sq"] and list(out["b"]) == ["p"] and out["z"] == {}
    # A polygon given as a Feature leaves every tile empty, even with a geometry that would be refused.
    bad = {"l": {"geometry": {"type": "LineString", "coordinates": [[1, 2]]}}}
    assert assign_veg(bad, tiles, polygon={"type": "Feature", "geometry": POLYGON}) == {"a": {}, "b": {}, "z": {}}
    assert assign_veg({}, []) == {}
    with pytest.raises(ValueError) as e:
        assign_veg({'a"b': bad["l"]}, [])
    assert str(e.value) == ('Vegetation feature "a\\"b" has geometry type "LineString", so it cannot be placed on a '
                            "tile. Supported: Point (used as-is), Polygon and MultiPolygon (seated at the outer ring's "
                            "centroid).")


@pytest.mark.parametrize("fn", [qc.assign_vegetation_to_tiles, qc.assign_ground_materials_to_tiles])
def test_assignment_arguments(fn):
    good = ["{}", "[]", json.dumps(POLYGON), json.dumps(OTHER)]
    cases = [
        ((0, "[1]"), "invalid type: sequence, expected a map at line 1 column 0"),
        ((0, "{"), "EOF while parsing an object at line 1 column 1"),
        ((1, '[{"row": 0, "col": 0}]'), "each tile needs row, col, tileId"),
        ((2, "{x"), "key must be a string at line 1 column 2"),
        ((3, "solar"), 'config_json must be a TilingConfig object (dataclasses.asdict(config)), not an analysis-type '
                       'name (e.g. "solar"). JSON parse error: expected value at line 1 column 1'),
        ((3, '"solar"'), "config missing 'inference_size_m'"),
        ((3, json.dumps({**OTHER, "step_cells": 0})),
         "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=0 > inference_size_cells=512"),
    ]
    for (at, value), message in cases:
        args = list(good)
        args[at] = value
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        fn(b"{}", *good[1:])
    assert "cannot be converted to 'PyString'" in str(e.value)


def test_dedup_keys():
    features = [{"id": 5, "n": 1}, {"id": "5", "n": 2}, {"properties": {"osmid": 0, "@id": "node/1"}},
                {"properties": {"osmid": 17}}, {"id": True},
                {"geometry": {"type": "Point", "coordinates": [13.4049541, 52.52000049]}},
                {"geometry": {"type": "Point", "coordinates": [13.4049539, 52.5200001]}},
                {"geometry": {"type": "LineString", "coordinates": [[1, 2]]}}, "x"]
    out = json.loads(qc.dedup_vegetation_features(json.dumps([None, {"features": features}, {"features": []}, {}])))
    assert list(out) == ["5", "node/1", "17", "True", "13.404954,52.52"]
    assert out["5"] == {"id": 5, "n": 1}
    assert out["13.404954,52.52"]["geometry"]["coordinates"] == [13.4049541, 52.52000049]
    assert qc.dedup_vegetation_features("[null, {}, {\"features\": []}]") == "{}"
    with pytest.raises(ValueError) as e:
        qc.dedup_vegetation_features("{}")
    assert str(e.value) == "invalid type: map, expected a sequence at line 1 column 0"


def test_ground_assignment_labels_and_boxes():
    tiles = [{"row": 0, "col": 1, "tileId": "b"}, {"row": 0, "col": 0, "tileId": "a"}]
    sq = [[list(degrees(100, 100)), list(degrees(200, 100)), list(degrees(200, 200)), list(degrees(100, 100))]]
    wide = [[list(degrees(500, 100)), list(degrees(600, 100)), list(degrees(600, 200)), list(degrees(500, 100))]]
    layers = {"soil": {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"material": "old", "k": 1}, "geometry": {"type": "Polygon", "coordinates": sq}},
        {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": wide}},
        {"type": "Feature", "geometry": {"type": "GeometryCollection", "geometries": []}}]},
        "water": {"features": [{"properties": None, "geometry": {"type": "MultiPoint", "coordinates": wide[0]}}]}}
    out = json.loads(qc.assign_ground_materials_to_tiles(json.dumps(layers), json.dumps(tiles), json.dumps(POLYGON),
                                                         json.dumps(OTHER)))
    assert list(out) == ["a", "b"]
    assert list(out["a"]) == ["soil", "water"] and list(out["b"]) == ["soil", "water"]
    a_soil = out["a"]["soil"]
    assert a_soil["type"] == "FeatureCollection" and len(a_soil["features"]) == 2
    assert list(a_soil["features"][0]["properties"].items()) == [("material", "soil"), ("k", 1)]
    assert list(a_soil["features"][1]) == ["type", "geometry", "properties"]
    assert a_soil["features"][1]["properties"] == {"material": "soil"}
    assert out["b"]["soil"]["features"] == [a_soil["features"][1]]
    assert out["a"]["water"]["features"][0]["properties"] == {"material": "water"}
    assert list(out["a"]["water"]["features"][0]) == ["properties", "geometry"]


GROUND_NAMES = "asphalt, concrete, soil, vegetation, water"


@pytest.mark.parametrize("doc, message", [
    ("{}", None),
    ('{" WATER ": {}, "Asphalt": 1}', None),
    ('{"\u00a0water\u3000": 1}', None),
    ('{"\u200bwater": 1}', "ground_materials layer `\u200bwater` is not a material the simulation knows. Accepted "
                          f"names are: {GROUND_NAMES}. An unknown name reaches the model as an unknown material and "
                          "produces a wrong thermal result."),
    ('{"a": ', "ground_materials is not valid JSON: EOF while parsing a value at line 1 column 6"),
    ("[]", "ground_materials must be a JSON object of {material_name: FeatureCollection}"),
    ('{"\\t ": 1}', "ground_materials contains an empty layer name"),
    ('{"water": 1, "WATER": 2}', "ground_materials layers `water` and `WATER` are the same material `water`"),
    ('{"0123ABCD-0123-0123-0123-0123456789AB": 1}',
     "ground_materials keys must be material names, not registry UUIDs. Key `0123ABCD-0123-0123-0123-0123456789AB` "
     "looks like a registry id. Re-key each layer by its `features[].properties.material` value "
     f"({GROUND_NAMES}), and join the features that resolve to the same name."),
    ('{"grass": {}}', f"ground_materials layer `grass` is not a material the simulation knows. Accepted names are: "
                      f"{GROUND_NAMES}. An unknown name reaches the model as an unknown material and produces a wrong "
                      "thermal result."),
])
def test_validate_ground_layers(doc, message):
    for arg in (doc, doc.encode()):
        if message is None:
            assert qc.validate_ground_layers(arg) is None
        else:
            with pytest.raises(ValueError) as e:
                qc.validate_ground_layers(arg)
            assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        qc.validate_ground_layers(None)
    assert str(e.value) == "expected a document as str or bytes"


def test_vegetation_is_written_back_from_its_parsed_value():
    lon, lat = degrees(100, 100)
    tiles = [{"row": 0, "col": 0, "tileId": "a"}]
    doc = ('{"t": 1, "f": {"geometry": {"type": "Point", "coordinates": [%r, %r]}, "p": {"a": 1, "a": 2.50},'
           ' "n": [1e2, -0, 7, "\\u00e9"], "geometry": {"type": "Point", "coordinates": [%r, %r]}}, "t": {"geometry":'
           ' {"type": "Point", "coordinates": [%r, %r]}}}') % (lon + 1, lat, lon, lat, lon, lat)
    out = qc.assign_vegetation_to_tiles(doc, json.dumps(tiles), json.dumps(POLYGON), json.dumps(OTHER))
    # A repeated key keeps its first place and its last value, at every depth; numbers are written
    # as the JSON writer writes them.
    assert out == ('{"a":{"t":{"geometry":{"type":"Point","coordinates":[%r,%r]}},"f":{"geometry":{"type":"Point",'
                   '"coordinates":[%r,%r]},"p":{"a":2.5},"n":[100.0,-0.0,7,"\u00e9"]}}}') % (lon, lat, lon, lat)


def test_large_maps_read_as_small_ones():
    # A map of a megabyte or more is read member by member from its outline (on the pool); the
    # answer, the merge of repeated keys and every reader error must be those of one reading.
    lon, lat = degrees(100, 100)
    tiles = json.dumps([{"row": 0, "col": 0, "tileId": "a"}])
    args = (tiles, json.dumps(POLYGON), json.dumps(OTHER))
    filler = ", ".join('"z%d": {"geometry": null, "p": "%s"}' % (i, "x" * 40) for i in range(25000))
    doc = ('{"t": 1, "f": {"geometry": {"type": "Point", "coordinates": [%r, %r]}, "p": {"a": 1, "a": 2.50},'
           ' "geometry": {"type": "Point", "coordinates": [%r, %r]}}, %s, "t": {"geometry": {"type": "Point",'
           ' "coordinates": [%r, %r]}}, "z7": {"geometry": {"type": "Point", "coordinates": [%r, %r]}}}'
           ) % (lon + 1, lat, lon, lat, filler, lon, lat, lon, lat)
    assert len(doc) > 1 << 20
    out = json.loads(qc.assign_vegetation_to_tiles(doc, *args))
    assert list(out["a"]) == ["t", "f", "z7"]
    assert out["a"]["f"]["p"] == {"a": 2.5}
    assert out == json.loads(qc.assign_vegetation_to_tiles(json.dumps(json.loads(doc)), *args))
    # Faults anywhere: the same text and position as the tree reader gives for the document.
    faulty = [doc[:-1], doc + " x", doc.replace('"z9"', '"z9\x01"'), doc.replace('"z12": {', '"z12": {,'),
              doc.replace('"z13": {"geometry": null', '"z13": {"geometry": nul'), doc.replace('"z14"', "z14"),
              doc.replace('"p": "xx', '"p": "\\q', 1), doc.replace('"z15": {', '"z15": [', 1),
              doc.replace('null', '1e999', 1), doc.replace('"z20": {"geometry": null', '"z20": {"geometry": ' + "[" * 130 + "]" * 130)]
    for bad in faulty:
        with pytest.raises(ValueError) as ours:
            qc.assign_vegetation_to_tiles(bad, *args)
        with pytest.raises(ValueError) as tree:
            qc.assign_ground_materials_to_tiles(bad, *args)
        assert str(ours.value) == str(tree.value)
