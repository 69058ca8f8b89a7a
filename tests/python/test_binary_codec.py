"""decode_binary_result: every result family through one checked entry, on frames built in
Python (geometry_frames.frame lays out the container byte by byte)."""

import gc
import json
import math
import struct

import pytest

import quenlor_core as q
import daylight_frames as dl
import geometry_frames as gf

LIMITS = dict(max_total_bytes=1 << 30, max_metadata_bytes=1 << 20, max_sections=64,
              max_elements_per_section=1 << 30, max_metadata_depth=32, max_cells=1 << 30,
              max_triangle_values=1 << 30)

BOUND = "result shape or length exceeds its bound"
MISMATCH = "result roles or dtypes do not match the family contract"
VALIDITY = "validity bitmap length or trailing bits are invalid"
MISSING = "missing result values must use canonical zero data"
NONFINITE = "a valid numeric result value is not finite"
DICTIONARY = "categorical dictionary or code is invalid"
RESERVED = "an attribute shadows a reserved result field"
NOT_SUPPORTED = "binary document is not a supported result family"


def decode(buffer, **over):
    limits = dict(LIMITS)
    limits.update(over)
    return q.decode_binary_result(buffer, **limits)


def refusal(buffer, **over):
    with pytest.raises(ValueError) as e:
        decode(buffer, **over)
    return str(e.value)


def grid_md(shape, **extra):
    md = {"schemaVersion": 1, "shape": shape, "root": "object"}
    md.update(extra)
    return json.dumps(md, separators=(",", ":"))


def grid(shape, values, bits, dtype=gf.F32, extra=(), **md):
    return gf.frame(2, grid_md(shape, **md), [(1, dtype, values), (2, gf.U8, bits)] + list(extra))


def categorical(shape, dictionary, codes, bits, **md):
    meta = {"schemaVersion": 1, "shape": shape, "root": "object", "dictionary": dictionary}
    meta.update(md)
    return gf.frame(3, json.dumps(meta), [(1, gf.U32, gf.u32(*codes)), (2, gf.U8, bytes(bits))])


def vector(values, bits, **md):
    meta = {"schemaVersion": 1, "length": len(values), "root": "object"}
    meta.update(md)
    return gf.frame(5, json.dumps(meta), [(1, gf.F64, gf.f64(*values)), (2, gf.U8, bytes(bits))])


def surfaces_v2(mean=float("nan"), divisor=None):
    """One surface of 1 x 2 f32 cells, no areas or triangles, one building, one warning."""
    md = {"schemaVersion": 2, "surfaceCount": 1, "aggregates": True, "buildingCount": 1, "warningCount": 1,
          "attributes": {"job": "j1"}}
    if divisor is not None:
        md["valueDivisor"] = divisor
    ids = gf.text_table(["wall/0"])
    bld = gf.text_table(["b1"])
    warn = gf.text_table(["w"])
    sections = [
        (1, gf.F32, gf.f32(1.5, 0.0)), (2, gf.U8, b"\x01"),
        (8, gf.U8, ids[0]), (9, gf.U32, ids[1]), (10, gf.U32, gf.u32(1, 2)), (11, gf.U8, b"\x00"),
        (12, gf.F64, gf.f64(1, 2, 3, 1, 0, 0, 0, 0, 1)), (13, gf.F64, gf.f64(0.5, 2.0, mean, 1e16)),
        (14, gf.U8, bld[0]), (15, gf.U32, bld[1]), (16, gf.F64, gf.f64(2.0, 1.5, 3.0)),
        (17, gf.U8, warn[0]), (18, gf.U32, warn[1]),
    ]
    return gf.frame(4, json.dumps(md, separators=(",", ":")), sections)


def two_array_grid():
    arrays = [{"path": ["extra", "a"], "shape": [2], "dataRole": 3, "validityRole": 4},
              {"path": ["extra", "b"], "shape": [3], "dataRole": 5, "validityRole": 6}]
    return grid([1, 2], gf.f32(1, 2), b"\x03", arrays=arrays,
                extra=[(3, gf.F64, gf.f64(0.5, 0)), (4, gf.U8, b"\x01"), (5, gf.U32, gf.u32(7, 0, 9)),
                       (6, gf.U8, b"\x05")])


def test_signature_and_docstring():
    assert q.decode_binary_result.__text_signature__ == (
        "(buffer, *, max_total_bytes, max_metadata_bytes, max_sections, max_elements_per_section, "
        "max_metadata_depth, max_cells, max_triangle_values)")
    assert q.decode_binary_result.__doc__ == (
        "Validate a result frame and return independent owned section buffers.\n\n"
        "Validation runs while the GIL is released. Each returned section owns only\n"
        "its bytes and does not retain the complete input artifact.")


@pytest.mark.parametrize("name,buffer,family,roles,dtypes", [
    ("numeric grid, two bitmapped arrays", two_array_grid(), "numeric-grid", [1, 2, 3, 4, 5, 6],
     ["f32", "u8", "f64", "u8", "u32", "u8"]),
    ("categorical", categorical([2, 2], ["a", "b"], [0, 1, 1, 0], [0x0F]), "categorical-grid", [1, 2], ["u32", "u8"]),
    ("vector", vector([1.0, 0.0, 3.0], [0x05]), "vector", [1, 2], ["f64", "u8"]),
    ("daylight", dl.frame(dl.floors_model()), "daylight-points", list(range(1, 27)),
     [ {1: "u8", 2: "u32", 4: "f32", 5: "f64", 6: "u64", 9: "u16"}[dl.DTYPES[r]] for r in range(1, 27)]),
    ("surfaces schema 2", surfaces_v2(), "surfaces", [1, 2] + list(range(8, 19)), None),
])
def test_every_family_accepted(name, buffer, family, roles, dtypes):
    data = bytes(buffer)
    out = decode(data)
    assert list(out) == ["family", "format_version", "metadata_json", "sections"]
    assert out["family"] == family and out["format_version"] == 1
    assert [s["role"] for s in out["sections"]] == roles
    if dtypes is not None:
        assert [s["dtype"] for s in out["sections"]] == dtypes
    if family != "surfaces":
        md_len = struct.unpack_from("<I", data, 16)[0]
        md_start = 32 + 32 * len(roles)
        assert out["metadata_json"] == data[md_start:md_start + md_len].decode()
    for k, s in enumerate(out["sections"]):
        assert list(s) == ["role", "dtype", "element_count", "bytes"]
        role, dtype, _, _, count, offset, length = struct.unpack_from("<HBBIQQQ", data, 32 + 32 * k)
        assert s["element_count"] == count and type(s["bytes"]) is bytes
        assert s["bytes"] == data[offset:offset + length]
    del data, buffer
    gc.collect()
    assert all(len(s["bytes"]) == s["element_count"] * {"u8": 1, "u16": 2, "u32": 4, "f32": 4, "f64": 8, "u64": 8}[s["dtype"]]
               for s in out["sections"])


def test_limits_and_unsupported_families():
    frame = two_array_grid()
    assert decode(frame, max_total_bytes=len(frame))["family"] == "numeric-grid"
    assert refusal(frame, max_total_bytes=len(frame) - 1) == "frame byte limit exceeded"
    assert refusal(frame, max_sections=5) == "frame limit exceeded: section count"
    day = dl.frame(dl.floors_model())
    assert refusal(day, max_sections=25) == "frame limit exceeded: section count"
    assert len(decode(day, max_sections=26)["sections"]) == 26
    assert refusal(day, max_cells=4) == BOUND  # five sensors
    for family in (1, 6):
        assert refusal(gf.frame(family, "{}", [])) == NOT_SUPPORTED
    assert refusal(gf.frame(8, "{}", [])) == "unknown frame family 8"


@pytest.mark.parametrize("buffer,expected", [
    (grid([0, 5], b"", b""), None),
    (grid([0, 5], b"", b"\x00"), VALIDITY),
    (grid([2, 5], gf.f32(*[0] * 8, 1, 2), b"\x00\x03"), None),
    (grid([2, 5], gf.f32(*[0] * 8, 1, 2), b"\x00\x07"), VALIDITY),
    (grid([1, 1], struct.pack("<h", 5), b"\x01", dtype=gf.I16 if hasattr(gf, "I16") else 7),
     "result metadata is invalid: i16 values require valueDivisor in 1..=1000000"),
    (grid([1, 1], struct.pack("<h", 5), b"\x01", dtype=7, valueDivisor=1000000), None),
    (grid([1, 1], struct.pack("<h", 5), b"\x01", dtype=7, valueDivisor=1000001),
     "result metadata is invalid: i16 values require valueDivisor in 1..=1000000"),
    (grid([1, 1], gf.f32(1), b"\x01", valueDivisor=10),
     "result metadata is invalid: valueDivisor is only valid for i16 values"),
    (grid([1, 2], gf.f32(1, float("nan")), b"\x03"), NONFINITE),
    (grid([1, 2], gf.f32(1, -0.0), b"\x01"), MISSING),
    (grid([1, 1], gf.f32(1), b"\x01", attributes={"values": 1}), RESERVED),
    (grid([1, 1], gf.f32(1), b"\x01", attributes={"Values": 1}), None),
    (grid([4294967296, 4294967296], b"", b""), BOUND),
    (grid([1, 1], gf.f32(1), b"\x01", arrays=[{"path": ["s"], "shape": [1], "dataRole": 3},
                                              {"path": ["s", "t"], "shape": [1], "dataRole": 4}],
          extra=[(3, gf.U32, gf.u32(1)), (4, gf.U32, gf.u32(1))]), RESERVED),
    (grid([1, 1], gf.f32(1), b"\x01", arrays=[{"path": ["a"], "shape": [2, 2, 2, 2, 2], "dataRole": 3}],
          extra=[(3, gf.U32, gf.u32(*[0] * 32))]), BOUND),
    (grid([1, 1], gf.f32(1), b"\x01", arrays=[{"path": ["a"], "shape": [1], "dataRole": 3},
                                              {"path": ["b"], "shape": [1], "dataRole": 5}],
          extra=[(3, gf.U32, gf.u32(1)), (5, gf.U32, gf.u32(1))]), MISMATCH),
    (grid([1, 1], gf.f32(1), b"\x01", arrays=[{"path": ["a"], "shape": [1], "dataRole": 3}],
          extra=[(3, gf.F64, gf.f64(1))]), VALIDITY),
    (categorical([2, 2], ["a", "b", "c"], [0, 1, 2, 0], [0x1F]), VALIDITY),
    (categorical([2, 2], ["a", "b", "c", "d"], [0, 1, 2, 3], [0x07]), MISSING),
    (categorical([2, 2], ["a", "b", "c"], [0, 1, 2, 3], [0x0F]), DICTIONARY),
    (categorical([2, 2], [], [0, 0, 0, 0], [0]), DICTIONARY),
    (categorical([2, 2], ["a", ""], [0, 0, 0, 0], [0]), DICTIONARY),
    (categorical([2, 2], ["a", "a"], [0, 0, 0, 0], [0]), DICTIONARY),
    (categorical([2, 2], ["a"], [0, 0, 0, 0], [0], legend=1),
     "result metadata is invalid: unknown field `legend`, expected one of `schemaVersion`, `shape`, `root`, "
     "`dictionary`, `attributes` at line 1 column 85"),
    (categorical([2, 2], ["a"], [0, 0, 0, 0], [0], schemaVersion=2), "result metadata is invalid: schemaVersion must be 1"),
    (vector([1.0], [1], root="array"), "result metadata is invalid: vector requires schemaVersion 1 and object root"),
])
def test_contract_edge_cases(buffer, expected):
    if expected is None:
        decode(buffer)
    else:
        assert refusal(buffer) == expected


def mutated(model=None, metadata=None, payloads=None, dtypes=None):
    md, sections = dl.sections(model or dl.floors_model())
    if metadata is not None:
        md = metadata(json.loads(md)) if callable(metadata) else metadata
        if not isinstance(md, str):
            md = json.dumps(md, separators=(",", ":"))
    for role, payload in (payloads or {}).items():
        sections[role] = payload
    return dl.assemble(md, sections, dtypes)


def with_md(**changes):
    def change(md):
        md.update(changes)
        return md
    return change


def floors(**group_changes):
    model = dl.floors_model()
    for k, v in group_changes.items():
        model["groups"][0][k] = v
    return model


def dframe(text):
    return "result metadata is invalid: daylight frame: " + text


def chunk_with(sensor):
    model = dl.chunk_model()
    model["groups"][0]["sensors"][1] = sensor
    return model


def buildings_model(second_building):
    model = dl.floors_model()
    model["layout"] = "buildings"
    model["buildings"] = ["A", "B"]
    model["groups"][0]["building"] = 0
    model["groups"][1]["building"] = second_building
    model["groups"][1]["key"] = "L1"
    return model


@pytest.mark.parametrize("name,buffer,expected", [
    ("schemaVersion 2", mutated(metadata=with_md(schemaVersion=2)), dframe("unsupported schemaVersion")),
    ("schemaVersion 256", mutated(metadata=with_md(schemaVersion=256)),
     "result metadata is invalid: daylight frame: invalid value: integer `256`, expected u8 at line 1 column 20"),
    ("Floors", mutated(metadata=with_md(layout="Floors")), dframe("unknown layout")),
    ("extra key", mutated(metadata=with_md(extra=1)),
     "result metadata is invalid: daylight frame: unknown field `extra`, expected one of `schemaVersion`, `layout`, "
     "`sensorCount`, `groupCount`, `roomCount`, `buildingCount`, `warningCount`, `legend`, `chunk` at line 1 column 141"),
    ("legend of three", mutated(metadata=with_md(legend=[0, 1, 2])),
     "result metadata is invalid: daylight frame: trailing characters at line 1 column 132"),
    ("r = 65536", mutated(metadata=with_md(roomCount=65536),
                          payloads={14: gf.u32(*[0] * 65537), 16: gf.u32(*[0] * 65537), 17: gf.u32(*[0] * 65536),
                                    18: b"\0" * (8 * 8 * 65536)}), BOUND),
    ("n = 9 trailing bits", dl.frame({"layout": "single", "legend": [0, 100], "groups": [
        {"key": "", "has_rooms": False, "rooms": [], "sensors": [dl.sensor() for _ in range(9)]}]}), None),
    ("n = 9, bit 9 set", mutated({"layout": "single", "legend": [0, 100], "groups": [
        {"key": "", "has_rooms": False, "rooms": [], "sensors": [dl.sensor() for _ in range(9)]}]},
        payloads={2: b"\xff\x03"}), VALIDITY),
    ("final frame, clear bit", mutated(payloads={2: b"\x1e"}), MISSING),
    ("chunk sensor without df or df-base", dl.frame(chunk_with(dl.sensor(None, sc=2.0, base=None, raw=None))),
     dframe("a chunk sensor breaks the df / df-base rule")),
    ("chunk sensor with df and df-base", dl.frame(chunk_with(dl.sensor(0.5, sc=2.0, base=0.5, raw=None))),
     dframe("a chunk sensor breaks the df / df-base rule")),
    ("room with sensor count 0", dl.frame(floors(rooms=[dl.room("r1", 1), dl.room("r2", 1), dl.room("r3", 0)])),
     dframe("a room's sensors differ from its sensor count")),
    ("repeated floor keys", dl.frame({"layout": "floors", "legend": [0, 100], "groups": [
        dict(dl.floors_model()["groups"][1]), dict(dl.floors_model()["groups"][1])]}),
     dframe("group keys repeat within their parent")),
    ("same key, other building", dl.frame(buildings_model(1)), None),
    ("same key, same building", dl.frame(buildings_model(0)), dframe("group keys repeat within their parent")),
    ("building out of order", mutated(buildings_model(1), payloads={21: gf.u32(1, 0)}),
     dframe("group buildings are not in building order")),
    ("tab in the key", dl.frame(floors(key="L\t1", mean=float("inf"))),
     dframe('group "L\\t1": rooms block is not canonical')),
    ("single layout with a key", dl.frame({"layout": "single", "legend": [0, 100], "groups": [
        {"key": "x", "has_rooms": False, "rooms": [], "sensors": []}]}),
     dframe('the single layout has one group with key ""')),
    ("buildings in floors", dl.frame(dict(dl.floors_model(), buildings=["A"])),
     dframe("only the buildings layout has buildings")),
    ("room code in a group without rooms", mutated(payloads={6: gf.u16(0, 1, 0xFFFF, 0, 0xFFFF)}), DICTIONARY),
    ("chunk", dl.frame(dl.chunk_model()), None),
    ("empty floors", dl.frame({"layout": "floors", "legend": [0, 100], "groups": []}), None),
])
def test_daylight_refusals(name, buffer, expected):
    if expected is None:
        assert decode(buffer)["family"] == "daylight-points"
    else:
        assert refusal(buffer) == expected


def test_schema2_surfaces_generated_metadata():
    out = decode(surfaces_v2())
    assert out["metadata_json"] == (
        '{"schemaVersion":2,"frames":[{"id":"wall/0","shape":[1,2],"start":0,"hasCellArea":false,'
        '"hasCellTris":false,"attributes":{"origin":[1.0,2.0,3.0],"u-axis":[1.0,0.0,0.0],"v-axis":[0.0,0.0,1.0],'
        '"grid-size":0.5,"area":2.0,"mean":null,"peak":1e+16}}],"attributes":{"job":"j1",'
        '"aggregates":{"buildings":{"b1":{"area":2.0,"mean":1.5,"peak":3.0}}},"warnings":["w"]}}')
    text = json.loads(out["metadata_json"])
    assert list(text)[:2] == ["schemaVersion", "frames"] and "valueDivisor" not in text


def test_argument_faults():
    frame = vector([1.0], [1])
    with pytest.raises(TypeError, match="missing required keyword-only argument: 'max_cells'"):
        limits = dict(LIMITS)
        del limits["max_cells"]
        q.decode_binary_result(frame, **limits)
    with pytest.raises(TypeError, match="buffer"):
        q.decode_binary_result(bytearray(frame), **LIMITS)
    with pytest.raises(OverflowError, match="max_metadata_depth"):
        decode(frame, max_metadata_depth=65536)
    with pytest.raises(OverflowError, match="max_sections"):
        decode(frame, max_sections=-1)
    with pytest.raises(TypeError):
        q.decode_binary_result(frame, 1, **LIMITS)


def test_schema1_surfaces_metadata_kept_byte_for_byte():
    md = ('{ "schemaVersion": 1, "frames": [{"id": "s", "shape": [2, 1], "start": 0, "hasCellArea": false, '
          '"hasCellTris": false, "attributes": {"origin": [0, 0, 0], "u-axis": [1, 0, 0], "v-axis": [0, 1, 0], '
          '"grid-size": 0.5, "area": 1.0, "mean": 2.0, "peak": 3.0}}] }')
    out = decode(gf.frame(4, md, [(1, gf.F32, gf.f32(1.5, 2.5)), (2, gf.U8, b"\x03")]))
    assert out["family"] == "surfaces" and out["metadata_json"] == md
    assert [s["role"] for s in out["sections"]] == [1, 2]
