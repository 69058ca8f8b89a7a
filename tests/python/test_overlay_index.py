"""Source catalogues: the city-overlay registry (box candidates, outline and point tests) and the
map-data file index selection, with shapely as the oracle of intersection and strict containment."""
import json
import random

import pytest
import quenlor_core as qc

shapely = pytest.importorskip("shapely")
from shapely.geometry import Point, Polygon, box  # noqa: E402


def city(cid, bbox, **extra):
    c = {"id": cid, "source_key": "k-" + cid, "bbox": bbox, "polygon_url": f"https://x/{cid}.geojson",
         "layers": {"buildings": "b.fgb", "ground": None, "trees_overlay": "t.fgb"}}
    c.update(extra)
    return c


def candidates(reg, w, s, e, n):
    out = qc.overlay_bbox_candidates(json.dumps(reg), w, s, e, n)
    assert isinstance(out, str)
    return json.loads(out)


# ---- stage 1 -----------------------------------------------------------------------------------

def test_registry_shapes():
    assert qc.overlay_bbox_candidates("{}", 0, 0, 1, 1) == "[]"
    assert qc.overlay_bbox_candidates('{"cities": null, "version": 3}', 0, 0, 1, 1) == "[]"
    with pytest.raises(ValueError, match=r"^`cities` is present but is not a JSON array$"):
        qc.overlay_bbox_candidates('{"cities": {}}', 0, 0, 1, 1)
    with pytest.raises(ValueError, match=r"^sources.json registry malformed: top-level sources.json is not an object$"):
        qc.overlay_bbox_candidates("[]", 0, 0, 1, 1)
    with pytest.raises(ValueError, match=r" at line 1 column "):
        qc.overlay_bbox_candidates("{", 0, 0, 1, 1)
    with pytest.raises(TypeError):
        qc.overlay_bbox_candidates(b"{}", 0, 0, 1, 1)


def test_touching_boxes_and_record_forms():
    reg = {"cities": [
        city("edge", [1, 0, 2, 1]),
        city("corner", [1, 1, 2, 2]),
        city("far", [5, 5, 6, 6]),
        {"id": "nolayers", "bbox": [0, 0, 1, 1], "polygon_url": "u"},
        {"id": "bad", "bbox": [0, 0, 1], "polygon_url": "u", "layers": {}},
        {"id": "bad2", "bbox": [0, 0, 1, 1], "polygon_url": "u", "layers": {"ground": 3}},
        {"id": "plain", "bbox": [0, 0, 1, 1], "polygon_url": "u", "layers": {}},
        ["arr", None, [0.5, 0.5, 0.6, 0.6], "u2", ["b", None, None]],
        ["short", None, [0.5, 0.5, 0.6, 0.6], "u2"],
        city("reversed", [1, 1, 0, 0]),
    ]}
    got = candidates(reg, 0, 0, 1, 1)
    assert [c["id"] for c in got] == ["edge", "corner", "plain", "arr", "reversed"]
    assert got[2] == {"id": "plain", "source_key": None, "bbox": [0.0, 0.0, 1.0, 1.0], "polygon_url": "u",
                      "layers": {"buildings": None, "ground": None, "trees_overlay": None}}
    assert got[3]["layers"] == {"buildings": "b", "ground": None, "trees_overlay": None}
    text = qc.overlay_bbox_candidates(json.dumps({"cities": [city("c", [16, 48, 17, 49])]}), 16, 48, 16.5, 48.5)
    assert text == ('[{"id":"c","source_key":"k-c","bbox":[16.0,48.0,17.0,49.0],"polygon_url":"https://x/c.geojson",'
                    '"layers":{"buildings":"b.fgb","ground":null,"trees_overlay":"t.fgb"}}]')
    # A reversed AOI is allowed here; NaN excludes.
    assert [c["id"] for c in candidates(reg, 1, 1, 0, 0)] == ["plain"]
    assert candidates(reg, float("nan"), 0, 1, 1) == []


# ---- stage 2 and points --------------------------------------------------------------------------

SQUARE_WITH_HOLE = {"type": "Polygon", "coordinates": [
    [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]],
    [[4, 4], [6, 4], [6, 6], [4, 6], [4, 4]]]}


def inter(geom, w, s, e, n):
    return qc.overlay_aoi_intersects_polygon(json.dumps(geom), w, s, e, n)


def test_stage_two_cases():
    assert inter(SQUARE_WITH_HOLE, 10, 10, 11, 11) is True  # corner touch
    assert inter(SQUARE_WITH_HOLE, 4.5, 4.5, 5.5, 5.5) is False  # inside the hole
    assert inter(SQUARE_WITH_HOLE, 4, 4, 5, 5) is True  # touching the hole's ring
    assert inter(SQUARE_WITH_HOLE, -5, -5, 20, 20) is True  # outline inside the AOI
    assert inter(SQUARE_WITH_HOLE, 11, 11, 12, 12) is False
    feature = {"type": "Feature", "geometry": SQUARE_WITH_HOLE, "properties": {}}
    assert inter(feature, 1, 1, 2, 2) is True
    coll = {"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": None},
                                                      {"type": "Feature", "geometry": SQUARE_WITH_HOLE}, 3]}
    assert inter(coll, 1, 1, 2, 2) is True
    with pytest.raises(ValueError, match=r"^invalid bbox: min_lon > max_lon or min_lat > max_lat$"):
        inter(SQUARE_WITH_HOLE, 2, 1, 1, 2)
    assert candidates({"cities": []}, 2, 1, 1, 2) == []


@pytest.mark.parametrize("geom,message", [
    ({"type": "LineString", "coordinates": [[0, 0], [1, 1]]}, "polygon GeoJSON has no usable Polygon/MultiPolygon geometry"),
    ({"type": "GeometryCollection", "geometries": [SQUARE_WITH_HOLE]},
     "polygon GeoJSON has no usable Polygon/MultiPolygon geometry"),
    ({"type": "Polygon", "coordinates": [[[0, 0], [1], [1, 1], [0, 0]]]},
     "polygon GeoJSON malformed: malformed Polygon coordinates"),
    ({"type": "Polygon"}, "polygon GeoJSON malformed: Polygon has no coordinates"),
    ({"type": "MultiPolygon", "coordinates": 3}, "polygon GeoJSON malformed: MultiPolygon coordinates not an array"),
    ({"type": "MultiPolygon", "coordinates": [[]]}, "polygon GeoJSON malformed: malformed MultiPolygon member"),
    ({"type": "Feature"}, "polygon GeoJSON malformed: Feature has no geometry"),
    ({"type": "FeatureCollection"}, "polygon GeoJSON malformed: FeatureCollection has no features"),
    ({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": None}]},
     "polygon GeoJSON has no usable Polygon/MultiPolygon geometry"),
])
def test_outline_errors(geom, message):
    with pytest.raises(ValueError) as e:
        inter(geom, 0, 0, 1, 1)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        qc.overlay_point_in_polygon(json.dumps(geom), 0.5, 0.5)
    assert str(e.value) == message


@pytest.mark.parametrize("x,y,inside", [
    (1, 1, True), (0, 5, False), (10, 10, False), (5, 0, False), (5, 5, False), (4, 5, False), (4, 4, False),
    (3.999999, 5, True), (11, 5, False), (0.1, 0.1 + 1e-15, True),
])
def test_point_cases(x, y, inside):
    assert qc.overlay_point_in_polygon(json.dumps(SQUARE_WITH_HOLE), x, y) is inside


def test_random_points_against_shapely_contains():
    rng = random.Random(3)
    outer = [(0.13 * i % 1.7 + 10 * __import__("math").cos(i * 0.21), 10 * __import__("math").sin(i * 0.21))
             for i in range(30)]
    outer.append(outer[0])
    holes = [[(1, 1), (3, 1), (3, 3), (1, 3), (1, 1)], [(-4, -4), (-2, -5), (-3, -2), (-4, -4)]]
    poly = Polygon(outer, holes)
    assert poly.is_valid
    geom = {"type": "Polygon", "coordinates": [[list(p) for p in outer]] + [[list(p) for p in h] for h in holes]}
    text = json.dumps(geom)
    pts = [(rng.uniform(-11, 11), rng.uniform(-11, 11)) for _ in range(1600)]
    # and points exactly on rings (vertices and grid-aligned edges)
    pts += [p for h in holes for p in h] + outer[:50]
    pts += [(2, 1), (1, 2.5), (3, 2), (2.5, 3)]
    pts += [(rng.choice([1.0, 3.0]), rng.uniform(0, 4)) for _ in range(200)]
    pts += [(rng.uniform(0, 4), rng.choice([1.0, 3.0])) for _ in range(200)]
    for x, y in pts:
        assert qc.overlay_point_in_polygon(text, x, y) is poly.contains(Point(x, y)), (x, y)


def test_stage_two_against_shapely():
    rng = random.Random(4)
    poly = Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], [[(4, 4), (6, 4), (6, 6), (4, 6)]])
    text = json.dumps({"type": "Polygon", "coordinates": [
        [[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], [[4, 4], [6, 4], [6, 6], [4, 6], [4, 4]]]})
    for _ in range(300):
        x, y = rng.choice([rng.uniform(-2, 12), float(rng.randint(-2, 12))]), rng.uniform(-2, 12)
        w, h = rng.uniform(0.1, 3), rng.uniform(0.1, 3)
        assert qc.overlay_aoi_intersects_polygon(text, x, y, x + w, y + h) is poly.intersects(box(x, y, x + w, y + h))


def test_many_cities_are_read():
    reg = {"cities": [city(f"c{i}", [i % 360 - 180, 0, i % 360 - 179, 1]) for i in range(100_000)]}
    got = candidates(reg, 0, 0, 0.5, 0.5)
    assert [c["id"] for c in got] == [f"c{i}" for i in range(100_000) if i % 360 in (179, 180)]


def test_deep_nesting_is_refused():
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        qc.overlay_bbox_candidates('{"cities":' + "[" * 200 + "]" * 200 + "}", 0, 0, 1, 1)
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        qc.overture_select_files('{"release":"r","files":[],"x":' + "[" * 200 + "]" * 200 + "}", 0, 0, 1, 1)


# ---- the file index ------------------------------------------------------------------------------

def manifest(files, **extra):
    m = {"release": "2024-01", "collection": "buildings", "files": files}
    m.update(extra)
    return json.dumps(m)


def file(url, bbox, **extra):
    f = {"url": url, "key": url.split("/")[-1], "bbox": bbox, "num_rows": 10, "num_row_groups": 2}
    f.update(extra)
    return f


def test_selection():
    files = [file("u/a", [0, 0, 1, 1]), file("u/b", [1, 1, 2, 2]), file("u/c", [5, 5, 6, 6]),
             file("u/a", [0.5, 0.5, 0.7, 0.7]), ["u/d", "d", [0, 0, 0.1, 0.1]],
             ["u/e", "e", [0, 0, 0.1, 0.1], None, 3]]
    got = qc.overture_select_files(manifest(files), 0.5, 0.5, 1, 1)
    assert got == ["u/a", "u/b", "u/a"]
    assert qc.overture_select_files(manifest(files).encode(), 0, 0, 0.1, 0.1) == ["u/a", "u/d", "u/e"]
    assert qc.overture_select_files(manifest([]), 0, 0, 1, 1) == []
    m = json.loads(manifest(files))
    del m["collection"]
    assert qc.overture_select_files(json.dumps(m), 0, 0, 0.1, 0.1) == ["u/a", "u/d", "u/e"]
    assert qc.overture_select_files('["r", null, [["u/x", "x", [0, 0, 1, 1]]]]', 0, 0, 1, 1) == ["u/x"]


def sel_err(doc, *box):
    with pytest.raises(ValueError) as e:
        qc.overture_select_files(doc, *(box or (0, 0, 1, 1)))
    return str(e.value)


def test_manifest_errors():
    assert sel_err('{"release": "r"}').startswith("invalid index JSON: missing field `files` at line 1 column ")
    assert sel_err(manifest([{"url": "u", "bbox": [0, 0, 1, 1]}])).startswith(
        "invalid index JSON: missing field `key` at line ")
    assert sel_err(manifest([file("u", [0, 0, 1, 1], num_row_groups=4294967296)])).startswith(
        "invalid index JSON: invalid value: integer `4294967296`, expected u32 at line ")
    assert qc.overture_select_files(manifest([file("u", [0, 0, 1, 1], num_row_groups=4294967295)]), 0, 0, 1, 1) == ["u"]
    assert sel_err('{"release": "r", "files": [], "release": "s"}').startswith(
        "invalid index JSON: duplicate field `release` at line ")
    assert sel_err(manifest([file("u", [0, 0, 1])])).startswith("invalid index JSON: invalid length 3, expected")
    assert sel_err(manifest([]) + " x").startswith("invalid index JSON: trailing characters at line ")
    assert sel_err(b"\xc3\x28") == "invalid utf-8 sequence of 1 bytes from index 0"
    assert sel_err(b"\xe2\x82\x28") == "invalid utf-8 sequence of 2 bytes from index 0"
    assert sel_err(b'{"release": "\xf0\x9f\x98') == "incomplete utf-8 byte sequence from index 13"
    assert sel_err(b'{"a":"\xed\xa0\x80"}') == "invalid utf-8 sequence of 1 bytes from index 6"
    assert sel_err(manifest([]), 2, 0, 1, 1) == \
        "invalid bbox: west > east or south > north (antimeridian-crossing AOIs are not supported)"
    assert sel_err('{"release": 1}', 2, 0, 1, 1).startswith("invalid index JSON: ")
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.overture_select_files(3, 0, 0, 1, 1)


def test_large_manifest():
    files = [file(f"u/{i}", [i % 100, 0, i % 100 + 1, 1]) for i in range(200_000)]
    got = qc.overture_select_files(manifest(files), 10.2, 0.2, 10.4, 0.4)
    assert got == [f"u/{i}" for i in range(200_000) if i % 100 == 10]
