import gc
import gzip
import io
import json
import math
import random
import struct
import threading
import zipfile

import pytest

import quenlor_core as q

LIMITS = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)

KEYS = ["fallback_reasons", "surface_count", "ids", "origin", "u_axis", "v_axis", "grid_size", "area", "mean", "peak",
        "values_dtype", "value_divisor", "values_valid", "values", "cell_area", "nu", "nv", "cell_offsets",
        "cell_area_state", "outline", "outline_offsets", "extra_json", "aggregates_json", "min_legend", "max_legend",
        "sensor_count", "triangles", "fallbacks", "job_order"]


def surface(nu=2, nv=1, values=None, origin=(0.0, 0.0, 0.0), **extra):
    s = {"origin": list(origin), "u-axis": [1.0, 0.0, 0.0], "v-axis": [0.0, 0.0, 1.0], "grid-size": 1.0, "nu": nu,
         "nv": nv, "values": list(values if values is not None else [1.0] * (nu * nv)), "area": 2.0, "mean": 1.0,
         "peak": 1.0}
    s.update(extra)
    return s


def gz(doc):
    return gzip.compress(json.dumps(doc).encode())


def zp(doc):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("result.json", json.dumps(doc))
    return buf.getvalue()


def join(docs, ids, anchors=None, **kw):
    archives = [gz(d) if i % 2 == 0 else zp(d) for i, d in enumerate(docs)]
    anchors = anchors if anchors is not None else [0.0] * (2 * len(docs))
    return q.join_surface_jobs(archives, ids, anchors, **LIMITS, **kw)


def err(docs, ids, anchors=None, **kw):
    with pytest.raises(ValueError) as e:
        join(docs, ids, anchors, **kw)
    return str(e.value)


def py_natural(a, b):
    a, b = a.encode(), b.encode()
    i = j = 0
    while i < len(a) and j < len(b):
        if 48 <= a[i] <= 57 and 48 <= b[j] <= 57:
            ie, je = i, j
            while ie < len(a) and 48 <= a[ie] <= 57:
                ie += 1
            while je < len(b) and 48 <= b[je] <= 57:
                je += 1
            ra, rb = a[i:ie].lstrip(b"0"), b[j:je].lstrip(b"0")
            if len(ra) != len(rb):
                return -1 if len(ra) < len(rb) else 1
            if ra != rb:
                return -1 if ra < rb else 1
            i, j = ie, je
            continue
        if a[i] != b[j]:
            return -1 if a[i] < b[j] else 1
        i += 1
        j += 1
    if i < len(a) or j < len(b):
        return 1 if i < len(a) else -1
    return (a > b) - (a < b)


@pytest.mark.parametrize(
    "ids, order",
    [
        (["job10", "job9", "job09"], [2, 1, 0]),
        (["tile-10", "tile-2"], [1, 0]),
        (["ab", "a1"], [1, 0]),
        (["a0", "a"], [1, 0]),
        (["job2", "job02"], [1, 0]),
        (["x", "x", "x"], [0, 1, 2]),
    ],
)
def test_natural_order(ids, order):
    docs = [{"surfaces": {f"s{i}": surface()}} for i in range(len(ids))]
    assert join(docs, ids)["job_order"] == order


def test_natural_order_matches_python_comparator():
    import functools

    rng = random.Random(5)
    alphabet = "ab0129-é"
    ids = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 7))) for _ in range(40)]
    docs = [{"surfaces": {f"s{i}": surface()}} for i in range(len(ids))]
    want = sorted(range(len(ids)), key=functools.cmp_to_key(lambda x, y: py_natural(ids[x], ids[y])))
    assert join(docs, ids)["job_order"] == want


def test_error_order():
    assert err([], []) == "No surface results to merge"
    assert err([{"surfaces": {}}] * 3, ["a", "b", "c"], [0.0] * 5) == "archives, entry_ids, anchors and job_ids must name the same jobs"
    assert err([{"surfaces": {}}] * 3, ["a", "b", "c"], job_ids=["x", "y"]) == \
        "archives, entry_ids, anchors and job_ids must name the same jobs"
    # Lengths come before any archive is opened.
    with pytest.raises(ValueError, match="must name the same jobs"):
        q.join_surface_jobs([b"junk"], [], [], **LIMITS)
    # Jobs 1 and 3 fail: job 1's message, whatever the canonical order.
    archives = [gz({"surfaces": {}}), b"junk1", gz({"surfaces": {}}), b"zz"]
    with pytest.raises(ValueError, match="^result content is not a ZIP or GZIP archive$"):
        q.join_surface_jobs(archives, ["d", "c", "b", "a"], [0.0] * 8, **LIMITS)


def test_non_surface_text_unquoted():
    archives = [gz({"surfaces": {"s": surface()}}), gzip.compress(b'{"kind": "grid"}')]
    with pytest.raises(ValueError) as e:
        q.join_surface_jobs(archives, ["a", 'we"ird\n'], [0.0] * 4, **LIMITS)
    assert str(e.value) == 'surface entry we"ird\n returned a non-surface result'


def test_duplicate_ids_versions_aggregates():
    assert err([{"surfaces": {"s": surface()}}, {"surfaces": {"s": surface()}}], ["b", "a"]) == \
        'duplicate surface id "s" while merging entry "b"'
    v = lambda x: {"surfgrid-version": x}  # noqa: E731
    docs = [{"surfaces": {"s1": surface()}, "synth-params": v(6)}, {"surfaces": {"s2": surface()}},
            {"surfaces": {"s3": surface()}, "synth-params": v(7)}]
    assert err(docs, ["j1", "j2", "j3"]).startswith(
        'mixed surface-grid versions: entry "j1" was synthesized with surfgrid-version 6, entry "j3" with 7.')
    docs[2]["synth-params"] = v(7.0)
    join(docs, ["j1", "j2", "j3"])
    docs[2]["synth-params"] = v(-1)
    join(docs, ["j1", "j2", "j3"])
    assert err([{"surfaces": {"s": surface()}, "aggregates": None}], ["e"]) == \
        'Response shape mismatch for entry "e": expected a surface-shaped response'
    r = join([{"surfaces": {"s": surface()}}], ["e"])
    assert r["aggregates_json"] == "{}"
    assert err([{"surfaces": {}, "aggregates": {"g": {"b": 1}}}, {"surfaces": {}, "aggregates": {"g": {"b": 2}}}],
               ["1", "2"]) == 'duplicate building id "b" in aggregates group "g" while merging entry "2"'


def test_nan_anchor_and_empty_runs():
    assert err([{"surfaces": {"s": surface()}}], ["e"], [math.nan, 0.0]) == "surface response contains a non-numeric coordinate"
    r = join([{"surfaces": {}, "aggregates": {"g": {"b": 1}}}], ["e"], [math.nan, 0.0])
    assert r["surface_count"] == 0 and r["cell_offsets"] == struct.pack("<I", 0)
    assert err([{"surfaces": {}}], ["e"]) == "No surface results to merge"


def test_offsets_extras_legends_counts():
    a = {"surfaces": {f"a{i}": surface(nu=n, nv=1) for i, n in enumerate([3, 3, 4])}, "min-legend": 3,
         "sensor-count": 2**64 - 2}
    b = {"surfaces": {"b0": surface(nu=2, nv=1), "b1": surface(nu=2, nv=1, tag="x", colour=[1, 2])}, "min-legend": 1,
         "max-legend": 9.5, "sensor-count": 5}
    r = join([a, b], ["job1", "job2"], [10.0, 20.0, 0.0, 0.0])
    assert list(r) == KEYS
    assert struct.unpack("<6I", r["cell_offsets"])[-1] == 14
    assert len(r["ids"]) == 5 and r["ids"] == ["a0", "a1", "a2", "b0", "b1"]
    assert json.loads(r["extra_json"]) == {"4": {"tag": "x", "colour": [1, 2]}}
    assert (r["min_legend"], r["max_legend"], r["sensor_count"]) == (1.0, 9.5, 2**64 - 1)
    assert struct.unpack("<3d", r["origin"][:24]) == (10.0, 20.0, 0.0)
    assert r["outline"] is None and r["outline_offsets"] is None and r["triangles"] is None
    assert r["fallback_reasons"] == [] and r["fallbacks"] == []


def test_join_equals_python_reference():
    rng = random.Random(9)
    docs, ids, anchors = [], [], []
    k = 0
    for j in range(6):
        surfaces = {}
        for _ in range(rng.randrange(0, 4)):
            nu, nv = rng.randrange(1, 4), rng.randrange(1, 3)
            vals = [rng.choice([None, rng.uniform(0, 30)]) for _ in range(nu * nv)]
            extra = {"cell-area": [rng.uniform(0, 1) for _ in range(nu * nv)]} if rng.random() < 0.5 else {}
            surfaces[f"s{k}"] = surface(nu, nv, vals, origin=(rng.uniform(-5, 5), rng.uniform(-5, 5), 1.5), **extra)
            k += 1
        docs.append({"surfaces": surfaces, "aggregates": {f"g{j % 2}": {f"b{j}": j}}})
        ids.append(f"job{rng.randrange(100)}")
        anchors += [rng.uniform(-100, 100), rng.uniform(-100, 100)]
    r = join(docs, ids, anchors)
    order = r["job_order"]
    want_ids, origin, cells, offsets = [], [], [], [0]
    any_area = False
    for g in order:
        for sid, s in docs[g]["surfaces"].items():
            want_ids.append(sid)
            origin += [s["origin"][0] + anchors[2 * g], s["origin"][1] + anchors[2 * g + 1], s["origin"][2]]
            cells += [math.nan if v is None else v for v in s["values"]]
            offsets.append(len(cells))
            any_area = any_area or "cell-area" in s
    assert r["ids"] == want_ids
    assert struct.unpack(f"<{len(origin)}d", r["origin"]) == tuple(origin)
    assert struct.unpack(f"<{len(offsets)}I", r["cell_offsets"]) == tuple(offsets)
    got = struct.unpack(f"<{len(cells)}d", r["values"]) if r["values_dtype"] == "f8" else None
    assert got is not None and all((math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(got, cells))
    groups = {}
    for g in order:
        for name, members in docs[g]["aggregates"].items():
            groups.setdefault(name, {}).update(members)
    assert r["aggregates_json"] == json.dumps(groups, separators=(",", ":"))
    assert len(r["cell_area"]) == (4 * len(cells) if any_area else 0)


def test_store_captures_kept_on_failure_released_on_success():
    store = q.CaptureStore()
    store.remember("c1", b"capture-1")
    store.remember("c2", b"capture-2")
    bad = [{"surfaces": {"s": surface()}}, {"surfaces": {"s": surface()}}]
    with pytest.raises(ValueError):
        join(bad, ["a", "b"], store=store, job_ids=["c1", "c2"])
    assert len(store) == 2
    good = [{"surfaces": {"s": surface()}}, {"surfaces": {"t": surface()}}]
    join(good, ["a", "b"], store=store, job_ids=["c1", None])
    assert len(store) == 1
    join(good, ["a", "b"], job_ids=["c2", None])  # job_ids without a store: no captures
    assert len(store) == 1


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'archives'"):
        q.join_surface_jobs("ab", ["a"], [0.0, 0.0], **LIMITS)
    with pytest.raises(TypeError, match="argument 'archives'"):
        q.join_surface_jobs([bytearray(b"x")], ["a"], [0.0, 0.0], **LIMITS)
    with pytest.raises(TypeError, match="argument 'store'"):
        q.join_surface_jobs([gz({"surfaces": {}})], ["a"], [0.0, 0.0], store=object(), **LIMITS)
    with pytest.raises(OverflowError):
        q.join_surface_jobs([gz({"surfaces": {}})], ["a"], [0.0, 0.0], **dict(LIMITS, max_cells=-1))
    with pytest.raises(TypeError, match="max_cells"):
        q.join_surface_jobs([], [], [], max_total_bytes=1, max_metadata_bytes=1, max_triangle_values=1)


def test_archives_held_while_the_lock_is_released():
    docs = [{"surfaces": {f"s{i}_{k}": surface(nu=20, nv=20) for k in range(20)}} for i in range(8)]

    class Volatile:
        """A sequence whose items exist only while the call holds them."""

        def __len__(self):
            return len(docs)

        def __getitem__(self, i):
            if i >= len(docs):
                raise IndexError(i)
            return gz(docs[i])

    r = q.join_surface_jobs(Volatile(), [f"j{i}" for i in range(8)], [0.0] * 16, **LIMITS)
    assert r["surface_count"] == 160
    # A list cleared by another thread during the call: the call either saw it whole (and joins
    # every job from the references it holds) or saw it empty; it never reads freed bytes.
    arch = [gz(d) for d in docs]
    names = [f"j{i}" for i in range(8)]
    outcome = []

    def run():
        try:
            outcome.append(q.join_surface_jobs(arch, names, [0.0] * 16, **LIMITS)["surface_count"])
        except ValueError as e:
            outcome.append(str(e))

    runner = threading.Thread(target=run)
    runner.start()
    arch.clear()
    gc.collect()
    runner.join()
    assert outcome[0] in (160, "archives, entry_ids, anchors and job_ids must name the same jobs")


# --- Outlines and cell triangles rebuilt from remembered captures -------------------------------

BOX = {"coordinates": [0, 0, 0, 10, 0, 0, 10, 8, 0, 0, 8, 0, 0, 0, 12, 10, 0, 12, 10, 8, 12, 0, 8, 12],
       "indices": [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                   3, 0, 4, 3, 4, 7]}
CAPTURE = json.dumps({"v": 1, "geometries": {"b": BOX}, "ground-geometry": None}).encode()
ECHO = {"mode": "facades", "grid-size": 2.0, "offset": 0.1, "max-sensors": 100000, "partial-cells": True,
        "min-coverage": 0.05, "emit-cell-tris": False, "surfgrid-version": 7}
VERSION7 = "params agree \u2014 the geometry itself differs (conform? terrain?)"


def synthesis(emit=True):
    return q.synthesize_surfaces_from_capture(CAPTURE, "facades", 2.0, 0.1, 100000, partial_cells=True,
                                              min_coverage=0.05, emit_cell_tris=emit)


def box_doc(syn, **root):
    surfaces = {f["key"]: surface(f["nu"], f["nv"]) for f in syn["frames"]}
    doc = {"surfaces": surfaces, "sensor-layout-hash": syn["sensor_layout_hash"], "synth-params": dict(ECHO)}
    doc.update(root)
    return doc


def stored(*captures):
    store = q.CaptureStore()
    for i, c in enumerate(captures):
        if c is not None:
            store.remember(f"c{i}", c)
    return store, [f"c{i}" if c is not None else None for i, c in enumerate(captures)]


def u32s(b):
    return list(struct.unpack(f"<{len(b) // 4}I", b))


def test_real_capture_rebuilt_like_its_synthesis():
    syn = synthesis()
    store, job_ids = stored(CAPTURE)
    r = join([box_doc(syn)], ["e"], store=store, job_ids=job_ids, emit_cell_tris=True)
    assert r["fallbacks"] == [] and r["fallback_reasons"] == []
    offsets = u32s(syn["cell_tris_offsets"])
    tris = syn["cell_tris"]
    cells = [c for f in syn["frames"] for c in f["cells"]]
    want_positions = b"".join(tris[4 * offsets[c]:4 * offsets[c + 1]] for c in cells if c is not None)
    t = r["triangles"]
    assert t["positions"] == [want_positions]
    assert t["drawn"] == bytes(c is not None for c in cells)
    running, want_offsets = 0, [0]
    for c in cells:
        running += 0 if c is None else (offsets[c + 1] - offsets[c]) // 9
        want_offsets.append(running)
    assert u32s(t["cell_offsets"]) == want_offsets
    assert t["group_engaged"] == b"\x01" and u32s(t["group_surfaces"]) == [0, len(syn["frames"])]
    assert u32s(t["group_triangles"]) == [0, running]
    outline_offsets = u32s(r["outline_offsets"])
    assert len(outline_offsets) == len(syn["frames"]) + 1 and outline_offsets[-1] > 0
    assert len(r["outline"]) == 4 * 6 * outline_offsets[-1]
    assert len(store) == 0  # released after the join
    # Without cell triangles: the same outline, no table, no positions.
    store, job_ids = stored(CAPTURE)
    plain = join([box_doc(syn)], ["e"], store=store, job_ids=job_ids)
    assert plain["triangles"] is None and plain["fallbacks"] == []
    assert (plain["outline"], plain["outline_offsets"]) == (r["outline"], r["outline_offsets"])


def test_reason_table():
    syn = synthesis()
    base = box_doc(syn)
    cases = [
        (dict(base, **{"sensor-layout-hash": ""}), CAPTURE, "no_hash"),
        (dict(base, **{"sensor-layout-hash": 42}), CAPTURE, "no_hash"),
        ({k: v for k, v in base.items() if k != "synth-params"}, CAPTURE, "no_echo"),
        (dict(base, **{"synth-params": dict(ECHO, mode="Facades")}), CAPTURE, "no_echo"),
        (base, b"not a capture", "synth_error"),
    ]
    for doc, capture, reason in cases:
        store, job_ids = stored(capture)
        r = join([doc], ["e"], store=store, job_ids=job_ids)
        assert [f[:2] for f in r["fallbacks"]] == [(0, reason)], reason
        assert r["fallback_reasons"] == [reason]
        assert r["outline_offsets"] == struct.pack("<I", 0) * (len(syn["frames"]) + 1) and r["outline"] == b""
    store, job_ids = stored(b"not a capture")
    detail = join([base], ["e"], store=store, job_ids=job_ids)["fallbacks"][0][2]
    assert detail and len(detail) <= 200
    # not_clipped only when cell triangles are asked for.
    unclipped = dict(base, **{"synth-params": dict(ECHO, **{"partial-cells": False})})
    store, job_ids = stored(CAPTURE)
    assert join([unclipped], ["e"], store=store, job_ids=job_ids, emit_cell_tris=True)["fallbacks"] == \
        [(0, "not_clipped", None)]
    store, job_ids = stored(CAPTURE)
    assert [f[1] for f in join([unclipped], ["e"], store=store, job_ids=job_ids)["fallbacks"]] == ["hash_mismatch"]


def server_doc(syn, n_tris=1, **root):
    doc = box_doc(syn, **root)
    for s in doc["surfaces"].values():
        s["cell-tris"] = [[0.5] * (9 * n_tris) if i % 2 == 0 else None for i in range(s["nu"] * s["nv"])]
    return doc


def test_server_triangles_with_and_without_capture():
    syn = synthesis()
    doc = server_doc(syn)
    cells = sum(f["nu"] * f["nv"] for f in syn["frames"])
    server_drawn = bytes(i % 2 == 0 for f in syn["frames"] for i in range(f["nu"] * f["nv"]))
    want_positions = struct.pack("<f", 0.5) * (9 * server_drawn.count(1))
    # Without a capture and with cell triangles: engaged, zero outline, no fallback.
    r = join([doc], ["e"], emit_cell_tris=True)
    assert r["fallbacks"] == [] and r["outline"] == b""
    assert r["outline_offsets"] == struct.pack("<I", 0) * (len(syn["frames"]) + 1)
    t = r["triangles"]
    assert t["drawn"] == server_drawn and t["positions"] == [want_positions]
    assert u32s(t["cell_offsets"])[-1] == server_drawn.count(1) and len(t["cell_offsets"]) == 4 * (cells + 1)
    # Without a capture and without cell triangles: ignored.
    r = join([doc], ["e"])
    assert r["outline"] is None and r["triangles"] is None and r["fallbacks"] == []
    # With a capture: already present, the server's cells kept, the outline rebuilt.
    store, job_ids = stored(CAPTURE)
    r = join([doc], ["e"], store=store, job_ids=job_ids, emit_cell_tris=True)
    assert r["fallbacks"] == [(0, "already_present", None)] and r["fallback_reasons"] == []
    assert r["triangles"]["drawn"] == server_drawn and r["triangles"]["positions"] == [want_positions]
    assert u32s(r["outline_offsets"])[-1] > 0
    # ... and when that rebuild fails, the reason follows, and the outline stays empty.
    store, job_ids = stored(b"not a capture")
    r = join([doc], ["e"], store=store, job_ids=job_ids, emit_cell_tris=True)
    assert [f[1] for f in r["fallbacks"]] == ["already_present", "synth_error"]
    assert r["outline"] == b"" and r["triangles"]["drawn"] == server_drawn
    # With a capture but without cell triangles: the server's triangles are not taken.
    store, job_ids = stored(CAPTURE)
    r = join([doc], ["e"], store=store, job_ids=job_ids)
    assert r["fallbacks"] == [] and r["triangles"] is None and u32s(r["outline_offsets"])[-1] > 0


def test_mismatches():
    syn = synthesis()
    frames = syn["frames"]
    first = frames[0]["key"]

    def rebuilt(doc):
        store, job_ids = stored(CAPTURE)
        return join([doc], ["e"], store=store, job_ids=job_ids)["fallbacks"]

    assert rebuilt(box_doc(syn, **{"sensor-layout-hash": "0" * 64})) == [(0, "hash_mismatch", VERSION7)]
    v6 = box_doc(syn, **{"synth-params": dict(ECHO, **{"surfgrid-version": 6})})
    assert rebuilt(v6) == [(0, "hash_mismatch", "surfgrid-version: local=7 server=6")]
    missing = box_doc(syn)
    del missing["surfaces"][first]
    assert rebuilt(missing) == [(0, "frame_mismatch", None)]
    unknown = box_doc(syn)
    long_id = "\u00e9" + "x" * 239
    unknown["surfaces"] = {(long_id if k == first else k): v for k, v in unknown["surfaces"].items()}
    assert rebuilt(unknown) == [(0, "frame_mismatch", long_id[:200])]
    taller = box_doc(syn)
    f = frames[-1]
    taller["surfaces"][f["key"]] = surface(f["nu"], f["nv"] + 1)
    assert rebuilt(taller) == [(0, "frame_mismatch", f["key"])]


def test_fallbacks_follow_canonical_positions_and_cache_grows_a_held_capture():
    syn = synthesis()
    store = q.CaptureStore()
    store.remember("j1", CAPTURE)
    store.remember("j2", CAPTURE)  # the same capture, held by a job not in this run
    held = store.held_bytes
    bad = dict(box_doc(syn), **{"sensor-layout-hash": ""})
    docs = [box_doc(syn), bad]
    renamed = [{"surfaces": {f"{k}@{i}": v for k, v in d["surfaces"].items()}, **{k: v for k, v in d.items()
                                                                                 if k != "surfaces"}}
               for i, d in enumerate(docs)]
    r = join(renamed, ["job10", "job9"], store=store, job_ids=["j1", None])
    assert r["job_order"] == [1, 0]
    # job10 (canonical position 1) has renamed surfaces: its frames no longer match.
    assert r["fallbacks"] == [(1, "frame_mismatch", f"{syn['frames'][0]['key']}@0")]
    assert len(store) == 1 and store.held_bytes > held  # j2 keeps the capture and its cached synthesis
    # The cached synthesis serves the next join of the same capture.
    r = join([box_doc(syn)], ["e"], store=store, job_ids=["j2"])
    assert r["fallbacks"] == [] and len(store) == 0 and store.held_bytes == 0
