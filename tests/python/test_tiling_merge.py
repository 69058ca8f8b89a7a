"""The tile merges on the JSON path: merge_tiles and the grid wire form it reads and writes."""
import base64
import json
import random
import struct
import time

import numpy as np
import pytest

import quenlor_core as qc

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
])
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


@pytest.mark.parametrize("N, n", [(8, 3), (9, 4), (7, 7), (16, 8), (5, 1)])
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
    def doc(k):
        rec = '{"row":0,"col":0,"rows":1,"cols":1,' + '"data_bin":"AAAAAA==",' * k + '"data_bin":"AACAPw=="}'
        return "[" + ",".join([rec] * 4) + "]"

    cfg = config(inference_size_cells=1, step_cells=1)
    small, big = doc(10_000), doc(100_000)
    assert merged(qc.merge_tiles(big, 1, 1, cfg))[2] == struct.pack("<f", 1.0)
    t0 = time.perf_counter()
    qc.merge_tiles(small, 1, 1, cfg)
    t_small = time.perf_counter() - t0
    t0 = time.perf_counter()
    qc.merge_tiles(big, 1, 1, cfg)
    t_big = time.perf_counter() - t0
    assert t_big < 40 * t_small + 0.05
