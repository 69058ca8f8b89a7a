"""Property tests over inputs that only the Python bindings read (no kernel reader to give a
libFuzzer target): the argument checks of surface_render_buffers and the JSON tile and solids
inputs of TerrainSlicer.slice. Whatever is given, the call returns or raises one of the binding
layer's errors (TypeError, ValueError, OverflowError) and the process survives."""
import json

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st

import quenlor_core as q

ALLOWED = (TypeError, ValueError, OverflowError)

# ---- surface_render_buffers: every column replaced by an arbitrary array or object -----------

DTYPES = [np.float64, np.float32, np.float16, np.int16, np.uint32, np.uint8, np.int64]
arrays = st.builds(lambda dt, n, seed: np.random.default_rng(seed).integers(-3, 5, n).astype(dt),
                   st.sampled_from(DTYPES), st.integers(0, 12), st.integers(0, 1000))
other = st.one_of(st.none(), st.integers(-2, 3), st.text(max_size=3), st.lists(st.floats(), max_size=3), arrays)


def base():
    return dict(origin=np.array([1.0, 2.0, 3.0]), u_axis=np.array([1.0, 0.0, 0.0]), v_axis=np.array([0.0, 1.0, 0.0]),
                grid_size=np.array([2.0]), nu=np.array([2], np.uint32), nv=np.array([1], np.uint32),
                cell_offsets=np.array([0, 2], np.uint32), values=np.arange(2, dtype=np.float32),
                outline=np.array([0, 0, 2, 0, 2, 1], np.float32), outline_offsets=np.array([0, 1], np.uint32))


POSITIONAL = ("origin", "u_axis", "v_axis", "grid_size", "nu", "nv", "cell_offsets", "values")
KEYWORDS = ("outline", "outline_offsets", "layout", "ids", "valid", "value_divisor")


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.sampled_from(POSITIONAL + KEYWORDS), other, max_size=4), st.sets(st.sampled_from(KEYWORDS)))
def test_surface_render_buffers_arguments(changes, dropped):
    cols = base()
    cols.update(changes)
    for k in dropped:
        cols.pop(k, None)
    pos = [cols.pop(k) for k in POSITIONAL]
    try:
        out = q.surface_render_buffers(*pos, **cols)
    except ALLOWED:
        return
    assert isinstance(out, dict)


# ---- TerrainSlicer.slice: the tiles and solids documents as arbitrary JSON or text -------------

json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-2**70, 2**70), st.floats(allow_nan=False, allow_infinity=False),
              st.text(max_size=4)),
    lambda inner: st.one_of(st.lists(inner, max_size=4),
                            st.dictionaries(st.sampled_from(["row", "col", "tileId", "x", "", "row"]), inner, max_size=4)),
    max_leaves=20)
tile = st.fixed_dictionaries({"row": st.one_of(st.integers(-1, 3), json_values),
                              "col": st.one_of(st.integers(-1, 3), json_values),
                              "tileId": st.one_of(st.text(max_size=3), json_values)})
solid = st.one_of(st.none(), st.lists(st.floats(-1e3, 1e3), min_size=0, max_size=5), json_values)
documents = st.one_of(st.builds(json.dumps, st.lists(tile, max_size=4)), st.builds(json.dumps, json_values),
                      st.text(max_size=20))
solid_docs = st.one_of(st.builds(json.dumps, st.lists(solid, max_size=4)), st.builds(json.dumps, json_values),
                       st.text(max_size=20))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, solid_docs, st.sampled_from([512.0, 0.0, -1.0, float("nan"), 1e300]),
       st.sampled_from([256.0, 512.0, 0.0, float("inf")]), st.one_of(st.none(), st.floats()))
def test_terrain_slicer_json_inputs(tiles_json, solids_json, inference, step, margin):
    coords = np.array([0, 0, 0, 10, 0, 0, 0, 10, 0], np.float64).tobytes()
    s = q.TerrainSlicer(["a"], coords, [0, 9], np.array([0, 1, 2], np.uint32).tobytes(), [0, 3], "[{}]", "[null]")
    try:
        doc, c, i = s.slice(tiles_json, solids_json, inference, 768.0, step, margin_m=margin)
    except ALLOWED:
        return
    d = json.loads(doc)
    assert len(d["tiles"]) == len(d["tile_ids"])
