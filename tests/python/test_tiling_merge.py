"""The tile merges on the JSON path: merge_tiles and the grid wire form it reads and writes."""
import base64
import json
import random
import struct

import numpy as np
import pytest

import quenlor_core as qc

import growth

WIND = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0, "step_m": 256.0,
        "step_cells": 256, "cell_size_m": 1.0}
OTHER = dict(WIND, context_size_m=768.0, step_m=512.0, step_cells=512)
QNAN = b"\x00\x00\xc0\x7f"


def config(**over):
    return json.dumps(dict(WIND, **over))


def b64(values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


def tile(row, col, data, n=512, **over):
    rec = {"row": row, "col": col, "rows": n, "cols": n, "data_bin": data}
    rec.update(over)
    return rec


def merged(text):
    doc = json.loads(text)
    data = base64.b64decode(doc["data_bin"], validate=True)
    return doc["rows"], doc["cols"], data


def test_empty_array_gives_quiet_nan_grid():
    text = qc.merge_tiles("[]", 2, 3, config())
    assert text.startswith('{"rows":512,"cols":768,"data_bin":"')
    rows, cols, data = merged(text)
    assert (rows, cols) == (512, 768)
    assert data == QNAN * (512 * 768)


@pytest.mark.parametrize("tiles, message", [
    ("[]", "num_rows and num_cols must be >= 1, got (0, 3)"),
    (json.dumps([tile(0, 0, "")]), "tile (0, 0) is outside the 0x3 tile grid"),
])
def test_empty_tile_grid(tiles, message):
    with pytest.raises(ValueError) as e:
        qc.merge_tiles(tiles, 0, 3, config())
    assert str(e.value) == message


RECORD_FAULT = "each tile needs row,col,rows,cols,data_bin"


@pytest.mark.parametrize("record", [
    '{"row":0,"col":0,"rows":512.0,"cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":-1,"cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":18446744073709551616,"cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":5.12e2,"cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":"512","cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":512,"cols":512}',
    '{"row":0,"col":0,"rows":512,"cols":512,"data_bin":null}',
    '{"row":0,"col":-0,"rows":512,"cols":512,"data_bin":""}',
    # A repeated key takes its last value.
    '{"row":0,"col":0,"rows":512,"rows":512.0,"cols":512,"data_bin":""}',
    '{"row":0,"col":0,"rows":512,"cols":512,"data_bin":"","data_bin":1}',
    "[]", "7", '"tile"', "null",
])
def test_record_fault(record):
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[" + record + "]", 4, 4, config())
    assert str(e.value) == RECORD_FAULT


def test_record_fault_order():
    # Tiles are checked in array order, each one fully before the next.
    bad_shape = json.dumps(tile(2, 3, "", n=256, cols=512))
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[" + bad_shape + ",{}]", 1, 1, config())
    # Shape is checked before place: tile (2, 3) lies outside a 1x1 grid too.
    assert str(e.value) == "tile (2, 3) grid shape 256x512 != (512, 512)"
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[{}," + bad_shape + "]", 1, 1, config())
    assert str(e.value) == RECORD_FAULT
    # A syntax fault anywhere wins over every record fault.
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[{}, 1,]", 1, 1, config())
    assert str(e.value) == "trailing comma at line 1 column 8"
    with pytest.raises(ValueError) as e:
        qc.merge_tiles('{"row": 1}', 1, 1, config())
    assert str(e.value).startswith("invalid type: map, expected a sequence at line 1 column")


def test_place_checked_after_shape():
    rec = json.dumps(tile(1, 5, "!!!!"))
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[" + rec + "]", 2, 5, config())
    assert str(e.value) == "tile (1, 5) is outside the 2x5 tile grid"


GOOD = b64(np.zeros(512 * 512))


@pytest.mark.parametrize("data, message", [
    (GOOD.rstrip("="), "invalid base64 in packed payload: Invalid input length: 1398102"),
    ("AAAA" * 100 + "A\nAA" + "AAAA", "invalid base64 in packed payload: Invalid symbol 10, offset 401."),
    ("AAAAA===", "invalid base64 in packed payload: Invalid padding"),
    ("AAAAAAA=", "packed payload byte length 5 is not a multiple of 4"),
    ("AAAAAAAA", "packed payload byte length 6 is not a multiple of 4"),
    ("AAAAAB==", "invalid base64 in packed payload: Invalid last symbol 66, offset 5."),
    (b64([1.0]), "decoded 1 values but the sibling metadata says 262144: "),
], ids=["unpadded", "line-break", "padding", "five-bytes", "six-bytes", "last-symbol", "count"])
def test_data_bin_faults(data, message):
    rec = json.dumps(tile(0, 0, data))
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[" + rec + "]", 1, 1, config())
    text = str(e.value)
    if message.endswith(": "):
        assert text.startswith(message)
    else:
        assert text == message


def test_decoded_count_text():
    rec = json.dumps(tile(0, 0, b64([1.0]), n=4))
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[" + rec + "]", 1, 1, config(inference_size_cells=4, step_cells=2))
    assert str(e.value).startswith("decoded 1 values but the sibling metadata says 16: ")


@pytest.mark.parametrize("cfg, message", [
    ("{}", "config missing 'inference_size_m'"),
    ("[]", "config missing 'inference_size_m'"),
    (config(step_cells=256.0), "config missing 'step_cells'"),
    (config(inference_size_cells=0, step_cells=0), "inference_size_cells must be > 0"),
    (config(step_cells=513),
     "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=513 > inference_size_cells=512"),
    ('{"a":', "EOF while parsing a value at line 1 column 5"),
    ("solar", "expected value at line 1 column 1"),
])
def test_config_faults(cfg, message):
    # The configuration is read before the tiles: its fault wins over theirs.
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[1,", 1, 1, cfg)
    assert str(e.value) == message


@pytest.mark.parametrize("args, exc, message", [
    ((b"[]", 1, 1, config()), TypeError, "argument 'tiles_json': 'bytes' object cannot be converted to 'PyString'"),
    (("[]", 1, 1, config().encode()), TypeError,
     "argument 'config_json': 'bytes' object cannot be converted to 'PyString'"),
    (("[]", 1.0, 1, config()), TypeError, "argument 'num_rows': 'float' object cannot be interpreted as an integer"),
    (("[]", 1, -1, config()), OverflowError, None),
    (("[]", 2 ** 64, 1, config()), OverflowError, None),
])
def test_argument_types(args, exc, message):
    with pytest.raises(exc) as e:
        qc.merge_tiles(*args)
    if message:
        assert str(e.value) == message


def test_keywords_and_size_overflow():
    text = qc.merge_tiles(config_json=config(), num_cols=1, num_rows=1, tiles_json="[]")
    assert merged(text)[:2] == (256, 256)
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[]", 2 ** 63, 2, config())
    assert str(e.value) == "grid allocation size overflows"
    with pytest.raises(ValueError) as e:
        qc.merge_tiles("[]", 2 ** 40, 2 ** 20, config())
    assert str(e.value) == "grid allocation size overflows"


def numpy_merge(tiles, num_rows, num_cols, N, n):
    """The oracle: numpy centre crops, later non-NaN values on top, every NaN the quiet NaN."""
    out = np.full((num_rows * n, num_cols * n), np.uint32(0x7FC00000), dtype=np.uint32)
    m = (N - n) // 2
    for t in tiles:
        bits = np.frombuffer(base64.b64decode(t["data_bin"]), dtype="<u4").reshape(N, N)[m:m + n, m:m + n]
        keep = (bits & 0x7FFFFFFF) <= 0x7F800000
        view = out[t["row"] * n:(t["row"] + 1) * n, t["col"] * n:(t["col"] + 1) * n]
        view[keep] = bits[keep]
    return out.astype("<u4").tobytes()


def random_tile_bits(rng, N):
    bits = rng.integers(0, 2 ** 32, size=N * N, dtype=np.uint64).astype(np.uint32)
    # Mix in NaNs of many payloads, signed zeros and infinities.
    special = np.array([0x7FC00000, 0xFFC00001, 0x7F800001, 0x80000000, 0x7F800000, 0xFF800000, 0], dtype=np.uint32)
    pick = rng.random(N * N) < 0.3
    bits[pick] = special[rng.integers(0, len(special), size=int(pick.sum()))]
    return bits


@pytest.mark.parametrize("N, n", [(8, 3), (9, 4), (7, 7), (16, 8), (5, 1), (4, 4), (13, 12), (6, 4), (12, 5)])
def test_against_numpy_oracle(N, n):
    rng = np.random.default_rng(N * 100 + n)
    num_rows, num_cols = 3, 4
    tiles = []
    for _ in range(20):  # places repeat: later tiles on top
        bits = random_tile_bits(rng, N)
        tiles.append({"col": int(rng.integers(0, num_cols)), "row": int(rng.integers(0, num_rows)),
                      "extra": [1, {"a": None}], "rows": N, "cols": N,
                      "data_bin": base64.b64encode(bits.astype("<u4").tobytes()).decode()})
    text = qc.merge_tiles(json.dumps(tiles), num_rows, num_cols, config(inference_size_cells=N, step_cells=n))
    rows, cols, data = merged(text)
    assert (rows, cols) == (num_rows * n, num_cols * n)
    assert data == numpy_merge(tiles, num_rows, num_cols, N, n)
    assert text == json.dumps({"rows": rows, "cols": cols, "data_bin": base64.b64encode(data).decode()},
                              separators=(",", ":"))


def test_standard_preset_placement():
    values = np.arange(512 * 512, dtype=np.float32).reshape(512, 512)
    text = qc.merge_tiles(json.dumps([tile(1, 2, b64(values))]), 2, 3, config())
    rows, cols, data = merged(text)
    grid = np.frombuffer(data, dtype="<f4").reshape(rows, cols)
    assert np.array_equal(grid[256:512, 512:768], values[128:384, 128:384])
    assert np.isnan(grid[:256]).all() and np.isnan(grid[:, :512]).all()
    text = qc.merge_tiles(json.dumps([tile(0, 1, b64(values))]), 1, 2, json.dumps(OTHER))
    grid = np.frombuffer(merged(text)[2], dtype="<f4").reshape(512, 1024)
    assert np.array_equal(grid[:, 512:], values)


def test_escaped_data_bin_and_later_duplicate_wins():
    N = 2
    first = b64([1.0, 2.0, 3.0, 4.0])
    second = b64([np.nan, 20.0, -0.0, np.inf])
    escaped = "".join("\\u%04x" % ord(c) for c in second)
    text = ('[{"row":0,"col":0,"rows":2,"cols":2,"data_bin":"%s"},'
            '{"row":0,"col":0,"rows":2,"cols":2,"data_bin":"xx","data_bin":"%s"}]' % (first, escaped))
    out = qc.merge_tiles(text, 1, 1, config(inference_size_cells=N, step_cells=N))
    data = merged(out)[2]
    assert data == struct.pack("<4f", 1.0, 20.0, -0.0, np.inf)


def test_repeated_keys_stay_linear():
    # A key repeated 10^4 and 10^5 times in each record: the last value counts, and the call's peak
    # grows with the text, never faster (a rescan per repeat is timed in bench/linear_growth.py).
    growth.assert_linear("""
        import base64, json, struct
        from test_tiling_merge import config
        cfg = config(inference_size_cells=1, step_cells=1)
        def make(k):
            rec = '{"row":0,"col":0,"rows":1,"cols":1,' + '"data_bin":"AAAAAA==",' * (10_000 * k) + '"data_bin":"AACAPw=="}'
            return "[" + ",".join([rec] * 4) + "]"
        def call(text):
            return qc.merge_tiles(text, 1, 1, cfg)
        def check(k, out):
            assert base64.b64decode(json.loads(out)["data_bin"]) == struct.pack("<f", 1.0)
    """)


# ---- georeferencing and clip ---------------------------------------------------------------

RING = [[13, 52], [13.001, 52], [13.001, 52.001], [13, 52.001], [13, 52]]


def polygon(ring):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def test_projection_golden():
    out = qc.project_polygon_to_meters(polygon(RING))
    assert out == ('{"polygon_meters":[[0.0,0.0],[68.4584325866478,0.0],[68.4584325866478,111.19492664426889],'
                   '[0.0,111.19492664426889]],"origin_lon":13.0,"origin_lat":52.0}')
    # Integers project like the equal doubles; an altitude changes nothing; no repeated point kept.
    same = polygon([[13.0, 52.0, 7], [13.001, 52], [13.001, 52.001, 1.5], [13, 52.001]])
    assert qc.project_polygon_to_meters(same) == out


@pytest.mark.parametrize("ring, expected", [
    ([[13, 52], [13, 52]], '{"polygon_meters":[[0.0,0.0]],"origin_lon":13.0,"origin_lat":52.0}'),
    ([[1, 2], "x", [3], [1, "a"], None, [2, 3]], None),  # malformed elements are passed over
])
def test_projection_rings(ring, expected):
    out = qc.project_polygon_to_meters(polygon(ring))
    if expected:
        assert out == expected
    else:
        assert json.loads(out)["origin_lon"] == 1.0 and len(json.loads(out)["polygon_meters"]) == 2


@pytest.mark.parametrize("doc", [
    polygon([[13, 52]]), json.dumps({"coordinates": []}), json.dumps({"coordinates": [5]}), "[]",
    json.dumps({"type": "MultiPolygon", "coordinates": [[RING]]}), json.dumps({"coords": [RING]}),
])
def test_projection_refused(doc):
    with pytest.raises(ValueError) as e:
        qc.project_polygon_to_meters(doc)
    assert str(e.value) == "invalid polygon: ring needs >= 2 vertices"


def test_projection_json_fault_and_types():
    with pytest.raises(ValueError) as e:
        qc.project_polygon_to_meters("")
    assert str(e.value) == "EOF while parsing a value at line 1 column 0"
    with pytest.raises(TypeError):
        qc.project_polygon_to_meters(polygon(RING).encode())


def test_bounds_golden():
    out = qc.compute_grid_bounds(polygon(RING), 4, 4, config())
    assert out == '{"min_lon":13.0,"min_lat":52.0,"max_lon":13.01495798196523,"max_lat":52.00920905324461}'
    one = json.loads(qc.compute_grid_bounds(polygon([[13, 52]]), 1, 1, config()))
    assert (one["min_lon"], one["min_lat"]) == (13.0, 52.0)


@pytest.mark.parametrize("doc, rows, cfg, message", [
    (polygon(RING), 0, config(), "invalid polygon or empty grid"),
    (polygon([[13, 52], "x", [14, 53]]), 1, config(), "invalid polygon or empty grid"),
    (polygon([]), 1, config(), "invalid polygon or empty grid"),
    ("{}", 1, config(), "invalid polygon or empty grid"),
    ("{}", 1, json.dumps({k: v for k, v in WIND.items() if k != "step_cells"}), "config missing 'step_cells'"),
    ("{", 1, "{", "EOF while parsing an object at line 1 column 1"),
    ("{}", 1, "[", "EOF while parsing a list at line 1 column 1"),
])
def test_bounds_faults(doc, rows, cfg, message):
    with pytest.raises(ValueError) as e:
        qc.compute_grid_bounds(doc, rows, 4, cfg)
    assert str(e.value) == message


def clip(values, rows, cols, points, ox, oy, cs):
    text = qc.clip_to_polygon(b64(values), rows, cols, json.dumps(points), ox, oy, cs)
    r, c, data = merged(text)
    assert (r, c) == (rows, cols)
    return np.frombuffer(data, dtype="<u4")


SQUARE = [[0, 0], [10, 0], [10, 10], [0, 10]]


def test_square_clips():
    vals = np.arange(100, dtype=np.float32)
    assert np.array_equal(clip(vals, 10, 10, SQUARE, 0, 0, 1), vals.view("<u4"))
    out = clip(np.arange(121, dtype=np.float32), 11, 11, SQUARE, -0.5, -0.5, 1.0).reshape(11, 11)
    kept = (out & 0x7FFFFFFF) <= 0x7F800000
    assert kept[:10, :10].all() and not kept[10, :].any() and not kept[:, 10].any()
    assert (out[~kept] == 0x7FC00000).all()


@pytest.mark.parametrize("ox, oy, cs, all_nan", [
    (float("nan"), 0.0, 1.0, True), (0.0, float("nan"), 1.0, True), (0.0, 0.0, float("nan"), True),
    (5.0, 5.0, 0.0, False),   # every centre at (5, 5): inside
    (20.0, 5.0, 0.0, True),   # every centre at (20, 5): outside
])
def test_degenerate_centres(ox, oy, cs, all_nan):
    out = clip(np.ones(12, dtype=np.float32), 3, 4, SQUARE, ox, oy, cs)
    assert (out == 0x7FC00000).all() == all_nan
    if not all_nan:
        assert (out == 0x3F800000).all()


@pytest.mark.parametrize("points", [[], [[1, 1]], [[0, 0], [5, 5]]])
def test_small_polygons_clear_everything(points):
    assert (clip(np.ones(6, dtype=np.float32), 2, 3, points, 0, 0, 1) == 0x7FC00000).all()


def test_clip_rows_zero_and_faults():
    assert qc.clip_to_polygon("", 0, 7, "[]", 0, 0, 1) == '{"rows":0,"cols":7,"data_bin":""}'
    with pytest.raises(ValueError) as e:
        qc.clip_to_polygon("AAAA", 1, 1, "[]", 0, 0, 1)
    assert str(e.value) == "packed payload byte length 3 is not a multiple of 4"
    with pytest.raises(ValueError) as e:
        qc.clip_to_polygon("", 2 ** 40, 2 ** 40, "[]", 0, 0, 1)
    assert str(e.value) == "grid allocation size overflows"
    for bad in ("[[1]]", "[[1,2,3]]", '[[1,"a"]]', "[null]", "[[1,2]] x"):
        with pytest.raises(ValueError) as e:
            qc.clip_to_polygon("AACAPw==", 1, 1, bad, 0, 0, 1)
        assert " at line 1 column " in str(e.value), bad
    with pytest.raises(TypeError):
        qc.clip_to_polygon("AACAPw==", 1, 1, "[]", "0", 0, 1)


def count_oracle(values_bits, rows, cols, pts, ox, oy, cs):
    """Step by step: crossings of each row line, counted strictly east of each centre."""
    out = values_bits.copy().reshape(rows, cols)
    n = len(pts)
    for r in range(rows):
        y = ((r + 0.5) * cs) + oy
        xs = []
        if n >= 3:
            for i in range(n):
                xi, yi = pts[i]
                xj, yj = pts[i - 1]
                if (y < yi) != (y < yj):
                    x = (y - yi) * (xj - xi) / ((yj - yi) + 1e-12) + xi
                    if x == x:
                        xs.append(x)
        for c in range(cols):
            x = ((c + 0.5) * cs) + ox
            east = 0 if x != x else sum(1 for v in xs if v > x)
            if n < 3 or east % 2 == 0:
                out[r, c] = 0x7FC00000
    return out.ravel()


def test_clip_against_oracle():
    rng = random.Random(11)
    for _ in range(150):
        rows, cols = rng.randint(1, 9), rng.randint(1, 9)
        pts = [[rng.choice([rng.uniform(-3, 12), float(rng.randint(0, 9))]), rng.choice([rng.uniform(-3, 12), float(rng.randint(0, 9))])]
               for _ in range(rng.randint(1, 9))]
        cs = rng.choice([1.0, 0.5, 0.0, -1.0, 1.3])
        ox, oy = rng.choice([0.0, -0.5, 2.25, 7.0]), rng.choice([0.0, -0.5, 3.0])
        bits = np.frombuffer(np.random.default_rng(rng.randint(0, 99)).random(rows * cols, dtype=np.float32).tobytes(), "<u4")
        got = clip(bits.view("<f4"), rows, cols, pts, ox, oy, cs)
        assert np.array_equal(got, count_oracle(bits, rows, cols, pts, ox, oy, cs)), (rows, cols, pts, ox, oy, cs)


_CANVAS_CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as qc
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
cfg = json.dumps({"inference_size_m": 100000.0, "inference_size_cells": 100000, "context_size_m": 100000.0,
                  "step_m": 50000.0, "step_cells": 50000, "cell_size_m": 1.0})
for call in (lambda: qc.merge_tiles("[]", 2, 2, cfg), lambda: qc.merge_tiles_directional("[]", 2, 2, cfg, 0.0),
             lambda: qc.merge_tiles_smart("[]", 2, 2, cfg, 0.0)):
    try:
        call()
        print("merged")
    except MemoryError as e:
        print("MemoryError", e)
"""


def test_canvas_beyond_memory_names_its_cells():
    import os
    import subprocess
    import sys
    res = subprocess.run([sys.executable, "-c", _CANVAS_CHILD, os.path.dirname(qc.__file__)],
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    want = "MemoryError the merged grid of 100000 x 100000 cells (10000000000 cells) does not fit in memory"
    assert res.stdout.splitlines() == [want] * 3
