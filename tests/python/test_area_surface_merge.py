import json
import math
import random
import struct
import threading

import pytest

import quenlor_core as q

PREFIX = 'surface "<job>": '


def u32(*v):
    return struct.pack(f"<{len(v)}I", *v)


def job(surfaces, values=None, tris=None, **root):
    """Buffers of one job: surfaces is [(id, metadata dict, [values])]."""
    ids = b"".join(s[0].encode() for s in surfaces)
    offs = [0]
    for s in surfaces:
        offs.append(offs[-1] + len(s[0].encode()))
    vals = [v for s in surfaces for v in s[2]]
    voffs = [0]
    for s in surfaces:
        voffs.append(voffs[-1] + len(s[2]))
    meta = dict(root)
    meta["surfaces"] = {s[0]: s[1] for s in surfaces}
    return [json.dumps(meta), ids, u32(*offs), struct.pack(f"<{len(vals)}d", *vals), u32(*voffs), tris]


def push(m, entry, args, sw=(0.0, 0.0)):
    return m.push_job(entry, *args, *sw)


def finish_meta(m):
    r = m.finish()
    return json.loads(r["metadata_json"]), r


def test_finished_state():
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError, match="^No surface results to merge$"):
        m.finish()
    with pytest.raises(ValueError, match="^surface merger is finished$"):
        m.finish()
    with pytest.raises(ValueError, match="^surface merger is finished$"):
        push(m, "e", job([("a", {}, [1.0])]))
    # The offset conversions come first, also on a finished merger.
    with pytest.raises(ValueError, match=r"^surface id offsets must contain complete little-endian u32 values$"):
        m.push_job("e", "{}", b"", b"\0" * 7, b"", u32(0), None, 0, 0)


def test_finish_after_success_is_finished():
    m = q.SurfaceAreaMerger()
    push(m, "e", job([("a", {}, [1.0])]))
    m.finish()
    with pytest.raises(ValueError, match="^surface merger is finished$"):
        m.finish()


def test_empty_job_counted_and_aggregates_only():
    m = q.SurfaceAreaMerger()
    m.push_job("e", '{"surfaces":{}}', b"", u32(0), b"", u32(0), None, 0, 0)
    with pytest.raises(ValueError, match="^No surface results to merge$"):
        m.finish()
    m = q.SurfaceAreaMerger()
    m.push_job("e", '{"surfaces":{},"aggregates":{"g":{"b":1}}}', b"", u32(0), b"", u32(0), None, 0, 0)
    meta, r = finish_meta(m)
    assert meta == {"surfaces": {}, "aggregates": {"g": {"b": 1}}, "min-legend": 0.0, "max-legend": 0.0, "sensor-count": 0}
    assert r["entries"] == []
    assert list(r) == ["metadata_json", "entries"]


OFFSET_CASES = [
    # (id_offsets, value_offsets, triangles, message)
    (b"", u32(0), None, PREFIX + "surface id offsets must bound every surface"),
    (b"\0" * 7, u32(0), None, "surface id offsets must contain complete little-endian u32 values"),
    (u32(0), b"\0" * 5, None, "value offsets must contain complete little-endian u32 values"),
    (u32(0), u32(0), (b"", b"\0", b"", b"", b""), "cell triangle offsets must contain complete little-endian u32 values"),
    (u32(0), u32(0), (b"", u32(0), b"\0", b"", b""), "cell indices must contain complete little-endian i32 values"),
    (u32(0), u32(0), (b"", u32(0), b"", b"\0\0", b""), "cell index offsets must contain complete little-endian u32 values"),
    (u32(0), u32(1), None, PREFIX + "value offsets must bound every surface"),
    (u32(1), u32(0), None, PREFIX + "surface id offsets must bound every surface"),
    (u32(0), u32(0), (b"\0" * 9, u32(0), b"", u32(0), b""), PREFIX + "cell triangles must contain complete little-endian f64 values"),
    (u32(0), u32(0), (b"", u32(0), b"", u32(0), b"\1"), PREFIX + "cell triangle presence must name every surface"),
    (u32(0), u32(0), (b"", u32(0), b"", u32(1), b""), PREFIX + "cell index offsets must bound every surface"),
    (u32(0), u32(0), (b"", u32(1), b"", u32(0), b""), PREFIX + "cell triangle offsets must bound every surface"),
]


@pytest.mark.parametrize("id_offsets, value_offsets, tris, message", OFFSET_CASES)
def test_buffer_refusals(id_offsets, value_offsets, tris, message):
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError) as e:
        m.push_job("e", '{"surfaces":{}}', b"", id_offsets, b"", value_offsets, tris, 0, 0)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "meta, message",
    [
        ("[1]", "invalid type: sequence, expected a map at line 1 column 0"),
        ("{", "EOF while parsing an object at line 1 column 1"),
        ('{"surfaces":{}} x', "trailing characters at line 1 column 17"),
        ("{}", "job metadata must contain a surfaces object"),
        ('{"surfaces":[]}', "job metadata must contain a surfaces object"),
        ('{"surfaces":{"a":{},"b":{}}}', "job metadata must name every surface exactly once"),
        ('{"surfaces":{"b":{}}}', "job metadata is missing a surface"),
        ('{"surfaces":{"a":5}}', "job metadata is missing a surface"),
        ('{"surfaces":{"a":{}},"aggregates":[]}', "surface aggregates must be an object"),
    ],
)
def test_metadata_refusals(meta, message):
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError) as e:
        m.push_job("e", meta, b"a", u32(0, 1), struct.pack("<d", 1), u32(0, 1), None, 0, 0)
    assert str(e.value) == PREFIX + message


def test_bad_utf8_id_and_repeated_id_in_job():
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError, match="surface ids must be UTF-8"):
        m.push_job("e", '{"surfaces":{"a":{}}}', b"\xff", u32(0, 1), b"", u32(0, 0), None, 0, 0)
    with pytest.raises(ValueError, match="job metadata"):
        m.push_job("e", '{"surfaces":{"a":{},"b":{}}}', b"aa", u32(0, 1, 2), b"", u32(0, 0, 0), None, 0, 0)


def test_duplicate_surface_id_keeps_first_and_accepts_correction():
    m = q.SurfaceAreaMerger()
    push(m, "j1", job([("s", {}, [1.0])]))
    with pytest.raises(ValueError) as e:
        push(m, "j2", job([("t", {}, [2.0]), ("s", {}, [3.0])], aggregates={"g": {"b": 1}}))
    assert str(e.value) == 'duplicate surface id "s" while merging entry "j2"'
    push(m, "j2", job([("t", {}, [2.0])], aggregates={"g": {"b": 1}}))
    meta, r = finish_meta(m)
    assert [x["key"] for x in r["entries"]] == ["s", "t"]
    assert meta["aggregates"] == {"g": {"b": 1}}


@pytest.mark.parametrize("aggregates", [
    '{ "g" : { "b1" : {"area": 1.50, "mean": 2}, "b2": [1e2, "\\u00e9\\n", -5], "b3": null } }',
    '{"g":{"b1":{"area":1},"b2":2,"b1":{"x":[1,{"y":1,"y":2}]}}}',
    '{"g":{"a":1},"h":{"b":2},"g":{"c":3,"a":[]}}',
    '{"g\\n":{"\\u0041":true,"A":false,"\\ud83d\\ude00":"\\/"}}',
])
def test_aggregates_text_as_read(aggregates):
    # Blanks, escapes, number forms and repeated names: the merged text holds what the text
    # means (a name given twice: its first place, its last value), written compactly.
    m = q.SurfaceAreaMerger()
    m.push_job("e", '{"surfaces":{},"aggregates":' + aggregates + "}", b"", u32(0), b"", u32(0), None, 0, 0)
    text = m.finish()["metadata_json"]
    assert " " not in text and "\n" not in text
    got = json.loads(text)["aggregates"]
    want = json.loads(aggregates)
    assert json.dumps(got) == json.dumps(want)


def test_duplicate_building_in_group_and_across_groups():
    m = q.SurfaceAreaMerger()
    push(m, "j1", job([], aggregates={"g": {"b": 1}}))
    with pytest.raises(ValueError) as e:
        push(m, "j2", job([("s", {}, [])], aggregates={"h": {"b": 2}, "g": {"b": 3}}))
    assert str(e.value) == 'duplicate building id "b" in aggregates group "g" while merging entry "j2"'
    push(m, "j3", job([], aggregates={"h": {"b": 2}}))
    meta, r = finish_meta(m)
    assert meta["aggregates"] == {"g": {"b": 1}, "h": {"b": 2}}
    assert r["entries"] == []  # the refused job left nothing behind
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError, match='^Response shape mismatch for entry "j"'):
        push(m, "j", job([], aggregates={"g": 5}))


def tri_job(slots, cells, present=b"\x01", cell_offsets=None):
    vals = [v for s in slots for v in s]
    offs = [0]
    for s in slots:
        offs.append(offs[-1] + len(s))
    co = cell_offsets or u32(0, len(cells))
    return (struct.pack(f"<{len(vals)}d", *vals), u32(*offs), struct.pack(f"<{len(cells)}i", *cells), co, present)


def test_cell_triangles():
    slot = [float(i) for i in range(10)]
    m = q.SurfaceAreaMerger()
    push(m, "j", job([("s", {}, [1.0, 2.0, 3.0])], tris=tri_job([slot], [0, -1, 0])), sw=(100.0, 200.0))
    _, r = finish_meta(m)
    e = r["entries"][0]
    moved = [100.0, 201.0, 2.0, 103.0, 204.0, 5.0, 106.0, 207.0, 8.0, 9.0]
    assert struct.unpack("<20d", e["triangle_values"]) == tuple(moved * 2)
    assert e["triangle_offsets"] == u32(0, 10, 20)
    assert e["triangle_mask"] == b"\x01\x00\x01"
    assert e["has_cell_tris"] is True

    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError, match=r'^surface "<job>": cell triangle slot is out of range$'):
        push(m, "j", job([("s", {}, [1.0])], tris=tri_job([slot], [1])))

    # present 0 with cells: nothing; present without cells: the lone offset 0.
    m = q.SurfaceAreaMerger()
    push(m, "j", job([("s", {}, [1.0]), ("t", {}, [])], tris=tri_job([slot], [0], b"\x00\x01", u32(0, 1, 1))))
    _, r = finish_meta(m)
    s, t = r["entries"]
    assert (s["triangle_values"], s["triangle_offsets"], s["triangle_mask"], s["has_cell_tris"]) == (b"", b"", b"", False)
    assert (t["triangle_values"], t["triangle_offsets"], t["triangle_mask"], t["has_cell_tris"]) == (b"", u32(0), b"", True)


@pytest.mark.parametrize(
    "origin, sw, expected",
    [
        ([1, 2, 3], (100, 200), '"origin":[101.0,202.0,3]'),
        ([1], (100, 200), '"origin":[1]'),
        ("x", (100, 200), '"origin":"x"'),
        (["a", 2], (100, 200), None),
        ([1, 2], (math.inf, 0), None),
    ],
)
def test_origins(origin, sw, expected):
    m = q.SurfaceAreaMerger()
    args = job([("s", {"origin": origin}, [1.0])])
    if expected is None:
        with pytest.raises(ValueError, match="^surface response contains a non-numeric coordinate$"):
            push(m, "j", args, sw)
        return
    push(m, "j", args, sw)
    assert expected in m.finish()["metadata_json"]


def test_sensor_counts_versions_legends():
    m = q.SurfaceAreaMerger()
    push(m, "a", job([("s1", {}, [])], **{"sensor-count": 5, "min-legend": 3, "max-legend": 4, "synth-params": {"surfgrid-version": 6}}))
    push(m, "b", job([("s2", {}, [])], **{"sensor-count": 7, "min-legend": 1}))
    push(m, "c", job([("s3", {}, [])], **{"sensor-count": 5.0, "synth-params": {"surfgrid-version": 6}}))
    with pytest.raises(ValueError) as e:
        push(m, "d", job([("s4", {}, [])], **{"synth-params": {"surfgrid-version": 7}}))
    assert str(e.value).startswith('mixed surface-grid versions: entry "a" was synthesized with surfgrid-version 6, entry "d" with 7.')
    meta, _ = finish_meta(m)
    assert (meta["sensor-count"], meta["min-legend"], meta["max-legend"]) == (12, 1.0, 4.0)
    assert list(meta) == ["surfaces", "aggregates", "min-legend", "max-legend", "sensor-count"]


def test_version_pinned_by_push_refused_at_the_move():
    m = q.SurfaceAreaMerger()
    with pytest.raises(ValueError, match="non-numeric"):
        push(m, "a", job([("s", {"origin": ["x", 1]}, [])], **{"synth-params": {"surfgrid-version": 6}}))
    with pytest.raises(ValueError, match='entry "a" was synthesized with surfgrid-version 6, entry "b" with 7'):
        push(m, "b", job([("t", {}, [])], **{"synth-params": {"surfgrid-version": 7}}))


def test_binding_refusals():
    m = q.SurfaceAreaMerger()
    args = job([("s", {}, [1.0])])
    with pytest.raises(TypeError, match="argument 'triangles'"):
        m.push_job("e", *args[:5], [b""] * 5, 0, 0)
    with pytest.raises(ValueError, match="^triangles must be None or a tuple of 5 bytes objects$"):
        m.push_job("e", *args[:5], (b"",) * 4, 0, 0)
    with pytest.raises(TypeError, match="argument 'ids'"):
        m.push_job("e", args[0], bytearray(args[1]), *args[2:], 0, 0)
    with pytest.raises(TypeError, match="argument 'entry_id'"):
        m.push_job(b"e", *args, 0, 0)
    with pytest.raises(TypeError):
        q.SurfaceAreaMerger(1)


def test_concurrent_call_refused():
    # Two threads push at once. Whichever call takes the merger first keeps it until the other call
    # has come back (its sw_x is read while it holds the merger, and the reading waits for that),
    # so the calls overlap however the threads are scheduled: the later call is refused, the
    # holder's goes through, and the refused job leaves nothing in the merged area.
    m = q.SurfaceAreaMerger()
    values = {"a": [1.0], "b": [2.0, 3.0, 4.0]}
    jobs = {name: job([(name, {}, v)], **{"sensor-count": len(v)}) for name, v in values.items()}
    returned = {name: threading.Event() for name in jobs}
    start = threading.Barrier(len(jobs), timeout=60)
    outcome, other_came_back = {}, {}

    class HeldOffset:
        def __init__(self, name):
            self.name = name

        def __float__(self):
            other = "b" if self.name == "a" else "a"
            other_came_back[self.name] = returned[other].wait(timeout=60)
            return 0.0

    def call(name):
        start.wait()
        try:
            push(m, name, jobs[name], sw=(HeldOffset(name), 0.0))
            outcome[name] = None
        except Exception as e:  # noqa: BLE001
            outcome[name] = e
        finally:
            returned[name].set()

    threads = [threading.Thread(target=call, args=(name,)) for name in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = [name for name, e in outcome.items() if e is not None]
    assert len(refused) == 1, outcome
    e = outcome[refused[0]]
    assert type(e) is RuntimeError and str(e) == "surface merger is in use by another call"
    held = "b" if refused[0] == "a" else "a"
    # The refused call came back while the other held the merger, and read none of its arguments.
    assert other_came_back == {held: True}
    meta, r = finish_meta(m)
    assert list(meta["surfaces"]) == [held]
    kept = values[held]
    assert [(e["key"], e["values"]) for e in r["entries"]] == [(held, struct.pack(f"<{len(kept)}d", *kept))]
    assert meta["sensor-count"] == len(kept)


def reference(jobs):
    """The merge written from its rules in Python: json for the metadata, struct for columns."""
    surfaces, aggregates, entries = {}, {}, []
    sensor, lo, hi = 0, None, None
    for entry_id, meta, sw, tris_per_surface in jobs:
        for sid, sm in meta["surfaces"].items():
            sm = json.loads(json.dumps(sm))
            if isinstance(sm.get("origin"), list) and len(sm["origin"]) >= 2:
                sm["origin"][0] = float(sm["origin"][0] + sw[0])
                sm["origin"][1] = float(sm["origin"][1] + sw[1])
            surfaces[sid] = sm
            vals, cells = tris_per_surface[sid]
            e = {"key": sid, "values": struct.pack(f"<{len(vals)}d", *vals)}
            if cells is None:
                e.update(triangle_values=b"", triangle_offsets=b"", triangle_mask=b"", has_cell_tris=False)
            else:
                tv, to, mask = [], [0], []
                for c in cells:
                    mask.append(0 if c is None else 1)
                    if c is not None:
                        c = list(c)
                        for k in range(0, len(c) // 3 * 3, 3):
                            c[k] += sw[0]
                            c[k + 1] += sw[1]
                        tv += c
                        to.append(len(tv))
                e.update(triangle_values=struct.pack(f"<{len(tv)}d", *tv), triangle_offsets=u32(*to),
                         triangle_mask=bytes(mask), has_cell_tris=True)
            entries.append(e)
        for g, bs in meta.get("aggregates", {}).items():
            aggregates.setdefault(g, {}).update(bs)
        sensor += meta.get("sensor-count", 0)
        if "min-legend" in meta:
            lo = meta["min-legend"] if lo is None else min(lo, meta["min-legend"])
        if "max-legend" in meta:
            hi = meta["max-legend"] if hi is None else max(hi, meta["max-legend"])
    return {"surfaces": surfaces, "aggregates": aggregates, "min-legend": float(lo or 0), "max-legend": float(hi or 0),
            "sensor-count": sensor}, entries


def test_random_jobs_equal_python_reference():
    rng = random.Random(3)
    m = q.SurfaceAreaMerger()
    jobs = []
    n = 0
    for j in range(12):
        surfaces, per, slots, cells_all, present, cell_offs = [], {}, [], [], bytearray(), [0]
        for k in range(rng.randrange(0, 5)):
            sid = f"s{n}"
            n += 1
            cells = rng.randrange(0, 6)
            vals = [rng.uniform(-5, 5) for _ in range(cells)]
            sm = {"origin": [rng.randrange(-9, 9), rng.uniform(0, 1), 2], "nu": cells}
            surfaces.append((sid, sm, vals))
            if rng.random() < 0.6:
                present.append(1)
                cl = []
                for _ in range(cells):
                    if rng.random() < 0.3:
                        cells_all.append(-1)
                        cl.append(None)
                    else:
                        slot = [rng.uniform(0, 9) for _ in range(rng.choice([0, 9, 10, 18]))]
                        cells_all.append(len(slots))
                        slots.append(slot)
                        cl.append(slot)
                per[sid] = (vals, cl)
            else:
                present.append(0)
                cells_all += [-1] * cells
                per[sid] = (vals, None)
            cell_offs.append(len(cells_all))
        root = {"aggregates": {f"g{j % 3}": {f"b{j}_{i}": i for i in range(3)}}, "sensor-count": rng.randrange(100),
                "min-legend": rng.uniform(0, 1), "max-legend": rng.uniform(1, 2)}
        tris = tri_job(slots, cells_all, bytes(present), u32(*cell_offs)) if surfaces else None
        args = job(surfaces, tris=tris, **root)
        sw = (rng.uniform(-1000, 1000), rng.uniform(-1000, 1000))
        push(m, f"job{j}", args, sw)
        jobs.append((f"job{j}", json.loads(args[0]), sw, per))
    meta, r = finish_meta(m)
    want_meta, want_entries = reference(jobs)
    assert meta == want_meta
    assert r["entries"] == want_entries
