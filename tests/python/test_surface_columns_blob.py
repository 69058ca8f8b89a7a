import gzip
import json

import numpy as np
import pytest

import quenlor_core as q

to_bytes = q.surface_columns_to_bytes
from_bytes = q.surface_columns_from_bytes
U32 = np.uint32
JOIN_LIMITS = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)
ARGS = ["ids", "origin", "u_axis", "v_axis", "grid_size", "area", "mean", "peak", "nu", "nv", "cell_offsets", "values",
        "cell_area_state", "cell_area"]
DTYPES = {"origin": "<f8", "u_axis": "<f8", "v_axis": "<f8", "grid_size": "<f8", "area": "<f8", "mean": "<f8",
          "peak": "<f8", "nu": "<u4", "nv": "<u4", "cell_offsets": "<u4", "cell_area_state": "u1", "cell_area": "<f4"}
VALUE_DTYPES = {"f2": "<f2", "f4": "<f4", "i2": "<i2", "f8": "<f8"}


def columns(kind="f4", states=(2, 2)):
    nu = np.array([2, 1], U32)
    values = {"f2": np.array([1.5, -2.0, 0.25], np.float16), "f4": np.array([1.5, np.nan, 3.0], np.float32),
              "f8": np.array([1.5, np.nan, 1e300], np.float64), "i2": np.array([100, 0, -7], np.int16)}[kind]
    cell_area = np.array([0.5, 0.25, 1.0], np.float32) if 2 in states else np.empty(0, np.float32)
    cols = dict(ids=["wall-1", "roof é"], origin=np.array([1.0, 2.0, 3.0, 4e6, -5e6, 6.5]),
                u_axis=np.array([1.0, 0.0, 0.0, 0.0, 1.0, 0.0]), v_axis=np.array([0.0, 0.0, 1.0, 0.0, 0.0, 1.0]),
                grid_size=np.array([1.0, 0.5]), area=np.array([2.0, 0.25]), mean=np.array([1.0, 3.0]),
                peak=np.array([1.5, 3.0]), nu=nu, nv=np.array([1, 1], U32), cell_offsets=np.array([0, 2, 3], U32),
                values=values, cell_area_state=np.array(states, np.uint8), cell_area=cell_area)
    kw = dict(value_divisor=100, valid=np.array([0b101], np.uint8)) if kind == "i2" else {}
    return cols, kw


def write(cols, **kw):
    return to_bytes(*[cols[k] for k in ARGS], **kw)


def same_columns(d, cols, kw):
    assert d["ids"] == list(cols["ids"])
    assert d["surface_count"] == len(cols["nu"])
    for k, dt in DTYPES.items():
        assert d[k] == np.ascontiguousarray(cols[k], dtype=dt).tobytes(), k
    tag = {np.dtype(np.float16): "f2", np.dtype(np.float32): "f4", np.dtype(np.int16): "i2",
           np.dtype(np.float64): "f8"}[cols["values"].dtype]
    assert d["values_dtype"] == tag
    assert d["values"] == cols["values"].astype(VALUE_DTYPES[tag]).tobytes()
    if tag == "i2":
        assert d["value_divisor"] == kw["value_divisor"] and d["values_valid"] == kw["valid"].tobytes()
    else:
        assert d["value_divisor"] == 1 and d["values_valid"] is None


@pytest.mark.parametrize("kind", ["f2", "f4", "i2", "f8"])
@pytest.mark.parametrize("states", [(0, 0), (2, 2)])
def test_round_trip(kind, states):
    cols, kw = columns(kind, states)
    d = from_bytes(write(cols, **kw, layout_key="abc"))
    same_columns(d, cols, kw)
    assert d["layout_key"] == "abc"
    assert (d["fallback_reasons"], d["fallbacks"], d["job_order"]) == ([], [], [0])
    assert (d["outline"], d["outline_offsets"], d["triangles"]) == (None, None, None)
    assert (d["extra_json"], d["aggregates_json"]) == ("{}", "{}")
    assert (d["min_legend"], d["max_legend"], d["sensor_count"]) == (0.0, 0.0, 0)
    assert list(d)[-1] == "layout_key"


@pytest.mark.parametrize("key, back", [(None, None), ("", ""), ("abc", "abc")])
def test_layout_key(key, back):
    cols, kw = columns()
    blob = write(cols, **kw) if key is None else write(cols, **kw, layout_key=key)
    assert from_bytes(blob)["layout_key"] == back
    out = q.decode_binary_result(blob, max_total_bytes=1 << 30, max_metadata_bytes=1 << 20, max_sections=64,
                                 max_elements_per_section=1 << 30, max_metadata_depth=32, max_cells=1 << 30,
                                 max_triangle_values=1 << 30)
    assert out["family"] == "surfaces"
    assert (('"layout-key":' + json.dumps(key)) in out["metadata_json"]) == (key is not None)


def test_empty_run_reads_back():
    cols = dict(ids=[], **{k: np.empty(0, DTYPES[k]) for k in DTYPES})
    cols["cell_offsets"] = np.array([0], U32)
    cols["values"] = np.empty(0, np.float32)
    d = from_bytes(write(cols))
    assert d["surface_count"] == 0 and d["aggregates_json"] == "{}" and d["layout_key"] is None


def doc(surfaces, **root):
    return json.dumps({"surfaces": surfaces, **root}).encode()


SURF = {"origin": [1.0, 2.0, 3.0], "u-axis": [1.0, 0.0, 0.0], "v-axis": [0.0, 0.0, 1.0], "grid-size": 1.0, "nu": 2,
        "nv": 1, "values": [1.0, 2.0], "area": 2.0, "mean": 1.5, "peak": 2.0}


def test_what_data_may_be():
    d = from_bytes(doc({"s": SURF}, aggregates={"buildings": {"b": {"n": 1}}}, **{"layout-key": "k"}))
    assert json.loads(d["aggregates_json"]) == {"buildings": {"b": {"n": 1}}} and d["layout_key"] == "k"
    d = from_bytes(doc({"s": SURF}, aggregates={"buildings": {}, "other": {}}))
    assert d["aggregates_json"] == "{}"
    d = from_bytes(doc({"s": SURF}, **{"layout-key": 5}))
    assert d["layout_key"] is None
    with pytest.raises(ValueError, match="^the blob holds no surface result$"):
        from_bytes(b"[1]")
    cols, kw = columns()
    blob = write(cols, **kw)
    with pytest.raises(ValueError):
        from_bytes(gzip.compress(blob))
    with pytest.raises(TypeError, match="data"):
        from_bytes(bytearray(blob))
    with pytest.raises(TypeError, match="data"):
        from_bytes(blob.decode("latin-1"))
    from_bytes(type("B", (bytes,), {})(blob))


def test_real_join_round_trip():
    docs = [{"surfaces": {"a": SURF, "b": dict(SURF, nu=3, values=[1.0, None, 3.0])}},
            {"surfaces": {"c": dict(SURF, values=[5.0, 6.0])}}]
    archives = [gzip.compress(json.dumps(d).encode()) for d in docs]
    r = q.join_surface_jobs(archives, ["j1", "j2"], [10.0, 20.0, 0.0, 0.0], **JOIN_LIMITS)
    cols = {k: np.frombuffer(r[k], DTYPES[k]) for k in DTYPES}
    cols["ids"] = r["ids"]
    cols["values"] = np.frombuffer(r["values"], VALUE_DTYPES[r["values_dtype"]])
    kw = {}
    if r["values_dtype"] == "i2":
        kw = dict(value_divisor=r["value_divisor"], valid=np.frombuffer(r["values_valid"], np.uint8))
    back = from_bytes(write(cols, **kw))
    for k in ["ids", "surface_count", "values_dtype", "value_divisor", "values_valid", "values", *DTYPES]:
        assert back[k] == r[k], k


def i2_blob(values, divisor, valid, ids):
    n = len(values)
    cols = dict(ids=ids, origin=np.zeros(3), u_axis=np.array([1.0, 0, 0]), v_axis=np.array([0, 0, 1.0]),
                grid_size=np.ones(1), area=np.ones(1), mean=np.ones(1), peak=np.ones(1), nu=np.array([n], U32),
                nv=np.ones(1, U32), cell_offsets=np.array([0, n], U32), values=np.array(values, np.int16),
                cell_area_state=np.zeros(1, np.uint8), cell_area=np.empty(0, np.float32))
    return write(cols, value_divisor=divisor, valid=np.array(valid, np.uint8))


def test_blobs_through_the_join():
    a = i2_blob([100, 0, 300], 100, [0b101], ["s1"])
    b = i2_blob([0, 500], 100, [0b10], ["s2"])
    r = q.join_surface_jobs([gzip.compress(a), gzip.compress(b)], ["j1", "j2"], [0.0] * 4, **JOIN_LIMITS)
    assert r["values_dtype"] == "i2" and r["value_divisor"] == 100
    assert r["values_valid"] == bytes([0b10101])
    c = i2_blob([0, 500], 50, [0b10], ["s2"])
    r = q.join_surface_jobs([gzip.compress(a), gzip.compress(c)], ["j1", "j2"], [0.0] * 4, **JOIN_LIMITS)
    assert r["values_dtype"] == "f8"
    got = np.frombuffer(r["values"], "<f8")
    assert got[[0, 2, 4]].tolist() == [1.0, 3.0, 10.0] and np.isnan(got[[1, 3]]).all()


def test_refusals():
    cols, kw = columns("f4", (0, 0))
    bad = dict(cols, cell_area_state=np.array([7, 3], np.uint8))
    with pytest.raises(ValueError, match="^cell-area state 7 is not 0, 1 or 2$"):
        write(bad)
    bad = dict(cols, cell_area_state=np.array([0, 3], np.uint8))
    with pytest.raises(ValueError, match="^cell-area state 3 is not 0, 1 or 2$"):
        write(bad)
    for name, per in [("origin", 3), ("u_axis", 3), ("v_axis", 3), ("grid_size", 1), ("area", 1), ("mean", 1),
                      ("peak", 1), ("nv", 1)]:
        short = dict(cols, **{name: cols[name][:-1]})
        with pytest.raises(ValueError) as e:
            write(short)
        assert str(e.value) == f"column `{name}` has {2 * per - 1} entries, expected {2 * per}"
    # messages of the first failing array in argument order
    both = dict(cols, area=np.zeros(2, np.float32), nv=np.ones(4, U32)[::2])
    with pytest.raises(ValueError, match="^area must be a numpy array of float64$"):
        write(both)
    with pytest.raises(ValueError, match=r"^nv must be C-contiguous \(use numpy.ascontiguousarray\)$"):
        write(dict(both, area=cols["area"]))
    with pytest.raises(ValueError, match="^cell_area must be a numpy array of float32$"):
        write(dict(cols, cell_area=np.empty(0)))
    with pytest.raises(ValueError, match="^value_divisor and valid are for int16 values only$"):
        write(cols, value_divisor=3)
    with pytest.raises(TypeError, match="ids"):
        write(dict(cols, ids="ab"))
    with pytest.raises(TypeError, match="ids"):
        write(dict(cols, ids=["a", 1]))
    with pytest.raises(TypeError, match="layout_key"):
        write(cols, layout_key=b"k")


def test_a_short_valid_bitmap_is_refused():
    cols, kw = columns("i2", (0, 0))
    cols = dict(cols, values=np.arange(12, dtype=np.int16), nu=np.array([10, 2], U32),
                cell_offsets=np.array([0, 10, 12], U32))
    with pytest.raises(ValueError, match="^column `valid` has 1 entries, expected 2$"):
        write(cols, value_divisor=10, valid=np.array([0xFF], np.uint8))
    d = from_bytes(write(cols, value_divisor=10, valid=np.array([0xFF, 0x0F], np.uint8)))
    assert d["values_valid"] == bytes([0xFF, 0x0F])


def test_large_columns_round_trip():
    # Enough cells for the chunked writers and checks, and a count that ends mid bitmap byte.
    rng = np.random.default_rng(5)
    per = [300_001, 250_003]
    cells = sum(per)
    values = rng.normal(size=cells).astype(np.float32)
    values[rng.integers(0, cells, 5000)] = np.nan
    area = rng.uniform(0, 1, cells).astype(np.float32)
    area[rng.integers(0, cells, 5000)] = np.nan
    cols, _ = columns("f4", (2, 2))
    cols.update(nu=np.array(per, U32), cell_offsets=np.array([0, per[0], cells], U32), values=values, cell_area=area)
    d = from_bytes(write(cols))
    got = np.frombuffer(d["values"], np.float32)
    assert np.array_equal(got, values, equal_nan=True)
    assert np.array_equal(np.frombuffer(d["cell_area"], np.float32), area, equal_nan=True)
    with pytest.raises(ValueError, match="^binary surface result is invalid: a valid numeric result value is not finite$"):
        write(dict(cols, values=np.where(np.arange(cells) == cells - 3, np.inf, values).astype(np.float32)))


def test_state_one_is_the_writers_refusal():
    cols, kw = columns("f4", (1, 0))
    cols["cell_area"] = np.empty(0, np.float32)
    with pytest.raises(ValueError) as e:
        write(cols)
    assert str(e.value) == "surface wall-1 cell-area is null; surface schema 2 carries an array or nothing"


@pytest.mark.parametrize("call, name", [
    (lambda: write(dict(columns()[0], ids=["wall-1", "roof \ud800"])), "ids"),
    (lambda: q.join_surface_jobs([b"", b""], ["j1", "\udc00"], [0.0] * 4, **JOIN_LIMITS), "entry_ids"),
])
def test_lone_surrogate_in_a_list_keeps_the_encoding_error_and_names_the_argument(call, name):
    with pytest.raises(UnicodeEncodeError) as e:
        call()
    assert "argument '%s': " % name in str(e.value) and "surrogates not allowed" in str(e.value)
