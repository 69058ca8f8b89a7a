"""Mesh wire blobs, the wire-index rule, single-mesh and batch packing."""
import base64
import gc
import json
import os
import subprocess
import sys
import math
import random
import struct

import binascii

import pytest
from hypothesis import given, settings, strategies as st

import quenlor_core as qc

RANGE = (" is not a finite tile-local value (require |coord| < 1e5): recenter via "
         "frame::recenter_f32 before packing (rule 5)")
PORTABLE = (" is out of the portable packed range (require index < 2^31): the wire dtype is i32, so a larger "
            "value reads as negative in signed decoders (C#, Java) \u2014 see docs/binary-wire-format.md \u00a72.1")
NOT_WIRE = (" is not a wire index: an `indices` element must be a non-negative JSON integer. Rejected rather "
            "than SKIPPED \u2014 an `indices` array is FLAT, so dropping one element shifts every later index by "
            "one position and the remainder re-triples into DIFFERENT triangles that are still structurally "
            "valid: wrong geometry simulated, no error raised anywhere (deviation D30)")
DOMAIN = "does not fit the 32-bit wire index domain (require index <= 4294967295)"
TRI = [0, 0, 0, 1, 0, 0, 0, 1, 0]
LIMITS = dict(max_meshes=100, max_coordinate_values=1000, max_indices=1000, max_output_bytes=100000)


def raises(fn, *args, **kw):
    with pytest.raises(ValueError) as info:
        fn(*args, **kw)
    return str(info.value)


# ---- blobs ----

def test_random_f32_coordinates_match_struct_and_base64_and_come_back_bit_for_bit():
    rng = random.Random(1234)
    for n in (0, 3, 765, 768, 771, 30000):
        values = [rng.uniform(-99999.0, 99999.0) for _ in range(n)]
        # a few special values that must survive: signed zero, subnormal f32, tiny magnitudes
        values[:3] = [-0.0, 1e-45, -3.5e-39][: len(values[:3])]
        raw = struct.pack(f"<{n}f", *values)
        text = qc.pack_coordinates(values)
        assert text == base64.b64encode(raw).decode("ascii")
        back = qc.unpack_coordinates(text)
        assert struct.pack(f"<{n}f", *back) == raw
        assert back == list(struct.unpack(f"<{n}f", raw))


def test_indices_match_struct_and_base64():
    rng = random.Random(5)
    idx = [rng.randrange(0, 2**31) for _ in range(3000)] + [0, 2**31 - 1]
    text = qc.pack_indices(idx)
    assert text == base64.b64encode(struct.pack(f"<{len(idx)}i", *idx)).decode()
    assert qc.unpack_indices(text) == idx
    assert qc.packed_index_count(text) == len(idx)
    # lanes are read unsigned
    assert qc.unpack_indices(base64.b64encode(struct.pack("<I", 2**32 - 1)).decode()) == [2**32 - 1]


@pytest.mark.parametrize("coords, message", [
    ([], None),
    ([1, 2], "coordinates length 2 is not a multiple of 3"),
    ([0, 0, 100000], "coordinate 100000" + RANGE),
    ([0, 0, 99999.999], "coordinate 99999.999" + RANGE),   # its nearest f32 is 100000
    ([0, 0, 99999.99], None),
    ([0, 0, -1e300], "coordinate -1" + "0" * 300 + RANGE),  # finite f64 beyond the f32 range
    ([0, math.nan, 0], "coordinate NaN" + RANGE),
    ([math.inf, 0, 0], "coordinate inf" + RANGE),
    ([1.5e-7, 2e5, 0], "coordinate 200000" + RANGE),
])
def test_pack_coordinates_cases(coords, message):
    if message is None:
        assert qc.pack_coordinates(coords) == base64.b64encode(struct.pack(f"<{len(coords)}f", *coords)).decode()
    else:
        assert raises(qc.pack_coordinates, coords) == message


@pytest.mark.parametrize("indices, message", [
    ([0, 1, 2147483647], None),
    ([0, 1], None),
    ([2147483648], "index 2147483648" + PORTABLE),
    ([1, 2, 4294967295], "index 4294967295" + PORTABLE),
])
def test_pack_indices_cases(indices, message):
    if message is None:
        assert qc.unpack_indices(qc.pack_indices(indices)) == indices
    else:
        assert raises(qc.pack_indices, indices) == message


def test_pack_coordinates_conversion_faults_name_the_argument_and_come_first():
    calls = []

    class F:
        def __float__(self):
            calls.append(1)
            raise RuntimeError("no float here")

    with pytest.raises(RuntimeError, match="^argument 'coordinates': no float here$"):
        qc.pack_coordinates([1e9, 0, F()])  # the range fault of 1e9 is not reported first
    assert calls == [1]
    with pytest.raises(TypeError, match="^argument 'coordinates': must be real number, not str$"):
        qc.pack_coordinates([0, 0, "1"])
    with pytest.raises(TypeError, match="^argument 'coordinates': 'dict' object cannot be converted to 'PySequence'$"):
        qc.pack_coordinates({})
    assert qc.pack_coordinates((0.5, 1, 2)) == base64.b64encode(struct.pack("<3f", 0.5, 1, 2)).decode()


def test_pack_indices_refuses_values_outside_u32_in_conversion():
    with pytest.raises(OverflowError):
        qc.pack_indices([-1])
    with pytest.raises(OverflowError):
        qc.pack_indices([2**32])
    with pytest.raises(TypeError):
        qc.pack_indices([1.0])


B64 = "invalid base64 in packed payload: "


@pytest.mark.parametrize("text, result", [
    ("AAA", B64 + "Invalid input length: 3"),
    ("AAAA", "packed payload byte length 3 is not a multiple of 4"),
    ("AAAAAA==", [0.0]),
    ("AAAAAAA=", "packed payload byte length 5 is not a multiple of 4"),
    ("AAAAA===", B64 + "Invalid padding"),
    ("====", B64 + "Invalid padding"),
    ("AA!A", B64 + "Invalid symbol 33, offset 2."),
    ("AAAA\nAAA", B64 + "Invalid symbol 10, offset 4."),
    ("AAAAAA=A", B64 + "Invalid symbol 61, offset 6."),
    ("AAAAAB==", B64 + "Invalid last symbol 66, offset 5."),
    ("AAAAAAB=", B64 + "Invalid last symbol 66, offset 6."),
    ("AACAPw==", [1.0]),
    ("", []),
])
def test_unpack_coordinates_cases(text, result):
    if isinstance(result, list):
        assert qc.unpack_coordinates(text) == result
    else:
        assert raises(qc.unpack_coordinates, text) == result
        assert raises(qc.unpack_indices, text) == result


def oracle_decode(text):
    """The one spelling rule through the standard library: binascii's strict mode, plus the
    canonical check that re-encoding gives the same text back (strict mode alone allows non-zero
    unused bits and surplus padding)."""
    if len(text) % 4:
        return None
    try:
        data = binascii.a2b_base64(text.encode(), strict_mode=True)
    except binascii.Error:
        return None
    return data if base64.b64encode(data).decode() == text else None


@settings(max_examples=2000, deadline=None)
@given(st.one_of(
    st.text(alphabet="AQgw/+9z=\n!", max_size=24),
    st.binary(max_size=40).map(lambda b: base64.b64encode(b).decode()),
    st.tuples(st.binary(min_size=1, max_size=40), st.integers(0, 200), st.sampled_from("=A/_-\x00\xff"))
      .map(lambda t: (lambda e: e[: t[1] % len(e)] + t[2] + e[t[1] % len(e) + 1:])(base64.b64encode(t[0]).decode())),
))
def test_decoder_accepts_exactly_the_canonical_texts(text):
    want = oracle_decode(text)
    try:
        lanes = qc.unpack_indices(text)
    except ValueError as err:
        message = str(err)
        if message.startswith("packed payload byte length"):
            assert want is not None and len(want) % 4 != 0
        else:
            assert message.startswith(B64) and want is None, (text, message)
        return
    assert want is not None and struct.pack(f"<{len(lanes)}I", *lanes) == want


@pytest.mark.parametrize("text, result", [
    ("AAAAAA==", 1),
    ("!!!!AA==", 1),            # symbols are not examined
    ("", 0),
    ("AAAAAAAA", "packed payload byte length 6 is not a multiple of 4"),
    ("AAAAA", B64 + "Invalid input length: 5"),
    ("A===", B64 + "Invalid padding"),
])
def test_packed_index_count(text, result):
    if isinstance(result, int):
        assert qc.packed_index_count(text) == result
    else:
        assert raises(qc.packed_index_count, text) == result


@pytest.mark.parametrize("fn, arg", [
    (qc.unpack_coordinates, "coordinates_bin"),
    (qc.unpack_indices, "indices_bin"),
    (qc.packed_index_count, "indices_bin"),
])
def test_blob_texts_must_be_str(fn, arg):
    with pytest.raises(TypeError) as info:
        fn(b"AAAA")
    assert str(info.value) == f"argument '{arg}': 'bytes' object cannot be converted to 'PyString'"


@pytest.mark.parametrize("coords, centroid, local", [
    ([1, 2, 3, 3, 4, 5], [2.0, 3.0, 4.0], [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0]),
    ([1, 2, 3, 9], [1.0, 2.0, 3.0], [0.0, 0.0, 0.0]),
    ([], [0.0, 0.0, 0.0], []),
])
def test_recenter_f32(coords, centroid, local):
    assert qc.recenter_f32(coords) == (centroid, local)


def test_recenter_f32_rounds_the_f64_difference_to_f32():
    coords = [654321.123456789, 5432109.87654321, 12.3456789, 654400.5, 5432000.25, 30.0]
    centroid, local = qc.recenter_f32(coords)
    cx, cy, cz = (coords[0] + coords[3]) / 2, (coords[1] + coords[4]) / 2, (coords[2] + coords[5]) / 2
    assert centroid == [cx, cy, cz]
    want = [struct.unpack("<f", struct.pack("<f", v - c))[0] for v, c in zip(coords, [cx, cy, cz] * 2)]
    assert local == want
    qc.pack_coordinates(local)  # now in range


# ---- wire-index rule and validate_mesh_indices ----

@pytest.mark.parametrize("text, result", [
    ("[]", []),
    ("[0, 1, 4294967295]", [0, 1, 4294967295]),
    ("[0, 1, 4294967296]", "index 4294967296 " + DOMAIN),
    ("[0, 1, -1]", "a negative integer (-1)" + NOT_WIRE),
    ("[0, 1, 1.0]", "a JSON float (1.0)" + NOT_WIRE),
    ("[0, 1, 1e2]", "a JSON float (100.0)" + NOT_WIRE),
    ("[0, 1, -0]", "a JSON float (-0.0)" + NOT_WIRE),
    ('[0, 1, "1"]', 'a string ("1")' + NOT_WIRE),
    ("[0, 1, true]", "a boolean (true)" + NOT_WIRE),
    ("[0, 1, null]", "null (null)" + NOT_WIRE),
    ('[0, 1, {"k": [1, 2]}]', 'an object ({"k":[1,2]})' + NOT_WIRE),
    ('[0, 1, "' + "x" * 50 + '"]', 'a string ("' + "x" * 39 + '\u2026)' + NOT_WIRE),
])
def test_wire_index_rule(text, result):
    if isinstance(result, list):
        assert qc.validate_mesh_indices(text, 2**32) == result
    else:
        message = raises(qc.validate_mesh_indices, text, 2**32)
        assert message.startswith(result) if result.startswith("index") else message == result


@pytest.mark.parametrize("text, vertices, result", [
    ("[]", 0, []),
    ("[0,1,2]", 3, [0, 1, 2]),
    ("[0,1,2]", 2, "index 2 out of range: the mesh has 2 vertices"),
    ("[[0,1,2],[2,1,0]]", 3, [0, 1, 2, 2, 1, 0]),
    ("[[0,1,2],3]", 9, "indices[1] must be a triangle array"),
    ("[[0,1]]", 9, "indices[0] has 2 values, not one triangle of 3 indices"),
    ("[0,[1,2,3]]", 9, "an array ([1,2,3])" + NOT_WIRE),
    ("[0,1]", 9, "indices has 2 values, not a whole number of triangles"),
    ('{"indices": [0,1,2]}', 9, "indices must be a JSON array"),
    ("[0,1,", 9, "indices are not valid JSON: EOF while parsing a value at line 1 column 5"),
    ("[1,]", 9, "indices are not valid JSON: trailing comma at line 1 column 4"),
])
def test_validate_mesh_indices(text, vertices, result):
    if isinstance(result, list):
        assert qc.validate_mesh_indices(text, vertices) == result
    else:
        assert raises(qc.validate_mesh_indices, text, vertices) == result


@pytest.mark.parametrize("nested", [False, True])
def test_validate_mesh_indices_large_lists_hold_every_index(nested):
    # Over 2**18 indices: the list is filled in place while its array is mapped on the pool, from
    # the pieces of a plain array or from the text of a nested one. Small ints (shared by the
    # interpreter) and large ones repeat many times, so a wrong reference count would show when
    # the lists go.
    rng = random.Random(3)
    values = [rng.choice((0, 1, 256, 257, 70000, rng.randrange(2**32))) for _ in range(3 * 100_000)]
    if nested:
        text = json.dumps([values[i:i + 3] for i in range(0, len(values), 3)])
    else:
        text = json.dumps(values)
    for _ in range(3):
        got = qc.validate_mesh_indices(text, 2**32)
        assert got == values
        assert all(type(v) is int for v in got)
        del got
    gc.collect()


_BIG = [(7 * k) % 1000 for k in range(3 * 120_000)]  # over a megabyte of text: read in pieces on the pool
_BIG_TEXT = json.dumps(_BIG)
_MIDDLE = _BIG_TEXT.index(", ", 900_000) + 2


@pytest.mark.parametrize("text, vertices, result", [
    (_BIG_TEXT, 1000, _BIG),
    (_BIG_TEXT, 999, "index 999 out of range: the mesh has 999 vertices"),
    (_BIG_TEXT[:-1] + ", 5]", 1000, "indices has 360001 values, not a whole number of triangles"),
    (_BIG_TEXT[:_MIDDLE] + "1.5, " + _BIG_TEXT[_MIDDLE:], 1000, "a JSON float (1.5)" + NOT_WIRE),
    (_BIG_TEXT[:-1] + ",]", 1000, "indices are not valid JSON: trailing comma at line 1 column %d" % (len(_BIG_TEXT) + 1)),
    ("[" + " " * (1 << 21) + "]", 0, []),
    (json.dumps([_BIG[i:i + 3] for i in range(0, len(_BIG), 3)]), 1000, _BIG),
    ("\n".join(_BIG_TEXT.split(" ")), 1000, _BIG),
], ids=["valid", "out-of-range", "not-triangles", "float-in-the-middle", "trailing-comma", "empty", "nested",
        "line-feeds"])
def test_validate_mesh_indices_large_texts_give_the_whole_texts_verdict(text, vertices, result):
    # A large text is read in pieces: a fault in a late or middle piece, an empty array, nested
    # triangles and other separators must give what the whole text gives.
    assert len(text) > (1 << 20)
    if isinstance(result, list):
        got = qc.validate_mesh_indices(text, vertices)
        assert got == result
        del got
        gc.collect()
    else:
        assert raises(qc.validate_mesh_indices, text, vertices) == result


def test_validate_mesh_indices_argument_types():
    with pytest.raises(TypeError, match="argument 'indices_json': 'bytes' object cannot be converted to 'PyString'"):
        qc.validate_mesh_indices(b"[]", 3)
    with pytest.raises(OverflowError, match="^argument 'vertex_count': "):
        qc.validate_mesh_indices("[]", -1)


# ---- pack_mesh ----

def test_pack_mesh_large_texts_are_encoded_whole():
    # Texts of several megabytes are encoded in pieces: no padding or seam inside them.
    rng = random.Random(5)
    for vertices in (262145, 262144 + 1000):
        coords = [rng.uniform(-999, 999) for _ in range(3 * vertices)]
        indices = [rng.randrange(vertices) for _ in range(3 * vertices - 3)]
        out = qc.pack_mesh(coords, indices)
        assert out["coordinates_bin"] == base64.b64encode(struct.pack(f"<{len(coords)}f", *coords)).decode()
        assert out["indices_bin"] == base64.b64encode(struct.pack(f"<{len(indices)}i", *indices)).decode()


def test_pack_mesh_returns_both_blobs_in_order():
    out = qc.pack_mesh(TRI, [0, 1, 2])
    assert list(out) == ["coordinates_bin", "indices_bin"]
    assert out["coordinates_bin"] == base64.b64encode(struct.pack("<9f", *TRI)).decode()
    assert out["indices_bin"] == base64.b64encode(struct.pack("<3i", 0, 1, 2)).decode()
    assert qc.pack_mesh((0, 0, 0, 1, 0, 0, 0, 1, 0), [0, 1, 2]) == out  # coordinates: any sequence


@pytest.mark.parametrize("coords, indices, result", [
    (TRI, [0, 1, 3], "index 3 out of range: the mesh has 3 vertices"),
    (TRI[:8], [0, 1, 2], "coordinates length 8 is not a multiple of 3"),
    (TRI, [0, 1], "indices length 2 is not a multiple of 3"),
    (TRI[:8] + [math.nan], [0, 1, 2], "coordinate NaN" + RANGE),
    (TRI[:8] + [1e6], [0, 1, 2], {"not_representable": "coordinate 1000000" + RANGE}),
    (TRI[:8] + [99999.999], [0, 1, 2], {"not_representable": "coordinate 99999.999" + RANGE}),
    # malformed beats unrepresentable
    ([1e6] + TRI[1:], [0, 1, 5], "index 5 out of range: the mesh has 3 vertices"),
    (TRI, [0, 1, True], "a boolean (true)" + NOT_WIRE),
    (TRI, [0, 1, 2.0], "a JSON float (2.0)" + NOT_WIRE),
    (TRI, [0, 1, math.inf], "null (null)" + NOT_WIRE),
    (TRI, [0, 1, None], "null (null)" + NOT_WIRE),
    (TRI, [0, 1, "2"], "a string (\"'2'\")" + NOT_WIRE),
    (TRI, [0, 1, -2], "a negative integer (-2)" + NOT_WIRE),
    (TRI, [0, 1, 2**32], "index 4294967296 " + DOMAIN),
    (TRI, [0, 1, 2**64], "index integer is outside the u64 JSON domain"),
    (TRI, [0, 1, -2**63 - 1], "index integer is outside the u64 JSON domain"),
    (TRI, [0, 1, 2**64 - 1], "index 18446744073709551615 " + DOMAIN),
])
def test_pack_mesh_cases(coords, indices, result):
    if isinstance(result, dict):
        assert qc.pack_mesh(coords, indices) == result
    else:
        message = raises(qc.pack_mesh, coords, indices)
        assert message.startswith(result) if DOMAIN in result else message == result


def test_pack_mesh_index_types():
    with pytest.raises(TypeError, match="argument 'indices': 'tuple' object cannot be converted to 'PyList'"):
        qc.pack_mesh(TRI, (0, 1, 2))

    class L(list):
        pass

    assert "indices_bin" in qc.pack_mesh(TRI, L([0, 1, 2]))

    class Shrinks:
        def __repr__(self):
            del victims[1:]
            return "S"

    victims = [0, Shrinks(), 2, 1]
    # the element's repr() runs first, then the rule refuses it; nothing reads past the shrunk list
    assert raises(qc.pack_mesh, TRI, victims) == 'a string ("S")' + NOT_WIRE


class _Float(float):
    pass


def _outcome(coords, indices):
    try:
        return qc.pack_mesh(coords, indices)
    except (ValueError, TypeError) as error:
        return type(error).__name__, str(error)


@pytest.mark.parametrize("changes", [
    [],
    [("c", 50000, math.nan), ("i", 100, 20000)],  # the error of a non-finite value comes first
    [("i", 40000, 20005), ("i", 30000, 20000)],  # the earliest index out of range is named
    [("c", 59000, 1e6), ("c", 20000, 1e7), ("c", 13000, -1e39)],  # the earliest unrepresentable
    [("c", 100, 1e6), ("i", 50000, 2**31)],  # out of range beats unrepresentable
    [("c", 7, 2**60), ("c", 8, 12345), ("c", 9, -(2**53))],  # ints as coordinates
    [("c", 59999, math.inf), ("c", 12288, -math.inf)],
    [("i", 12287, True)],
    [("i", 59997, -1)],
    [("i", 24576, 2**32)],
])
def test_pack_mesh_reads_every_element_kind_alike_on_either_route(changes):
    # Lists of exact floats and ints are read on the pool in pieces; any other element sends the
    # whole call through the in-order reading. Faults placed across pieces must give the same
    # outcome both ways, and a clean mesh the texts of struct + b64encode.
    rng = random.Random(12)
    nv = 20000
    coords = [rng.uniform(-999, 999) for _ in range(3 * nv)]
    indices = [rng.randrange(nv) for _ in range(3 * nv)]
    for where, at, value in changes:
        (coords if where == "c" else indices)[at] = value
    pooled = _outcome(coords, indices)
    in_order = _outcome([_Float(coords[0])] + coords[1:], indices)
    assert pooled == in_order
    if not changes:
        assert pooled["coordinates_bin"] == base64.b64encode(struct.pack(f"<{3 * nv}f", *coords)).decode()
        assert pooled["indices_bin"] == base64.b64encode(struct.pack(f"<{3 * nv}i", *indices)).decode()


# ---- batch packing ----

def batch(coords, indices, spans, **limits):
    return qc.pack_mesh_batch(coords, indices, spans, **{**LIMITS, **limits})


def batch_bytes(coords, indices, spans, **limits):
    return qc.pack_mesh_batch_bytes(struct.pack(f"<{len(coords)}d", *coords),
                                    struct.pack(f"<{len(indices)}I", *indices), spans, **{**LIMITS, **limits})


def test_batch_equals_concatenated_single_mesh_blobs():
    rng = random.Random(9)
    coords, indices, spans = [], [], []
    for m in range(6):
        nv = 3 + m
        c0, i0 = len(coords), len(indices)
        coords += [rng.uniform(-5e4, 5e4) for _ in range(3 * nv)]
        indices += [rng.randrange(nv) for _ in range(3 * m)]
        spans.append((c0, 3 * nv, i0, 3 * m))
    for fn in (batch, batch_bytes):
        out = fn(coords, indices, spans)
        assert list(out) == ["coordinate_bytes", "index_bytes", "spans"]
        assert out["coordinate_bytes"] == struct.pack(f"<{len(coords)}f", *coords)
        assert out["index_bytes"] == struct.pack(f"<{len(indices)}i", *indices)
        assert out["spans"] == [tuple(4 * v for v in s) for s in spans]
        for s, (co, cl, io, il) in zip(spans, out["spans"]):
            blob = qc.pack_mesh(coords[s[0]:s[0] + s[1]], indices[s[2]:s[2] + s[3]])
            assert base64.b64decode(blob["coordinates_bin"]) == out["coordinate_bytes"][co:co + cl]
            assert base64.b64decode(blob["indices_bin"]) == out["index_bytes"][io:io + il]


def test_batch_edge_cases():
    assert batch([], [], []) == {"coordinate_bytes": b"", "index_bytes": b"", "spans": []}
    assert batch(TRI, [0, 1, 2], [(0, 9, 0, 3)])["spans"] == [(0, 36, 0, 12)]
    two = TRI + TRI
    cases = [
        (([0, 0, 0], [], []), {}, "coordinate spans cover 0 values, but the source has 3"),
        ((two, [], [(0, 9, 0, 0), (10, 8, 0, 0)]), {}, "mesh 1 coordinate span starts at 10, expected 9"),
        ((two, [0, 1, 3, 0, 1, 2], [(0, 9, 0, 3), (9, 9, 3, 3)]), {},
         "mesh 0: index 3 out of range: the mesh has 3 vertices"),
        ((TRI * 2 + [0, 0, 100000, 1, 0, 0, 0, 1, 0], [], [(0, 9, 0, 0), (9, 9, 0, 0), (18, 9, 0, 0)]), {},
         "mesh 2: coordinate 100000" + RANGE),
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_output_bytes": 48}, None),
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_output_bytes": 47},
         "packed output is 48 bytes, above the configured limit of 47 bytes"),
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_coordinate_values": 8},
         "coordinate count 9 exceeds the configured limit of 8"),
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_indices": 2}, "index count 3 exceeds the configured limit of 2"),
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_meshes": 0}, "mesh count 1 exceeds the configured limit of 0"),
        # count checks come in the order coordinates, indices, meshes
        ((TRI, [0, 1, 2], [(0, 9, 0, 3)]), {"max_meshes": 0, "max_indices": 0},
         "index count 3 exceeds the configured limit of 0"),
    ]
    for fn in (batch, batch_bytes):
        for args, limits, message in cases:
            if message is None:
                fn(*args, **limits)
            else:
                assert raises(fn, *args, **limits) == message


def test_batch_count_limits_refuse_before_converting_elements():
    # The oversized list holds elements that would fail conversion: the count check comes first.
    assert raises(qc.pack_mesh_batch, ["x"] * 10, [], [], **{**LIMITS, "max_coordinate_values": 9}) == \
        "coordinate count 10 exceeds the configured limit of 9"


def test_batch_python_argument_faults():
    with pytest.raises(TypeError, match="argument 'coordinates': 'tuple' object cannot be converted to 'PyList'"):
        qc.pack_mesh_batch(tuple(TRI), [0, 1, 2], [(0, 9, 0, 3)], **LIMITS)
    with pytest.raises(TypeError, match="'spans'"):
        batch(TRI, [0, 1, 2], [[0, 9, 0, 3]])
    with pytest.raises(ValueError, match="'spans'"):
        batch(TRI, [0, 1, 2], [(0, 9, 0)])
    with pytest.raises(OverflowError):
        batch(TRI, [0, 1, 2], [(0, 9, 0, -3)])
    assert raises(batch, TRI, [0, 1, True], [(0, 9, 0, 3)]) == "a boolean (true)" + NOT_WIRE
    with pytest.raises(TypeError, match=r"pack_mesh_batch\(\) missing 1 required keyword-only argument: 'max_indices'"):
        qc.pack_mesh_batch(TRI, [0, 1, 2], [(0, 9, 0, 3)], max_meshes=1, max_coordinate_values=9,
                           max_output_bytes=48)
    with pytest.raises(TypeError):
        qc.pack_mesh_batch(TRI, [0, 1, 2], [(0, 9, 0, 3)], 1, 9, 3, 48)  # limits are keyword-only
    with pytest.raises(OverflowError, match="^argument 'max_meshes': "):
        batch(TRI, [0, 1, 2], [(0, 9, 0, 3)], max_meshes=-1)


def test_batch_bytes_argument_faults():
    c = struct.pack("<9d", *TRI)
    i = struct.pack("<3I", 0, 1, 2)
    with pytest.raises(TypeError,
                       match="argument 'coordinates_f64_le': 'bytearray' object cannot be converted to 'PyBytes'"):
        qc.pack_mesh_batch_bytes(bytearray(c), i, [(0, 9, 0, 3)], **LIMITS)
    with pytest.raises(TypeError, match="argument 'indices_u32_le': 'list' object cannot be converted to 'PyBytes'"):
        qc.pack_mesh_batch_bytes(c, [0, 1, 2], [(0, 9, 0, 3)], **LIMITS)
    assert raises(qc.pack_mesh_batch_bytes, b"\0" * 12, i, [], **LIMITS) == \
        "coordinate byte length must be a multiple of 8"
    assert raises(qc.pack_mesh_batch_bytes, c, b"\0" * 6, [], **LIMITS) == \
        "index byte length must be a multiple of 4"
    # index lanes skip the wire-index rule; the vertex check comes before the 2^31 check
    assert raises(qc.pack_mesh_batch_bytes, c, struct.pack("<3I", 0, 1, 2**31), [(0, 9, 0, 3)], **LIMITS) == \
        "mesh 0: index 2147483648 out of range: the mesh has 3 vertices"

    class B(bytes):
        pass

    assert qc.pack_mesh_batch_bytes(B(c), B(i), [(0, 9, 0, 3)], **LIMITS)["spans"] == [(0, 36, 0, 12)]


# ---- re-entrancy: an item whose conversion runs code that empties its container ----

_CLEARING_SCRIPT = r"""
import gc, sys
import quenlor_core as q

class Clearing:
    # An int-like member that empties the caller's list while it is converted.
    def __init__(self, victim, value):
        self.victim, self.value = victim, value
    def __index__(self):
        self.victim.clear()
        gc.collect()
        return self.value
    __float__ = lambda self: float(self.__index__())

limits = dict(max_meshes=10, max_coordinate_values=100, max_indices=100, max_output_bytes=10000)
coords = [0.0, 0, 0, 1, 0, 0, 0, 1, 0]
for call in ("batch", "batch_bytes"):
    spans = []
    spans.append((Clearing(spans, 0), 9 + 0 * len(spans), 0, 3))
    try:
        if call == "batch":
            out = q.pack_mesh_batch(coords, [0, 1, 2], spans, **limits)
        else:
            import struct
            out = q.pack_mesh_batch_bytes(struct.pack("<9d", *coords), struct.pack("<3I", 0, 1, 2), spans, **limits)
        print(call, out["spans"])
    except (ValueError, IndexError) as e:
        print(call, type(e).__name__)
victim = []
victim.extend([Clearing(victim, 1), 2.0, 3.0])
try:
    q.recenter_f32(victim)
except IndexError:
    print("recenter IndexError")
victim = []
victim.extend([Clearing(victim, 1), 2.0, 3.0])
try:
    q.pack_coordinates(victim)
except IndexError:
    print("pack IndexError")
victim = []
victim.extend([1.0, Clearing(victim, 1), 2.0, 3.0])
try:
    q.pack_mesh(victim, [0, 0, 0])
except IndexError:
    print("pack_mesh IndexError")
"""


def test_members_that_empty_their_list_are_read_safely():
    # Under the interpreter's debug allocator a freed span tuple is filled with a pattern, so a
    # member read through a borrowed reference would crash or give garbage spans.
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _CLEARING_SCRIPT], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "batch [(0, 36, 0, 12)]",
        "batch_bytes [(0, 36, 0, 12)]",
        "recenter IndexError",
        "pack IndexError",
        "pack_mesh IndexError",
    ]


_COPY_SCRIPT = r"""
import quenlor_core as q

def peak():  # this process's own peak resident size (VmHWM)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024

text = "AAAA" * ((100 << 20) // 4)
before = peak()
assert q.packed_index_count(text) == (100 << 20) // 4 * 3 // 4
print((peak() - before) / len(text))
"""


def test_str_argument_is_copied_at_most_once():
    # The text's UTF-8 encoding is the one copy; it used to be copied again into native storage.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _COPY_SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 1.25, f"{out.stdout.strip()} copies of the text at the peak"


@pytest.mark.parametrize("at, symbol", [(5000, "!"), (4095, "="), (4094, "="), (8191, "=")])
def test_unpack_coordinates_faults_in_long_texts_keep_their_offsets(at, symbol):
    text = list(base64.b64encode(bytes(range(256)) * 48).decode())  # 16384 characters, no padding
    text[at] = symbol
    with pytest.raises(ValueError) as e:
        qc.unpack_coordinates("".join(text))
    assert str(e.value) == f"invalid base64 in packed payload: Invalid symbol {ord(symbol)}, offset {at}."
