import base64
import hashlib
import io
import json
import struct
import zipfile
import zlib

import pytest

import quenlor_core as q
from geometry_frames import f32, schema2, schema2_metadata, u32, u64

PREFIX = "invalid geometry document: "
LIMITS = dict(max_total_bytes=1 << 20, max_metadata_bytes=16384, max_meshes=10, max_instances=0)
TRIANGLE_BODY = '{"geometries":{"b1":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]}}}'


def artifact(body, **kw):
    args = dict(LIMITS, **kw)
    return q.geometry_artifact(body if isinstance(body, (str, bytes)) else json.dumps(body), **args)


def frame_of(body, **kw):
    return artifact(body, preserve_body_shape=True, **kw)["frame"]


def entry(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        (info,) = z.infolist()
        return info, z.read(info)


def content_digest(frame):
    return hashlib.sha256(b"ql/geometry-document/qlbf/v1\0" + struct.pack("<Q", len(frame)) + frame).hexdigest()


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def test_worked_example():
    r = q.geometry_artifact(TRIANGLE_BODY, max_total_bytes=1 << 20, max_metadata_bytes=16384, max_meshes=10,
                            max_instances=0)
    assert list(r) == ["archive", "artifact_digest", "content_digest", "encoding"]
    assert r["encoding"] == "zip-store"
    assert len(r["archive"]) == 1220
    info, frame = entry(r["archive"])
    assert info.filename == "geometry.qlbf" and info.compress_type == zipfile.ZIP_STORED
    assert info.date_time == (1980, 1, 1, 0, 0, 0)
    expected = schema2(schema2_metadata(["geometries"], 1), {
        1: f32(0, 0, 0, 1, 0, 0, 0, 1, 0), 2: u32(0, 1, 2), 4: b"\0", 5: u64(0, 9), 6: u64(0, 3),
        7: b"b1", 8: u32(0, 2), 10: u32(0, 0)})
    assert len(expected) == 1096 and frame == expected
    assert r["content_digest"] == content_digest(frame)
    assert r["artifact_digest"] == hashlib.sha256(r["archive"]).hexdigest()
    # Deterministic.
    assert q.geometry_artifact(TRIANGLE_BODY.encode(), **LIMITS) == r


def test_preserved_shape_result():
    r = artifact(TRIANGLE_BODY, preserve_body_shape=True)
    assert list(r) == ["archive", "artifact_digest", "content_digest", "encoding", "frame", "frame_byte_length",
                       "metadata_byte_length", "mesh_count", "instance_count"]
    assert r["frame"] == entry(r["archive"])[1]
    assert (r["frame_byte_length"], r["metadata_byte_length"], r["mesh_count"], r["instance_count"]) == (1096, 100, 1, 0)


def big_body(vertices, mesh_id="b1"):
    coordinates = []
    for i in range(vertices):
        coordinates += [i % 1000, i // 1000, 0]
    return {"geometries": {mesh_id: {"coordinates": coordinates, "indices": [0, 1, 2]}}}


# A mesh of 21,756 distinct vertices and a 9-byte id gives 262,136 bytes; 21,757 vertices 262,144.
BELOW = big_body(21756, "b12345678")
AT = big_body(21757)


def test_thresholds():
    below = artifact(BELOW, preserve_body_shape=True)
    assert below["frame_byte_length"] == 262136 and below["encoding"] == "zip-store"
    assert len(below["archive"]) == 262136 + 124
    at = artifact(AT)
    assert at["encoding"] == "zip-deflate"
    info, frame = entry(at["archive"])
    assert info.compress_type == zipfile.ZIP_DEFLATED and len(frame) == 262144
    assert at["content_digest"] == content_digest(frame)
    assert at["artifact_digest"] == hashlib.sha256(at["archive"]).hexdigest()


def test_deflater_called_once_with_the_frame():
    calls = []

    def deflater(frame):
        calls.append(frame)
        return bytearray(raw_deflate(frame))

    r = artifact(AT, preserve_body_shape=True, deflater=deflater)
    assert len(calls) == 1 and calls[0] is r["frame"]
    assert r["encoding"] == "zip-deflate"
    info, frame = entry(r["archive"])
    assert frame == r["frame"] and r["content_digest"] == content_digest(frame)
    # The caller's stream is stored as returned: a different encoder, a different archive, one content.
    assert r["archive"] != artifact(AT)["archive"] and r["content_digest"] == artifact(AT)["content_digest"]
    assert list(artifact(AT, preserve_body_shape=True, deflater=lambda f: list(raw_deflate(f)))) == list(r)


def test_deflater_not_called_below_the_threshold_and_not_checked_for_callability():
    r = artifact(BELOW, preserve_body_shape=True, deflater=lambda f: pytest.fail("called"))
    assert r["encoding"] == "zip-store"
    assert artifact(TRIANGLE_BODY, preserve_body_shape=True, deflater=5)["encoding"] == "zip-store"
    with pytest.raises(TypeError):
        artifact(AT, preserve_body_shape=True, deflater=5)


def test_deflater_faults():
    class Boom(Exception):
        pass

    def boom(frame):
        raise Boom("no")

    with pytest.raises(Boom):
        artifact(AT, preserve_body_shape=True, deflater=boom)
    with pytest.raises(TypeError):
        artifact(AT, preserve_body_shape=True, deflater=lambda f: "text")
    frame = frame_of(AT)
    for wrong in (raw_deflate(frame[:-1]), raw_deflate(frame) + b"\0", raw_deflate(frame)[:-3], b"",
                  raw_deflate(frame[:-1] + b"\1"), zlib.compress(frame)):
        with pytest.raises(ValueError) as e:
            artifact(AT, preserve_body_shape=True, deflater=lambda f, w=wrong: w)
        assert str(e.value) == "raw DEFLATE bytes do not inflate to the frame"


def test_deflater_requires_preserve_body_shape():
    for d in (raw_deflate, 5):
        with pytest.raises(ValueError, match="^deflater requires preserve_body_shape$"):
            artifact(TRIANGLE_BODY, deflater=d)
    with pytest.raises(ValueError, match="^deflater requires preserve_body_shape$"):
        artifact("not json", deflater=raw_deflate)
    assert list(artifact(TRIANGLE_BODY, deflater=None)) == ["archive", "artifact_digest", "content_digest", "encoding"]


ENCODER_CASES = [
    ("empty group, 1008", {"geometries": {}}, dict(max_total_bytes=1008), None),
    ("empty group, 1007", {"geometries": {}}, dict(max_total_bytes=1007), "frame limit exceeded: total bytes"),
    ("E = 24, limit 95", {"geometries": {"a": {"coordinates": list(range(9)), "indices": [0, 1, 2]},
                                         "b": {"coordinates": list(range(9, 18)), "indices": [0, 1, 2]}}},
     dict(max_total_bytes=95), "geometry source element count exceeds its limit"),
    ("E = 24, limit 96", {"geometries": {"a": {"coordinates": list(range(9)), "indices": [0, 1, 2]},
                                         "b": {"coordinates": list(range(9, 18)), "indices": [0, 1, 2]}}},
     dict(max_total_bytes=96), "frame limit exceeded: total bytes"),
    ("maxTotalBytes 2^32", {"geometries": {}}, dict(max_total_bytes=1 << 32),
     "maxTotalBytes must be a non-negative uint32 integer"),
    ("maxTotalBytes 2^32 - 1", {"geometries": {}}, dict(max_total_bytes=(1 << 32) - 1), None),
    ("maxMeshes 2^32", {"geometries": {}}, dict(max_meshes=1 << 32), "maxMeshes must be a non-negative uint32 integer"),
    ("maxInstances 2^32", {"geometries": {}}, dict(max_instances=1 << 32),
     "maxInstances must be a non-negative uint32 integer"),
    ("max_meshes 0 with three meshes", {"geometries": {k: {"coordinates": [], "indices": []} for k in "abc"}},
     dict(max_meshes=0), None),
    ("metadata over max_metadata_bytes", {"geometries": {}}, dict(max_metadata_bytes=99),
     "the frame metadata exceeds the server's maxMetadataBytes"),
    ("sensors alone", {"sensor-points": [[0, 0, 0]]}, {}, "geometry document has no supported geometry groups"),
    ("nothing", {}, {}, "geometry document has no supported geometry groups"),
    ("ten coordinates", {"geometries": {"a": {"coordinates": list(range(10)), "indices": []}}}, {},
     "mesh 0: coordinates length 10 is not a multiple of 3"),
    ("coordinate out of range", {"geometries": {"a": {"coordinates": [1e5, 0, 0], "indices": []}}}, {}, "mesh 0:"),
    ("index out of range", {"geometries": {"a": {"coordinates": [0, 0, 0], "indices": [0, 0, 1]}}}, {}, "mesh 0:"),
    ("array body", [], {}, "body must be a JSON object"),
    ("syntax", "{", {}, "EOF while parsing an object at line 1 column 1"),
    ("reserved attribute", {"geometries": {"a": {"coordinates": [], "indices": [], "coordinates_bin": "x"}}}, {},
     PREFIX + "mesh attributes contain a reserved geometry field"),
    ("instance beyond f32", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": ["t"], "instances_bin": base64.b64encode(struct.pack("<4d", 1e300, 1, 2, 3)).decode()}]}},
     dict(max_instances=1), PREFIX + "instance values must be finite"),
    ("instance registry version not a string", {"vegetation-instances": {"registry-version": 5, "groups": []}}, {},
     "vegetation-instances is invalid"),
    ("duplicate instance id", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": ["t", "t"], "instances_bin": base64.b64encode(bytes(64)).decode()}]}}, {},
     PREFIX + "duplicate instance id"),
    ("empty template", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "", "ids": ["t"], "instances_bin": base64.b64encode(bytes(32)).decode()}]}}, {},
     PREFIX + "invalid instance template or span"),
    ("normals count", {"geometries": {}, "sensor-points": [[0, 0, 0]], "sensor-normals": []}, {},
     PREFIX + "sensor-normals length 0 != sensor-points length 1"),
    ("span", {"geometries": {}, "sensor-points": [[0, 0, 0], [2000, 0, 0]]}, {},
     PREFIX + "sensor-points span 2000.0 m on one axis; the binary sensor columns keep every sensor within 1.5 cm only "
     "up to 1966 m"),
]


@pytest.mark.parametrize("body,limits,message", [c[1:] for c in ENCODER_CASES], ids=[c[0] for c in ENCODER_CASES])
def test_encoder_cases(body, limits, message):
    if message is None:
        r = artifact(body, preserve_body_shape=True, **limits)
        assert q.geometry_document_json(r["frame"])
        if body == {"geometries": {}}:
            assert r["frame_byte_length"] == 1008 and r["metadata_byte_length"] == 100
    else:
        with pytest.raises(ValueError) as e:
            artifact(body, **limits)
        assert str(e.value).startswith(message) and (message.endswith(":") or str(e.value) == message)


def test_overflow_and_type_errors():
    with pytest.raises(OverflowError):
        artifact(TRIANGLE_BODY, max_metadata_bytes=1 << 32)
    with pytest.raises(OverflowError):
        artifact(TRIANGLE_BODY, max_total_bytes=-1)
    with pytest.raises(TypeError):
        artifact(TRIANGLE_BODY, preserve_body_shape=1)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        q.geometry_artifact(bytearray(TRIANGLE_BODY.encode()), **LIMITS)
    with pytest.raises(TypeError):
        q.geometry_artifact(TRIANGLE_BODY, max_total_bytes=1 << 20, max_metadata_bytes=16384, max_meshes=10)
    with pytest.raises(TypeError):
        q.geometry_artifact(TRIANGLE_BODY, 1 << 20, 16384, 10, 0)


def document(body, **kw):
    return json.loads(q.geometry_document_json(frame_of(body, **kw)))["metadata"]


def test_weld_of_zero_and_negative_zero():
    body = {"geometries": {"m": {"coordinates": [0.0, 0, 0, 1, 0, 0, -0.0, 0, 0, 0, 1, 0], "indices": [0, 1, 3, 2, 1, 3]}}}
    mesh = document(body)["groups"][0]["meshes"][0]
    assert mesh["coordinateCount"] == 9 and mesh["indexCount"] == 6
    frame = frame_of(body)
    assert f32(0, 0, 0, 1, 0, 0, 0, 1, 0) in frame and u32(0, 1, 2, 0, 1, 2) in frame


def test_numbers_collapse_unless_preserved():
    body = {"geometries": {"m": {"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2], "h": 3.0}}}
    collapsed = artifact(body, preserve_body_shape=False)
    assert b'{"h":3}' in entry(collapsed["archive"])[1]
    assert b'{"h":3.0}' in frame_of(body)
    assert document(body)["groups"][0]["meshes"][0]["attributes"] == {"h": 3.0}


BODY_CASES = [
    ("geometries null", {"geometries": None}, False, "geometry group geometries must be an object"),
    ("ground-materials null", {"ground-materials": None}, True, "ground-materials must be an object"),
    ("vegetation a list", {"vegetation": []}, False, "vegetation must be an object"),
    ("mesh a list", {"geometries": {"m": []}}, False, "mesh m must be an object"),
    ("boolean coordinates", {"geometries": {"m": {"coordinates": [True, 0, 1], "indices": []}}}, False,
     "geometries mesh m coordinates must contain finite numbers"),
    ("fraction index", {"context-geometry": {"m": {"coordinates": [0, 0, 0], "indices": [0, 1.0, 2]}}}, False,
     "context-geometry mesh m indices must contain uint32 integers"),
    ("negative index", {"geometries": {"m": {"coordinates": [0, 0, 0], "indices": [-1]}}}, False,
     "geometries mesh m indices must contain uint32 integers"),
    ("index 2^32", {"geometries": {"m": {"coordinates": [0, 0, 0], "indices": [4294967296]}}}, False,
     "geometries mesh m indices must contain uint32 integers"),
    ("packed coordinates only", {"ground-geometry": {"m": {"coordinates_bin": "AAAA", "indices": []}}}, False,
     "ground-geometry mesh m coordinates must contain finite numbers"),
    ("vegetation mesh", {"vegetation": {"t": {"coordinates": [0, "x"], "indices": []}}}, False,
     "vegetation mesh t coordinates must contain finite numbers"),
    ("instances a list", {"vegetation-instances": []}, False, "vegetation-instances must be an object"),
    ("instances without groups", {"vegetation-instances": {"registry-version": "r"}}, False,
     "vegetation-instances is invalid"),
    ("instance groups not a list", {"vegetation-instances": {"registry-version": "r", "groups": {}}}, True,
     "vegetation-instances is invalid"),
    ("instance group a list", {"vegetation-instances": {"registry-version": "r", "groups": [[]]}}, False,
     "vegetation instance group must be an object"),
    ("instance id a number", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": [5], "instances_bin": ""}]}}, False, "vegetation instance group is invalid"),
    ("instances_bin missing", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": []}]}}, False, "vegetation instance group is invalid"),
    ("instances_bin not Base64", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": ["a"], "instances_bin": "AAA"}]}}, False, "vegetation instance group is invalid"),
    ("instances_bin padding not canonical", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": ["a"], "instances_bin": "AB=="}]}}, False, "vegetation instance group is invalid"),
    ("63 bytes for 2 ids", {"vegetation-instances": {"registry-version": "r", "groups": [
        {"template": "oak", "ids": ["a", "b"], "instances_bin": base64.b64encode(bytes(63)).decode()}]}}, False,
     "vegetation instance count or byte length is invalid"),
    ("normals without points", {"geometries": {}, "sensor-normals": [[0, 0, 1]]}, False,
     "sensor-normals requires sensor-points"),
    ("normals with null points", {"geometries": {}, "sensor-points": None, "sensor-normals": [[0, 0, 1]]}, False,
     "sensor-normals requires sensor-points"),
    ("points not a list", {"geometries": {}, "sensor-points": {}}, False,
     "sensor-points must be an array of [x, y, z] triples"),
    ("a pair", {"geometries": {}, "sensor-points": [[0, 0, 0], [1, 2]]}, False, "sensor-points[1] must be a [x, y, z] triple"),
    ("a string component", {"geometries": {}, "sensor-points": [[0, "0", 0]]}, False, "sensor-points[0][1] must be a number"),
    ("a boolean component", {"geometries": {}, "sensor-points": [[0, 0, 0]], "sensor-normals": [[0, 0, True]]}, True,
     "sensor-normals[0][2] must be a number"),
]


@pytest.mark.parametrize("body,preserve,message", [c[1:] for c in BODY_CASES], ids=[c[0] for c in BODY_CASES])
def test_body_cases(body, preserve, message):
    with pytest.raises(ValueError) as e:
        artifact(body, preserve_body_shape=preserve)
    assert str(e.value) == message


def test_shape_flag():
    assert document({"geometries": None, "context-geometry": {}}, )["groups"] == [
        {"name": "context-geometry", "meshes": []}]
    assert document({"geometries": {"m": {"coordinates": [True, 0, 1, 0, 0, 0, 0, 1, 0], "indices": [0, 1, 2]}}})[
        "groups"][0]["meshes"][0]["coordinateCount"] == 9
    assert document({"geometries": {}, "vegetation": None, "vegetation-instances": None})["groups"] == [
        {"name": "geometries", "meshes": []}]


def point(x, y):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [x, y]}, "properties": {"h": 2.0}}


def test_vegetation_points_and_ground_materials():
    body = {"vegetation": {"p": point(12.5, 41), "q": point(1, 2)},
            "ground-materials": {"water": {"type": "FeatureCollection", "features": []}}}
    r = artifact(body)
    md = json.loads(q.geometry_document_json(entry(r["archive"])[1]))["metadata"]
    assert md["groups"] == []
    assert list(md["sources"]) == ["ground-materials", "vegetation"]
    assert md["sources"]["vegetation"]["p"] == {"geometry": {"coordinates": [12.5, 41], "type": "Point"},
                                                "properties": {"h": 2}, "type": "Feature"}
    preserved = document(body)
    assert preserved["groups"] == [{"name": "vegetation", "meshes": []}]
    assert preserved["sources"]["vegetation"]["q"]["properties"] == {"h": 2.0}
    assert document({"ground-materials": {}})["sources"] == {"ground-materials": {}}


def test_instances():
    values = struct.pack("<8d", 1.5, 2.0, 10.0, 20.0, 0.1, 3.0, 5.0, 6.0)
    body = {"vegetation-instances": {"registry-version": "r7", "groups": [
        {"template": "oak", "ids": ["a", "b"], "instances_bin": base64.b64encode(values).decode(), "extra": 1}]}}
    r = artifact(body, preserve_body_shape=True, max_instances=2)
    assert r["instance_count"] == 2
    md = json.loads(q.geometry_document_json(r["frame"]))["metadata"]
    assert md["instances"] == {"registryVersion": "r7", "groups": [{"template": "oak", "ids": ["a", "b"], "start": 0}]}
    assert struct.pack("<8f", *struct.unpack("<8d", values)) in r["frame"]
    assert document({"vegetation-instances": {"registry-version": "r"}})["instances"] == {
        "registryVersion": "r", "groups": []}


def test_sensor_point_limit():
    points = [[i % 1000 * 0.5, i // 1000 * 0.5, 0] for i in range(300000)]
    r = artifact({"geometries": {}, "sensor-points": points}, max_total_bytes=(1 << 32) - 1, preserve_body_shape=True)
    assert json.loads(q.geometry_document_json(r["frame"]))["sensors"]["points"][299999] == [499.5, 149.5, 0.0]
    with pytest.raises(ValueError) as e:
        artifact({"geometries": {}, "sensor-points": points + [[0, 0, 0]]}, max_total_bytes=(1 << 32) - 1)
    assert str(e.value) == "sensor-points length 300001 exceeds the maximum of 300000"
