"""Schema-2 geometry documents read through geometry_document_json, on frames built with struct."""
import json
import math
import struct

import pytest

import quenlor_core as q
from geometry_frames import F64, U32, f32, f64, schema2, schema2_metadata, text_table, u16, u32, u64

PREFIX = "invalid geometry document: "
SKELETON = '{"geometry":{"coordinates":null,"type":"Point"},"properties":{},"type":"Feature"}'


def triangle_sections(ids=("b1",), attributes=None):
    n = len(ids)
    id_bytes, id_off = text_table(ids)
    attr_bytes, attr_off = text_table(attributes or [""] * n)
    return {
        1: f32(0, 0, 0, 1, 0, 0, 0, 1, 0) * n,
        2: u32(0, 1, 2) * n,
        4: bytes(n),
        5: u64(*[9 * k for k in range(n + 1)]),
        6: u64(*[3 * k for k in range(n + 1)]),
        7: id_bytes, 8: id_off, 9: attr_bytes, 10: attr_off,
    }


def one_mesh(**md):
    return schema2_metadata(["geometries"], 1, **md)


def points_sections(keys, coords_per_point=3, skeleton=SKELETON, group=0):
    """Vegetation point entries, each with `coords_per_point` coordinates i, i + 1, ..."""
    key_bytes, key_off = text_table(keys)
    sk_bytes, sk_off = text_table([skeleton] * len(keys))
    n = coords_per_point * len(keys)
    return {
        16: bytes([group]) * len(keys), 17: key_bytes, 18: key_off, 19: sk_bytes, 20: sk_off,
        21: u32(*([1, coords_per_point] * len(keys))),
        22: f64(*[float(i) + 0.5 for i in range(n)]),
        23: bytes((n + 7) // 8),
    }


def points_doc(keys, **kw):
    return schema2(schema2_metadata(source_groups=["vegetation"], source_count=len(keys)), points_sections(keys, **kw))


def read(doc):
    return json.loads(q.geometry_document_json(doc))


def fails(doc, message):
    with pytest.raises(ValueError) as e:
        q.geometry_document_json(doc)
    assert str(e.value) == message


def test_one_triangle():
    doc = read(schema2(one_mesh(), triangle_sections()))
    assert doc == {"metadata": {"schemaVersion": 2, "groups": [{"name": "geometries", "meshes": [
        {"id": "b1", "coordinateStart": 0, "coordinateCount": 9, "indexStart": 0, "indexCount": 3}]}]},
        "sensors": None}


def test_metadata_size_limit():
    md = json.dumps(one_mesh(), separators=(",", ":")).encode()
    at_limit = md + b" " * (16384 - len(md))
    assert read(schema2(at_limit, triangle_sections()))["metadata"]["schemaVersion"] == 2
    fails(schema2(at_limit + b" ", triangle_sections()), PREFIX + "geometry metadata limit exceeded")
    # The size is checked before the record is read.
    fails(schema2(b"{" + b" " * 16384 + b"}", triangle_sections()), PREFIX + "geometry metadata limit exceeded")


def record_error(md_text):
    return schema2(md_text.encode(), triangle_sections())


RECORD_CASES = [
    ('{"meshGroups":["geometries"],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[]}',
     "missing field `meshCount` at line 1 column 86"),
    ('{"meshCount":1,"meshGroups":["geometries"],"meshes":[],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[]}',
     "unknown field `meshes`, expected one of `schemaVersion`, `meshGroups`, `meshCount`, `instances`, `sourceGroups`, "
     "`sourceEntryCount`, `sensors` at line 1 column 51"),
    ('{"meshCount":-1,"meshGroups":["geometries"],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[]}',
     "invalid value: integer `-1`, expected u64 at line 1 column 15"),
    ('{"meshCount":1,"meshGroups":["geometries"],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[],'
     '"sensors":{"count":0,"normals":false,"origin":[0,0],"step":[0,0,0]}}',
     "invalid length 2, expected an array of length 3 at line 1 column 151"),
]


@pytest.mark.parametrize("md_text,message", RECORD_CASES)
def test_record_errors(md_text, message):
    fails(record_error(md_text), PREFIX + message)


def test_instances_and_sensors_may_be_left_out_or_null():
    assert read(schema2(one_mesh(instances=None, sensors=None), triangle_sections()))["sensors"] is None


def test_role_table():
    fails(schema2(dict(one_mesh(), schemaVersion=1), triangle_sections()),
          PREFIX + "geometry schema 2 sections do not match the role table")
    s = triangle_sections()
    s[5] = u32(0, 9)
    fails(schema2(one_mesh(), s, dtypes={5: U32}), PREFIX + "geometry schema 2 sections do not match the role table")


def test_group_names_and_codes():
    fails(schema2(schema2_metadata(["geometries", "geometries"], 1), triangle_sections()),
          PREFIX + "unknown or duplicate geometry group geometries")
    # Names are checked before any code refers to them.
    fails(schema2(schema2_metadata(["trees"], 0)), PREFIX + "unknown or duplicate geometry group trees")
    two = triangle_sections(("a", "b"))
    for codes in ([1, 0], [0, 2]):
        two[4] = bytes(codes)
        fails(schema2(schema2_metadata(["geometries", "context-geometry"], 2), two),
              PREFIX + "geometry group codes of role 4 are invalid")
    two[4] = bytes([0, 0])
    doc = read(schema2(schema2_metadata(["geometries", "context-geometry", "vegetation"], 2), two))
    assert [(g["name"], len(g["meshes"])) for g in doc["metadata"]["groups"]] == [
        ("geometries", 2), ("context-geometry", 0), ("vegetation", 0)]
    fails(schema2(schema2_metadata(["geometries"], 2), triangle_sections()),
          PREFIX + "geometry group codes of role 4 are invalid")


def test_document_without_meshes():
    doc = read(schema2(schema2_metadata(["geometries", "vegetation"], 0)))
    assert doc["metadata"]["groups"] == [{"name": "geometries", "meshes": []}, {"name": "vegetation", "meshes": []}]


def test_offsets():
    three = triangle_sections(("a", "b", "c"))
    three[5] = u64(0, 9, 6, 12)
    three[1] = f32(*range(12))
    fails(schema2(schema2_metadata(["geometries"], 3), three), PREFIX + "geometry offsets of role 5 are invalid")
    s = triangle_sections()
    s[5] = u64(0, 8)
    fails(schema2(one_mesh(), s), PREFIX + "geometry offsets of role 5 are invalid")
    s = triangle_sections()
    s[6] = u64(0, 3, 3)
    fails(schema2(one_mesh(), s), PREFIX + "geometry offsets of role 6 are invalid")
    s = triangle_sections()
    s[8] = u32(1, 2)
    fails(schema2(one_mesh(), s), PREFIX + "geometry offsets of role 8 are invalid")


def test_texts():
    fails(schema2(one_mesh(), triangle_sections((b"b\xff",))), PREFIX + "geometry text is not UTF-8")
    doc = read(schema2(one_mesh(), triangle_sections(("b\u00e9",), ['{"h":3.0,"k":[1,{"x":null}]}'])))
    mesh = doc["metadata"]["groups"][0]["meshes"][0]
    assert mesh["id"] == "b\u00e9" and mesh["attributes"] == {"h": 3.0, "k": [1, {"x": None}]}
    assert '"attributes":{"h":3.0,"k":[1,{"x":null}]}' in q.geometry_document_json(
        schema2(one_mesh(), triangle_sections(("b",), ['{"h":3.0,"k":[1,{"x":null}]}'])))
    # An empty attribute text is no attributes at all.
    assert "attributes" not in read(schema2(one_mesh(), triangle_sections(("b",), [""])))["metadata"]["groups"][0][
        "meshes"][0]
    fails(schema2(one_mesh(), triangle_sections(("b",), ['{"a":1,"a":2}'])),
          "metadata must be a strict JSON object: duplicate metadata key at line 1 column 10")
    with pytest.raises(ValueError, match=r"^metadata must be a strict JSON object: "):
        q.geometry_document_json(schema2(one_mesh(), triangle_sections(("b",), ["[]"])))
    # Reserved keys pass the reader and are refused by the structural check.
    fails(schema2(one_mesh(), triangle_sections(("b",), ['{"indices_bin":1}'])),
          PREFIX + "mesh attributes contain a reserved geometry field")


def registry(templates, ids, offsets, values=None, version="r1"):
    t_bytes, t_off = text_table(templates)
    i_bytes, i_off = text_table(ids)
    return {3: f32(*(values if values is not None else [1.0] * (4 * len(ids)))),
            11: i_bytes, 12: i_off, 13: t_bytes, 14: t_off, 15: u64(*offsets)}


def test_instance_registry():
    s = registry(["oak", "elm"], ["i0", "i1", "i2", "i3", "i4"], [0, 2, 5])
    md = schema2_metadata(instances={"instanceCount": 5, "registryVersion": "r1", "templateCount": 2})
    doc = read(schema2(md, s))
    assert doc["metadata"]["instances"] == {"registryVersion": "r1", "groups": [
        {"template": "oak", "ids": ["i0", "i1"], "start": 0}, {"template": "elm", "ids": ["i2", "i3", "i4"], "start": 8}]}
    empty = schema2_metadata(instances={"instanceCount": 0, "registryVersion": "r1", "templateCount": 0})
    assert read(schema2(empty))["metadata"]["instances"] == {"registryVersion": "r1", "groups": []}
    fails(schema2(schema2_metadata(), {3: f32(1)}), PREFIX + "instance tuples without an instance registry")
    fails(schema2(schema2_metadata(), {15: b""}), PREFIX + "geometry offsets of role 15 are invalid")
    # The value count is the structural check's.
    fails(schema2(md, {**s, 3: f32(*[1.0] * 24)}), PREFIX + "instance spans do not cover section")
    fails(schema2(md, {**s, 3: f32(*[1.0] * 16)}), PREFIX + "instance count limit exceeded")
    fails(schema2(md, {**s, 3: f32(*[1.0] * 19, math.inf)}), PREFIX + "instance values must be finite")


def test_sources_restored():
    doc = read(points_doc(["p", "q", "r"]))
    md = doc["metadata"]
    assert md["sources"] == {"vegetation": {
        "p": {"geometry": {"coordinates": [0.5, 1.5, 2.5], "type": "Point"}, "properties": {}, "type": "Feature"},
        "q": {"geometry": {"coordinates": [3.5, 4.5, 5.5], "type": "Point"}, "properties": {}, "type": "Feature"},
        "r": {"geometry": {"coordinates": [6.5, 7.5, 8.5], "type": "Point"}, "properties": {}, "type": "Feature"}}}
    assert md["sourceOrder"] == {"vegetation": ["p", "q", "r"]}


def test_integral_bitmap():
    s = points_sections(["p", "q", "r"])
    assert len(s[23]) == 2
    s[22] = f64(*range(9))
    for second, ok in ((0, True), (1, True), (2, False)):
        s[23] = bytes([0xFF, second])
        doc = schema2(schema2_metadata(source_groups=["vegetation"], source_count=3), s)
        if ok:
            coordinates = read(doc)["metadata"]["sources"]["vegetation"]["r"]["geometry"]["coordinates"]
            assert coordinates == [6, 7, 8]
            assert '"coordinates":[6,7,%s]' % ("8" if second else "8.0") in q.geometry_document_json(doc)
        else:
            fails(doc, PREFIX + "source integral bitmap length or padding is invalid")
    eight = points_sections(["p", "q"], coords_per_point=4)
    eight[23] = bytes(2)
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=2), eight),
          PREFIX + "source integral bitmap length or padding is invalid")
    # A flag on 2.5 cannot be restored as an integer.
    s = points_sections(["p"])
    s[23] = bytes([0b010])
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s),
          PREFIX + "an integral source coordinate is not an integer")


def test_no_source_entries():
    doc = read(schema2(schema2_metadata(source_groups=["vegetation", "ground-materials"])))
    assert doc["metadata"]["sources"] == {"vegetation": {}, "ground-materials": {}}
    assert doc["metadata"]["sourceOrder"] == {"ground-materials": [], "vegetation": []}
    assert list(doc["metadata"]["sourceOrder"]) == ["ground-materials", "vegetation"]
    fails(schema2(schema2_metadata(source_groups=["ground-materials", "ground-materials"])),
          PREFIX + "unknown or duplicate geometry group ground-materials")


def test_skeletons_and_columns():
    fails(points_doc(["p"], skeleton=""), "metadata must be a strict JSON object: EOF while parsing a value at line 1 column 0")
    s = points_sections(["p"])
    s[21] = u32(1, 3, 0)
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s),
          PREFIX + "source coordinate columns have unread values")
    s = points_sections(["p"])
    s[22] = f64(1, 2, 3, 4)
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s),
          PREFIX + "source coordinate columns have unread values")
    s = points_sections(["p"])
    s[21] = u32(1, 5)
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s),
          PREFIX + "source structure length exceeds its column")
    s = points_sections(["p"])
    s[21] = u32(2, 3)
    fails(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s),
          PREFIX + "source structure header is invalid")
    # A skeleton keeping its coordinates (marker 0) needs no column values.
    kept = '{"geometry":{"coordinates":[1,2.5],"type":"Point"},"type":"Feature"}'
    s = {**points_sections(["p"], skeleton=kept), 21: u32(0), 22: b"", 23: b""}
    doc = read(schema2(schema2_metadata(source_groups=["vegetation"], source_count=1), s))
    assert doc["metadata"]["sources"]["vegetation"]["p"]["geometry"]["coordinates"] == [1, 2.5]


def test_repeated_source_key():
    s = points_sections(["p", "p"])
    doc = schema2(schema2_metadata(source_groups=["vegetation"], source_count=2), s)
    fails(doc, PREFIX + "source order must list each source entry exactly once")


def test_vegetation_source_and_mesh_ids_disjoint():
    sections = {**triangle_sections(("p",)), **points_sections(["p"])}
    md = schema2_metadata(["vegetation"], 1, source_groups=["vegetation"], source_count=1)
    fails(schema2(md, sections), PREFIX + "vegetation source and mesh ids must be disjoint")


def sensor_md(count, normals, origin=(0.0, 0.0, 0.0), step=(1.0, 1.0, 1.0)):
    return schema2_metadata(sensors={"count": count, "normals": normals, "origin": list(origin), "step": list(step)})


def bits(x):
    return struct.pack("<d", x)


def test_sensors():
    fails(schema2(schema2_metadata(), {25: u16(1, 2)}), PREFIX + "sensor columns without a sensor header")
    fails(schema2(schema2_metadata(), {24: u16(1, 2, 3)}), PREFIX + "sensor columns without a sensor header")
    doc = read(schema2(sensor_md(2, False), {24: u16(1, 2, 3, 4, 5, 6)}))
    assert doc["sensors"] == {"points": [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], "normals": None}
    fails(schema2(sensor_md(2, True), {24: u16(1, 2, 3, 4, 5, 6)}), PREFIX + "sensor columns do not match the sensor count")
    fails(schema2(sensor_md(2, False), {24: u16(1, 2, 3, 4, 5, 6), 25: u16(1, 2, 3, 4)}),
          PREFIX + "sensor columns do not match the sensor count")
    fails(schema2(sensor_md(2, False), {24: u16(1, 2, 3)}), PREFIX + "sensor columns do not match the sensor count")


def test_sensor_point_and_normal_decoding_bit_for_bit():
    origin, step = (10.0, 20.0, 0.0), (0.001, 0.001, 0.002)
    pairs = [(65535, 0), (0, 0), (32768, 32768), (49151, 32768)]
    doc = read(schema2(sensor_md(4, True, origin, step),
                       {24: u16(1000, 0, 65535, *[0] * 9), 25: u16(*[v for p in pairs for v in p])}))
    x, y, z = doc["sensors"]["points"][0]
    assert (x, y, z) == (11.0, 20.0, 131.07)
    assert bits(z) == bits(origin[2] + 65535 * step[2])

    def decode(a, b):
        u = 2.0 * (a / 65535.0) - 1.0
        v = 2.0 * (b / 65535.0) - 1.0
        w = 1.0 - abs(u) - abs(v)
        if w < 0:  # fold from the old values; zero counts as positive
            u, v = (1.0 - abs(v)) * (-1.0 if u < 0 else 1.0), (1.0 - abs(u)) * (-1.0 if v < 0 else 1.0)
        n = math.sqrt((u * u + v * v) + w * w)
        return [u / n, v / n, w / n]

    normals = doc["sensors"]["normals"]
    for (a, b), got in zip(pairs, normals):
        assert [bits(c) for c in got] == [bits(c) for c in decode(a, b)]
    assert [bits(c) for c in normals[0]] == [bits(0.0), bits(-0.0), bits(-1.0)]
    assert [bits(c) for c in normals[1]] == [bits(-0.0), bits(-0.0), bits(-1.0)]
    assert normals[2] == pytest.approx([0.0000152595, 0.0000152595, 0.99999999977], abs=1e-10)
    assert normals[3] == pytest.approx([0.70710678, 0.0000215798, 0.70710678], abs=1e-8)
