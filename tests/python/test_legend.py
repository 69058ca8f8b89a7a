import math
import os
import random
import struct

import numpy as np
import pytest

import quenlor_core as q

NAN = float("nan")
INF = float("inf")


def f8(v):
    return struct.pack("<%dd" % len(v), *v)


def f4(v):
    return struct.pack("<%df" % len(v), *v)


def bits(x):
    return struct.pack("<d", x)


def same(a, b):
    """Equal ranges, bit for bit (so -0.0 and +0.0 differ)."""
    if a is None or b is None:
        return a is b
    return bits(a[0]) == bits(b[0]) and bits(a[1]) == bits(b[1])


# --- a Python reference of the rules -----------------------------------------------------------

def total_key(x):
    (u,) = struct.unpack("<Q", struct.pack("<d", x))
    return (~u & (2**64 - 1)) if u >> 63 else u | (1 << 63)


def percentile(s, p):
    n = len(s)
    rank = (p / 100) * (n - 1)
    if rank >= n - 1:
        return s[n - 1]
    if rank < 0:
        return s[0]
    i = math.floor(rank)
    f = rank - i
    lo, hi = s[i], s[i + 1]
    d = hi - lo
    return hi - (1 - f) * d if f >= 0.5 else lo + f * d


def reference(cells, mode):
    fin = [c for c in cells if math.isfinite(c)]
    if not fin:
        return None
    if mode == "exact":
        lo = hi = fin[0]
        for c in fin[1:]:
            lo = c if c < lo else lo
            hi = c if c > hi else hi
        return (lo + 0.0, hi + 0.0)
    s = sorted(fin, key=total_key)
    lo, hi = s[0], s[-1]
    p2, p98 = percentile(s, 2), percentile(s, 98)
    if math.isfinite(p2) and math.isfinite(p98) and p2 <= p98 and not (p2 == p98 and hi > lo):
        return (p2 + 0.0, p98 + 0.0)
    return (lo + 0.0, hi + 0.0)


# --- golden vectors ----------------------------------------------------------------------------

def test_one_to_hundred():
    cells = f8([float(i) for i in range(1, 101)])
    assert q.legend_range(cells) == (1.0, 100.0)
    assert q.legend_range(cells, "trimmed") == (2.98, 98.02)
    assert q.legend_range(cells, mode="exact", dtype="f8") == (1.0, 100.0)


@pytest.mark.parametrize("cells, mode, want", [
    ([5.0] * 50 + [100.0], "trimmed", (5.0, 100.0)),
    ([5.0] * 100, "trimmed", (5.0, 5.0)),
    ([-1e308, 1e308], "trimmed", (-1e308, 1e308)),
    ([3.25], "trimmed", (3.25, 3.25)),
    ([3.25], "exact", (3.25, 3.25)),
    ([-0.0, 1.0], "exact", (0.0, 1.0)),
    ([-0.0, -0.0], "trimmed", (0.0, 0.0)),
    ([], "exact", None),
    ([], "trimmed", None),
    ([NAN, INF, -INF], "exact", None),
    ([NAN, INF, -INF], "trimmed", None),
    ([NAN, 2.0, -INF, -3.0], "exact", (-3.0, 2.0)),
])
def test_golden(cells, mode, want):
    got = q.legend_range(f8(cells), mode)
    assert same(got, want), (got, want)
    assert same(q.legend_range(f4(cells) if all(abs(c) < 1e38 or not math.isfinite(c) for c in cells) else f8(cells),
                               mode, dtype="f4" if all(abs(c) < 1e38 or not math.isfinite(c) for c in cells) else "f8"),
                want)


def test_fixed_pair_returned_as_given():
    got = q.legend_range(b"", "fixed", fixed=(-0.0, 1.0))
    assert same(got, (-0.0, 1.0))
    assert q.legend_range(b"abc", "fixed", fixed=(0, 1)) == (0.0, 1.0)
    assert isinstance(q.legend_range(b"abc", "fixed", fixed=(0, 1))[0], float)
    assert q.shared_legend_range([b"x"], "fixed", fixed=(2, 3)) == (2.0, 3.0)


def test_i2_and_f2():
    cells = struct.pack("<2h", 15, -20)
    assert q.legend_range(cells, dtype="i2", divisor=10, valid=b"\x03") == (-2.0, 1.5)
    assert q.legend_range(cells, dtype="i2", divisor=10, valid=b"\x01") == (1.5, 1.5)
    assert q.legend_range(cells, dtype="i2", divisor=10, valid=b"\x03\xff\xff") == (-2.0, 1.5)
    assert q.legend_range(cells, dtype="i2", divisor=10, valid=b"\x00") is None
    halves = np.array([1.5, -0.0, np.nan, np.inf, 65504, 2**-24], dtype="<f2").tobytes()
    assert q.legend_range(halves, dtype="f2") == (0.0, 65504.0)
    assert q.legend_range(halves, dtype="f2", valid=b"") == (0.0, 65504.0)
    assert q.legend_range(halves, "trimmed", dtype="f2") == reference([1.5, -0.0, 65504.0, 2**-24], "trimmed")
    assert q.legend_range(halves, "fixed", fixed=(1, 2), dtype="f2") == (1.0, 2.0)


def test_registry_fixed_range():
    base = '"colors": [[0,0,0],[255,255,255]]'
    assert q.registry_fixed_range("{%s, \"steps\": [0, 10, 20]}" % base) == (0.0, 20.0)
    assert q.registry_fixed_range("{%s, \"steps\": [\"a\", \"b\"]}" % base) is None
    assert q.registry_fixed_range("{%s, \"steps\": []}" % base) is None
    assert q.registry_fixed_range("{%s}" % base) is None
    assert q.registry_fixed_range("{%s, \"steps\": null}" % base) is None
    unusable = ("registry config unusable: `steps` numeric range must be finite and strictly increasing "
                "(steps[0] < steps[-1])")
    for steps in ("[20, 10]", "[5]", "[3, 9, 3]", "[-0.0, 0]"):
        with pytest.raises(ValueError) as e:
            q.registry_fixed_range("{%s, \"steps\": %s}" % (base, steps))
        assert str(e.value) == unusable
    # A number beyond the doubles is the JSON reader's refusal.
    with pytest.raises(ValueError, match="^registry config is not valid JSON: number out of range at line 1 column"):
        q.registry_fixed_range("{%s, \"steps\": [0, 1e400]}" % base)
    with pytest.raises(ValueError, match="^registry config unusable: config has no `colors`$"):
        q.registry_fixed_range('{"steps": [0, 1]}')
    with pytest.raises(ValueError, match="^registry config is not valid JSON: .* at line 1 column "):
        q.registry_fixed_range('{"colors": [')
    with pytest.raises(TypeError, match="^argument 'config_json': 'bytes' object cannot be converted to 'PyString'$"):
        q.registry_fixed_range(b"{}")


# --- messages in check order -------------------------------------------------------------------

LONG = ("values must be `bytes` or `bytearray` of little-endian f64 (dtype \"f8\") or f32 (dtype \"f4\"); got `{}`. "
        "A numpy array, a `memoryview` and an `array(\"f\"/\"d\")` are REFUSED on purpose: this wheel is built against "
        "the abi3-py39 limited API, which cannot read a buffer without a copy. Pass `grid.astype(\"<f8\").tobytes()` "
        "(or `\"<f4\"` for dtype=\"f4\"), `array.tobytes()` or `bytes(view)`.")


@pytest.mark.parametrize("args, kw, exc, message", [
    ((b"",), {"dtype": "f16"}, ValueError, 'dtype must be "f8" or "f4", got "f16"'),
    ((b"",), {"dtype": 'a"\\\n'}, ValueError, 'dtype must be "f8" or "f4", got "a\\"\\\\\\n"'),
    (([1.0],), {"dtype": "x", "mode": "bad"}, ValueError, 'dtype must be "f8" or "f4", got "x"'),
    ((b"",), {"fixed": (0, 1)}, ValueError, '`fixed` is only valid with mode "fixed", not "exact"'),
    ((b"",), {"mode": "trimmed", "fixed": (0, 1)}, ValueError, '`fixed` is only valid with mode "fixed", not "trimmed"'),
    ((b"",), {"mode": "fixed"}, ValueError, 'mode "fixed" requires `fixed=(min, max)`'),
    ((b"",), {"mode": "Exact"}, ValueError, 'mode must be "exact", "trimmed" or "fixed", got "Exact"'),
    (([1.0],), {"mode": "nope"}, ValueError, 'mode must be "exact", "trimmed" or "fixed", got "nope"'),
    (([1.0],), {}, TypeError, LONG.format("list")),
    ((1.0,), {}, TypeError, LONG.format("float")),
    ((np.zeros(2),), {}, TypeError, LONG.format("ndarray")),
    ((memoryview(b""),), {}, TypeError, LONG.format("memoryview")),
    (([1.0],), {"mode": "fixed", "fixed": (0, 1)}, TypeError, LONG.format("list")),
    ((b"\0" * 3,), {"dtype": "f2"}, ValueError, "f16 values need a multiple of 2 bytes"),
    ((b"\0" * 3,), {"dtype": "i2", "valid": b"\1"}, ValueError, "i16 values need a multiple of 2 bytes"),
    ((b"\0" * 4,), {"dtype": "f2", "divisor": 0}, ValueError, "the value divisor must be at least 1"),
    ((b"\0" * 4,), {"dtype": "i2"}, ValueError, "i16 values need a validity bitmap with one bit per cell"),
    ((b"\0" * 18,), {"dtype": "i2", "valid": b"\1"}, ValueError,
     "i16 values need a validity bitmap with one bit per cell"),
    ((b"\0" * 4,), {"dtype": "i2", "valid": b"\1", "mode": "fixed", "fixed": (1, 1)}, ValueError,
     "fixed legend range must have finite min < max, got [1, 1]"),
    ((b"\0" * 7,), {}, ValueError, "values must contain complete little-endian f8 (f64) values"),
    ((bytearray(6),), {"dtype": "f4", "mode": "trimmed"}, ValueError,
     "values must contain complete little-endian f4 (f32) values"),
    ((b"\0" * 3,), {"mode": "fixed", "fixed": (1, 1)}, ValueError, "fixed legend range must have finite min < max, got [1, 1]"),
    ((b"",), {"mode": "fixed", "fixed": (2, 1)}, ValueError, "fixed legend range must have finite min < max, got [2, 1]"),
    ((b"",), {"mode": "fixed", "fixed": (-0.0, 0.0)}, ValueError,
     "fixed legend range must have finite min < max, got [-0, 0]"),
    ((b"",), {"mode": "fixed", "fixed": (NAN, 1.0)}, ValueError,
     "fixed legend range must have finite min < max, got [NaN, 1]"),
    ((b"",), {"mode": "fixed", "fixed": (-INF, 1.5)}, ValueError,
     "fixed legend range must have finite min < max, got [-inf, 1.5]"),
    ((b"",), {"mode": "fixed", "fixed": (1e21, INF)}, ValueError,
     "fixed legend range must have finite min < max, got [1000000000000000000000, inf]"),
    # Argument conversion, in signature order.
    ((b"",), {"fixed": [0, 1]}, TypeError, "argument 'fixed': 'list' object cannot be converted to 'PyTuple'"),
    ((b"",), {"fixed": (0, 1, 2)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((b"",), {"fixed": ("a", 1)}, TypeError, "argument 'fixed': must be real number, not str"),
    ((b"",), {"divisor": 1.0}, TypeError, "argument 'divisor': 'float' object cannot be interpreted as an integer"),
    ((b"",), {"divisor": 2**32}, OverflowError, "argument 'divisor': out of range integral type conversion attempted"),
    ((b"",), {"divisor": -1}, OverflowError, None),
    ((b"",), {"valid": bytearray(1)}, TypeError, "argument 'valid': 'bytearray' object cannot be converted to 'PyBytes'"),
    ((b"",), {"mode": 1}, TypeError, "argument 'mode': 'int' object cannot be converted to 'PyString'"),
])
def test_legend_range_errors(args, kw, exc, message):
    with pytest.raises(exc) as e:
        q.legend_range(*args, **kw)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("args, kw, exc, message", [
    (("abc",), {}, TypeError, "argument 'grids': a str is not accepted as a sequence"),
    ((5,), {}, TypeError, "argument 'grids': 'int' object cannot be converted to 'PySequence'"),
    (([b""],), {"dtype": "f2"}, ValueError, 'dtype must be "f8" or "f4", got "f2"'),
    (([b""],), {"dtype": "i2", "mode": "bad"}, ValueError, 'dtype must be "f8" or "f4", got "i2"'),
    (([1.0],), {"mode": "bad"}, ValueError, 'mode must be "exact", "trimmed" or "fixed", got "bad"'),
    (([b"", 1.0, memoryview(b"")],), {}, TypeError, LONG.format("float")),
    (([b"\0" * 8, b"\0" * 9, b"\0"],), {}, ValueError, "values must contain complete little-endian f8 (f64) values"),
    (([b"\0" * 9],), {"mode": "fixed", "fixed": (0, 1)}, None, None),
    (([b""],), {"mode": "fixed", "fixed": (1, 0)}, ValueError, "fixed legend range must have finite min < max, got [1, 0]"),
])
def test_shared_legend_range_errors(args, kw, exc, message):
    if exc is None:
        assert q.shared_legend_range(*args, **kw) == (0.0, 1.0)
        return
    with pytest.raises(exc) as e:
        q.shared_legend_range(*args, **kw)
    if message is not None:
        assert str(e.value) == message


# --- oracles -----------------------------------------------------------------------------------

def random_cells(rng, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.05:
            out.append(rng.choice([NAN, INF, -INF, 0.0, -0.0]))
        elif r < 0.1:
            out.append(float(rng.randint(-3, 3)))
        else:
            out.append(rng.uniform(-1e3, 1e3) * 10 ** rng.randint(-5, 5))
    return out


@pytest.mark.parametrize("seed", range(6))
def test_against_reference(seed):
    rng = random.Random(seed)
    n = rng.choice([0, 1, 2, 3, 17, 200, 5000, 150000])
    cells = random_cells(rng, n)
    singles = [struct.unpack("<f", struct.pack("<f", c))[0] if abs(c) < 3e38 or not math.isfinite(c) else c
               for c in cells]
    singles = [c if abs(c) < 3e38 or not math.isfinite(c) else INF for c in singles]
    for mode in ("exact", "trimmed"):
        assert same(q.legend_range(f8(cells), mode), reference(cells, mode))
        assert same(q.legend_range(bytearray(f8(cells)), mode), reference(cells, mode))
        assert same(q.legend_range(f4(singles), mode, dtype="f4"), reference(singles, mode))
        # Pooled: the population of the concatenation, whatever the cut.
        cut = rng.randint(0, n)
        assert same(q.shared_legend_range([f8(cells[:cut]), b"", f8(cells[cut:])], mode), reference(cells, mode))
        assert same(q.shared_legend_range((f4(singles[:cut]), bytearray(f4(singles[cut:]))), mode, dtype="f4"),
                    reference(singles, mode))
    # One grid beside an empty one is that grid.
    assert same(q.shared_legend_range([b"", f8(cells)], "trimmed"), q.legend_range(f8(cells), "trimmed"))


def test_empty_grids_is_none():
    assert q.shared_legend_range([]) is None
    assert q.shared_legend_range((), "trimmed") is None


def test_numpy_percentile_agrees():
    rng = np.random.default_rng(11)
    for n in (10, 1001, 300000):
        v = rng.normal(0, 1, n) * rng.choice([1e-3, 1.0, 1e6], n)
        v[rng.random(n) < 0.03] = np.nan
        fin = v[np.isfinite(v)]
        lo, hi = np.percentile(fin, [2, 98])
        got = q.legend_range(v.astype("<f8").tobytes(), "trimmed")
        assert got == (float(lo), float(hi))


def test_sequence_that_changes_while_read():
    class Shrinking:
        def __init__(self):
            self.items = [f8([1.0]), f8([5.0]), f8([3.0])]

        def __len__(self):
            return 3

        def __getitem__(self, i):
            item = self.items[i]
            self.items[i] = None  # drops the caller's own reference; ours is held
            return item

    assert q.shared_legend_range(Shrinking()) == (1.0, 5.0)

    class Vanishing(Shrinking):
        def __getitem__(self, i):
            if i == 1:
                raise IndexError("gone")
            return self.items[i]

    with pytest.raises(IndexError, match="^argument 'grids': gone$"):
        q.shared_legend_range(Vanishing())


def test_huge_valid_is_not_copied():
    # A bitmap far longer than the cells is accepted as it is, never copied or read whole. The
    # 2 GiB form costs the machine a minute of page faults to build, so it runs on request.
    size = 2**31 if os.environ.get("QL_BIG_TESTS") else 2**24
    try:
        valid = b"\xff" * size
    except MemoryError:
        pytest.skip("no 2 GiB for the bitmap")
    assert q.legend_range(struct.pack("<2h", 3, 4), dtype="i2", valid=valid) == (3.0, 4.0)


def test_valid_lengths():
    assert q.legend_range(b"", dtype="i2", valid=b"") is None
    with pytest.raises(ValueError, match="^i16 values need a validity bitmap with one bit per cell$"):
        q.legend_range(b"\0" * 2, dtype="i2", valid=b"")


@pytest.mark.parametrize("case", ["zeros", "negative_zero_min", "subnormal", "all_nonfinite_tail", "wide"])
def test_f4_extremes_from_cell_bits_match_numpy(case):
    # The f4 extremes are found from the cells' bits over several pass ranges: the same range as
    # NumPy over the finite cells widened, in exact and trimmed mode (trimmed narrows from the
    # extremes' keys, so a -0.0 minimum with +0.0 cells beside it must be found as -0.0).
    rng = np.random.default_rng(len(case))
    n = 600_001  # more than one pass range, not a multiple of anything
    v = rng.normal(0.0, 1.0, n).astype("<f4")
    if case == "zeros":
        v[:] = 0.0
        v[rng.random(n) < 0.5] = -0.0
        v[7] = 3.0
    elif case == "negative_zero_min":
        v = np.abs(v)
        v[rng.random(n) < 0.01] = 0.0
        v[n - 3] = -0.0
    elif case == "subnormal":
        v = (v * np.float32(1e-39)).astype("<f4")
    elif case == "all_nonfinite_tail":
        v[n // 2:] = np.nan
        v[n - 1] = np.inf
        v[n - 2] = -np.inf
    else:
        # Scaled to the edge of the f4 range: the largest cells overflow to infinities on purpose.
        with np.errstate(over="ignore"):
            v = (v * np.float32(3e38)).astype("<f4")
    v[rng.random(n) < 0.02] = np.nan
    grid = v.tobytes()
    fin = v[np.isfinite(v)].astype(np.float64)
    assert q.legend_range(grid, "exact", dtype="f4") == (float(fin.min()) + 0.0, float(fin.max()) + 0.0)
    lo, hi = np.percentile(fin, [2, 98])
    got = q.legend_range(grid, "trimmed", dtype="f4")
    if np.isfinite(lo) and np.isfinite(hi) and lo <= hi and not (lo == hi and fin.max() > fin.min()):
        assert got == (float(lo) + 0.0, float(hi) + 0.0)
    else:
        assert got == (float(fin.min()) + 0.0, float(fin.max()) + 0.0)
    # The same cells as f8 go the cell-by-cell way.
    assert q.legend_range(v.astype("<f8").tobytes(), "trimmed") == got
