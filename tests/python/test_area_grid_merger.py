"""AreaGridMerger: tile result archives merged into one clipped area grid as they arrive."""

import gzip
import json
import math
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import quenlor_core as qc
from geometry_frames import F32, F64, U8, U32, frame

I16, F16 = 7, 8

RING = [[13, 52], [13.01, 52], [13.01, 52.01], [13, 52.01], [13, 52]]  # about 685 m x 1112 m


def polygon(ring=RING):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def config(U=8, S=4, cell=1.0, **over):
    c = {"inference_size_m": float(U), "inference_size_cells": U, "context_size_m": float(U),
         "step_m": float(S), "step_cells": S, "cell_size_m": cell}
    c.update(over)
    return json.dumps(c)


def bitmap(valid):
    return np.packbits(np.asarray(valid, dtype=bool).ravel(), bitorder="little").tobytes()


def grid_archive(values, valid=None, dtype=F32, divisor=None, family=2):
    """A gzip member around a numeric-grid frame; `values` is a 2-D array."""
    values = np.asarray(values)
    rows, cols = values.shape
    if valid is None:
        valid = np.ones(values.shape, bool) if dtype == I16 else ~np.isnan(values)
    valid = np.asarray(valid, bool)
    np_type = {F32: "<f4", F64: "<f8", I16: "<i2", F16: "<f2"}[dtype]
    stored = np.where(valid, values, 0).astype(np_type)
    md = {"schemaVersion": 1, "shape": [rows, cols], "root": "object"}
    if divisor is not None:
        md["valueDivisor"] = divisor
    return gzip.compress(frame(family, md, [(1, dtype, stored.tobytes()), (2, U8, bitmap(valid))]))


def categorical_archive(codes, dictionary):
    codes = np.asarray(codes)
    valid = codes >= 0
    md = {"schemaVersion": 1, "shape": list(codes.shape), "root": "object", "dictionary": dictionary}
    data = np.where(valid, codes, 0).astype("<u4").tobytes()
    return gzip.compress(frame(3, md, [(1, U32, data), (2, U8, bitmap(valid))]))


def values_of(out):
    np_type = {"f2": "<f2", "f4": "<f4", "i2": "<i2", "f8": "<f8"}[out["values_dtype"]]
    return np.frombuffer(out["values"], np_type).reshape(out["shape"])


def valid_of(out):
    rows, cols = out["shape"]
    return np.unpackbits(np.frombuffer(out["valid"], np.uint8), bitorder="little")[: rows * cols].reshape(rows, cols)


def merger(rows=2, cols=2, cfg=None, poly=None, **kw):
    return qc.AreaGridMerger(rows, cols, cfg or config(), poly or polygon(), **kw)


# ---- construction ---------------------------------------------------------------------------

def construct_error(*args, **kw):
    with pytest.raises(ValueError) as e:
        qc.AreaGridMerger(*args, **kw)
    return str(e.value)


@pytest.mark.parametrize("args, kw, message", [
    ((2, 2, "{", polygon()), {}, "config_json: EOF while parsing an object at line 1 column 1"),
    ((2, 2, "{}", polygon()), {}, "config missing 'inference_size_m'"),
    ((2, 2, config(S=9), polygon()), {},
     "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=9 > inference_size_cells=8"),
    ((2, 2, config(), "[1,"), {}, "polygon_json: EOF while parsing a value at line 1 column 3"),
    ((2, 2, config(), polygon()), {"strategy": "blend"}, 'unknown grid merge strategy "blend"'),
    ((2, 2, config(), polygon()), {"strategy": "Default"}, 'unknown grid merge strategy "Default"'),
    ((2, 2, config(), polygon()), {"strategy": "directional"}, "wind_direction_deg is required"),
    ((2, 2, config(), polygon()), {"strategy": "directional_blend", "wind_direction_deg": None},
     "wind_direction_deg is required"),
    ((0, 2, config(), polygon()), {}, "tile grid dimensions must be positive"),
    ((2, 0, config(), polygon()), {"strategy": "directional", "wind_direction_deg": 1}, "tile grid dimensions must be positive"),
    ((2 ** 40, 2 ** 40, config(S=1), polygon()), {}, "grid allocation size overflows"),
    ((2 ** 30, 2 ** 30, config(S=1), polygon()), {}, "grid allocation size overflows"),  # exactly 2^60 cells
    ((2 ** 63, 1, config(S=2), polygon()), {}, "grid allocation size overflows"),
    ((2, 2, config(), polygon()), {"strategy": "directional", "wind_direction_deg": float("nan")},
     "wind direction must be finite"),
    ((2, 2, config(), polygon()), {"strategy": "directional_blend", "wind_direction_deg": float("inf")},
     "wind direction must be finite"),
    ((2, 2, config(U=1025), polygon()), {"strategy": "directional", "wind_direction_deg": 0},
     "compact wind tile side must not exceed 1024"),
    ((2, 2, config(U=1025), polygon()), {"strategy": "directional_blend", "wind_direction_deg": 0, "block": 0},
     "compact wind tile side must not exceed 1024"),
    ((2, 2, config(), polygon()), {"strategy": "directional_blend", "wind_direction_deg": 0, "block": 0},
     "compact wind block must be from 1 through 928"),
    ((2, 2, config(), polygon()), {"strategy": "directional_blend", "wind_direction_deg": 0, "block": 929},
     "compact wind block must be from 1 through 928"),
    ((2, 2, config(), polygon([[13, 52]])), {}, "invalid polygon exterior ring"),
    ((2, 2, config(), json.dumps({"type": "Polygon"})), {}, "invalid polygon exterior ring"),
])
def test_construction_faults(args, kw, message):
    assert construct_error(*args, **kw) == message


def test_construction_accepts():
    # What only the wind strategies refuse.
    qc.AreaGridMerger(2, 2, config(U=1025), polygon(), "default", float("nan"), 0)
    qc.AreaGridMerger(2, 2, config(), polygon(), "directional", 0, 0)  # "directional" reads no block
    qc.AreaGridMerger(2, 2, config().encode(), polygon().encode(), strategy=None, block=None)
    qc.AreaGridMerger(num_rows=1, num_cols=1, config_json=config(), polygon_json=polygon(),
                      strategy="directional_blend", wind_direction_deg=270, block=928)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.AreaGridMerger(2, 2, 5, polygon())
    with pytest.raises(TypeError, match="argument 'wind_direction_deg'"):
        qc.AreaGridMerger(2, 2, config(), polygon(), "default", "north")
    with pytest.raises(OverflowError):
        qc.AreaGridMerger(-1, 2, config(), polygon())
    assert qc.AreaGridMerger.__text_signature__ == (
        "(num_rows, num_cols, config_json, polygon_json, strategy='default', wind_direction_deg=None, block=None)")


def test_ring_with_bad_element_has_no_bounds_and_two_points_blank_everything():
    m = merger(poly=polygon([[13, 52], "x", [13.01, 52], [13.01, 52.01]]))
    m.push(0, 0, grid_archive(np.ones((8, 8))))
    out = m.finish()
    assert out["bounds"] is None
    assert np.isnan(values_of(out)).sum() < 64  # the ring is still used for the clip
    two = merger(poly=polygon([[13, 52], [13.01, 52.01]]))
    two.push(0, 0, grid_archive(np.ones((8, 8))))
    out = two.finish()
    assert np.isnan(values_of(out)).all()
    assert out["min_legend"] is None and out["max_legend"] is None


# ---- push -----------------------------------------------------------------------------------

def test_push_outcomes():
    m = qc.AreaGridMerger(4, 3, config(U=512, S=256), polygon())
    assert m.push(4, 0, b"junk") == "result content is not a ZIP or GZIP archive"  # a reason comes first
    with pytest.raises(ValueError) as e:
        m.push(4, 0, grid_archive(np.full((512, 512), np.nan)))  # no data, still outside
    assert str(e.value) == "tile (4, 0) is outside the 4x3 tile grid"
    assert m.push(0, 0, grid_archive(np.ones((256, 256)))) == "tile grid shape 256x256 is not (512, 512)"
    assert m.push(0, 0, b"junk") == "result content is not a ZIP or GZIP archive"
    assert m.push(0, 0, grid_archive(np.ones((1, 3)), family=5)) == "result family does not match the requested decoder"
    assert m.push(0, 0, grid_archive(np.full((512, 512), np.nan))) is None  # no data: taken, nothing changes
    with pytest.raises(TypeError, match="argument 'archive'"):
        m.push(0, 0, bytearray(b"x"))
    out = m.finish()
    assert out["values_dtype"] == "f4" and np.isnan(values_of(out)).all()


def test_push_reason_before_outside_check():
    m = merger()
    assert m.push(9, 9, b"junk") == "result content is not a ZIP or GZIP archive"


def test_kind_faults_and_finished():
    m = merger()
    assert m.push(0, 0, grid_archive(np.ones((8, 8)))) is None
    with pytest.raises(ValueError, match="^area results mix numeric and categorical grids$"):
        m.push(0, 1, categorical_archive(np.zeros((8, 8), int), ["grass"]))
    c = merger()
    assert c.push(0, 1, categorical_archive(np.zeros((8, 8), int), ["grass"])) is None
    with pytest.raises(ValueError, match="^area results mix numeric and categorical grids$"):
        c.push(0, 0, grid_archive(np.ones((8, 8))))
    d = merger(strategy="directional", wind_direction_deg=0)
    with pytest.raises(ValueError, match="^directional strategies need numeric tiles$"):
        d.push(0, 0, categorical_archive(np.zeros((8, 8), int), ["grass"]))
    # Unused labels make no data; labels that read as numbers make an f4 tile that is held.
    assert d.push(0, 0, categorical_archive(np.full((8, 8), -1), ["grass"])) is None
    assert d.push(0, 0, categorical_archive(np.zeros((8, 8), int), [" 2.5 "])) is None
    m.finish()
    finished = "area grid merger is finished: push() after finish() is refused"
    for call in (lambda: m.push(0, 0, b"junk"), m.finish):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == finished


# ---- the finished grid ----------------------------------------------------------------------

KEYS = ["shape", "bounds", "min_legend", "max_legend", "legend", "value_divisor", "values_dtype", "values", "valid"]


def test_empty_finish():
    out = merger(3, 2).finish()
    assert list(out) == KEYS
    assert out["shape"] == (12, 8)
    assert isinstance(out["bounds"], list) and len(out["bounds"]) == 4
    assert out["min_legend"] is None and out["max_legend"] is None and out["legend"] is None
    assert out["value_divisor"] == 1 and out["values_dtype"] == "f4" and out["valid"] is None
    assert out["values"] == struct.pack("<I", 0x7FC00000) * 96
    bounds = json.loads(qc.compute_grid_bounds(polygon(), 3, 2, config()))
    assert out["bounds"] == [bounds[k] for k in ("min_lon", "min_lat", "max_lon", "max_lat")]


def test_i2_clip_clears_bits_keeps_values():
    # A ring 3 m wide: canvas columns 0..2 inside, the rest outside.
    dx = 3.0 / (6371000 * math.cos(math.radians(52)) * math.pi / 180)
    ring = [[13, 52], [13 + dx, 52], [13 + dx, 52.01], [13, 52.01]]
    m = merger(1, 1, poly=polygon(ring))
    tile = np.arange(64, dtype=np.int16).reshape(8, 8)
    assert m.push(0, 0, grid_archive(tile, dtype=I16, divisor=10)) is None
    out = m.finish()
    assert out["values_dtype"] == "i2" and out["value_divisor"] == 10
    values = values_of(out)
    np.testing.assert_array_equal(values, tile[2:6, 2:6])
    bits = valid_of(out)
    np.testing.assert_array_equal(bits[:, :3], 1)
    np.testing.assert_array_equal(bits[:, 3:], 0)
    assert out["min_legend"] == 1.8 and out["max_legend"] == 4.4
    assert len(out["valid"]) == 2


def test_categorical_run():
    m = merger(1, 2)
    codes = np.zeros((8, 8), int)
    codes[2:6, 2:6] = [[0, 1, 2, -1]] * 4
    assert m.push(0, 0, categorical_archive(codes, ["tree", "grass", "água"])) is None
    other = np.ones((8, 8), int)
    other[0, 0] = 0  # "x" outside the crop
    assert m.push(0, 1, categorical_archive(other, ["x", "asphalt"])) is None
    out = m.finish()
    assert out["legend"] == ["asphalt", "grass", "tree", "x", "água"]  # byte order; "x" used outside the crop
    assert out["values_dtype"] == "f4" and out["min_legend"] is None and out["max_legend"] is None
    v = values_of(out)
    np.testing.assert_array_equal(v[0, :4][:3], [2.0, 1.0, 4.0])
    assert np.isnan(v[0, 3])
    np.testing.assert_array_equal(v[:, 4:], 0.0)


@pytest.mark.parametrize("cells, expected", [
    ([[-0.0, 3.0]], (0.0, 3.0)),
    ([[np.nan, np.nan]], (None, None)),
])
def test_value_range(cells, expected):
    m = qc.AreaGridMerger(1, 1, config(U=2, S=2), polygon())
    m.push(0, 0, grid_archive(np.array(cells * 2)))
    out = m.finish()
    assert (out["min_legend"], out["max_legend"]) == expected
    if expected[0] is not None:
        assert math.copysign(1, out["min_legend"]) == 1


def test_only_infinities_have_no_range():
    m = qc.AreaGridMerger(1, 1, config(U=2, S=2), polygon())
    assert m.push(0, 0, categorical_archive([[0, 1], [0, 1]], ["-inf", "inf"])) is None
    out = m.finish()
    assert out["values_dtype"] == "f4" and values_of(out)[0, 0] == -np.inf
    assert out["min_legend"] is None and out["max_legend"] is None


def test_promotion_and_i2_mend():
    m = merger(1, 2)
    assert m.push(0, 0, grid_archive(np.full((8, 8), 0.1, np.float32))) is None
    half = np.full((8, 8), 0.333, np.float16)
    assert m.push(0, 1, grid_archive(half, dtype=F16)) is None
    out = m.finish()
    assert out["values_dtype"] == "f8"
    v = values_of(out)
    assert (v[:, :4] == np.float64(np.float32(0.1))).all() and (v[:, 4:] == np.float64(half[0, 0])).all()
    # A repeated i2 tile whose cell is missing keeps the earlier value.
    r = merger(1, 1)
    first = np.full((8, 8), 7, np.int16)
    second_valid = np.ones((8, 8), bool)
    second_valid[2, 2] = False
    r.push(0, 0, grid_archive(first, dtype=I16, divisor=1))
    r.push(0, 0, grid_archive(np.full((8, 8), 9, np.int16), valid=second_valid, dtype=I16, divisor=1))
    out = r.finish()
    v = values_of(out)
    assert v[0, 0] == 7 and v[0, 1] == 9 and valid_of(out).all()


# ---- oracles --------------------------------------------------------------------------------

def crossing_clip(points, rows, cols, cell):
    """Cells whose centre has an even number of ring crossings strictly east of it."""
    inside = np.zeros((rows, cols), bool)
    n = len(points)
    for r in range(rows):
        y = (r + 0.5) * cell
        xs = []
        for i in range(n):
            (x1, y1), (x2, y2) = points[i], points[(i + 1) % n]
            if (y1 > y) != (y2 > y):
                xs.append(x1 + (y - y1) * (x2 - x1) / (y2 - y1))
        for c in range(cols):
            xc = (c + 0.5) * cell
            inside[r, c] = sum(1 for x in xs if x > xc) % 2 == 1
    return inside


def test_placement_and_clip_against_oracles():
    rng = np.random.default_rng(7)
    U, S, rows, cols = 8, 4, 3, 4
    ring = [[13, 52], [13.0004, 52.00002], [13.0003, 52.0001], [13.00005, 52.00009]]
    m = qc.AreaGridMerger(rows, cols, config(U, S), polygon(ring))
    expected = np.full((rows * S, cols * S), np.nan, np.float32)
    W = (U - S) // 2
    for r in range(rows):
        for c in range(cols):
            if (r, c) == (1, 1):
                continue
            tile = rng.normal(size=(U, U)).astype(np.float32)
            tile[rng.random((U, U)) < 0.1] = np.nan
            assert m.push(r, c, grid_archive(tile)) is None
            expected[r * S:(r + 1) * S, c * S:(c + 1) * S] = tile[W:W + S, W:W + S]
    out = m.finish()
    points = json.loads(qc.project_polygon_to_meters(polygon(ring)))["polygon_meters"]
    inside = crossing_clip(points, rows * S, cols * S, 1.0)
    assert 0 < inside.sum() < inside.size
    expected[~inside] = np.nan
    got = values_of(out)
    np.testing.assert_array_equal(got.view(np.uint32)[~np.isnan(expected)], expected.view(np.uint32)[~np.isnan(expected)])
    assert np.isnan(got[np.isnan(expected)]).all()
    finite = expected[np.isfinite(expected)]
    assert out["min_legend"] == float(finite.min()) and out["max_legend"] == float(finite.max())


# ---- threads --------------------------------------------------------------------------------

@pytest.mark.parametrize("delay_finish", [0, 8, 32, 60])
def test_concurrent_pushes_race_finish(delay_finish):
    U, S, n = 4, 2, 8
    archives = {(r, c): grid_archive(np.full((U, U), r * n + c, np.float32)) for r in range(n) for c in range(n)}
    m = qc.AreaGridMerger(n, n, config(U, S), polygon())
    results = {}
    lock = threading.Lock()
    started = threading.Barrier(9)
    counter = [0]
    finish_now = threading.Event()

    def pusher(k):
        started.wait()
        for i in range(k, n * n, 8):
            pos = divmod(i, n)
            try:
                res = ("ok", m.push(pos[0], pos[1], archives[pos]))
            except ValueError as e:
                res = ("refused", str(e))
            with lock:
                results[pos] = res
                counter[0] += 1
                if counter[0] == delay_finish:
                    finish_now.set()

    threads = [threading.Thread(target=pusher, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    started.wait()
    if delay_finish:
        finish_now.wait()
    out = m.finish()
    for t in threads:
        t.join()
    grid = values_of(out)
    assert len(results) == n * n
    for (r, c), (kind, value) in results.items():
        block = grid[r * S:(r + 1) * S, c * S:(c + 1) * S]
        if kind == "ok":
            assert value is None
            assert (block == r * n + c).all()
        else:
            assert value == "area grid merger is finished: push() after finish() is refused"
            assert np.isnan(block).all()


# ---- the wind strategies --------------------------------------------------------------------

from test_tiling_wind_merge import select, smart_oracle  # noqa: E402  (the whole-grid oracles)


def wind_tiles(rng, num_rows, num_cols, U, missing=0.02):
    tiles = []
    for r in range(num_rows):
        for c in range(num_cols):
            if rng.random() < 0.15:
                continue
            v = rng.normal(2.0, 1.0, size=(U, U)).astype(np.float32)
            v[rng.random((U, U)) < missing] = np.nan
            tiles.append((r, c, v))
    return tiles


@pytest.mark.parametrize("bearing", [0.0, 135.0, 290.0])
def test_directional_i2_against_the_argmax(bearing):
    rng = np.random.default_rng(int(bearing))
    U, S, num_rows, num_cols = 24, 10, 3, 3
    tiles = []
    for r, c, v in wind_tiles(rng, num_rows, num_cols, U):
        stored = np.where(np.isnan(v), 0, np.round(v * 100)).astype(np.int16)
        tiles.append((r, c, stored, ~np.isnan(v)))
    m = qc.AreaGridMerger(num_rows, num_cols, config(U, S), polygon(), "directional", bearing)
    for r, c, stored, valid in tiles:
        assert m.push(r, c, grid_archive(stored, valid=valid, dtype=I16, divisor=100)) is None
    out = m.finish()
    assert out["values_dtype"] == "i2" and out["value_divisor"] == 100
    sel, _, _ = select([(r, c, np.where(valid, stored, np.nan).ravel()) for r, c, stored, valid in tiles],
                       num_rows, num_cols, U, S, bearing)
    W = (U - S) // 2
    want = sel[W:W + num_rows * S, W:W + num_cols * S]
    present = ~np.isnan(want)
    np.testing.assert_array_equal(valid_of(out).astype(bool), present)
    np.testing.assert_array_equal(values_of(out)[present], want[present].astype(np.int16))
    np.testing.assert_array_equal(values_of(out)[~present], 0)


@pytest.mark.parametrize("block", [928, 40, 7])
def test_directional_blend_f8_against_the_whole_grid_blend(block):
    rng = np.random.default_rng(block)
    U, S, num_rows, num_cols, bearing = 48, 20, 3, 4, 222.5
    tiles = wind_tiles(rng, num_rows, num_cols, U, missing=0.005)
    m = qc.AreaGridMerger(num_rows, num_cols, config(U, S), polygon(), "directional_blend", bearing, block)
    for r, c, v in tiles:
        assert m.push(r, c, grid_archive(v.astype(np.float64), dtype=F64)) is None
    out = m.finish()
    assert out["values_dtype"] == "f8"
    want = smart_oracle([(r, c, v.ravel()) for r, c, v in tiles], num_rows, num_cols, U, S, bearing)
    got = values_of(out)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert np.abs(got[ok] - want[ok]).max() <= 1e-9 * np.abs(want[ok]).max()
    assert (got[ok] != want[ok].astype(np.float32)).any()  # really blended, not the selection


def test_directional_f2_and_mixed_kinds():
    rng = np.random.default_rng(3)
    U, S = 16, 8
    halves = [(r, c, rng.normal(size=(U, U)).astype(np.float16)) for r in range(2) for c in range(2)]
    m = qc.AreaGridMerger(2, 2, config(U, S), polygon(), "directional", 10.0)
    for r, c, v in halves:
        m.push(r, c, grid_archive(v, dtype=F16))
    out = m.finish()
    assert out["values_dtype"] == "f2"
    sel, _, _ = select([(r, c, v.astype(np.float32).ravel()) for r, c, v in halves], 2, 2, U, S, 10.0)
    W = (U - S) // 2
    np.testing.assert_array_equal(values_of(out), sel[W:W + 2 * S, W:W + 2 * S].astype(np.float16))
    mixed = qc.AreaGridMerger(2, 2, config(U, S), polygon(), "directional_blend", 10.0)
    mixed.push(0, 0, grid_archive(halves[0][2], dtype=F16))
    mixed.push(1, 1, grid_archive(halves[3][2].astype(np.float32)))
    assert mixed.finish()["values_dtype"] == "f8"
    empty = qc.AreaGridMerger(2, 2, config(U, S), polygon(), "directional_blend", 10.0)
    out = empty.finish()
    assert out["values_dtype"] == "f4" and np.isnan(values_of(out)).all()


TOO_LARGE = "the merged grid of 536870912 x 536870912 cells (288230376151711744 cells) does not fit in memory"


def test_a_canvas_too_large_to_allocate_raises_memory_error_and_leaves_the_merger_usable():
    side = 2 ** 29  # 2^58 canvas cells: within the size rule, beyond any memory
    m = qc.AreaGridMerger(side, side, config(U=1, S=1), polygon())
    for archive in (grid_archive(np.ones((1, 1))), categorical_archive([[0]], ["grass"])):
        with pytest.raises(MemoryError) as e:
            m.push(0, 0, archive)
        assert str(e.value) == TOO_LARGE
    with pytest.raises(ValueError, match=r"^tile \(536870912, 0\) is outside the 536870912x536870912 tile grid$"):
        m.push(side, 0, grid_archive(np.ones((1, 1))))
    with pytest.raises(MemoryError) as e:
        m.push(3, 3, grid_archive(np.ones((1, 1))))
    assert str(e.value) == TOO_LARGE
    # Nothing was merged: finish makes the all-missing grid, which does not fit either.
    with pytest.raises(MemoryError) as e:
        m.finish()
    assert str(e.value) == TOO_LARGE


def test_directional_blend_with_blocks_of_one_cell_keeps_an_agreeing_selection():
    # One tile in a 10 x 10 grid, blocks of one cell: the tile cannot disagree with itself, so the
    # blend gives the selection byte for byte; blocks no tile reaches stay missing.
    rng = np.random.default_rng(8)
    U = 32
    v = rng.normal(size=(U, U)).astype(np.float32)
    v[rng.random((U, U)) < 0.05] = np.nan
    outs = []
    for strategy, block in (("directional_blend", 1), ("directional", None)):
        m = qc.AreaGridMerger(10, 10, config(U, U), polygon(), strategy, 40.0, block)
        assert m.push(6, 2, grid_archive(v)) is None
        outs.append(m.finish())
    assert outs[0]["values_dtype"] == outs[1]["values_dtype"] == "f4"
    assert outs[0]["values"] == outs[1]["values"]


_ZEROS_SCRIPT = r"""
import json, resource, sys, threading, zlib
import quenlor_core as q

def peak():  # this process's own peak resident size (VmHWM)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024

def gzipped_zeros(mib, extra=0):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    stream = b"".join([c.compress(chunk) for _ in range(mib)] + [c.compress(bytes(extra)), c.flush()])
    size = ((mib << 20) + extra) & 0xFFFFFFFF
    return b"\x1f\x8b\x08\x00" + bytes(6) + stream + b"\x00\x00\x00\x00" + size.to_bytes(4, "little")

cfg = json.dumps({"inference_size_m": 64.0, "inference_size_cells": 64, "context_size_m": 64.0,
                  "step_m": 64.0, "step_cells": 64, "cell_size_m": 1.0})
poly = json.dumps({"type": "Polygon", "coordinates": [[[13, 52], [13.01, 52], [13.01, 52.01], [13, 52]]]})
over, under = gzipped_zeros(512, 1), gzipped_zeros(300)
m = q.AreaGridMerger(2, 2, cfg, poly, "directional_blend", 10.0, 64)
before = peak()
reasons = [m.push(0, 0, over), m.push(0, 1, under)]
one = peak() - before
got = []
threads = [threading.Thread(target=lambda: got.append(m.push(1, 1, over))) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"reasons": reasons, "threads": got, "one": one, "eight": peak() - before,
                  "size": len(over)}))
"""


def test_archives_of_zeros_are_answered_without_holding_their_content():
    # About 520 KB of GZIP that inflates past the 512 MiB cap, and one of 300 MiB of zero bytes:
    # the first byte already refuses the JSON reading, so nothing past it is kept while the rest
    # is inflated for the archive's own verdict (each push once held the whole content).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _ZEROS_SCRIPT], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert r["size"] < 600_000
    assert r["reasons"] == ["result archive expands past the 536870912-byte limit",
                            "invalid JSON grid document: expected value at line 1 column 1"]
    assert r["threads"] == ["result archive expands past the 536870912-byte limit"] * 8
    assert r["one"] < 32 << 20, f"one push grew the peak by {r['one'] >> 20} MiB"
    assert r["eight"] < 64 << 20, f"eight pushes grew the peak by {r['eight'] >> 20} MiB"
