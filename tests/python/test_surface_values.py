import math
import random
import struct

import numpy as np
import pytest

import quenlor_core as q

f64 = q.surface_values_f64


def doubles(b):
    return list(struct.unpack("<%dd" % (len(b) // 8), b))


def test_empty_range_of_empty_column():
    assert f64(b"", "f8", 1, None, 0, 0) == b""


@pytest.mark.parametrize("values, dtype, divisor, valid, start, end, message", [
    (b"", "F4", 1, None, 0, 0, 'unknown value dtype "F4"'),
    (b"", "f16", 1, None, 0, 0, 'unknown value dtype "f16"'),
    (b"", "f\n", 1, None, 0, 0, 'unknown value dtype "f\\n"'),
    (b"\0" * 6, "f4", 1, None, 0, 0, "f32 values need a multiple of 4 bytes"),
    (b"\0" * 3, "i2", 1, b"\0", 0, 0, "i16 values need a multiple of 2 bytes"),
    (b"", "f8", 0, None, 0, 0, "the value divisor must be at least 1"),
    (b"\0" * 20, "i2", 1, None, 0, 0, "i16 values need a validity bitmap with one bit per cell"),
    (b"\0" * 20, "i2", 1, b"\0", 0, 0, "i16 values need a validity bitmap with one bit per cell"),
    (b"\0" * 80, "f8", 1, None, 5, 3, "cells 5:3 are not in a column of 10 cells"),
    (b"\0" * 80, "f8", 1, None, 0, 11, "cells 0:11 are not in a column of 10 cells"),
])
def test_refusals(values, dtype, divisor, valid, start, end, message):
    with pytest.raises(ValueError) as e:
        f64(values, dtype, divisor, valid, start, end)
    assert str(e.value) == message


def test_accepted_forms():
    assert len(f64(b"\0" * 80, "f8", 1, None, 0, 10)) == 80
    assert doubles(f64(b"\0" * 20, "i2", 1, b"\0\0\0", 0, 10)) != []  # a longer bitmap is accepted
    stored = struct.pack("<2h", 1234, 1234)
    got = doubles(f64(stored, "i2", 100, b"\x01", 0, 2))
    assert got[0] == 12.34 and math.isnan(got[1])
    assert doubles(f64(struct.pack("<f", 2.5), "f4", 7, None, 0, 1)) == [2.5]


# A float kind's bitmap is kept and never read (its missing cells are NaN), and an i16 bitmap's bits
# past the last cell, in its last needed byte or in a longer tail, are never read either.
@pytest.mark.parametrize("values, dtype, valid, expected", [
    (struct.pack("<f", 2.5), "f4", b"\x00", [2.5]),
    (struct.pack("<e", 2.5), "f2", b"\x01", [2.5]),
    (struct.pack("<d", 2.5), "f8", b"", [2.5]),
    (struct.pack("<2f", 1.0, math.nan), "f4", b"\xff", [1.0, None]),
    (bytes(20), "i2", b"\xff\xff\xff", [0.0] * 10),
    (bytes(20), "i2", b"\xff\x04", [0.0] * 8 + [None, None]),
    (bytes(20), "i2", b"\x00\x03\x00\x01", [None] * 8 + [0.0, 0.0]),
    (bytes(16), "i2", b"\xff\x01", [0.0] * 8),
])
def test_bitmap_bytes_that_are_never_read(values, dtype, valid, expected):
    got = doubles(f64(values, dtype, 1, valid, 0, len(expected)))
    assert [None if math.isnan(v) else v for v in got] == expected


@pytest.mark.parametrize("bits, expected", [
    (0x7C00, math.inf), (0xFC00, -math.inf), (0x0001, 2.0 ** -24), (0x3C00, 1.0),
])
def test_half_cells(bits, expected):
    assert doubles(f64(struct.pack("<H", bits), "f2", 1, None, 0, 1)) == [expected]


def test_half_nan_and_negative_zero():
    assert math.isnan(doubles(f64(struct.pack("<H", 0x7E00), "f2", 1, None, 0, 1))[0])
    z = f64(struct.pack("<H", 0x8000), "f2", 1, None, 0, 1)
    assert z == struct.pack("<d", -0.0)


def test_every_half_pattern_against_struct():
    raw = struct.pack("<65536H", *range(65536))
    got = doubles(f64(raw, "f2", 1, None, 0, 65536))
    for bits in range(65536):
        want = struct.unpack("<e", struct.pack("<H", bits))[0]
        if math.isnan(want):
            assert math.isnan(got[bits]), hex(bits)
        else:
            assert struct.pack("<d", got[bits]) == struct.pack("<d", want), hex(bits)


def test_random_columns_against_numpy():
    rng = random.Random(7)
    n = 1001
    f = np.array([rng.uniform(-1e6, 1e6) for _ in range(n)], dtype="<f4")
    assert f64(f.tobytes(), "f4", 1, None, 0, n) == f.astype("<f8").tobytes()
    i = np.array([rng.randint(-32768, 32767) for _ in range(n)], dtype="<i2")
    valid = np.array([rng.random() < 0.7 for _ in range(n)])
    bitmap = np.packbits(valid, bitorder="little").tobytes()
    want = np.where(valid, i.astype("<f8") / 37.0, np.nan)
    got = np.frombuffer(f64(i.tobytes(), "i2", 37, bitmap, 0, n), dtype="<f8")
    assert np.array_equal(got, want, equal_nan=True)
    # A sub-range equals the same slice of the whole.
    part = np.frombuffer(f64(i.tobytes(), "i2", 37, bitmap, 123, 890), dtype="<f8")
    assert np.array_equal(part, want[123:890], equal_nan=True)
    d = np.array([rng.uniform(-1, 1) for _ in range(n)], dtype="<f8")
    assert f64(d.tobytes(), "f8", 3, None, 17, 500) == d[17:500].tobytes()


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(values=bytearray(b"")), TypeError, "argument 'values'"),
    (dict(values=memoryview(b"")), TypeError, "argument 'values'"),
    (dict(dtype=b"f8"), TypeError, "argument 'dtype'"),
    (dict(divisor=2 ** 32), OverflowError, "argument 'divisor'"),
    (dict(valid=bytearray(b"")), TypeError, "argument 'valid'"),
    (dict(start=-1), OverflowError, "argument 'start'"),
    (dict(end=2 ** 64), OverflowError, "argument 'end'"),
])
def test_argument_refusals(kwargs, exc, text):
    args = dict(values=b"", dtype="f8", divisor=1, valid=None, start=0, end=0)
    args.update(kwargs)
    with pytest.raises(exc) as e:
        f64(**args)
    assert str(e.value).startswith(text)
