import math

import numpy as np
import pytest

import quenlor_core as q

render = q.surface_render_buffers
U32 = np.uint32
F32 = np.float32


def one_surface(nu=2, nv=1, values=None, origin=(1.0, 2.0, 3.0), grid=2.0, tris=((0, 0, 2, 0, 2, 1),)):
    cells = nu * nv
    if values is None:
        values = np.arange(cells, dtype=F32)
    return dict(
        origin=np.array(origin, dtype=np.float64),
        u_axis=np.array([1.0, 0.0, 0.0]),
        v_axis=np.array([0.0, 1.0, 0.0]),
        grid_size=np.array([grid]),
        nu=np.array([nu], dtype=U32),
        nv=np.array([nv], dtype=U32),
        cell_offsets=np.array([0, len(values)], dtype=U32),
        values=values,
        outline=np.array(tris, dtype=F32).reshape(-1),
        outline_offsets=np.array([0, len(tris)], dtype=U32),
    )


def call(cols, **kw):
    cols = dict(cols)
    pos = [cols.pop(k) for k in ("origin", "u_axis", "v_axis", "grid_size", "nu", "nv", "cell_offsets", "values")]
    return render(*pos, **cols, **kw)


def test_empty_run_returns_outline_objects():
    e = np.empty(0, F32)
    offs = np.array([0], U32)
    r = render(np.empty(0), np.empty(0), np.empty(0), np.empty(0), np.empty(0, U32), np.empty(0, U32),
               np.array([0], U32), e, e, offs)
    assert list(r) == ["anchor", "frames", "dims", "outline", "outline_offsets", "value_dtype_out", "values",
                       "validity", "value_min", "value_max", "any_valid"]
    assert r["anchor"].tolist() == [0.0, 0.0, 0.0] and r["anchor"].dtype == np.float64
    assert r["frames"].size == 0 and r["dims"].size == 0 and r["values"].size == 0 and r["validity"].size == 0
    assert r["outline"] is e and r["outline_offsets"] is offs
    assert (r["value_min"], r["value_max"], r["any_valid"]) == (0.0, 0.0, False)


def test_surface_without_cells_needs_no_outline():
    cols = one_surface(nu=3, nv=0, values=np.empty(0, F32), tris=())
    r = call(cols)
    assert r["dims"].tolist() == [3, 0, 0]


@pytest.mark.parametrize("drop", [False, True])
def test_no_outline_source(drop):
    cols = one_surface(nu=3, nv=0 if drop else 1, values=np.zeros(0 if drop else 3, F32))
    del cols["outline"], cols["outline_offsets"]
    with pytest.raises(ValueError) as e:
        call(cols)
    assert str(e.value) == "no outline: this join has no synthesized layout"
    cols = one_surface(tris=())
    with pytest.raises(ValueError, match="^no outline: this join has no synthesized layout$"):
        call(cols)


@pytest.mark.parametrize("values, kw, out, validity, lo, hi, dtype_out", [
    (np.array([1.5, np.nan, -0.0, np.inf], F32), {}, [1.5, 0, 0, 0], [0b101], 0.0, 1.5, "f32"),
    (np.array([1e39, -2.5], np.float64), {}, [0, -2.5], [0b10], -2.5, -2.5, "f32"),
    (np.array([1e39, 2.0], np.float64), dict(value_divisor=1), [0, 2.0], [0b10], 2.0, 2.0, "f32"),
    (np.array([100, 250], np.int16), dict(value_divisor=100, valid=np.array([1], np.uint8)), [1.0, 0.0], [1],
     1.0, 1.0, "f32"),
    (np.array([0x3C00, 0x8000, 0x7C00, 0x7E00, 0xFC00, 0xC000], np.uint16).view(np.float16), {},
     [0x3C00, 0, 0, 0, 0, 0xC000], [0b100011], -2.0, 1.0, "f16"),
])
def test_value_kinds(values, kw, out, validity, lo, hi, dtype_out):
    n = len(values)
    cols = one_surface(nu=n, nv=1, values=values, tris=((0, 0, n, 0, n, 1),))
    r = call(cols, **kw)
    assert r["value_dtype_out"] == dtype_out
    if dtype_out == "f16":
        assert r["values"].dtype == np.uint16
    else:
        assert r["values"].dtype == F32
        assert all(math.copysign(1, v) == 1 for v in r["values"].tolist() if v == 0)
    assert r["values"].tolist() == out
    assert r["validity"].tolist() == validity
    assert (r["value_min"], r["value_max"], r["any_valid"]) == (lo, hi, True)


def test_negative_zero_alone_is_a_positive_range():
    cols = one_surface(nu=1, values=np.array([-0.0], F32), tris=((0, 0, 1, 0, 1, 1),))
    r = call(cols)
    assert math.copysign(1, r["value_min"]) == 1 and math.copysign(1, r["value_max"]) == 1


I2 = np.array([1, 2, 3, 4, 5, 6, 7, 8, 9], np.int16)


@pytest.mark.parametrize("values, kw, message", [
    (I2, dict(value_divisor=0, valid=np.zeros(2, np.uint8)), "values: valueDivisor 0 is not in 1..=1000000"),
    (I2, dict(value_divisor=1000001, valid=np.zeros(2, np.uint8)), "values: valueDivisor 1000001 is not in 1..=1000000"),
    (I2, dict(value_divisor=True, valid=np.zeros(2, np.uint8)), "value_divisor must be an integer from 1 to 1000000"),
    (I2, dict(value_divisor=-1, valid=np.zeros(2, np.uint8)), "value_divisor must be an integer from 1 to 1000000"),
    (I2, dict(value_divisor=2.0, valid=np.zeros(2, np.uint8)), "value_divisor must be an integer from 1 to 1000000"),
    (I2, dict(value_divisor=2**32, valid=np.zeros(2, np.uint8)), "value_divisor must be an integer from 1 to 1000000"),
    (I2, dict(value_divisor=10), "int16 values need value_divisor and valid"),
    (I2, dict(valid=np.zeros(2, np.uint8)), "int16 values need value_divisor and valid"),
    (I2, dict(value_divisor=10, valid=np.zeros(3, np.uint8)), "column `valid` has 3 entries, expected 2"),
    (I2, dict(value_divisor=10, valid=np.zeros(2, np.int8)), "valid must be a numpy array of uint8"),
    (I2.astype(F32), dict(value_divisor=2), "value_divisor and valid are for int16 values only"),
    (I2.astype(F32), dict(value_divisor=True), "value_divisor and valid are for int16 values only"),
    (I2.astype(F32), dict(value_divisor=1.0), "value_divisor and valid are for int16 values only"),
    (I2.astype(F32), dict(valid=np.zeros(2, np.uint8)), "value_divisor and valid are for int16 values only"),
    (I2.astype(np.int32), {}, "values must be float16, float32, float64 or int16"),
    (I2.astype(">f4"), {}, "values must be float16, float32, float64 or int16"),
    ([1.0] * 9, {}, "values must be a numpy array"),
])
def test_value_refusals(values, kw, message):
    cols = one_surface(nu=9, values=values, tris=((0, 0, 9, 0, 9, 1),))
    with pytest.raises(ValueError) as e:
        call(cols, **kw)
    assert str(e.value) == message


def test_float_values_accept_divisor_one():
    cols = one_surface(nu=9, values=I2.astype(F32), tris=((0, 0, 9, 0, 9, 1),))
    assert call(cols, value_divisor=1)["values"].tolist() == list(range(1, 10))


@pytest.mark.parametrize("u, ok", [(np.float32(-0.001), True), (2.0, True), (2.001, True), (2.01, False),
                                   (-0.002, False), (np.nan, False)])
def test_outline_vertex_bounds(u, ok):
    cols = one_surface(nu=2, nv=1, tris=((0, 0, u, 0, 1, 1),))
    cols2 = one_surface(nu=2, nv=1, tris=((0, 0, 2, 0, 2, 1),))
    both = {k: np.concatenate([cols2[k], cols[k]]) for k in ("origin", "u_axis", "v_axis", "grid_size", "nu", "nv",
                                                             "values", "outline")}
    both["cell_offsets"] = np.array([0, 2, 4], U32)
    both["outline_offsets"] = np.array([0, 1, 2], U32)
    if ok:
        call(both)
    else:
        with pytest.raises(ValueError) as e:
            call(both)
        assert str(e.value) == "frame 1: an outline vertex is not finite or lies outside the grid"


@pytest.mark.parametrize("change, message", [
    (dict(origin=np.array([1.0, 2.0, 3.0], F32)), "origin must be a numpy array of float64"),
    (dict(origin=[1.0, 2.0, 3.0]), "origin must be a numpy array of float64"),
    (dict(origin=np.array([1.0, 2.0, 3.0], ">f8")), "origin must be a numpy array of float64"),
    (dict(origin=np.asfortranarray(np.ones((3, 2)))), "origin must be C-contiguous (use numpy.ascontiguousarray)"),
    (dict(u_axis=np.ones(6)[::2]), "u_axis must be C-contiguous (use numpy.ascontiguousarray)"),
    (dict(nu=np.array([2], np.int32)), "nu must be a numpy array of uint32"),
    (dict(cell_offsets=np.array([0, 2], np.uint64)), "cell_offsets must be a numpy array of uint32"),
    (dict(outline=np.zeros(6)), "outline must be a numpy array of float32"),
    (dict(outline=None), "outline and outline_offsets go together"),
    (dict(outline_offsets=None), "outline and outline_offsets go together"),
    (dict(grid_size=np.array([2.0, 2.0])), "column `grid_size` has 2 entries, expected 1"),
    (dict(origin=np.zeros(4)), "column `origin` has 4 entries, expected 3"),
    (dict(outline_offsets=np.array([0, 1, 1], U32)), "column `outline_offsets` has 3 entries, expected 2"),
    (dict(cell_offsets=np.array([1, 2], U32)), "frame 0: cell_offsets must start at 0 and end at the cell count"),
    (dict(cell_offsets=np.array([0, 3], U32)), "frame 0: cell_offsets must start at 0 and end at the cell count"),
    (dict(outline_offsets=np.array([1, 1], U32)), "frame 0: outline_offsets must start at 0"),
    (dict(outline=np.zeros(12, F32)), "column `outline` has 12 entries, expected 6"),
    (dict(nu=np.array([70000], U32), nv=np.array([0], U32)), "frame 0: nu 70000 and nv 0 must be at most 65535"),
    (dict(nv=np.array([2], U32)), "frame 0: holds 2 cells, expected nu*nv = 4"),
    (dict(origin=np.array([1.0, np.inf, 3.0])), "frame 0: non-finite origin or axis"),
    (dict(v_axis=np.array([0.0, np.nan, 0.0])), "frame 0: non-finite origin or axis"),
    (dict(grid_size=np.array([0.0])), "frame 0: grid_size 0 must be finite and above 0"),
    (dict(grid_size=np.array([-1.5])), "frame 0: grid_size -1.5 must be finite and above 0"),
    (dict(grid_size=np.array([np.nan])), "frame 0: grid_size NaN must be finite and above 0"),
    (dict(grid_size=np.array([np.inf])), "frame 0: grid_size inf must be finite and above 0"),
    (dict(u_axis=np.array([1e300, 0.0, 0.0]), grid_size=np.array([1e10])), "frame 0: a frame record does not fit f32"),
    (dict(ids=["a"]), "give either outline and outline_offsets, or layout and ids"),
])
def test_column_refusals(change, message):
    cols = one_surface()
    cols.update(change)
    kw = {k: cols.pop(k) for k in ("ids",) if k in cols}
    with pytest.raises(ValueError) as e:
        call(cols, **kw)
    assert str(e.value) == message


def test_surfaces_must_cut_the_columns():
    cols = one_surface()
    both = {k: np.concatenate([cols[k], cols[k]]) for k in ("origin", "u_axis", "v_axis", "grid_size", "nu", "nv",
                                                            "values", "outline")}
    both["cell_offsets"] = np.array([0, 3, 4], U32)  # 3 then 1: a step back
    both["outline_offsets"] = np.array([0, 1, 2], U32)
    with pytest.raises(ValueError, match="^frame 0: holds 3 cells, expected nu\\*nv = 2$"):
        call(both)
    both["nu"] = np.array([5, 2], U32)
    both["cell_offsets"] = np.array([0, 5, 4], U32)
    with pytest.raises(ValueError, match="^frame 1: cell_offsets or outline_offsets is not a cut$"):
        call(both)
    both["cell_offsets"] = np.array([0, 2, 4], U32)
    both["outline_offsets"] = np.array([0, 3, 2], U32)
    with pytest.raises(ValueError, match="^frame 0: cell_offsets or outline_offsets is not a cut$"):
        call(both)


def test_layout_must_be_a_handle():
    # anything but a handle is refused by the argument conversion
    cols = one_surface()
    del cols["outline"], cols["outline_offsets"]
    with pytest.raises(TypeError, match="layout"):
        call(cols, layout=object(), ids=["a"])


def test_missing_positional_is_type_error():
    with pytest.raises(TypeError):
        render(np.zeros(3))


def test_two_dimensional_arrays_read_flat_and_results_are_new():
    cols = one_surface()
    cols["origin"] = cols["origin"].reshape(1, 3)
    r = call(cols)
    ref = call(one_surface())
    for k in ("anchor", "frames", "dims", "values", "validity"):
        assert r[k].ndim == 1 and r[k].flags.owndata
        assert np.array_equal(r[k], ref[k])
        for v in cols.values():
            assert not np.shares_memory(r[k], v)


def test_same_array_for_two_arguments():
    cols = one_surface()
    cols["nv"] = np.array([1], U32)
    cols["grid_size"] = np.array([1.0])
    axis = np.array([1.0, 0.0, 0.0])
    cols["u_axis"] = axis
    cols["v_axis"] = axis
    r = call(cols)
    assert r["frames"][3:].tolist() == [1, 0, 0, 1, 0, 0]


def oracle(rng, n, kind, big_cells=None):
    nu = rng.integers(0, 6, n).astype(U32)
    nv = rng.integers(0, 6, n).astype(U32)
    if big_cells is not None:
        # surfaces one row high, 65535 cells wide but the last
        n = -(-big_cells // 65535)
        nu = np.full(n, 65535, U32)
        nu[-1] = big_cells - 65535 * (n - 1)
        nv = np.ones(n, U32)
    cells = (nu.astype(np.int64) * nv).astype(np.int64)
    offs = np.concatenate([[0], np.cumsum(cells)]).astype(U32)
    c = int(offs[-1])
    origin = rng.uniform(-5e6, 5e6, 3 * n)
    u = rng.normal(size=3 * n)
    v = rng.normal(size=3 * n)
    g = rng.uniform(0.05, 20, n)
    ntri = np.ones(n, dtype=np.int64)
    oo = np.concatenate([[0], np.cumsum(ntri)]).astype(U32)
    outline = np.concatenate([[0, 0, a, 0, a, b] for a, b in zip(nu.tolist(), nv.tolist())]).astype(F32)
    kw = {}
    if kind == "f8":
        vals = rng.normal(scale=1e3, size=c)
        vals[rng.random(c) < 0.1] = np.nan
        vals[rng.random(c) < 0.01] = 1e39
    elif kind == "f4":
        vals = rng.normal(scale=1e3, size=c).astype(F32)
        vals[rng.random(c) < 0.1] = np.inf
        vals[rng.random(c) < 0.05] = -0.0
    elif kind == "f2":
        vals = rng.integers(0, 65536, c).astype(np.uint16).view(np.float16)
    else:
        vals = rng.integers(-32768, 32768, c).astype(np.int16)
        kw = dict(value_divisor=int(rng.integers(1, 1000)), valid=rng.integers(0, 256, (c + 7) // 8).astype(np.uint8))
        if c % 8:
            kw["valid"][-1] &= (1 << (c % 8)) - 1
    r = render(origin, u, v, g, nu, nv, offs, vals, outline, oo, **kw)

    # Expected, from the formulas.
    corner = origin.reshape(n, 3) - (g * 0.5)[:, None] * (u.reshape(n, 3) + v.reshape(n, 3))
    flat = corner.reshape(-1)
    anchor = [0.0, 0.0, 0.0]
    for i in range(n):
        for a in range(3):
            anchor[a] += flat[3 * i + a]
    anchor = np.array([s / n for s in anchor])
    frames = np.concatenate([(corner - anchor).astype(F32), (u.reshape(n, 3) * g[:, None]).astype(F32),
                             (v.reshape(n, 3) * g[:, None]).astype(F32)], axis=1).reshape(-1)
    dims = np.stack([nu, nv, offs[:-1]], axis=1).reshape(-1)
    if kind == "f2":
        bits = vals.view(np.uint16)
        ok = (bits & 0x7C00) != 0x7C00
        out = np.where(ok, np.where(bits == 0x8000, 0, bits), 0).astype(np.uint16)
        shown = out.view(np.float16).astype(F32)
    elif kind == "i2":
        ok = np.unpackbits(kw["valid"], bitorder="little")[:c].astype(bool)
        shown = vals.astype(F32) / F32(kw["value_divisor"])
        out = np.where(ok, shown, F32(0)).astype(F32)
    else:
        with np.errstate(over="ignore", invalid="ignore"):
            f = vals.astype(F32)
        ok = np.isfinite(f)
        out = np.where(ok, f, F32(0)).astype(F32) + F32(0)
        shown = out
    validity = np.packbits(ok, bitorder="little")
    assert r["anchor"].tobytes() == anchor.tobytes()
    assert r["frames"].tobytes() == frames.tobytes()
    assert r["dims"].tobytes() == dims.astype(U32).tobytes()
    assert r["values"].tobytes() == out.tobytes()
    assert r["validity"].tobytes() == validity.tobytes()
    assert r["any_valid"] == bool(ok.any())
    if ok.any():
        assert r["value_min"] == float(shown[ok].min()) and r["value_max"] == float(shown[ok].max())
        assert math.copysign(1, r["value_min"]) == math.copysign(1, float(shown[ok].min()) + 0.0)
    else:
        assert r["value_min"] == r["value_max"] == 0.0


@pytest.mark.parametrize("kind", ["f2", "f4", "i2", "f8"])
def test_random_runs_against_numpy(kind):
    rng = np.random.default_rng(7)
    for n in (1, 2, 5, 40):
        oracle(rng, n, kind)


@pytest.mark.parametrize("kind", ["f2", "f4", "i2", "f8"])
@pytest.mark.parametrize("cells", [262143, 262144, 1000003])
def test_large_runs_on_both_paths(kind, cells):
    oracle(np.random.default_rng(cells), 0, kind, big_cells=cells)


BOX = {"coordinates": [0, 0, 0, 10, 0, 0, 10, 8, 0, 0, 8, 0, 0, 0, 12, 10, 0, 12, 10, 8, 12, 0, 8, 12],
       "indices": [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                   3, 0, 4, 3, 4, 7]}


@pytest.fixture(scope="module")
def layout():
    import json
    h = q.synthesize_facade_layout_handle(json.dumps({"buildings": {"a": BOX}, "gridSize": 4.0}))
    return h, {f["key"]: f for f in h.fields()["jobs"][0]["frames"]}


def layout_columns(frames, keys):
    fs = [frames[k] for k in keys]
    n_cells = [f["nu"] * f["nv"] for f in fs]
    return dict(origin=np.array([c for f in fs for c in f["origin"]]),
                u_axis=np.array([c for f in fs for c in f["u_axis"]]),
                v_axis=np.array([c for f in fs for c in f["v_axis"]]),
                grid_size=np.array([f["grid_size"] for f in fs]), nu=np.array([f["nu"] for f in fs], U32),
                nv=np.array([f["nv"] for f in fs], U32),
                cell_offsets=np.concatenate([[0], np.cumsum(n_cells)]).astype(U32),
                values=np.ones(sum(n_cells), F32))


def test_layout_outline_in_the_order_of_ids(layout):
    h, frames = layout
    k0, k1 = list(frames)[:2]
    one = [call(layout_columns(frames, [k]), layout=h, ids=[k]) for k in (k0, k1)]
    for r in one:
        assert r["outline"].dtype == F32 and r["outline_offsets"].dtype == U32 and r["outline_offsets"][1] > 0
    both = call(layout_columns(frames, [k1, k0]), layout=h, ids=(k1, k0))
    assert both["outline"].tobytes() == one[1]["outline"].tobytes() + one[0]["outline"].tobytes()
    t0, t1 = int(one[0]["outline_offsets"][1]), int(one[1]["outline_offsets"][1])
    assert both["outline_offsets"].tolist() == [0, t1, t1 + t0]
    twice = call(layout_columns(frames, [k0, k0]), layout=h, ids=[k0, k0])
    assert twice["outline"].tobytes() == one[0]["outline"].tobytes() * 2


@pytest.mark.parametrize("ids, message", [
    (lambda k: [k[0], "gh\"ost"], 'layout outline: surface "gh\\"ost" is not in the layout'),
    (lambda k: [k[0], k[1], k[0]], "column `outline_offsets` has 4 entries, expected 3"),
    (lambda k: "abc", "ids must be a list of str"),
    (lambda k: [k[0], 5], "ids must be a list of str"),
    (lambda k: None, "give either outline and outline_offsets, or layout and ids"),
])
def test_layout_refusals(layout, ids, message):
    h, frames = layout
    keys = list(frames)
    with pytest.raises(ValueError) as e:
        call(layout_columns(frames, keys[:2]), layout=h, ids=ids(keys))
    assert str(e.value) == message


def test_layout_with_outline_arrays_refused(layout):
    h, frames = layout
    cols = one_surface()
    with pytest.raises(ValueError, match="^give either outline and outline_offsets, or layout and ids$"):
        call(cols, layout=h, ids=["a"])
