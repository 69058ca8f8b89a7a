import array
import io
import json
import math
import random
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import quenlor_core as q

NAN = float("nan")
INF = float("inf")


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def read_png(png):
    """An independent reader: chunk CRCs and order, IDAT sizes, the zlib stream, Sub undone."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, stream, sizes = 8, [], b"", []
    while at < len(png):
        (n,) = struct.unpack(">I", png[at:at + 4])
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", png[at + 8 + n:at + 12 + n])
        assert crc == zlib.crc32(kind + data)
        chunks.append(kind)
        if kind == b"IHDR":
            w, h, depth, ctype, comp, filt, inter = struct.unpack(">IIBBBBB", data)
            assert (depth, ctype, comp, filt, inter) == (8, 6, 0, 0, 0)
        if kind == b"IDAT":
            sizes.append(n)
            stream += data
        at += 12 + n
    assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND"
    assert set(chunks[1:-1]) == {b"IDAT"}
    assert all(s == 4096 for s in sizes[:-1]) and 0 < sizes[-1] <= 4096
    assert stream[:2] == b"\x78\x01"
    raw = zlib.decompress(stream)
    row = 1 + 4 * w
    assert len(raw) == row * h
    pixels = []
    for y in range(h):
        line = raw[y * row:(y + 1) * row]
        assert line[0] == 1
        out = bytearray(line[1:])
        for i in range(4, len(out)):
            out[i] = (out[i] + out[i - 4]) & 0xFF
        pixels.extend(tuple(out[i:i + 4]) for i in range(0, len(out), 4))
    return w, h, pixels


def pil_pixels(png):
    im = Image.open(io.BytesIO(png))
    assert im.mode == "RGBA"
    return im.size, list(im.getdata())


def magma_r_table():
    import matplotlib
    colors = matplotlib.colormaps["magma"].colors
    return [tuple(math.floor(c * 255) for c in colors[255 - i][:3]) for i in range(256)]


def as_f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def index_oracle(v, lo, hi, n):
    t = 0.0 if lo == hi else (v - lo) / (hi - lo)
    if t < 0.0:
        t = 0.0
    if t > 1.0:
        t = 1.0
    x = t * n
    if x == n:
        x = n - 1
    if not x >= 0.0:
        return 0
    if x >= n:
        return n - 1
    return int(math.floor(x))


def rgba_oracle(v, lo, hi, table, alpha=255, bad=(255, 255, 255, 255)):
    if not math.isfinite(v):
        return bad
    return tuple(table[index_oracle(v, lo, hi, len(table))]) + (alpha,)


# --- the class table ---------------------------------------------------------------------------

def test_wind_class_table():
    assert q.wind_class_ordinals() == '{"A":0.0,"B":1.0,"C":2.0,"D":3.0,"E":4.0,"S":5.0,"S15":5.0,"S20":6.0}'
    assert json.loads(q.wind_class_ordinals())["S20"] == 6.0
    assert q.wind_class_ordinal("S20") == 6.0
    assert q.wind_class_ordinal(label="S15") == 5.0
    assert q.wind_class_ordinal("A") == 0.0
    for miss in ("s", "S1", "", "A ", "a"):
        assert q.wind_class_ordinal(miss) is None
    with pytest.raises(TypeError, match="^argument 'label': 'bytes' object cannot be converted to 'PyString'$"):
        q.wind_class_ordinal(b"A")


# --- grid_to_png -------------------------------------------------------------------------------

def test_magma_table_against_matplotlib():
    table = magma_r_table()
    assert table[0] == (251, 252, 191) and table[127] == (182, 54, 121)
    assert table[254] == (0, 0, 4) and table[255] == (0, 0, 3)
    cells = [(i + 0.5) / 256 for i in range(256)]
    w, h, pixels = read_png(q.grid_to_png(f32(cells), 256, 1, vmin=0.0, vmax=1.0))
    assert (w, h) == (256, 1)
    assert pixels == [t + (255,) for t in table]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_pixels_against_oracle_and_pil(seed):
    rng = random.Random(seed)
    w, h = rng.randint(1, 40), rng.randint(1, 40)
    specials = [NAN, INF, -INF, 0.0, -0.0]
    cells = [rng.choice(specials) if rng.random() < 0.1 else as_f32(rng.uniform(-50, 50)) for _ in range(w * h)]
    finite = [c for c in cells if math.isfinite(c)] or [0.0]
    lo, hi = min(finite), max(finite)
    table = magma_r_table()
    png = q.grid_to_png(f32(cells), w, h)
    W, H, pixels = read_png(png)
    assert (W, H) == (w, h)
    if any(math.isfinite(c) for c in cells):
        assert pixels == [rgba_oracle(c, lo, hi, table) for c in cells]
    assert pil_pixels(png) == ((w, h), pixels)
    # A caller's table, alpha and no-data colour, over a given range (in either order).
    custom = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(256)]
    png = q.grid_to_png(cells, w, h, vmin=10.0, vmax=-10.0, colors=custom, alpha=9, bad=(1, 2, 3, 4))
    assert read_png(png)[2] == [rgba_oracle(c, 10.0, -10.0, custom, 9, (1, 2, 3, 4)) for c in cells]


def test_value_forms_agree():
    cells = [0.0, 1.5, NAN, 3.0, -2.0, 7.0]
    by_bytes = q.grid_to_png(f32(cells), 3, 2)
    assert q.grid_to_png(bytearray(f32(cells)), 3, 2) == by_bytes
    assert q.grid_to_png(cells, 3, 2) == by_bytes
    assert q.grid_to_png(tuple(cells), 3, 2) == by_bytes

    class Sub(bytes):
        pass

    assert q.grid_to_png(Sub(f32(cells)), 3, 2) == by_bytes
    # 1e39 is beyond f32: an infinity, so no data.
    assert read_png(q.grid_to_png([1e39, 0.0, 1.0], 3, 1))[2][0] == (255, 255, 255, 255)


def test_long_rows_on_the_pool_match_the_oracle():
    # A row of 1023 pixels is coloured on the calling thread, one of 1024 on the pool.
    table = magma_r_table()
    for w in (1023, 1024, 2500):
        cells = [as_f32(math.sin(i) * 4) for i in range(w)]
        cells[17] = NAN
        pixels = read_png(q.grid_to_png(f32(cells), w, 1, vmin=-3.0, vmax=3.5, max_long_axis_px=None))[2]
        assert pixels == [rgba_oracle(c, -3.0, 3.5, table) for c in cells]


@pytest.mark.parametrize("lo, hi", [(-3.0, 3.5), (10.0, -10.0), (0.0, 1e-30), (-1e-40, 1e-40), (-3e38, 3e38),
                                    (1.0, 1.0 + 2 ** -20), (-np.inf, 1.0), (5.0, np.nan)])
def test_bin_edges_match_the_oracle(lo, hi):
    # Values on and beside every bin edge, past both ends, signed zeros, subnormals and no data,
    # in rows long enough for the eight-wide colouring and its tail.
    n = 256
    rng = random.Random(17)
    table = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(n)]
    edges = [lo + k * (hi - lo) / n for k in range(n + 1)] if math.isfinite(hi - lo) else [lo, hi, 0.0]
    cells = []
    for e in edges:
        f = np.float32(e) if math.isfinite(e) else np.float32(0)
        cells += [float(f), float(np.nextafter(f, np.float32(np.inf))), float(np.nextafter(f, np.float32(-np.inf)))]
    cells += [NAN, INF, -INF, 0.0, -0.0, 1e-45, -1e-45, 3.4e38, -3.4e38, lo, hi]
    cells = [as_f32(c) if math.isfinite(c) and abs(c) < 3.5e38 else c for c in cells]
    w = len(cells) + (-len(cells)) % 8 + 5
    cells += [as_f32(rng.uniform(-5, 5)) for _ in range(w - len(cells))]
    png = q.grid_to_png(f32(cells), w, 1, vmin=lo, vmax=hi, colors=table, alpha=7, max_long_axis_px=None)
    assert read_png(png)[2] == [rgba_oracle(c, lo, hi, table, 7) for c in cells]


@pytest.mark.parametrize("w, h, cap, size", [
    (960, 500, 960, (960, 500)),
    (2000, 1000, 960, (960, 480)),
    (2000, 1000, None, (2000, 1000)),
    (2000, 1000, 0, (2000, 1000)),
    (1000, 2000, 960, (480, 960)),
    (5, 3, 2, (2, 1)),
    (3000, 1, 960, (960, 1)),
])
def test_cap_sizes(w, h, cap, size):
    grid = np.arange(w * h, dtype="<f4").tobytes()
    kw = {} if cap == 960 else {"max_long_axis_px": cap}
    png = q.grid_to_png(grid, w, h, **kw)
    assert Image.open(io.BytesIO(png)).size == size
    if w * h < 300000:
        assert read_png(png)[:2] == size


def test_cap_samples_centres_and_flip():
    # 5 × 3 with cap 2: columns 1 and 3 of row 1.
    cells = list(range(15))
    table = magma_r_table()
    _, _, pixels = read_png(q.grid_to_png(f32(cells), 5, 3, vmin=0.0, vmax=14.0, max_long_axis_px=2))
    assert pixels == [rgba_oracle(c, 0.0, 14.0, table) for c in (6.0, 8.0)]
    # 1:1 flipped: the last grid row on top.
    _, _, flipped = read_png(q.grid_to_png(f32(cells), 5, 3, vmin=0.0, vmax=14.0, reverse_rows=True))
    assert flipped[:5] == [rgba_oracle(c, 0.0, 14.0, table) for c in (10.0, 11.0, 12.0, 13.0, 14.0)]
    # Capped and flipped: the top row is the cap's last sampled row, floor((2*480-1)*1000/960) = 998.
    grid = np.repeat(np.arange(1000, dtype="<f4"), 2000).tobytes()
    png = q.grid_to_png(grid, 2000, 1000, vmin=0.0, vmax=999.0, reverse_rows=True)
    image = np.asarray(Image.open(io.BytesIO(png)))
    assert image.shape == (480, 960, 4)
    assert tuple(image[0, 0]) == rgba_oracle(998.0, 0.0, 999.0, table)
    assert tuple(image[-1, -1]) == rgba_oracle(1.0, 0.0, 999.0, table)


LONG_VALUES_TEXT = (
    "values must be `bytes` or `bytearray` of little-endian f32, or a `list` or `tuple` of numbers; got `{}`. A numpy "
    "array, a `memoryview` and an `array(\"f\")` are REFUSED on purpose: this wheel is built against the abi3-py39 "
    "limited API, which cannot read a buffer without a copy, so accepting one would only hide a per-element unbox "
    "(+641 MB at 4096 x 4096). Pass `grid.astype(\"<f4\").tobytes()`, `array.tobytes()` or `bytes(view)`.")


@pytest.mark.parametrize("values, name", [
    (np.zeros(4, dtype="<f4"), "ndarray"),
    (memoryview(b"\0" * 16), "memoryview"),
    (array.array("f", [0, 0, 0, 0]), "array"),
    ("abcd", "str"),
    (None, "NoneType"),
])
def test_values_types_refused(values, name):
    for call in (lambda: q.grid_to_png(values, 2, 2), lambda: q.render_grid_registry(values, 2, 2, "{}")):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == LONG_VALUES_TEXT.format(name)


@pytest.mark.parametrize("args, kw, exc, message", [
    ((b"\0" * 13, 3, 5), {}, ValueError, "values must contain complete little-endian f32 values"),
    ((b"\0" * 48, 3, 5), {}, ValueError, "grid buffer length 12 != width*height 15"),
    ((b"\0" * 48, 2**63, 4), {}, ValueError, "grid buffer length 12 != width*height 18446744073709551615"),
    ((b"\0" * 16, 2, 2), {"vmin": 1.0}, ValueError,
     "grid_to_png: supply both vmin and vmax, or neither (for auto range)"),
    ((b"\0" * 16, 2, 2), {"vmax": 1.0}, ValueError,
     "grid_to_png: supply both vmin and vmax, or neither (for auto range)"),
    ((b"\0" * 16, 2, 2), {"colors": [(0, 0, 0)] * 255}, ValueError, "colors must have exactly 256 entries, got 255"),
    ((f32([NAN] * 4), 2, 2), {}, ValueError, "range=Auto but grid is entirely no-data (NaN)"),
    ((b"", 0, 0), {}, ValueError, "range=Auto but grid is entirely no-data (NaN)"),
    ((b"", 0, 0), {"vmin": 0.0, "vmax": 1.0}, ValueError, "png encode: Zero width not allowed"),
    ((b"", 3, 0), {"vmin": 0.0, "vmax": 1.0}, ValueError, "png encode: Zero height not allowed"),
    # Argument conversion, in signature order.
    ((b"", -1, 0), {}, OverflowError, None),
    ((b"", 1.0, 0), {}, TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
    ((b"", 0, 0), {"vmin": "x", "vmax": 1.0}, TypeError, "argument 'vmin': must be real number, not str"),
    ((b"", 0, 0), {"colors": "abc"}, TypeError, "argument 'colors': a str is not accepted as a sequence"),
    ((b"", 0, 0), {"colors": [(1, 2)]}, ValueError, "argument 'colors': expected a sequence of length 3 (got 2)"),
    ((b"", 0, 0), {"colors": [(1, 2, 256)]}, OverflowError,
     "argument 'colors': out of range integral type conversion attempted"),
    ((b"", 0, 0), {"alpha": 256}, OverflowError, "argument 'alpha': out of range integral type conversion attempted"),
    ((b"", 0, 0), {"bad": [1, 2, 3, 4]}, TypeError, "argument 'bad': 'list' object cannot be converted to 'PyTuple'"),
    ((b"", 0, 0), {"bad": (1, 2, 3)}, ValueError, "expected tuple of length 4, but got tuple of length 3"),
    ((b"", 0, 0), {"max_long_axis_px": 2**32}, OverflowError,
     "argument 'max_long_axis_px': out of range integral type conversion attempted"),
    ((b"", 0, 0), {"reverse_rows": 1}, TypeError, "argument 'reverse_rows': 'int' object cannot be converted to 'PyBool'"),
    (([1.0, "x"], 2, 1), {}, TypeError, "argument 'values': must be real number, not str"),
])
def test_grid_to_png_errors(args, kw, exc, message):
    with pytest.raises(exc) as e:
        q.grid_to_png(*args, **kw)
    if message is not None:
        assert str(e.value) == message


def test_all_nan_with_range_is_no_data():
    _, _, pixels = read_png(q.grid_to_png(f32([NAN] * 6), 3, 2, vmin=0.0, vmax=1.0))
    assert pixels == [(255, 255, 255, 255)] * 6
    # Without `colors`, `alpha` and `bad` are validated but the default map keeps its own.
    _, _, pixels = read_png(q.grid_to_png(f32([NAN, 0.0]), 2, 1, vmin=0.0, vmax=1.0, alpha=3, bad=(0, 0, 0, 0)))
    assert pixels == [(255, 255, 255, 255), (251, 252, 191, 255)]


def test_list_that_changes_while_read():
    cells = []

    class Evil:
        def __float__(self):
            cells.clear()
            return 1.0

    cells.extend([Evil(), 2.0, 3.0])
    with pytest.raises(IndexError):
        q.grid_to_png(cells, 3, 1)


# --- render_grid_registry ----------------------------------------------------------------------

WIND_COLOURS = [[i * 30, 255 - i * 30, i] for i in range(8)]
WIND = {"colors": WIND_COLOURS, "steps": ["A", "B", "C", "D", "E", "S", "S15", "S20"], "colorInterpolation": "binned"}


def test_registry_wind_classes():
    ordinals = [q.wind_class_ordinal(x) for x in ("A", "B", "C", "D", "E", "S", "S15", "S20")]
    cells = ordinals + [8.0, 40.0, NAN, -1.0]
    png = q.render_grid_registry(f32(cells), 12, 1, json.dumps(WIND))
    _, _, pixels = read_png(png)
    expect = [tuple(WIND_COLOURS[int(o)]) + (200,) for o in ordinals]
    expect += [tuple(WIND_COLOURS[7]) + (200,)] * 2 + [tuple(WIND_COLOURS[0]) + (0,), tuple(WIND_COLOURS[0]) + (200,)]
    assert pixels == expect
    assert pil_pixels(png) == ((12, 1), pixels)
    # bytes and str give the same image.
    assert q.render_grid_registry(f32(cells), 12, 1, json.dumps(WIND).encode()) == png


def test_registry_linear_and_auto_range():
    entry = {"colors": [[0, 0, 0], [255, 255, 255]]}
    # Auto range of 1..4: percentiles 1.06 and 3.94.
    cells = [1.0, 2.0, 3.0, 4.0]
    _, _, pixels = read_png(q.render_grid_registry(f32(cells), 4, 1, json.dumps(entry)))
    table = [(j, j, j) for j in range(256)]
    for j in (33, 37, 41, 45, 49, 53, 57, 61, 66, 74, 82, 90, 98, 106, 114, 122, 132, 148, 164, 180, 196, 212, 228, 244):
        table[j] = (j - 1,) * 3
    assert pixels == [rgba_oracle(c, 1.06, 3.94, table, 200) for c in cells]
    # All NaN without steps: range (0, 1), every pixel the first colour, transparent.
    _, _, pixels = read_png(q.render_grid_registry(f32([NAN] * 4), 2, 2, json.dumps(entry)))
    assert pixels == [(0, 0, 0, 0)] * 4
    # Numeric binned steps: C bins from the first step to the last.
    binned = {"colors": [[10, 0, 0], [20, 0, 0], [30, 0, 0]], "steps": [0, 5, 30], "colorInterpolation": "binned"}
    _, _, pixels = read_png(q.render_grid_registry(f32([0.0, 10.0, 20.0, 30.0, 99.0]), 5, 1, json.dumps(binned)))
    assert [p[0] for p in pixels] == [10, 20, 30, 30, 30]


@pytest.mark.parametrize("values, w, h, config, exc, message", [
    (b"", 0, 0, 5, TypeError, "expected a document as str or bytes"),
    (b"", 0, 0, b'{"colors": "\xff"}', ValueError,
     "config_json bytes are not UTF-8: invalid utf-8 sequence of 1 bytes from index 12"),
    (b"", 0, 0, b'{"a": "\xe2\x82"}', ValueError,
     "config_json bytes are not UTF-8: invalid utf-8 sequence of 2 bytes from index 7"),
    (b"\0" * 5, 0, 0, '{"colors": [[0,0,0],[1,1,1]]}', ValueError, "values must contain complete little-endian f32 values"),
    (b"", 0, 0, '{"colors": [[0,0,0],[1,1,1]]', ValueError, None),
    (b"", 0, 0, "[]", ValueError, "registry config unusable: config must be a JSON object"),
    (b"\0" * 4, 2, 2, '{"colors": [[0,0,0]]}', ValueError,
     "registry config unusable: a linear colorInterpolation needs at least 2 colors"),
    (b"\0" * 4, 2, 2, '{"colors": [[0,0,0],[1,1,1]]}', ValueError, "grid buffer length 1 != width*height 4"),
    (b"", 0, 0, '{"colors": [[0,0,0],[1,1,1]]}', ValueError, "png encode: Zero width not allowed"),
    (b"", 5, 0, '{"colors": [[0,0,0],[1,1,1]], "steps": [0, 1]}', ValueError, "png encode: Zero height not allowed"),
])
def test_registry_errors(values, w, h, config, exc, message):
    with pytest.raises(exc) as e:
        q.render_grid_registry(values, w, h, config)
    if message is None:
        assert str(e.value).startswith("registry config is not valid JSON: ")
        assert " at line 1 column " in str(e.value)
    else:
        assert str(e.value) == message


def test_registry_keywords_and_cap():
    grid = np.arange(2000 * 1000, dtype="<f4").tobytes()
    entry = json.dumps({"colors": [[0, 0, 0], [255, 255, 255]], "steps": [0, 2e6]})
    assert Image.open(io.BytesIO(q.render_grid_registry(grid, 2000, 1000, entry))).size == (960, 480)
    png = q.render_grid_registry(values=grid, width=2000, height=1000, config_json=entry, reverse_rows=True,
                                 max_long_axis_px=None)
    image = np.asarray(Image.open(io.BytesIO(png)))
    assert image.shape == (1000, 2000, 4)
    # Flipped: the top-left pixel is cell (999, 0).
    assert image[0, 0, 0] == math.floor(as_f32(999 * 2000) / 2e6 * 256)
