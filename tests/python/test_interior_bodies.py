import base64
import json
import struct

import pytest

import quenlor_core as q

R0 = '{"key":"part0","floors":null,"floor_keys":[],"sensors":0}'


def part(floors=None, rng=None, building_floors=None):
    p = {"key": "part0", "floors": floors, "floor_keys": [], "sensors": 0}
    if rng is not None:
        p["range"] = rng
    if building_floors is not None:
        p["building_floors"] = [{"building": b, "floors": f, "keys": []} for b, f in building_floors]
    return json.dumps(p)


FLOORS = part(floors=[0, "u-1"])
RANGE = part(floors=[2], rng=[0, 1000])

BODY_CASES = [
    # whitespace between members dropped, inside values kept
    ('{ "floors" : [ 1 ] ,\n "grid-size": 0.5 , "x": {"a": [1, 2]} }', FLOORS,
     b'{"floors":[0,"u-1"],"grid-size":0.5,"x":{"a": [1, 2]}}'),
    # an escaped spelling of "floors" is matched and written plainly
    ('{"fl\\u006fors":[7],"a":1}', FLOORS, b'{"floors":[0,"u-1"],"a":1}'),
    # a key holding U+0001 comes back with the six-character escape
    ('{"k\\u0001":1,"floors":[]}', FLOORS, b'{"k\\u0001":1,"floors":[0,"u-1"]}'),
    # two floors and two sensor-range members
    ('{"floors":[1],"sensor-range":{"floor":9},"floors":[2],"sensor-range":{}}', RANGE,
     b'{"floors":[2],"floors":[2],"sensor-range":{"floor":2,"start":0,"end":1000}}'),
    ('{"floors":[1],"floors":[2]}', FLOORS, b'{"floors":[0,"u-1"],"floors":[0,"u-1"]}'),
    # a floors member of null or a number is still replaced
    ('{"floors":null}', FLOORS, b'{"floors":[0,"u-1"]}'),
    ('{"floors":3}', FLOORS, b'{"floors":[0,"u-1"]}'),
    # a range part with several selectors: the range names the first
    ('{"floors":[]}', part(floors=['a"b', 4], rng=[5, 9]),
     b'{"floors":["a\\"b",4],"sensor-range":{"floor":"a\\"b","start":5,"end":9}}'),
    # start 0 and end 1000 on floor 2, after the other members
    ('{"floors":[2],"grid-size":1}', RANGE,
     b'{"floors":[2],"grid-size":1,"sensor-range":{"floor":2,"start":0,"end":1000}}'),
    # the whole request
    ('{}', R0, b'{}'),
    ('{ "a" : 1 , "a": [ ] }', R0, b'{"a":1,"a":[ ]}'),
    # a buildings part naming one building of three; top-level floors and target are kept
    ('{"floors":[1],"target":"B2","buildings":{"B1":{"floors":[0],"x":1},"B2":{"y":[ 2 ]},"B3":{"floors":[5]}}}',
     part(building_floors=[("B2", [0, "top"])]),
     b'{"floors":[1],"target":"B2","buildings":{"B1":{"x":1,"floors":[]},"B2":{"y":[ 2 ],"floors":[0,"top"]},'
     b'"B3":{"floors":[]}}}'),
    # a building named by two runs takes the floors of the last
    ('{"buildings":{"A":{}}}', part(building_floors=[("A", [1]), ("A", [2])]), b'{"buildings":{"A":{"floors":[2]}}}'),
]


@pytest.mark.parametrize("request_text, part_text, body", BODY_CASES)
def test_part_bodies(request_text, part_text, body):
    assert q.daylight_part_body(request_text, part_text) == body
    assert q.daylight_part_body(request_text.encode(), part_text.encode()) == body


@pytest.mark.parametrize(
    "request_text, part_text, message",
    [
        ('{"floors":[1]} x', FLOORS,
         "the request is not a JSON object: trailing characters at line 1 column 16"),
        ('[1]', FLOORS, "the request is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"),
        ('{"a":[1,]}', R0, "the request is not a JSON object: trailing comma at line 1 column 9"),
        ('{"grid-size":1}', FLOORS, "the part names floors but the request has no floors list"),
        ('{"floors":[1]}', part(rng=[0, 3]), "a range part always names its one floor"),
        ('{"floors":[1]}', part(floors=[], rng=[0, 3]), "a range part always names its one floor"),
        ('{"floors":[1]}', part(building_floors=[("A", [0])]),
         "the part targets buildings but the request has no buildings object"),
        ('{"buildings":[]}', part(building_floors=[("A", [0])]),
         "buildings is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"),
        ('{"buildings":{"B1":{},"B2":[1]}}', part(building_floors=[("B1", [0])]),
         'building "B2" is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0'),
    ],
)
def test_part_body_refusals(request_text, part_text, message):
    with pytest.raises(ValueError) as e:
        q.daylight_part_body(request_text, part_text)
    assert str(e.value) == message


def test_part_is_read_first_and_arguments_typed():
    # a part that is not a Part: the reader's text, before the request is looked at
    with pytest.raises(ValueError, match=r"^missing field `sensors` at line 1 column 11$"):
        q.daylight_part_body(b"not json", '{"key":"a"}')
    with pytest.raises(ValueError, match=r"^invalid type: integer `5`, expected struct Part at line 1 column 1$"):
        q.daylight_part_body(b"{}", "5")
    with pytest.raises(TypeError, match="^expected a document as str or bytes$"):
        q.daylight_part_body(5, 6)  # the part first, also when the request is wrong too
    with pytest.raises(TypeError, match="^expected a document as str or bytes$"):
        q.daylight_part_body(5, R0)


def test_repeated_keys_stay_linear():
    request = "{" + ",".join('"floors":[1]' for _ in range(100_000)) + "}"
    body = q.daylight_part_body(request, FLOORS)
    assert body == ("{" + ",".join('"floors":[0,"u-1"]' for _ in range(100_000)) + "}").encode()


# ---------------------------------------------------------------- the binary-route artifact

LIMITS = dict(max_total_bytes=1 << 30, max_metadata_bytes=1 << 24, max_meshes=100000, max_instances=100000)
TRI = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0]


def b64(fmt, values):
    return base64.b64encode(struct.pack("<%d%s" % (len(values), fmt), *values)).decode()


def entity(payload=None, **extra):
    e = dict(extra)
    if payload is not None:
        e["geometry"] = {"payload": payload}
    return e


def artifact(request, model="daylight-factor", **limits):
    kw = dict(LIMITS)
    kw.update(limits)
    return q.interior_artifact(request if isinstance(request, (str, bytes)) else json.dumps(request), model, **kw)


def metadata(result):
    import zipfile, io
    frame = zipfile.ZipFile(io.BytesIO(result["archive"])).read("geometry.qlbf")
    assert len(frame) == result["frame_byte_length"]
    return json.loads(q.geometry_document_json(frame))["metadata"]


def test_other_models_are_refused_before_parsing():
    with pytest.raises(ValueError, match="^annual-sunlight has no interior binary route$"):
        artifact(b"not even json", model="annual-sunlight")


def test_barriers_and_floors():
    request = ('{"barriers":{"w":{"category":"wall","geometry":{"payload":{"coordinates":%s,"indices":[0,1,2]}}}},'
               ' "floors" : [ 0, "a b" ] }' % json.dumps(TRI))
    r = artifact(request)
    assert list(r) == ["archive", "artifact_digest", "content_digest", "encoding", "frame_byte_length", "control"]
    assert r["control"] == b'{"floors":[ 0, "a b" ]}'
    assert r["encoding"] == "zip-store"
    import hashlib
    assert r["artifact_digest"] == hashlib.sha256(r["archive"]).hexdigest()
    groups = metadata(r)["groups"]
    assert [g["name"] for g in groups] == ["barriers"]
    # the daylight body rewrites the control's floors exactly as in the full request
    p = part(floors=[1], rng=[0, 10])
    assert q.daylight_part_body(r["control"], p) == b'{"floors":[1],"sensor-range":{"floor":1,"start":0,"end":10}}'
    assert q.daylight_part_body(request, p).endswith(b'"floors":[1],"sensor-range":{"floor":1,"start":0,"end":10}}')


@pytest.mark.parametrize(
    "request_text, message",
    [
        ('{"barriers":{},"vegetation":{}}', "vegetation is not on the interior binary route yet; send the request as JSON"),
        ('{"context_geometry":{}}', "context_geometry is not on the interior binary route yet; send the request as JSON"),
        ('{"ground_geometry":{}}', "ground_geometry is not on the interior binary route yet; send the request as JSON"),
        ('{"sensor_surfaces":{}}', "sensor_surfaces is not on the interior binary route yet; send the request as JSON"),
        ('{"floors":[0],"grid-size":1}', "the request has no daylight-factor geometry group"),
        ('{}', "the request has no daylight-factor geometry group"),
        ('[]', "the request is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"),
        ('{"barriers":[]}', "barriers must be an object"),
        ('{"barriers":{"a":1e999}}', "number out of range at line 1 column 10"),
        ('{"barriers":{"a":5, "b": 1e999}}', "number out of range at line 1 column 18"),
        ('{"barriers":{\n"a":5,\n "b": [1,\n1e999]}}', "number out of range at line 4 column 5"),
        ('{"openings":{"a":5}}', "openings entity a must be an object"),
        ('{"ground-geometry":{"g":5}}', None),
        # a fault of the JSON text anywhere comes before every other refusal
        ('{"vegetation":{}, "barriers":{"a":[1,,2]}}', "the request is not a JSON object: expected value at line 1 column 38"),
        ('{"barriers":{"a":5},"floors":[1 2]}',
         "the request is not a JSON object: expected `,` or `]` at line 1 column 33"),
        # a control value is never read: 1e999 there is no fault; inside a group it is the group's
        ('{"barriers":{"a":5},"floors":[1e999]}', "barriers entity a must be an object"),
        ('{"barriers":{"a":{"x":1e999}},"vegetation":1}', "number out of range at line 1 column 15"),
        # a broken group stops the call before a deferred member after it
        ('{"openings":{"a":5},"vegetation":{}}', "openings entity a must be an object"),
    ],
)
def test_request_refusals(request_text, message):
    with pytest.raises(ValueError) as e:
        artifact(request_text)
    if message is not None:
        assert str(e.value) == message


def test_snake_spellings_deferred_kebab_read():
    r = artifact({"context-geometry": {}, "ground-geometry": {"g": {"coordinates": TRI, "indices": [0, 1, 2], "m": 1}},
                  "sensor-surfaces": {}})
    names = [g["name"] for g in metadata(r)["groups"]]
    assert "ground-geometry" in names
    assert r["control"] == b"{}"


def test_empty_group_and_empty_meshes():
    r = artifact({"spatialVolumes": {}, "openings": {"o": {"category": "window"}, "p": entity({"x": 1}, category="door")}})
    meta = metadata(r)
    assert meta is not None
    r2 = artifact({"barriers": {}})
    assert r2["control"] == b"{}"


def plain(coords=TRI, idx=(0, 1, 2)):
    return {"coordinates": list(coords), "indices": list(idx)}


ARM_CASES = [
    (plain(), None),
    ({"coordinates_bin": b64("f", TRI), "indices_bin": b64("I", [0, 1, 2])}, None),
    ({"coordinates": TRI, "indices_bin": b64("I", [0, 1, 2])}, None),
    ({"coordinates_bin": b64("f", TRI), "indices": [0, 1, 2]}, None),
    ({"coordinates_bin": b64("f", TRI), "indices_bin": b64("I", [0, 1, 2]), "coordinates_bin_encoding": "raw",
      "indices_bin_encoding": "raw"}, None),
    ({"coordinates": TRI}, "one mesh arm without the other"),
    ({"indices": [0, 1, 2]}, "one mesh arm without the other"),
    ({"coordinates_bin": "AAAA"}, "one mesh arm without the other"),
    ({"indices_bin": "AAAA"}, "one mesh arm without the other"),
    ({"coordinates": TRI, "coordinates_bin": "AAAA", "indices": [0, 1, 2]}, "coordinates need one non-empty arm"),
    ({"coordinates": [], "indices": [0, 1, 2]}, "coordinates need one non-empty arm"),
    ({"coordinates": "x", "indices": [0, 1, 2]}, "coordinates need one non-empty arm"),
    ({"coordinates_bin": 5, "indices": [0, 1, 2]}, "coordinates need one non-empty arm"),
    ({"coordinates": [0, 1, True], "indices": [0, 1, 2]}, "coordinates must be finite numbers"),
    ({"coordinates": TRI, "indices": []}, "indices need one non-empty arm"),
    ({"coordinates": TRI, "indices": [0, 1, 2], "indices_bin": "AAAA"}, "indices need one non-empty arm"),
    ({"coordinates": TRI, "indices_bin": 7}, "indices need one non-empty arm"),
    ({"coordinates": TRI, "indices": [0, 1, -2]}, "wire index"),
    ({"coordinates": TRI, "indices": [0, 1, 4294967296]}, "4294967296"),
    ({"coordinates_bin": "", "indices_bin": "AAAAAA=="}, "a _bin arm must hold whole four-byte scalars"),
    ({"coordinates_bin": "AAAAAAA=", "indices_bin": "AAAAAA=="}, "a _bin arm must hold whole four-byte scalars"),
    ({"coordinates_bin": "AAA", "indices_bin": "AAAAAA=="}, "Invalid input length: 3"),
    ({"coordinates_bin": "AAAAAAAAAA!AAAAA", "indices_bin": "AAAAAA=="}, "Invalid symbol 33, offset 10."),
    # Decoded before its size is checked: a bad symbol is named even where the length is no scalar's.
    ({"coordinates_bin": "AAAA AAA", "indices_bin": "AAAAAA=="}, "Invalid symbol 32, offset 4."),
    ({"coordinates_bin": "AAAAAA*=", "indices_bin": "AAAAAA=="}, "Invalid symbol 42, offset 6."),
    ({"coordinates_bin_encoding": None}, "coordinates_bin_encoding other than raw"),
    ({"coordinates_bin_encoding": "zlib", **plain()}, "coordinates_bin_encoding other than raw"),
    ({"indices_bin_encoding": "zlib", **plain()}, "indices_bin_encoding other than raw"),
    ({"coordinates": [1e6, 0, 0, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2]}, ""),
]


@pytest.mark.parametrize("payload, fault", ARM_CASES)
def test_arm_rules(payload, fault):
    request = {"barriers": {"b1": entity(payload, category="wall", transform=[1.0])}}
    if fault is None:
        r = artifact(request)
        groups = metadata(r)["groups"]
        assert groups[0]["name"] == "barriers"
        return
    with pytest.raises(ValueError) as e:
        artifact(request)
    if fault == "":
        return  # the frame encoder's own refusal of the coordinate range
    if fault.startswith(("one", "coord", "indices", "a _bin")):
        assert str(e.value) == "barriers entity b1: " + fault
    else:
        assert str(e.value).startswith("barriers entity b1: ") and fault in str(e.value)


def test_limits():
    req = {"barriers": {"a": entity(plain()), "b": entity(plain())}}
    r = artifact(req, max_meshes=2)
    with pytest.raises(ValueError, match=r"^2 entities exceed the server's maxMeshes 1$"):
        artifact(req, max_meshes=1)
    m = len(json.dumps(metadata(r)))  # only a lower bound of the metadata bytes: find the exact edge
    lo = 1
    with pytest.raises(ValueError, match="^the frame metadata exceeds the server's maxMetadataBytes$"):
        artifact(req, max_metadata_bytes=lo)
    hi = 1 << 20
    while hi - lo > 1:
        mid = (lo + hi) // 2
        try:
            artifact(req, max_metadata_bytes=mid)
            hi = mid
        except ValueError:
            lo = mid
    assert artifact(req, max_metadata_bytes=hi)["content_digest"] == r["content_digest"]
    with pytest.raises(ValueError, match="^the frame metadata exceeds the server's maxMetadataBytes$"):
        artifact(req, max_metadata_bytes=hi - 1)
    assert m > 0
    for name, text in [("max_total_bytes", "maxTotalBytes"), ("max_meshes", "maxMeshes"),
                       ("max_instances", "maxInstances")]:
        with pytest.raises(ValueError, match="^%s must be a non-negative uint32 integer$" % text):
            artifact(req, **{name: 1 << 32})
    with pytest.raises(OverflowError):
        artifact(req, max_metadata_bytes=1 << 32)
    with pytest.raises(TypeError):
        q.interior_artifact("{}", "daylight-factor", max_total_bytes=1, max_metadata_bytes=1, max_meshes=1)
    with pytest.raises(TypeError):
        q.interior_artifact("{}", "daylight-factor", 1, 1, 1, 1)


def test_large_packed_arm_is_refused_by_its_size():
    big = "A" * (4 * 3_000_000)
    req = '{"barriers":{"a":{"geometry":{"payload":{"coordinates_bin":"%s","indices_bin":"AAAAAA=="}}}}}' % big
    with pytest.raises(ValueError, match="^geometry source element count exceeds its limit$"):
        artifact(req, max_total_bytes=4096)
    with pytest.raises(ValueError, match="^barriers entity a: Invalid input length: 12000001$"):
        artifact(req.replace(big, big + "A"), max_total_bytes=4096)


def test_attributes_keep_floats_and_drop_arms():
    req = {"barriers": {"w": {"category": "wall", "n": 2.0, "geometry": {"kind": "mesh", "payload": dict(
        plain(), coordinates_bin_encoding="raw", extra=1)}}}}
    meta = metadata(artifact(req))
    text = json.dumps(meta)
    assert "coordinates_bin_encoding" not in text and '"extra": 1' in text and "2.0" in text


_BODY_PEAK = r"""
import json, sys
import quenlor_core as q
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
members = int(sys.argv[1])
request = "{" + ",".join(['"floors":0'] * members) + "}"
part = json.dumps({"key": "part0", "floors": list(range(1000)), "floor_keys": [], "sensors": 0})
with open("/proc/self/clear_refs", "w") as f:  # the peak starts afresh here
    f.write("5")
base = status("VmRSS:")
body = q.daylight_part_body(request, part)
grown = status("VmHWM:") - base
floors = json.dumps(list(range(1000)), separators=(",", ":")).encode()
want = b"{" + b",".join([b'"floors":' + floors] * members) + b"}"
print(len(body), grown, body == want)
"""


def test_body_of_many_floors_members_written_once():
    # Every "floors" member of the request carries the part's list: a 440 KB request whose 40 000
    # members each become a 3.9 KB list gives a 156 MB body. It is written once, straight into the
    # result: the call's peak stays within 1.3 x the body (it was twice that).
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _BODY_PEAK, "40000"], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    size, grown, same = int(out[0]), int(out[1]), out[2]
    assert same == "True"
    assert size > 150_000_000
    assert grown <= 1.3 * size, (grown, size)
