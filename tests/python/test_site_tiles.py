"""Site tile kernels driven through the test-only `_ql_site_probe` module: tree boxes on terrain
sheets, the per-tile artifact step and facade job frames."""

import hashlib
import io
import json
import math
import struct
import zipfile

import pytest

import quenlor_core as q
import _ql_site_probe as probe
from geometry_frames import f32, schema2, schema2_metadata, u32, u64

LIMITS = dict(max_total_bytes=1 << 24, max_metadata_bytes=16384, max_meshes=100000, max_instances=0)
K = 0.017453292519943295
R = 6371000.0
FACES = (0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7)
SUFFIX = (". Fix the sheet or omit the field \u2014 a malformed terrain sheet refuses the submission rather than "
          "silently seating every tree box on z = 0")


def point(lon, lat):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]}}


def boxes(entries, sheets=(), present=None, lon=0.0, lat=0.0):
    return probe.tree_boxes(json.dumps(entries), list(sheets), present, lon, lat)


def expected_box(x, y, z):
    corners = [(x - 0.9, y - 0.9), (x + 0.9, y - 0.9), (x + 0.9, y + 0.9), (x - 0.9, y + 0.9)]
    return tuple(v for zz in (z, z + 3.5) for cx, cy in corners for v in (cx, cy, zz))


def point_position(lon, lat, clon, clat):
    lat0 = clat + (-0.0022996766079770034)
    lon0 = clon + (-256 / (math.cos(clat * K) * 111320))
    c0 = math.cos(lat0 * K)
    return (lon - lon0) * K * R * c0, (lat - lat0) * K * R


FLAT_12 = ("ground", [-100, -100, 12, 700, -100, 12, 700, 700, 12, -100, 700, 12], [0, 1, 2, 0, 2, 3])


# ---- tree boxes ----

def test_tree_at_the_centre():
    (box,), report = boxes({"t": point(0, 0)})
    x, y = point_position(0.0, 0.0, 0.0, 0.0)
    assert abs(x - 255.712) < 1e-3 and abs(y - 255.712) < 1e-3
    assert box == ("t", expected_box(x, y, 0.0), FACES, 0)
    assert report == {"already_meshed": [], "trees": 1, "boxed": 1, "seated": 0, "outside_tile": 0}
    # On a flat sheet at 12 the base is 12 and the top 15.5.
    (box,), report = boxes({"t": point(0, 0)}, [FLAT_12])
    assert box[1] == expected_box(x, y, 12.0) and box[1][2] == 12.0 and box[1][14] == 15.5
    assert report["seated"] == 1


def test_placement_forms():
    clon, clat = 13.4, 52.5
    (a,), _ = boxes({"t": point(13.4, 52.5)}, lon=clon, lat=clat)
    (b,), _ = boxes({"t": {"geometry": {"coordinates": [" 13.4 ", "52.5"]}}}, lon=clon, lat=clat)
    assert a[1] == b[1] == expected_box(*point_position(13.4, 52.5, clon, clat), 0.0)
    (c,), _ = boxes({"t": {"geometry": {"coordinates": ["+13.4", "5.25e1"]}}}, lon=clon, lat=clat)
    assert c[1] == a[1]
    (m,), _ = boxes({"m": {"coordinates": [0, 0, 1, 10, 4, 99]}})
    assert m[1] == expected_box(5.0, 2.0, 0.0)
    (s,), _ = boxes({"m": {"coordinates": ["0", 0, "z ignored", 10, " 4 ", None]}})
    assert s[1] == expected_box(5.0, 2.0, 0.0)


@pytest.mark.parametrize("x, outside", [(512, 0), (512.0001, 1), (0, 0), (-0.0001, 1)])
def test_tile_square(x, outside):
    _, report = boxes({"m": {"coordinates": [x, 10, 0]}})
    assert report["outside_tile"] == outside and report["boxed"] == 1


def test_present_ids_and_ordinals():
    entries = {"a": {"coordinates": [1, 1, 0]}, "b": {"coordinates": [2, 2, 0]}, "c": {"coordinates": [3, 3, 0]}}
    out, report = boxes(entries, present=["b"])
    assert [(b[0], b[3]) for b in out] == [("a", 0), ("c", 2)]
    assert report == {"already_meshed": ["b"], "trees": 3, "boxed": 2, "seated": 0, "outside_tile": 0}


def test_terrain_sheets():
    # Two sheets named alike: the later one counts.
    low = ("g", [0, 0, 1, 600, 0, 1, 0, 600, 1], [0, 1, 2])
    high = ("g", [0, 0, 7, 600, 0, 7, 0, 600, 7], [0, 1, 2])
    (box,), _ = boxes({"m": {"coordinates": [10, 10, 0]}}, [low, high])
    assert box[1][2] == pytest.approx(7.0)
    # A sheet without indices carries nothing; off the terrain a box stands at 0.
    (box,), report = boxes({"m": {"coordinates": [10, 10, 0]}}, [("g", [float("nan")] * 3, None)])
    assert box[1][2] == 0.0 and report["seated"] == 0
    (box,), report = boxes({"m": {"coordinates": [500, 500, 0]}}, [low])
    assert box[1][2] == 0.0 and report["seated"] == 0


@pytest.mark.parametrize("sheet, field, detail", [
    (("a\"b", [0] * 7, [0, 1, 2]), "coordinates",
     "length 7 is not a multiple of 3, so it does not describe whole [x, y, z] vertices"),
    (("s", [0] * 9, [0, 1]), "indices", "length 2 is not a multiple of 3, so it does not describe whole triangles"),
    (("s", [0, 0, 0, 1, float("nan"), 0, 0, 1, 0], [0, 1, 2]), "coordinates", "entry 4 is NaN, and terrain must be finite"),
    (("s", [0, 0, float("-inf")] * 3, [0, 1, 2]), "coordinates", "entry 2 is -inf, and terrain must be finite"),
    (("s", [0] * 12, [0, 1, 5]), "indices", "entry 2 is 5, past the sheet's own 4 vertices"),
])
def test_malformed_sheet(sheet, field, detail):
    name = '"' + sheet[0].replace('"', '\\"') + '"'
    with pytest.raises(ValueError) as e:
        boxes({"m": {"coordinates": [1, 1, 0]}}, [sheet])
    assert str(e.value) == f"ground-geometry sheet {name} has a malformed {field}: {detail}" + SUFFIX


@pytest.mark.parametrize("entries, lon, lat, message", [
    ({"a": point(0, 0), "b": point(0, 0)}, 0.0, 90.0,
     "cannot box 2 tree(s): the payload's (longitude, latitude) (0.0, 90.0) gives no usable local frame origin "
     "(non-finite, or within 0.000000000001 of a pole)"),
    ({}, float("nan"), 1e-5,
     "cannot box 0 tree(s): the payload's (longitude, latitude) (NaN, 1e-5) gives no usable local frame origin "
     "(non-finite, or within 0.000000000001 of a pole)"),
    ({"t\n": {"geometry": {"coordinates": [1]}}}, 0.0, 0.0,
     'vegetation entry "t\\n" is neither a Point Feature with numeric [lon, lat] coordinates nor a mesh with numeric '
     "coordinates, so it cannot be placed as a box"),
    ({"m": {"coordinates": [1, 2, 3, 4]}}, 0.0, 0.0,
     'vegetation entry "m" is neither a Point Feature with numeric [lon, lat] coordinates nor a mesh with numeric '
     "coordinates, so it cannot be placed as a box"),
    ({"p": {"geometry": {"coordinates": ["nan", 0]}}}, 0.0, 0.0,
     'vegetation entry "p" projects to a non-finite position (NaN, 255.71237173021052), so it cannot be placed as '
     "a box"),
    ({"p": {"geometry": {"coordinates": ["0x10", 0]}}}, 0.0, 0.0,
     'vegetation entry "p" is neither a Point Feature with numeric [lon, lat] coordinates nor a mesh with numeric '
     "coordinates, so it cannot be placed as a box"),
])
def test_run_failures(entries, lon, lat, message):
    with pytest.raises(ValueError) as e:
        boxes(entries, lon=lon, lat=lat)
    assert str(e.value) == "corrupt instances payload: " + message


# ---- tiles ----

TRI = [0, 0, 0, 1, 0, 0, 0, 1, 0]


def tile(**groups):
    t = {"tile_id": "T7", "row": 1, "col": 2, "step_m": 256.0, "origin": [13.4, 52.5]}
    t.update({k.replace("_", "-"): v for k, v in groups.items()})
    return t


def run(t, box_trees=False, **kw):
    return probe.tile_artifact(json.dumps(t), box_trees=box_trees, **dict(LIMITS, **kw))


def frame_of(result):
    with zipfile.ZipFile(io.BytesIO(result["archive"])) as z:
        (info,) = z.infolist()
        return z.read(info)


def groups(frame):
    md = json.loads(q.geometry_document_json(frame))["metadata"]
    return [(g["name"], [m["id"] for m in g["meshes"]]) for g in md["groups"]], list(md.get("sources", {}))


def content_digest(frame):
    return hashlib.sha256(b"ql/geometry-document/qlbf/v1\0" + struct.pack("<Q", len(frame)) + frame).hexdigest()


def test_frame_matches_an_independent_build():
    t = tile(geometries={"b1": {"h": 3.0, "coordinates": TRI, "indices": [0, 1, 2]}},
             ground_geometry={"g": {"coordinates": [0, 0, 5, 2, 0, 5, 0, 2, 5], "indices": [0, 1, 2]}})
    r = run(t)
    expected = schema2(schema2_metadata(["geometries", "ground-geometry"], 2), {
        1: f32(*TRI, 0, 0, 5, 2, 0, 5, 0, 2, 5), 2: u32(0, 1, 2, 0, 1, 2), 4: b"\0\1", 5: u64(0, 9, 18),
        6: u64(0, 3, 6), 7: b"b1g", 8: u32(0, 2, 3), 9: b'{"h":3}', 10: u32(0, 7, 7)})
    frame = frame_of(r)
    assert frame == expected
    assert r["content_digest"] == content_digest(frame)
    assert r["artifact_digest"] == hashlib.sha256(r["archive"]).hexdigest()
    assert (r["encoding"], r["frame_byte_length"], r["mesh_count"], r["instance_count"]) == \
        ("zip-store", len(frame), 2, 0)
    assert r["mask"] == 1 | 4 and r["report"] is None
    assert r["hashes"][0] == q.geometry_group_hash("geometries", json.dumps(
        {"b1": {"coordinates": TRI, "indices": [0, 1, 2]}})) and r["hashes"][1] == ""
    assert run(t) == r


def test_mixed_vegetation_order_and_mask():
    vegetation = {"p1": point(13.4, 52.5), "m1": {"coordinates": TRI, "indices": [0, 1, 2]}}
    r = run(tile(ground_geometry={"g": {"coordinates": TRI, "indices": [0, 1, 2]}}, vegetation=vegetation,
                 ground_materials={"asphalt": {"type": "FeatureCollection", "features": []}}))
    assert r["mask"] == 4 | 8 | 16
    assert groups(frame_of(r)) == ([("ground-geometry", ["g"]), ("vegetation", ["m1"])],
                                   ["ground-materials", "vegetation"])
    # Boxing changes no bit and turns every tree into a building.
    boxed = run(tile(vegetation=vegetation), box_trees=True)
    assert boxed["mask"] == 8
    # The point lies at the site origin, south-west of this tile's square.
    assert boxed["report"] == {"already_meshed": [], "trees": 2, "boxed": 2, "seated": 0, "outside_tile": 1}
    assert groups(frame_of(boxed)) == ([("geometries", ["m1", "p1"])], [])


def test_boxes_seated_on_the_tile_ground():
    flat = {"coordinates": [-100, -100, 12, 700, -100, 12, 700, 700, 12, -100, 700, 12], "indices": [0, 1, 2, 0, 2, 3]}
    r = run(tile(geometries={"b": {"coordinates": TRI, "indices": [0, 1, 2]}}, ground_geometry={"g": flat},
                 vegetation={"b": {"coordinates": [5, 5, 0]}, "a": {"coordinates": [9, 9, 0]}}), box_trees=True)
    assert r["report"] == {"already_meshed": ["b"], "trees": 2, "boxed": 1, "seated": 1, "outside_tile": 0}
    assert groups(frame_of(r)) == ([("geometries", ["b", "a"]), ("ground-geometry", ["g"])], [])
    assert r["mask"] == 1 | 4 | 8
    # A malformed sheet refuses the tile before any box is placed.
    with pytest.raises(ValueError) as e:
        run(tile(ground_geometry={"g": {"coordinates": [0] * 9, "indices": [0, 1, 3]}},
                 vegetation={"a": point(0, 0)}), box_trees=True)
    assert str(e.value).startswith('tile T7: ground-geometry sheet "g" has a malformed indices: entry 2 is 3, past')


def test_empty_geometries_slot():
    r = run(tile(geometries={}, context_geometry={"c": {"coordinates": TRI, "indices": [0, 1, 2]}}))
    assert r["mask"] == 2
    assert groups(frame_of(r)) == ([("geometries", []), ("context-geometry", ["c"])], [])


@pytest.mark.parametrize("t, message", [
    (tile(), "tile T7: geometry document has no supported geometry groups"),
    (tile(geometries={"b\t1": {"coordinates": TRI, "indices": [0, 1.0, 2]}}),
     'tile T7: geometries mesh "b\\t1" has no readable coordinates and indices to pack'),
    (tile(vegetation={"v": {"coordinates": [True]}}), "tile T7: vegetation mesh v coordinates must contain finite numbers"),
])
def test_tile_failures(t, message):
    with pytest.raises(ValueError) as e:
        run(t)
    assert str(e.value) == message


def ground_of(triangles):
    return {"g": {"coordinates": TRI, "indices": [0, 1, 2] * triangles}}


def test_ground_cap():
    assert run(tile(ground_geometry=ground_of(500000)))["mask"] == 4
    with pytest.raises(ValueError) as e:
        run(tile(ground_geometry=ground_of(500001)))
    assert str(e.value) == "tile T7: ground_geometry has 500001 triangles, exceeding the 500000 cap"
    # Meshes without indices count nothing; 7 index values count 2 triangles.
    g = ground_of(500000)
    g["h"] = {"coordinates": TRI, "indices": [-1]}
    with pytest.raises(ValueError) as e:
        run(tile(ground_geometry=g))
    assert "has no readable coordinates" in str(e.value)


def test_limits_pass_through():
    with pytest.raises(ValueError) as e:
        run(tile(geometries={"b": {"coordinates": TRI, "indices": [0, 1, 2]}}), max_total_bytes=100)
    assert str(e.value).startswith("tile T7: ")


# ---- facade frames ----

def mesh(x):
    return {"coordinates": [x, 0, 0, x + 1, 0, 0, x, 1, 0], "indices": [0, 1, 2]}


def facade(t, active, context_document=False, **kw):
    return probe.facade_frame(json.dumps(t), active, context_document=context_document, box_trees=False,
                              **dict(LIMITS, **kw))


def test_targets_and_context():
    t = tile(geometries={"b1": mesh(0), "b2": mesh(1), "b3": mesh(2)}, context_geometry={"c1": mesh(3)})
    frame, targets, report = facade(t, ["b2"])
    assert targets == ["b2"] and report is None
    assert groups(frame) == ([("geometries", ["b2"]), ("context-geometry", ["b1", "b3", "c1"])], [])
    # No active building: everything is context, no targets.
    frame, targets, _ = facade(t, [])
    assert targets == []
    assert groups(frame) == ([("geometries", []), ("context-geometry", ["b1", "b2", "b3", "c1"])], [])
    # A building replaces the context mesh of its id; a target leaves that context mesh in place.
    t = tile(geometries={"b1": mesh(0), "c1": mesh(1)}, context_geometry={"c1": mesh(3)})
    frame, _, _ = facade(t, ["b1"])
    assert groups(frame) == ([("geometries", ["b1"]), ("context-geometry", ["c1"])], [])
    assert facade(t, ["b1"])[0] == facade(tile(geometries={"b1": mesh(0), "c1": mesh(1)}), ["b1"])[0]
    frame, _, _ = facade(t, ["c1"])
    assert groups(frame) == ([("geometries", ["c1"]), ("context-geometry", ["b1", "c1"])], [])


def test_context_group_presence():
    t = tile(geometries={"b1": mesh(0)})
    frame, targets, _ = facade(t, ["b1"])
    assert groups(frame) == ([("geometries", ["b1"])], [])
    frame, _, _ = facade(t, ["b1"], context_document=True)
    assert groups(frame) == ([("geometries", ["b1"]), ("context-geometry", [])], [])


def test_negative_zero_leaves_positive():
    t = tile(geometries={"b1": {"coordinates": [-0.0, 0, 0, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2], "k": 1.0}})
    frame, _, _ = facade(t, ["b1"])
    plain = tile(geometries={"b1": {"coordinates": TRI, "indices": [0, 1, 2], "k": 1}})
    assert frame == facade(plain, ["b1"])[0]


def test_facade_ground_cap_and_trees():
    with pytest.raises(ValueError) as e:
        facade(tile(geometries={"b1": mesh(0)}, ground_geometry=ground_of(500001)), ["b1"])
    assert str(e.value) == "tile T7: ground_geometry has 500001 triangles, exceeding the 500000 cap"
    t = tile(geometries={"b1": mesh(0)}, vegetation={"v1": point(13.4, 52.5), "b1": point(13.4, 52.5)})
    frame, targets, report = probe.facade_frame(json.dumps(t), ["b1"], context_document=False, box_trees=True,
                                                **LIMITS)
    assert targets == ["b1", "v1"]
    assert report["already_meshed"] == ["b1"] and report["boxed"] == 1
