import gzip
import io
import json
import math
import random
import struct
import zipfile

import pytest

import quenlor_core as q

MAGIC = b"QLBF\r\n\x1a\n"
BIG = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)
SIZES = {1: 1, 2: 4, 4: 4, 5: 8, 6: 8, 7: 2, 8: 2}


def pad8(b):
    return b + b"\0" * (-len(b) % 8)


def frame(metadata, sections, family=4):
    """A QLBF frame assembled with struct: sections are (role, dtype, payload bytes)."""
    if isinstance(metadata, (dict, list)):
        metadata = json.dumps(metadata, separators=(",", ":")).encode()
    start = 32 + 32 * len(sections)
    offset = len(pad8(b"\0" * (start + len(metadata))))
    table, payloads = b"", b""
    for role, dtype, payload in sections:
        table += struct.pack("<HBBIQQQ", role, dtype, 0, 0, len(payload) // SIZES[dtype], offset, len(payload))
        payloads += pad8(payload)
        offset += len(pad8(payload))
    body = table + pad8(b"\0" * start + metadata)[start:] + payloads
    header = MAGIC + struct.pack("<HHIIIQ", 1, family, 0, len(metadata), len(sections), 32 + len(body))
    return header + body


def bitmap(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def gz(data):
    return gzip.compress(data if isinstance(data, bytes) else json.dumps(data).encode())


def decode(data, **limits):
    return q.decode_surface_archive(gz(data), **dict(BIG, **limits))


def error(data, **limits):
    with pytest.raises(ValueError) as e:
        decode(data, **limits)
    return str(e.value)


def f64s(b):
    return list(struct.unpack("<%dd" % (len(b) // 8), b))


def same(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b)) and len(a) == len(b)


def entry(nu=2, nv=1, values=(1.0, 2.0), **extra):
    e = {"origin": [0, 0, 0], "u-axis": [1, 0, 0], "v-axis": [0, 1, 0], "grid-size": 0.5, "nu": nu, "nv": nv,
         "area": 1.0, "mean": 2.0, "peak": 3.0, "values": list(values)}
    e.update(extra)
    return e


SCALARS = {"origin": [0, 0, 0], "u-axis": [1, 0, 0], "v-axis": [0, 1, 0], "grid-size": 0.5, "area": 1.0,
           "mean": 2.0, "peak": 3.0}


def v1_frame(cells, dtype=4, bits=None, divisor=None, attributes=None, frame_attributes=None, extra_sections=(),
             area=False, meta_extra=None):
    n = len(cells)
    bits = bits if bits is not None else [1] * n
    fmt = {4: "f", 5: "d", 7: "h", 8: "H"}[dtype]
    meta = {"schemaVersion": 1, "frames": [{"id": "s", "shape": [n, 1], "start": 0, "hasCellArea": area,
                                            "hasCellTris": False,
                                            "attributes": frame_attributes if frame_attributes is not None else SCALARS}]}
    if divisor is not None:
        meta["valueDivisor"] = divisor
    if attributes is not None:
        meta["attributes"] = attributes
    if meta_extra:
        meta.update(meta_extra)
    return frame(meta, [(1, dtype, struct.pack("<%d%s" % (n, fmt), *cells)), (2, 1, bitmap(bits))] + list(extra_sections))


def table_sections(ids, dims, flags=None, placement=None, stats=None, buildings=(), aggregates=(), warnings=()):
    def texts(t):
        data, offs = b"", [0]
        for s in t:
            data += s.encode()
            offs.append(len(data))
        return data, struct.pack("<%dI" % len(offs), *offs)
    n = len(ids)
    idb, ido = texts(ids)
    bb, bo = texts(buildings)
    wb, wo = texts(warnings)
    placement = placement if placement is not None else [0, 0, 0, 1, 0, 0, 0, 1, 0] * n
    stats = stats if stats is not None else [0.5, 1.0, 2.0, 3.0] * n
    flags = flags if flags is not None else [0] * n
    return [(8, 1, idb), (9, 2, ido), (10, 2, struct.pack("<%dI" % (2 * n), *dims)), (11, 1, bytes(flags)),
            (12, 5, struct.pack("<%dd" % len(placement), *placement)), (13, 5, struct.pack("<%dd" % len(stats), *stats)),
            (14, 1, bb), (15, 2, bo), (16, 5, struct.pack("<%dd" % len(aggregates), *aggregates)), (17, 1, wb),
            (18, 2, wo)]


def v2_meta(n, **kw):
    m = {"schemaVersion": 2, "surfaceCount": n, "aggregates": False, "buildingCount": 0, "warningCount": 0}
    m.update(kw)
    return m


# ---- routes and texts ---------------------------------------------------------------------------

def test_not_surface_and_no_surfaces():
    assert decode({"output": [[1]]}) == {"route": "not-surface"}
    with pytest.raises(ValueError, match="^the archive holds no surface result$"):
        q.encode_surface_archive(gz({"output": [[1]]}))
    d = decode({"surfaces": {}})
    assert d == {"route": "surface", "root_json": b"{}", "fields_json": b"[]", "cell_area_state": b"",
                 "cell_tris_state": b"", "values": b"", "value_offsets": b"\0\0\0\0", "cell_area": b"",
                 "triangles": None}
    assert list(d) == ["route", "root_json", "fields_json", "cell_area_state", "cell_tris_state", "values",
                       "value_offsets", "cell_area", "triangles"]


@pytest.mark.parametrize("content, message", [
    (MAGIC, "binary surface result is invalid: "),
    (MAGIC[:7], "invalid JSON surface result: expected value at line 1 column 1"),
    (b'{"surfaces": {"caf\xe9": 1}}', "result archive is not valid UTF-8 JSON"),
    (b"", "invalid JSON surface result: EOF while parsing a value at line 1 column 0"),
])
def test_route_texts(content, message):
    assert error(content).startswith(message)


def test_archive_errors():
    with pytest.raises(ValueError, match="^result content is not a ZIP or GZIP archive$"):
        q.decode_surface_archive(b"{}", **BIG)
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w") as f:
        f.writestr("result.json", json.dumps({"surfaces": {"a": entry()}}))
    d = q.decode_surface_archive(z.getvalue(), **BIG)
    assert f64s(d["values"]) == [1.0, 2.0]


def test_cell_area_widened_from_f32():
    d = decode({"surfaces": {"a": entry(**{"cell-area": [0.1, None]})}})
    areas = f64s(d["cell_area"])
    assert areas[0] == struct.unpack("<f", struct.pack("<f", 0.1))[0] and areas[0] != 0.1
    assert math.isnan(areas[1])


@pytest.mark.parametrize("make, message", [
    (lambda: frame(v2_meta(0), [(1, 4, b""), (2, 1, b"")] + table_sections([], [])), None),
    (lambda: frame({"schemaVersion": 1, "frames": []}, [(1, 4, b""), (2, 1, b"")], family=2), "not-surface"),
    (lambda: v1_frame([5], dtype=7), "binary surface result is invalid: result metadata is invalid: "
                                     "i16 values require valueDivisor in 1..=1000000"),
    (lambda: frame(v2_meta(1), [(1, 4, struct.pack("<f", 1)), (2, 1, b"\1")] + table_sections([""], [1, 1])),
     "binary surface result is invalid: result metadata is invalid: surface table: surface ids must not be empty"),
    (lambda: v1_frame([1.0], frame_attributes={k: v for k, v in SCALARS.items() if k != "peak"}),
     "surface s peak must be a finite number"),
    (lambda: frame(v2_meta(1), [(1, 4, struct.pack("<f", 1)), (2, 1, b"\1")] +
                   table_sections(["s"], [1, 1], stats=[0.0, 1, 2, 3])), "surface s grid-size must be positive"),
    (lambda: frame(v2_meta(1), [(1, 4, struct.pack("<f", 1)), (2, 1, b"\1")] +
                   table_sections(["s"], [1, 1], stats=[1.0, 1, math.nan, 3])), "surface s mean must be a finite number"),
])
def test_frame_route_texts(make, message):
    if message is None:
        assert decode(make())["value_offsets"] == b"\0\0\0\0"
    elif message == "not-surface":
        assert decode(make()) == {"route": "not-surface"}
    else:
        assert error(make()) == message


def test_frame_wrong_version_and_limits():
    f = v1_frame([1.0, 2.0])
    bad = f[:8] + struct.pack("<H", 2) + f[10:]
    assert error(bad).startswith("binary surface result is invalid: ")
    assert error(f, max_total_bytes=len(f) - 1).startswith("binary surface result is invalid: frame limit exceeded")
    assert "route" in decode(f, max_total_bytes=len(f))
    assert error(f, max_cells=1) == "binary surface result is invalid: result shape or length exceeds its bound"


# The limits bind frames only: a JSON document decodes alike under any of them, also where each
# of its kinds of numbers passes its limit.
@pytest.mark.parametrize("limits, doc", [
    (dict(max_cells=1), {"surfaces": {"a": entry(**{"cell-area": [0.5, 0.5]})}}),
    (dict(max_cells=0), {"surfaces": {"a": entry(nu=1, values=[None])}}),
    (dict(max_cells=3), b'{"surfaces": {"a": %s, "a": %s}}' % ((json.dumps(entry()).encode(),) * 2)),
    (dict(max_total_bytes=0), {"surfaces": {"a": entry(**{"cell-area": [0.5, 0.5]})}}),
    (dict(max_triangle_values=8), {"surfaces": {"a": entry(**{"cell-tris": [[0] * 9, None]})}}),
    (dict(max_cells=0, max_total_bytes=0, max_triangle_values=0, max_metadata_bytes=0),
     {"surfaces": {"a": entry(nu=1, values=[1.0], **{"cell-tris": [None]})}}),
])
def test_limits_do_not_bind_json_documents(limits, doc):
    assert decode(doc, **limits) == decode(doc)
    assert q.encode_surface_archive(gz(doc), **limits) == q.encode_surface_archive(gz(doc))
    # A syntax fault anywhere in the text is reported whatever the limits.
    assert error(b'{"surfaces": {"a": {"values": [1, 2, 3] x', **limits).startswith("invalid JSON surface result: ")


def test_join_reads_json_documents_past_the_limits():
    # Two cells with max_cells=1, as decode and encode take them.
    doc = gz({"surfaces": {"a": entry()}})
    small = dict(max_total_bytes=1, max_metadata_bytes=0, max_cells=1, max_triangle_values=0)
    assert q.join_surface_jobs([doc], ["a"], [0.0, 0.0], **small) == q.join_surface_jobs([doc], ["a"], [0.0, 0.0],
                                                                                           **BIG)


def hostile_json_archive(cells):
    """One surface of `cells` cells whose values are all 0: about 1/1000 of its text once gzipped."""
    head = ('{"surfaces": {"a": {"origin": [0,0,0], "u-axis": [1,0,0], "v-axis": [0,1,0], "grid-size": 1, '
            '"nu": %d, "nv": %d, "area": 1, "mean": 0, "peak": 0, "values": [' % (4096, cells // 4096)).encode()
    z = gzip.GzipFile
    buf = io.BytesIO()
    with z(fileobj=buf, mode="wb", compresslevel=9) as f:
        f.write(head)
        chunk = b"0," * 65536
        for _ in range(cells // 65536 - 1):
            f.write(chunk)
        f.write(b"0," * 65535 + b"0]}}}")
    return buf.getvalue()


_LARGE_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import quenlor_core as q
from test_surface_archive import hostile_json_archive
archive = hostile_json_archive(1 << 24)
limits = dict(max_total_bytes=1 << 20, max_metadata_bytes=1 << 16, max_cells=1000, max_triangle_values=1000)
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
before = kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
out = q.decode_surface_archive(archive, **limits)
values = out["values"]
print(len(archive), len(values), values.count(0), (kib("VmHWM:") - before) * 1024)
"""


def test_small_archive_of_a_large_json_document_decodes_lean_in_a_child_process():
    # 32 KiB of GZIP holding one surface of 16 777 216 cells (32 MiB of text), under max_cells=1000,
    # which binds frames only: its columns (two of 128 MiB as bytes) are built and handed over one
    # at a time.
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    res = subprocess.run([sys.executable, "-c", _LARGE_CHILD, os.path.dirname(q.__file__), here],
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, MIMALLOC_PURGE_DELAY="0"))
    assert res.returncode == 0, res.stderr
    archive_len, values_len, zeros, grown = map(int, res.stdout.split())
    assert archive_len < 40 * 1024
    assert values_len == 8 << 24 and zeros == values_len
    assert grown < 400 * 2 ** 20, grown


def test_frame_value_kinds():
    # i16 with a divisor, f16 with invalid cells, f64 and f32, against the same JSON values.
    d = decode(v1_frame([1234, 0, -5], dtype=7, bits=[1, 0, 1], divisor=100))
    assert same(f64s(d["values"]), [12.34, math.nan, -0.05])
    d = decode(v1_frame([0x3C00, 0, 0x7BFF], dtype=8, bits=[1, 0, 1]))
    assert same(f64s(d["values"]), [1.0, math.nan, 65504.0])
    d = decode(v1_frame([0.1, 0.0], dtype=4, bits=[1, 0]))
    assert same(f64s(d["values"]), [struct.unpack("<f", struct.pack("<f", 0.1))[0], math.nan])
    js = decode({"surfaces": {"s": dict(SCALARS, nu=2, nv=1, values=[1.5, None])}})
    fr = decode(v1_frame([1.5, 0.0], dtype=5, bits=[1, 0]))
    for key in ("values", "value_offsets", "cell_area", "cell_area_state", "cell_tris_state"):
        assert fr[key] == js[key], key
    assert fr["root_json"] == b"{}"


def test_schema_one_fields_and_extra():
    attrs = dict(SCALARS, note="x")
    d = decode(v1_frame([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], frame_attributes=attrs, attributes={"k": [1, 2]},
                        area=True, extra_sections=[(3, 5, struct.pack("<6d", *[1.0] * 6)), (4, 1, b"\x3f")]))
    fields = json.loads(d["fields_json"])
    assert fields == [["s", dict(attrs, nu=6, nv=1, **{"cell-area": 0})]]
    assert list(fields[0][1]) == list(attrs) + ["nu", "nv", "cell-area"]
    assert d["root_json"] == b'{"k":[1,2]}'
    assert d["cell_area_state"] == b"\2"


def test_schema_two_columns_and_root():
    secs = [(1, 5, struct.pack("<2d", 1.0, 0.0)), (2, 1, b"\1"), (3, 5, struct.pack("<2d", 0.25, 0.0)), (4, 1, b"\1"),
            (5, 6, struct.pack("<3Q", 0, 9, 9)), (6, 5, struct.pack("<9d", *range(9))), (7, 1, b"\1")]
    secs += table_sections(["s"], [2, 1], flags=[3], placement=[-0.0, 2, 1e16, 1, 0, 0, 0, 1, 0],
                           stats=[0.5, 12.0, 2.0, 3.0], buildings=["b"], aggregates=[1, math.nan, 2], warnings=["w"])
    d = decode(frame(v2_meta(1, aggregates=True, buildingCount=1, warningCount=1, attributes={"a": 1}), secs))
    assert json.loads(d["root_json"]) == {"a": 1, "aggregates": {"buildings": {"b": {"area": 1.0, "mean": None,
                                                                                       "peak": 2.0}}},
                                          "warnings": ["w"]}
    assert d["fields_json"] == (b'[["s",{"origin":[0.0,2.0,1e+16],"u-axis":[1.0,0.0,0.0],"v-axis":[0.0,1.0,0.0],'
                                b'"grid-size":0.5,"area":12.0,"mean":2.0,"peak":3.0,"nu":2,"nv":1,"cell-area":0}]]')
    t = d["triangles"]
    assert t["offsets"] == struct.pack("<3I", 0, 9, 9) and t["mask"] == b"\1\0"
    assert f64s(t["values"]) == list(map(float, range(9)))


@pytest.mark.parametrize("root, message", [
    ({"aggregates": 1}, "aggregates must be an object"),
    ({"aggregates": {}}, "aggregates must hold a buildings object"),
    ({"aggregates": {"buildings": {}, "x": 1, "y": 2}}, "aggregates.y has no surface schema 2 column"),
    ({"aggregates": {"buildings": {"b": 1}}}, "building b must be an object"),
    ({"aggregates": {"buildings": {"b": {"area": 1, "mean": 2}}}}, "building b has no peak"),
    ({"aggregates": {"buildings": {"b": {"area": 1, "mean": 2, "peak": 3, "x": "y"}}}},
     "building b field x has no surface schema 2 column"),
    ({"aggregates": {"buildings": {"b": {"area": "1", "mean": 2, "peak": 3}}}}, "building b area must be a number or null"),
    ({"warnings": []}, "an empty warnings array has no surface schema 2 form"),
    ({"warnings": "w"}, "warnings must be an array"),
    ({"warnings": ["w", 1]}, "warnings must be strings"),
    ({"output_x": 1}, "binary surface result is invalid: an attribute shadows a reserved result field"),
])
def test_encode_refusals(root, message):
    doc = dict(root, surfaces={"a": entry()})
    with pytest.raises(ValueError) as e:
        q.encode_surface_archive(gz(doc))
    assert str(e.value) == message


@pytest.mark.parametrize("surface, message", [
    (entry(**{"cell-area": None}), "surface a cell-area is null; surface schema 2 carries an array or nothing"),
    (entry(**{"cell-tris": None}), "surface a cell-tris is null; surface schema 2 carries an array or nothing"),
    (entry(note=1), "surface a carries a field surface schema 2 has no column for"),
])
def test_encode_surface_refusals(surface, message):
    with pytest.raises(ValueError) as e:
        q.encode_surface_archive(gz({"surfaces": {"a": surface}}))
    assert str(e.value) == message


def test_encode_empty_id():
    with pytest.raises(ValueError) as e:
        q.encode_surface_archive(gz({"surfaces": {"": entry()}}))
    assert str(e.value) == ("binary surface result is invalid: result metadata is invalid: surface table: "
                            "surface ids must not be empty")


def test_encode_plain_result_matches_struct_frame():
    doc = {"surfaces": {"s": entry(values=[1.5, None])}, "z": 2.0, "b": {"y": 1, "x": [True]}}
    got = q.encode_surface_archive(gz(doc))
    meta = q.canonical_metadata_json(json.dumps(v2_meta(1, attributes={"z": 2.0, "b": {"y": 1, "x": [True]}})),
                                     max_bytes=1 << 20, max_depth=64)
    secs = [(1, 5, struct.pack("<2d", 1.5, 0.0)), (2, 1, b"\1")]
    secs += table_sections(["s"], [2, 1], stats=[0.5, 1.0, 2.0, 3.0])
    assert len(secs) == 13
    assert got == frame(meta, secs)


@pytest.mark.parametrize("limits, json_fits, frame_fits", [
    ({}, True, True),
    (dict(max_cells=2, max_triangle_values=0), True, True),
    (dict(max_cells=1), True, False),
    (dict(max_total_bytes=15), True, False),
    # A frame's whole length and its metadata are bound too.
    (dict(max_total_bytes=16, max_cells=2, max_triangle_values=0, max_metadata_bytes=0), True, False),
])
def test_encode_takes_the_decode_limits(limits, json_fits, frame_fits):
    # The same limits as decode, optional: without them nothing but the archive's own cap binds;
    # with them a frame is refused as decode refuses it, and a JSON document is read whole.
    doc = {"surfaces": {"a": entry()}}
    for data, fits in ((doc, json_fits), (q.encode_surface_archive(gz(doc)), frame_fits)):
        if fits:
            assert decode(q.encode_surface_archive(gz(data), **limits))["values"] == decode(doc)["values"]
            continue
        with pytest.raises(ValueError) as e:
            q.encode_surface_archive(gz(data), **limits)
        # The refusal is decode's own, word for word.
        assert str(e.value) == error(data, **limits)


def test_decode_of_encode_keeps_columns():
    doc = {"surfaces": {"a": entry(values=[1.0, None], **{"cell-area": [0.5, None],
                                                          "cell-tris": [[0, 0, 0, 1, 0, 0, 0, 1, 0], []]}),
                        "b": entry(nu=1, values=[7.0])},
           "aggregates": {"buildings": {"x": {"area": 1, "mean": None, "peak": 2}}}, "warnings": ["w"], "k": 1}
    first = decode(doc)
    again = decode(q.encode_surface_archive(gz(doc)))
    for key in ("values", "value_offsets", "cell_area", "cell_area_state", "cell_tris_state", "triangles"):
        assert again[key] == first[key], key
    assert json.loads(again["root_json"]) == json.loads(first["root_json"])
    # Kinds other than f64 keep their kind through the writer.
    i16 = v1_frame([1234, 0], dtype=7, bits=[1, 0], divisor=100)
    assert decode(q.encode_surface_archive(gz(i16)))["values"] == decode(i16)["values"]


def test_random_documents_against_python():
    rng = random.Random(5)
    for _ in range(40):
        surfaces, want_values, want_offsets, want_areas = {}, [], [0], []
        for k in range(rng.randint(0, 4)):
            nu, nv = rng.randint(0, 4), rng.randint(0, 3)
            values = [None if rng.random() < 0.2 else rng.uniform(-1e3, 1e3) for _ in range(nu * nv)]
            e = entry(nu=nu, nv=nv, values=values)
            areas = None
            if rng.random() < 0.5:
                areas = [None if rng.random() < 0.2 else rng.uniform(0, 1) for _ in range(nu * nv)]
                e["cell-area"] = areas
            surfaces["s%d" % k] = e
            want_values += [math.nan if v is None else v for v in values]
            want_areas += [math.nan if a is None else struct.unpack("<f", struct.pack("<f", a))[0]
                           for a in (areas if areas is not None else [None] * (nu * nv))]
            want_offsets.append(want_offsets[-1] + nu * nv)
        d = decode({"surfaces": surfaces})
        assert same(f64s(d["values"]), want_values)
        assert same(f64s(d["cell_area"]), want_areas)
        assert d["value_offsets"] == struct.pack("<%dI" % len(want_offsets), *want_offsets)


def test_arguments():
    with pytest.raises(TypeError, match="argument 'archive'"):
        q.decode_surface_archive(bytearray(b""), **BIG)
    with pytest.raises(TypeError, match="max_cells"):
        q.decode_surface_archive(b"", max_total_bytes=1, max_metadata_bytes=1, max_triangle_values=1)
    with pytest.raises(OverflowError, match="argument 'max_metadata_bytes'"):
        q.decode_surface_archive(b"", **dict(BIG, max_metadata_bytes=1 << 32))
    with pytest.raises(TypeError):
        q.decode_surface_archive(b"", 1, 2, 3, 4)
    with pytest.raises(TypeError, match="argument 'archive'"):
        q.encode_surface_archive("x")
    with pytest.raises(TypeError, match="argument 'archive'"):
        q.encode_surface_archive("x", max_cells=-1)
    with pytest.raises(OverflowError, match="argument 'max_metadata_bytes'"):
        q.encode_surface_archive(b"", max_metadata_bytes=1 << 32)
    with pytest.raises(TypeError, match="max_cells"):
        q.encode_surface_archive(b"", max_cells="1")
    with pytest.raises(TypeError):
        q.encode_surface_archive(b"", 1)
    with pytest.raises(TypeError):
        q.encode_surface_archive(b"", max_sensors=1)
    # None stands for an absent limit.
    assert q.encode_surface_archive(gz({"surfaces": {}}), max_cells=None) == q.encode_surface_archive(
        gz({"surfaces": {}}))


@pytest.mark.parametrize("unit, head, tail", [
    ('"a": ENTRY', '{"surfaces": {', "}}"),
    ('"surfaces": {"a": ENTRY}', "{", "}"),
    ('"values": [1]', '{"surfaces": {"a": {"origin": [0,0,0], "u-axis": [1,0,0], "v-axis": [0,1,0], '
                      '"grid-size": 1, "nu": 1, "nv": 1, "area": 1, "mean": 1, "peak": 1, ', "}}}"),
    ('"k": [1, 2]', '{"surfaces": {}, ', "}"),
])
def test_repeated_members_stay_linear(unit, head, tail):
    unit = unit.replace("ENTRY", json.dumps(entry(nu=1, values=[1.0])))
    # Sixteen times the repeats: the call's peak grows with them, never faster (the time figure,
    # where a quadratic reader would take 256 times, is in bench/linear_growth.py).
    import growth
    growth.assert_linear("""
        from test_surface_archive import gz, BIG
        unit, head, tail = %r, %r, %r
        def make(k):
            return gz((head + ",".join([unit] * (4000 * k)) + tail).encode())
        def call(a):
            return qc.decode_surface_archive(a, **BIG)
        def check(k, out):
            assert isinstance(out, dict)
    """ % (unit, head, tail), 1, 16)


_MEMORY_CHILD = r"""
import gzip, sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as q
n = 4_000_000
doc = (b'{"surfaces": {"a": {"origin": [0,0,0], "u-axis": [1,0,0], "v-axis": [0,1,0], "grid-size": 1, "nu": %d, '
       b'"nv": 1, "area": 1, "mean": 1, "peak": 1, "values": [' % n + b"1.5," * (n - 1) + b"2.5]}}}")
doc_len = len(doc)
archive = gzip.compress(doc, 1)
del doc
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
before = kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
out = q.decode_surface_archive(archive, max_total_bytes=1 << 40, max_metadata_bytes=1, max_cells=n, max_triangle_values=1)
peak = kib("VmHWM:")
returned = sum(len(v) for v in out.values() if isinstance(v, bytes))
print(doc_len, returned, (peak - before) * 1024)
"""


def test_memory_stays_bounded_in_a_child_process():
    import os
    import subprocess
    import sys
    module_dir = os.path.dirname(q.__file__)
    res = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, module_dir], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ, MIMALLOC_PURGE_DELAY="0"))
    assert res.returncode == 0, res.stderr
    doc_len, returned, grown = map(int, res.stdout.split())
    assert returned >= 64_000_000
    assert grown < doc_len + 2 * returned + 48 * 2 ** 20, (doc_len, returned, grown)


@pytest.mark.parametrize("repeat", ["none", "values", "id"])
def test_large_documents_sized_once_keep_their_columns(repeat):
    # Columns past the reader's kept scratch (over 2 million numbers); a surface whose "values" is
    # given twice leaves an abandoned run in the reader's buffer, which must not reach the column,
    # and a surface id given again replaces the first one in its place, its numbers read later
    # than those of the surfaces after it.
    rng = random.Random(17)
    parts, want_values, want_areas, again = [], [], [], []
    for k in range(64):
        nu, nv = 150, rng.randint(110, 130)
        values = rng.choices([1, -2, None, 3.5, 0.25], k=nu * nv)
        areas = rng.choices([0.5, 1, 0.1], k=nu * nv)
        e = entry(nu=nu, nv=nv, values=values)
        e["cell-area"] = areas
        text = json.dumps(e, separators=(",", ":"))
        if repeat == "values" and k % 7 == 3:
            text = text[:-1] + ', "values": ' + json.dumps(values) + "}"
            text = '{"values": [1, 2, 3], ' + text[1:]
        if repeat == "id" and k % 7 == 3:
            parts.append('"s%d": %s' % (k, json.dumps(entry(nu=2, nv=1, values=[5, 6]))))
            again.append('"s%d": %s' % (k, text))
        else:
            parts.append('"s%d": %s' % (k, text))
        want_values += [math.nan if v is None else v for v in values]
        want_areas += [struct.unpack("<f", struct.pack("<f", a))[0] for a in areas]
    parts += again
    doc = ('{"surfaces": {' + ", ".join(parts) + "}}").encode()
    assert len(want_values) + len(want_areas) > (1 << 21)
    archive = gzip.compress(doc, 1)
    d = q.decode_surface_archive(archive, **BIG)
    assert same(f64s(d["values"]), want_values)
    assert same(f64s(d["cell_area"]), want_areas)
    assert q.decode_surface_archive(archive, **dict(BIG, max_cells=len(want_values) - 1)) == d


_REFUSED_CHILD = r"""
import json, sys, zlib
sys.path.insert(0, sys.argv[1])
import quenlor_core as q

def gzipped(first, fill, mib, last=b""):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = fill * (1 << 20)
    stream = b"".join([c.compress(first)] + [c.compress(chunk) for _ in range(mib)] + [c.compress(last), c.flush()])
    size = (len(first) + (mib << 20) + len(last)) & 0xFFFFFFFF
    return b"\x1f\x8b\x08\x00" + bytes(6) + stream + b"\x00\x00\x00\x00" + size.to_bytes(4, "little")

def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

limits = dict(max_total_bytes=1 << 20, max_metadata_bytes=1 << 16, max_cells=1 << 16, max_triangle_values=1 << 16)
header = b"QLBF\r\n\x1a\n" + (1).to_bytes(2, "little") + (4).to_bytes(2, "little") + bytes(12)
cases = {
    "blanks": gzipped(b"", b"\0", 500),
    "blanks, then a byte that is not UTF-8": gzipped(b"", b"\0", 400, b"\xff"),
    "a frame past max_total_bytes": gzipped(header + (32 + (400 << 20)).to_bytes(8, "little"), b"\0", 400),
    "spaces": gzipped(b"", b" ", 500),
}
# The same content cut short, decoded whole: the answer every long one must give.
small = {
    "blanks": gzipped(b"", b"\0", 1),
    "blanks, then a byte that is not UTF-8": gzipped(b"", b"\0", 1, b"\xff"),
    "a frame past max_total_bytes": gzipped(header + (32 + (1 << 20)).to_bytes(8, "little"), b"\0", 1),
    "spaces": None,
}
out = {}
for name, archive in cases.items():
    before = kib("VmRSS:")
    open("/proc/self/clear_refs", "w").write("5")
    try:
        q.decode_surface_archive(archive, **limits)
        answer = "decoded"
    except ValueError as e:
        answer = str(e)
    want = None
    if small[name] is not None:
        try:
            q.decode_surface_archive(small[name], **limits)
        except ValueError as e:
            want = str(e)
    out[name] = [answer, want, (kib("VmHWM:") - before) * 1024, len(archive)]
print(json.dumps(out))
"""


def test_refused_documents_are_not_kept_while_inflating():
    # Hundreds of MiB of zero bytes, which the JSON reader refuses at the first, as many of spaces,
    # which it reads to their end, and a frame whose
    # header already declares more than max_total_bytes: the answer is known from the first
    # bytes, so the rest is inflated (for the archive's own verdict) but not kept. Both once
    # peaked at the whole content.
    import os
    import subprocess
    import sys
    module_dir = os.path.dirname(q.__file__)
    res = subprocess.run([sys.executable, "-c", _REFUSED_CHILD, module_dir], capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    for name, (answer, want, grown, size) in out.items():
        assert size < 600_000, name
        if want is not None:
            assert answer == want, name
        assert grown < 32 << 20, f"{name}: the peak grew by {grown >> 20} MiB"
    assert out["blanks"][0].endswith("expected value at line 1 column 1")
    # White space is counted, not kept: the reader's position still counts every byte.
    assert out["spaces"][0] == "invalid JSON surface result: EOF while parsing a value at line 1 column 524288000"
    assert out["a frame past max_total_bytes"][0] == out["a frame past max_total_bytes"][1]
