"""The wind merges on the JSON path: merge_tiles_directional (the reliability argmax over the
overlapping tiles) and merge_tiles_smart (that selection blended with a wind-aligned Gaussian),
against numpy and scipy versions of the same merges written from their rules."""
import base64
import json
import math

import numpy as np
import pytest
from scipy import ndimage, signal

import quenlor_core as qc

QNAN = b"\x00\x00\xc0\x7f"


def config(n_tile, n_step):
    return json.dumps({"inference_size_m": float(n_tile), "inference_size_cells": n_tile,
                       "context_size_m": float(n_tile), "step_m": float(n_step), "step_cells": n_step,
                       "cell_size_m": 1.0})


def record(row, col, values, n_tile):
    data = base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()
    return {"row": row, "col": col, "rows": n_tile, "cols": n_tile, "data_bin": data}


def decode(text):
    doc = json.loads(text)
    data = base64.b64decode(doc["data_bin"], validate=True)
    return doc["rows"], doc["cols"], data


def as_f32_bytes(grid):
    """A float grid as the wire carries it: f32 little-endian, every NaN the quiet NaN."""
    out = np.asarray(grid, dtype="<f4").copy()
    out[np.isnan(out)] = np.frombuffer(QNAN, dtype="<f4")[0]
    return out.tobytes()


def reliability_mask(n, bearing):
    """The reliability of every tile cell, cell by cell with the C library's sin, cos and exp."""
    theta = bearing * 0.017453292519943295
    s, c = math.sin(theta), math.cos(theta)
    use_s = not (abs(s) < 1e-6)
    use_c = (not (abs(c) < 1e-6)) if use_s else True
    out = np.zeros((n, n))
    for r in range(n):
        for k in range(n):
            bounds = []
            if use_s:
                bounds.append((n - (k + 0.5)) / s if s > 0 else (k + 0.5) / (-s))
            if use_c:
                bounds.append((n - (r + 0.5)) / c if c > 0 else (r + 0.5) / (-c))
            fetch = 2.0 * n
            for b in bounds:
                fetch = b if (b < fetch or b != b) else fetch
            fetch = fetch if fetch > 0 else 0.0
            z = (fetch - 0.3 * n) / 96.0
            sigma = 1.0 / (1.0 + math.exp(-z)) if z >= 0 else math.exp(z) / (1.0 + math.exp(z))
            base = 0.01 + 0.99 * sigma
            half = n * 0.5
            d = math.sqrt((k - half) ** 2 + (r - half) ** 2)
            out[r, k] = base * min(1.0, max(0.0, (240.0 - d) / 24.0))
    return out


def select(tiles, num_rows, num_cols, n_tile, n_step, bearing):
    """The argmax over the footprint canvas: best score, selected value, and the finite range."""
    hf, wf = (num_rows - 1) * n_step + n_tile, (num_cols - 1) * n_step + n_tile
    best = np.full((hf, wf), -np.inf)
    sel = np.full((hf, wf), np.nan)
    hi = np.full((hf, wf), -np.inf)
    lo = np.full((hf, wf), np.inf)
    mask = reliability_mask(n_tile, bearing)
    for t in sorted(tiles, key=lambda t: (t[0], t[1])):  # stable: equal places keep their order
        r, c, v = t
        v = np.asarray(v, dtype=np.float32).astype(np.float64).reshape(n_tile, n_tile)
        view = np.s_[r * n_step:r * n_step + n_tile, c * n_step:c * n_step + n_tile]
        finite = np.isfinite(v)
        score = np.where(finite, mask, -np.inf)
        take = score > best[view]
        best[view] = np.where(take, score, best[view])
        sel[view] = np.where(take, v, sel[view])
        hi[view] = np.where(finite & (v > hi[view]), v, hi[view])
        lo[view] = np.where(finite & (v < lo[view]), v, lo[view])
    return sel, hi, lo


def directional_oracle(tiles, num_rows, num_cols, n_tile, n_step, bearing):
    sel, _, _ = select(tiles, num_rows, num_cols, n_tile, n_step, bearing)
    m = (n_tile - n_step) // 2
    return sel[m:m + num_rows * n_step, m:m + num_cols * n_step]


def wind_kernel(bearing):
    theta = bearing * 0.017453292519943295
    sw, cw = math.sin(theta), math.cos(theta)
    dy, dx = np.meshgrid(np.arange(49) - 24.0, np.arange(49) - 24.0, indexing="ij")
    along = (sw * dx + cw * dy) + 6.0
    across = sw * dy - cw * dx
    k = np.exp(-0.125 * across ** 2 + (-0.0078125) * along ** 2)
    return k / k.sum()


def smart_oracle(tiles, num_rows, num_cols, n_tile, n_step, bearing):
    """The whole-grid blend: mirrored convolutions of the selection and of its indicator over the
    extent, the city-block distance to the nearest hole, the weight clamp(spread) x clamp(reach)."""
    sel, hi, lo = select(tiles, num_rows, num_cols, n_tile, n_step, bearing)
    has = np.isfinite(sel)
    k = wind_kernel(bearing)
    num = signal.fftconvolve(np.where(has, sel, 0.0), k, mode="same")
    den = signal.fftconvolve(has.astype(np.float64), k, mode="same")
    if has.all():
        dist = np.full(sel.shape, 1e9)
    else:
        dist = ndimage.distance_transform_cdt(has, metric="taxicab").astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        smooth = np.where(den > 1e-9, num / np.where(den > 1e-9, den, 1.0), np.nan)
        weight = np.clip(2.0 * (hi - lo), 0, 1) * np.clip((dist - 3.0) / 3.0, 0, 1)
        out = np.where(np.isfinite(smooth), sel * (1.0 - weight) + smooth * weight, sel)
    out[~has] = np.nan
    m = (n_tile - n_step) // 2
    return out[m:m + num_rows * n_step, m:m + num_cols * n_step]


def run(fn, tiles, num_rows, num_cols, n_tile, n_step, bearing, **kw):
    text = json.dumps([record(r, c, v, n_tile) for r, c, v in tiles])
    return fn(text, num_rows, num_cols, config(n_tile, n_step), bearing, **kw)


# --- merge_tiles_directional ---------------------------------------------------------------------

@pytest.mark.parametrize("bearing", [0, 90, 45, 180, 370, -90, 33.3])
def test_two_tiles_against_the_argmax(bearing):
    rng = np.random.default_rng(int(abs(bearing) * 10))
    tiles = [(0, 0, rng.normal(size=16)), (0, 1, rng.normal(size=16))]
    rows, cols, data = decode(run(qc.merge_tiles_directional, tiles, 1, 2, 4, 2, bearing))
    assert (rows, cols) == (2, 4)
    assert data == as_f32_bytes(directional_oracle(tiles, 1, 2, 4, 2, bearing))


def test_equal_reliability_goes_to_the_earlier_tile():
    # Tiles at the same place: the earlier one wins wherever it has a finite value.
    first = np.arange(16, dtype=np.float32)
    first[5] = np.nan
    first[6] = np.inf
    second = np.full(16, 100.0, dtype=np.float32)
    _, _, data = decode(run(qc.merge_tiles_directional, [(0, 0, first), (0, 0, second)], 1, 1, 4, 4, 0.0))
    want = first.copy()
    want[5] = want[6] = 100.0
    assert data == as_f32_bytes(want)


def test_empty_array():
    assert qc.merge_tiles_directional("[]", 0, 3, config(8, 4), 10.0) == '{"rows":0,"cols":12,"data_bin":""}'
    rows, cols, data = decode(qc.merge_tiles_directional("[]", 2, 3, config(8, 4), 10.0))
    assert (rows, cols, data) == (8, 12, QNAN * 96)


@pytest.mark.parametrize("seed", range(6))
def test_random_areas_with_holes_and_infinities(seed):
    rng = np.random.default_rng(100 + seed)
    n_tile = int(rng.integers(8, 20))
    n_step = int(rng.integers(1, n_tile + 1))
    num_rows, num_cols = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    tiles = []
    for _ in range(int(rng.integers(1, 8))):
        v = rng.normal(size=n_tile * n_tile).astype(np.float32)
        v[rng.random(v.size) < 0.2] = np.nan
        v[rng.random(v.size) < 0.05] = np.inf
        v[rng.random(v.size) < 0.05] = -np.inf
        tiles.append((int(rng.integers(num_rows)), int(rng.integers(num_cols)), v))
    bearing = [float(rng.uniform(-400, 400)), float("nan"), 0.0][seed % 3]
    rows, cols, data = decode(run(qc.merge_tiles_directional, tiles, num_rows, num_cols, n_tile, n_step, bearing))
    assert (rows, cols) == (num_rows * n_step, num_cols * n_step)
    assert data == as_f32_bytes(directional_oracle(tiles, num_rows, num_cols, n_tile, n_step, bearing))


RECORD_FAULT = "each tile needs row,col,rows,cols,data_bin"
COUNT_FAULT = ("decoded 15 values but the sibling metadata says 16: allocate from the VALIDATED metadata (nu*nv, "
               "shape), never from blob length (docs/binary-wire-format.md §1.7)")


@pytest.mark.parametrize("fn", [qc.merge_tiles_directional, qc.merge_tiles_smart])
@pytest.mark.parametrize("tiles, num_rows, message", [
    ([{"row": 0, "col": 0}], 1, RECORD_FAULT),
    ([record(0, 0, [0] * 9, 3)], 1, "tile (0, 0) grid shape 3x3 != (4, 4)"),
    ([record(2, 0, [0] * 16, 4)], 2, "tile (2, 0) is outside the 2x1 tile grid"),
    ([dict(record(0, 0, [0] * 16, 4), data_bin="AAA")], 1, "invalid base64 in packed payload: Invalid input length: 3"),
    # A decoding fault of an earlier record comes before a later record's fault.
    ([record(0, 0, [0] * 16, 4), dict(record(0, 0, [0] * 16, 4), data_bin="AAAA"), record(0, 0, [0] * 9, 3)], 1,
     "packed payload byte length 3 is not a multiple of 4"),
    ([record(0, 0, [0] * 16, 4), record(0, 0, [0] * 9, 3), dict(record(0, 0, [0] * 16, 4), data_bin="AAA")], 1,
     "tile (0, 0) grid shape 3x3 != (4, 4)"),
    ([record(0, 0, [0] * 15, 4), {"row": 0}], 1, COUNT_FAULT),
    ([record(0, 0, [0] * 16, 4), "x", dict(record(0, 0, [0] * 16, 4), data_bin="AAA")], 1, RECORD_FAULT),
])
def test_faults_as_for_the_centre_crop(fn, tiles, num_rows, message):
    with pytest.raises(ValueError) as e:
        fn(json.dumps(tiles), num_rows, 1, config(4, 2), 0.0)
    assert str(e.value) == message
    if fn is qc.merge_tiles_directional:  # the centre crop reports the same text
        with pytest.raises(ValueError) as e:
            qc.merge_tiles(json.dumps(tiles), num_rows, 1, config(4, 2))
        assert str(e.value) == message


@pytest.mark.parametrize("fn", [qc.merge_tiles_directional, qc.merge_tiles_smart])
def test_argument_types(fn):
    with pytest.raises(TypeError, match="wind_direction_deg"):
        fn("[]", 1, 1, config(4, 2), "north")
    with pytest.raises(TypeError, match="tiles_json"):
        fn(b"[]", 1, 1, config(4, 2), 0.0)
    with pytest.raises(OverflowError):
        fn("[]", -1, 1, config(4, 2), 0.0)
    with pytest.raises(ValueError, match="grid allocation size overflows"):
        fn("[]", 2 ** 63, 1, config(4, 2), 0.0)


# --- merge_tiles_smart ---------------------------------------------------------------------------

def compare_blend(data, want):
    got = np.frombuffer(data, dtype="<f4").astype(np.float64).reshape(want.shape)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    scale = np.abs(want[ok]).max() if ok.any() else 1.0
    assert np.all(np.abs(got[ok] - want[ok]) <= 2e-6 * np.abs(want[ok]) + 1e-9 * scale)


@pytest.mark.parametrize("seed", range(5))
def test_smart_against_the_whole_grid_blend(seed):
    rng = np.random.default_rng(200 + seed)
    n_tile = int(rng.integers(40, 65))
    n_step = int(rng.integers(n_tile // 3, n_tile // 2 + 1))
    num_rows, num_cols = int(rng.integers(2, 4)), int(rng.integers(2, 4))
    tiles = []
    for r in range(num_rows):
        for c in range(num_cols):
            if rng.random() < 0.15:
                continue  # a missing tile position
            v = rng.normal(2.0, 1.0, size=n_tile * n_tile).astype(np.float32)
            holes = rng.random((n_tile, n_tile)) < 0.01
            holes = ndimage.binary_dilation(holes, iterations=2)  # holes of a few cells
            v[holes.ravel()] = np.nan
            tiles.append((r, c, v))
    tiles.append((0, 0, np.full(n_tile * n_tile, np.nan, dtype=np.float32)))  # an all-NaN tile
    bearing = [0.0, 90.0, 222.5, -37.0, 400.0][seed]
    block = [None, 7, 33, 1000, 64][seed]
    rows, cols, data = decode(run(qc.merge_tiles_smart, tiles, num_rows, num_cols, n_tile, n_step, bearing,
                                  block=block))
    assert (rows, cols) == (num_rows * n_step, num_cols * n_step)
    compare_blend(data, smart_oracle(tiles, num_rows, num_cols, n_tile, n_step, bearing))


def positive_zero(data):
    a = np.frombuffer(data, dtype="<f4").copy()
    a[a == 0] = 0.0
    return a.tobytes()


def test_one_tile_comes_back_unchanged():
    rng = np.random.default_rng(1)
    v = rng.normal(size=48 * 48).astype(np.float32)
    v[rng.random(v.size) < 0.1] = np.nan
    v[3 * 48 + 20] = np.inf
    v[30 * 48 + 30] = -0.0
    _, _, data = decode(run(qc.merge_tiles_smart, [(0, 0, v)], 1, 1, 48, 24, 75.0))
    crop = v.reshape(48, 48)[12:36, 12:36].astype(np.float64)
    crop[~np.isfinite(crop)] = np.nan
    assert positive_zero(data) == positive_zero(as_f32_bytes(crop))


def test_agreeing_tiles_equal_the_directional_merge():
    # Tiles cut from one field agree wherever they overlap: the blend weight is 0 everywhere.
    rng = np.random.default_rng(2)
    n_tile, n_step = 40, 20
    field = rng.normal(size=(3 * n_step + n_tile, 3 * n_step + n_tile)).astype(np.float32)
    field[rng.random(field.shape) < 0.02] = np.nan
    tiles = [(r, c, field[r * n_step:r * n_step + n_tile, c * n_step:c * n_step + n_tile].ravel())
             for r in range(3) for c in range(3)]
    for bearing in (0.0, 135.0, float("nan")):
        smart = decode(run(qc.merge_tiles_smart, tiles, 3, 3, n_tile, n_step, bearing))[2]
        directional = decode(run(qc.merge_tiles_directional, tiles, 3, 3, n_tile, n_step, bearing))[2]
        assert positive_zero(smart) == positive_zero(directional)


def test_non_finite_bearing_is_the_selection_byte_for_byte():
    rng = np.random.default_rng(3)
    tiles = [(r, c, rng.normal(size=32 * 32)) for r in range(2) for c in range(2)]
    for bearing in (float("nan"), float("inf")):
        smart = run(qc.merge_tiles_smart, tiles, 2, 2, 32, 16, bearing)
        assert smart == run(qc.merge_tiles_directional, tiles, 2, 2, 32, 16, bearing)


def test_block_sizes():
    rng = np.random.default_rng(4)
    tiles = [(r, c, rng.normal(size=40 * 40) * (1 + r + c)) for r in range(2) for c in range(3)]
    default = run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0)
    assert run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=928) == default
    assert run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=0) == \
        run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=1)
    want = np.frombuffer(decode(default)[2], dtype="<f4")
    for block in (1, 7, 33, 2 ** 64 - 1):
        got = np.frombuffer(decode(run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=block))[2], dtype="<f4")
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-6)
    with pytest.raises(OverflowError):
        run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=-1)
    with pytest.raises(TypeError, match="block"):
        run(qc.merge_tiles_smart, tiles, 2, 3, 40, 20, 60.0, block=1.5)


def test_smart_empty_array():
    assert qc.merge_tiles_smart("[]", 0, 3, config(8, 4), 10.0) == '{"rows":0,"cols":12,"data_bin":""}'
    rows, cols, data = decode(qc.merge_tiles_smart("[]", 2, 3, config(8, 4), 10.0, block=None))
    assert (rows, cols, data) == (8, 12, QNAN * 96)


def test_one_tile_in_a_wide_grid_with_blocks_of_one_cell():
    # Blocks that no tile reaches are left missing and blocks whose tiles agree keep the
    # selection: one tile in a 12 x 12 grid with blocks of one cell gives the directional merge
    # byte for byte (every block once paid two transforms).
    rng = np.random.default_rng(5)
    v = rng.normal(size=32 * 32).astype(np.float32)
    v[rng.random(v.size) < 0.05] = np.nan
    tiles = [(4, 7, v)]
    smart = run(qc.merge_tiles_smart, tiles, 12, 12, 32, 32, 10.0, block=1)
    assert smart == run(qc.merge_tiles_directional, tiles, 12, 12, 32, 32, 10.0)
    grid = np.frombuffer(decode(smart)[2], dtype="<f4").reshape(384, 384)
    crop = grid[4 * 32:5 * 32, 7 * 32:8 * 32]
    assert np.array_equal(np.isnan(crop), np.isnan(v.reshape(32, 32)))
    assert np.isnan(np.delete(grid, np.s_[4 * 32:5 * 32], axis=0)).all()
