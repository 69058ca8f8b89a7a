import json
import math

import pytest

import quenlor_core as q
from geometry_frames import F32, F64, U32, f32, f64, frame, schema1, u32

PREFIX = "invalid geometry document: "
TRIANGLE = f32(0, 0, 0, 1, 0, 0, 0, 1, 0)


def mesh(mid, cs=0, cc=9, ist=0, ic=3, attributes=None):
    m = {"id": mid, "coordinateStart": cs, "coordinateCount": cc, "indexStart": ist, "indexCount": ic}
    if attributes is not None:
        m["attributes"] = attributes
    return m


def md1(groups=None, **extra):
    if groups is None:
        groups = [{"name": "geometries", "meshes": [mesh("b1")]}]
    return dict({"schemaVersion": 1, "groups": groups}, **extra)


def point(x=12.5, y=41.9, *more):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [x, y, *more]}, "properties": {}}


def read(doc):
    return json.loads(q.geometry_document_json(doc))


def one_triangle(md, coordinates=TRIANGLE, indices=u32(0, 1, 2), **kw):
    return schema1(md, coordinates, indices, **kw)


def two_groups(a, b):
    return md1([{"name": a[0], "meshes": [mesh(a[1])]}, {"name": b[0], "meshes": [mesh(b[1], 9, 9, 3, 3)]}])


INSTANCES = {"registryVersion": "r1", "groups": [{"template": "oak", "ids": ["t1", "t2"], "start": 0}]}

# (name, frame, message or None for a valid document)
VALIDATION_CASES = [
    ("coordinate 100000", one_triangle(md1(), f32(0, 0, 0, 100000, 0, 0, 0, 1, 0)),
     "coordinate is not finite tile-local f32"),
    ("coordinate -100000", one_triangle(md1(), f32(0, 0, 0, -100000, 0, 0, 0, 1, 0)),
     "coordinate is not finite tile-local f32"),
    ("coordinate 99999.99", one_triangle(md1(), f32(0, 0, 0, 99999.99, 0, 0, 0, 1, 0)), None),
    ("coordinate nan", one_triangle(md1(), f32(0, 0, 0, math.nan, 0, 0, 0, 1, 0)),
     "coordinate is not finite tile-local f32"),
    ("coordinate inf", one_triangle(md1(), f32(0, 0, 0, math.inf, 0, 0, 0, 1, 0)),
     "coordinate is not finite tile-local f32"),
    ("reserved attribute prefix",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", attributes={"coordinates_bin_encoding": 1})]}])),
     "mesh attributes contain a reserved geometry field"),
    ("reserved indices prefix",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", attributes={"indices_bin": 1})]}])),
     "mesh attributes contain a reserved geometry field"),
    ("attribute index", one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", attributes={"index": 1})]}])),
     None),
    ("attribute Coordinates",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", attributes={"Coordinates": 1})]}])), None),
    ("one id twice in a group",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("a"), mesh("a", 9, 9, 3, 3)]}]),
                  TRIANGLE * 2, u32(0, 1, 2) * 2),
     "duplicate mesh id or mesh count limit exceeded"),
    ("one id in each of two groups",
     one_triangle(two_groups(("geometries", "a"), ("context-geometry", "a")), TRIANGLE * 2, u32(0, 1, 2) * 2), None),
    ("unknown group", one_triangle(md1([{"name": "trees", "meshes": [mesh("b1")]}])), "unknown or duplicate mesh group"),
    ("group twice", one_triangle(two_groups(("geometries", "a"), ("geometries", "b")), TRIANGLE * 2,
                                 u32(0, 1, 2) * 2), "unknown or duplicate mesh group"),
    ("index equal to the vertex count", one_triangle(md1(), indices=u32(0, 1, 3)),
     "mesh index is outside its local vertex buffer"),
    ("index below the vertex count", one_triangle(md1(), indices=u32(2, 1, 2)), None),
    ("coordinate count 4", one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", cc=4)]}]), f32(0, 0, 0, 1)),
     "mesh spans must partition complete coordinate and index triples"),
    ("gap between spans",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("a"), mesh("b", 12, 9, 3, 3)]}]),
                  TRIANGLE * 3, u32(0, 1, 2) * 2),
     "mesh spans must partition complete coordinate and index triples"),
    ("span past the section", one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", ic=6)]}])),
     "mesh spans must partition complete coordinate and index triples"),
    ("span overflow", one_triangle(md1([{"name": "geometries", "meshes": [mesh("b1", cs=2**64 - 1, cc=3)]}])),
     "mesh span overflow"),
    ("no groups, coordinates left", one_triangle(md1([]), indices=b""),
     "mesh spans do not cover their complete sections"),
    ("no groups, empty sections", schema1(md1([])), None),
    ("empty mesh at the cursors",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("e", 0, 0, 0, 0), mesh("b1")]}])), None),
    ("orphan instance section", one_triangle(md1(), instances=f32(1, 1, 0, 0)), "orphan instance section"),
    ("missing instance section", one_triangle(md1(instances=INSTANCES)), "missing instance section"),
    ("f32 instance section", one_triangle(md1(instances=INSTANCES), instances=f32(*range(8))), None),
    ("f64 instance section", one_triangle(md1(instances=INSTANCES), instances=f64(*range(8)), instance_dtype=F64),
     None),
    ("u32 instance section", one_triangle(md1(instances=INSTANCES), instances=u32(*range(8)), instance_dtype=U32),
     "instance section must be f32 or f64"),
    ("instance value nan", one_triangle(md1(instances=INSTANCES), instances=f32(0, 0, 0, math.nan, 0, 0, 0, 0)),
     "instance values must be finite"),
    ("empty registry version", one_triangle(md1(instances=dict(INSTANCES, registryVersion="")),
                                            instances=f32(*range(8))), "empty instance registry version"),
    ("empty template", one_triangle(md1(instances={"registryVersion": "r", "groups": [
        {"template": "", "ids": ["t1"], "start": 0}]}), instances=f32(*range(4))), "invalid instance template or span"),
    ("start off the cursor", one_triangle(md1(instances={"registryVersion": "r", "groups": [
        {"template": "oak", "ids": ["t1"], "start": 4}]}), instances=f32(*range(4))),
     "invalid instance template or span"),
    ("zero-id template at the cursor", one_triangle(md1(instances={"registryVersion": "r", "groups": [
        {"template": "oak", "ids": ["t1"], "start": 0}, {"template": "elm", "ids": [], "start": 4}]}),
        instances=f32(*range(4))), None),
    ("duplicate instance id", one_triangle(md1(instances={"registryVersion": "r", "groups": [
        {"template": "oak", "ids": ["t1"], "start": 0}, {"template": "elm", "ids": ["t1"], "start": 4}]}),
        instances=f32(*range(8))), "duplicate instance id"),
    ("instances past the section", one_triangle(md1(instances=INSTANCES), instances=f32(*range(4))),
     "instance count limit exceeded"),
    ("instances short of the section", one_triangle(md1(instances=INSTANCES), instances=f32(*range(12))),
     "instance spans do not cover section"),
    ("vegetation [12.5]", one_triangle(md1(sources={"vegetation": {"p": {
        "type": "Feature", "geometry": {"type": "Point", "coordinates": [12.5]}}}}, sourceOrder={"vegetation": ["p"]})),
     "vegetation sources must be GeoJSON Point features"),
    ("vegetation [12.5, 41.9, 3.0, 7]", one_triangle(md1(sources={"vegetation": {"p": point(12.5, 41.9, 3.0, 7)}},
                                                         sourceOrder={"vegetation": ["p"]})), None),
    ("vegetation coordinate not a number", one_triangle(md1(sources={"vegetation": {"p": point(12.5, "x")}},
                                                            sourceOrder={"vegetation": ["p"]})),
     "vegetation sources must be GeoJSON Point features"),
    ("vegetation key is a vegetation mesh id",
     one_triangle(md1([{"name": "vegetation", "meshes": [mesh("p")]}], sources={"vegetation": {"p": point()}},
                      sourceOrder={"vegetation": ["p"]})), "vegetation source and mesh ids must be disjoint"),
    ("vegetation key is a geometries mesh id",
     one_triangle(md1([{"name": "geometries", "meshes": [mesh("p")]}], sources={"vegetation": {"p": point()}},
                      sourceOrder={"vegetation": ["p"]})), None),
    ("sources with an empty sourceOrder", one_triangle(md1(sources={"vegetation": {"p": point()}}, sourceOrder={})),
     "source order must cover every source group"),
    ("sourceOrder names another group", one_triangle(md1(sources={"vegetation": {"p": point()}},
                                                         sourceOrder={"ground-materials": ["p"]})),
     "source order must cover every source group"),
    ("unknown source group", one_triangle(md1(sources={"trees": {}}, sourceOrder={"trees": []})),
     "unknown source geometry group"),
    ("source group not an object", one_triangle(md1(sources={"vegetation": []}, sourceOrder={"vegetation": []})),
     "source geometry group must be an object"),
    ("order lists a key twice", one_triangle(md1(sources={"vegetation": {"p": point(), "r": point()}},
                                                 sourceOrder={"vegetation": ["p", "p"]})),
     "source order must list each source entry exactly once"),
    ("order lists an unknown key", one_triangle(md1(sources={"vegetation": {"p": point()}},
                                                    sourceOrder={"vegetation": ["x"]})),
     "source order must list each source entry exactly once"),
    ("order misses a key", one_triangle(md1(sources={"vegetation": {"p": point(), "r": point()}},
                                            sourceOrder={"vegetation": ["p"]})),
     "source order must list each source entry exactly once"),
    ("ground materials, no features", one_triangle(md1(sources={"ground-materials": {
        "water": {"type": "FeatureCollection", "features": []}}}, sourceOrder={"ground-materials": ["water"]})), None),
    ("ground materials, a feature of another type", one_triangle(md1(sources={"ground-materials": {
        "water": {"type": "FeatureCollection", "features": [{"type": "Polygon"}]}}},
        sourceOrder={"ground-materials": ["water"]})), "ground-material sources must be GeoJSON FeatureCollections"),
    ("ground materials, not a collection", one_triangle(md1(sources={"ground-materials": {"water": point()}},
                                                            sourceOrder={"ground-materials": ["water"]})),
     "ground-material sources must be GeoJSON FeatureCollections"),
    ("coordinates of dtype f64", frame(1, md1([]), [(1, F64, b""), (2, U32, b"")]),
     "invalid role or dtype for geometry section 1"),
    ("indices of dtype f32", frame(1, md1([]), [(1, F32, b""), (2, F32, b"")]),
     "invalid role or dtype for geometry section 2"),
]


@pytest.mark.parametrize("doc,message", [c[1:] for c in VALIDATION_CASES], ids=[c[0] for c in VALIDATION_CASES])
def test_validation(doc, message):
    if message is None:
        assert read(doc)["metadata"]["schemaVersion"] == 1
    else:
        with pytest.raises(ValueError) as e:
            q.geometry_document_json(doc)
        assert str(e.value) == PREFIX + message


SURFACES_FRAME = frame(4, b"{}", [])

ERROR_CASES = [
    ("empty bytes", b"", "frame is truncated"),
    ("surfaces family", SURFACES_FRAME, PREFIX + "expected the geometry family"),
    ("one section", frame(1, md1([]), [(1, F32, b"")]), PREFIX + "unknown geometry section"),
    ("four sections", frame(1, md1([]), [(1, F32, b""), (2, U32, b""), (3, F32, b""), (4, F32, b"")]),
     PREFIX + "unknown geometry section"),
    ("schema 1 frame declaring 2", schema1(dict(md1([]), schemaVersion=2)),
     PREFIX + "a schema 1 frame (2 or 3 sections) must declare schemaVersion 1"),
    ("repeated metadata key", schema1(b'{"schemaVersion":1,"groups":[],"groups":[]}'),
     "metadata must be a strict JSON object: duplicate metadata key at line 1 column 39"),
    ("missing groups", schema1(b'{"schemaVersion":1}'), PREFIX + "missing field `groups` at line 1 column 19"),
    ("unknown key", schema1(b'{"schemaVersion":1,"groups":[],"meshes":[]}'),
     PREFIX + "unknown field `meshes`, expected one of `schemaVersion`, `groups`, `instances`, `sources`, "
     "`sourceOrder` at line 1 column 39"),
    ("schema version beyond u16", schema1(b'{"schemaVersion":65536,"groups":[]}'),
     PREFIX + "invalid value: integer `65536`, expected u16 at line 1 column 22"),
    ("mesh record as an array", schema1(b'{"schemaVersion":1,"groups":[{"name":"geometries","meshes":[["b1",0,0,0,0]]}]}'),
     PREFIX + "invalid type: sequence, expected struct MeshSpan at line 1 column 60"),
    ("attributes not an object", schema1(
        b'{"schemaVersion":1,"groups":[{"name":"geometries","meshes":[{"id":"a","coordinateStart":0,'
        b'"coordinateCount":0,"indexStart":0,"indexCount":0,"attributes":[]}]}]}'),
     PREFIX + "invalid type: sequence, expected a map at line 1 column 153"),
]


@pytest.mark.parametrize("doc,message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_errors(doc, message):
    with pytest.raises(ValueError) as e:
        q.geometry_document_json(doc)
    assert str(e.value) == message


def test_empty_schema1_document_text():
    assert q.geometry_document_json(schema1(md1([]))) == '{"metadata":{"schemaVersion":1,"groups":[]},"sensors":null}'


def test_argument_types():
    doc = schema1(md1([]))
    for bad in (doc.decode("latin-1"), bytearray(doc), memoryview(doc), None):
        with pytest.raises(TypeError):
            q.geometry_document_json(bad)

    class Sub(bytes):
        pass

    assert read(Sub(doc))["metadata"]["groups"] == []
    assert json.loads(q.geometry_document_json(frame=doc))["sensors"] is None


def test_numbers_and_strings_printed_in_the_plain_form():
    attributes = (b'{"a":2.0,"b":0.00125,"c":1234567.0,"d":-0.0,"e":1e16,"f":1.5e-7,"g":"\\u0001\\"\\\\/\xc3\xa9",'
                  b'"h":18446744073709551615,"i":-9223372036854775808,"j":1e400000000000000000000,"k":[true,null]}')
    md = (b'{"schemaVersion":1,"groups":[{"name":"geometries","meshes":[{"id":"b\\n1","coordinateStart":0,'
          b'"coordinateCount":9,"indexStart":0,"indexCount":3,"attributes":' + attributes + b'}]}]}')
    with pytest.raises(ValueError, match="number out of range"):
        q.geometry_document_json(one_triangle(md))
    md = md.replace(b',"j":1e400000000000000000000', b"")
    text = q.geometry_document_json(one_triangle(md))
    assert text == (
        '{"metadata":{"schemaVersion":1,"groups":[{"name":"geometries","meshes":[{"id":"b\\n1","coordinateStart":0,'
        '"coordinateCount":9,"indexStart":0,"indexCount":3,"attributes":{"a":2.0,"b":0.00125,"c":1234567.0,'
        '"d":-0.0,"e":1e+16,"f":1.5e-7,"g":"\\u0001\\"\\\\/\u00e9","h":18446744073709551615,'
        '"i":-9223372036854775808,"k":[true,null]}}]}]},"sensors":null}')


def test_full_document_key_order_and_omissions():
    md = md1([{"name": "geometries", "meshes": [mesh("b1", attributes={})]},
              {"name": "vegetation", "meshes": []}],
             instances=INSTANCES,
             sources={"vegetation": {"z": point(), "a": point(1, 2)},
                      "ground-materials": {"water": {"type": "FeatureCollection", "features": []}}},
             sourceOrder={"vegetation": ["z", "a"], "ground-materials": ["water"]})
    out = q.geometry_document_json(one_triangle(md, instances=f32(*range(8))))
    doc = json.loads(out)
    assert list(doc) == ["metadata", "sensors"]
    assert list(doc["metadata"]) == ["schemaVersion", "groups", "instances", "sources", "sourceOrder"]
    assert "attributes" not in doc["metadata"]["groups"][0]["meshes"][0]
    assert doc["metadata"]["groups"][1] == {"name": "vegetation", "meshes": []}
    assert doc["metadata"]["instances"] == INSTANCES
    assert list(doc["metadata"]["sources"]) == ["vegetation", "ground-materials"]
    assert list(doc["metadata"]["sources"]["vegetation"]) == ["z", "a"]
    assert list(doc["metadata"]["sourceOrder"]) == ["ground-materials", "vegetation"]
    assert out == json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def test_absent_and_null_optional_keys():
    doc = read(one_triangle(md1(instances=None, sources={}, sourceOrder={})))
    assert list(doc["metadata"]) == ["schemaVersion", "groups"]
