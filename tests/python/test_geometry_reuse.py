"""Reading the reuse state and planning geometry reuse."""
import json
import math
import random

import pytest

import quenlor_core as qc

A, B, C, D = "a" * 64, "b" * 64, "c" * 64, "d" * 64
MAL = "malformed reuse state schema_version=1: "


def plan(current, state, now, sizes=None):
    cur = current if isinstance(current, str) else json.dumps(current)
    st = state if isinstance(state, str) else json.dumps(state)
    sz = sizes if sizes is None or isinstance(sizes, str) else json.dumps(sizes)
    text = qc.plan_geometry_reuse(cur, st, now, sz)
    return json.loads(text), text


def refusal(current, state, now, sizes=None):
    with pytest.raises(ValueError) as info:
        plan(current, state, now, sizes)
    return str(info.value)


def doc(key, groups, ack=1.0, exp=100.0):
    return {"key": key, "groups": groups, "acknowledged_at": ack, "expires_at": exp}


def state(*docs, last=None):
    s = {"schema_version": 1, "documents": list(docs)}
    if last is not None:
        s["last_hashes"] = last
    return s


def P(reference=None, inline=(), upload=None):
    return {"reference": reference, "inline_groups": list(inline),
            "upload": None if upload is None else {"groups": upload}}


CUR3 = {"geometries": A, "vegetation": B, "ground-materials": C}
CUR2 = {"geometries": A, "context-geometry": C}

PLANS = [
    # fresh state
    (CUR3, {}, 5, P(None, ["ground-materials", "vegetation"], {"geometries": A})),
    (CUR3, state(), 5, P(None, ["ground-materials", "vegetation"], {"geometries": A})),
    # history without a match: B differs from A, context-geometry has no entry
    ({"geometries": B, "context-geometry": C}, state(last={"geometries": A}), 5,
     P(None, ["context-geometry", "geometries"])),
    # history with a match proposes only the matching group
    ({"geometries": A, "context-geometry": C}, state(last={"geometries": A}), 5,
     P(None, ["context-geometry"], {"geometries": A})),
    # only an expired document: not fresh, nothing uploaded
    (CUR2, state(doc("old", {"geometries": A}, exp=1.0)), 5, P(None, ["context-geometry", "geometries"])),
    # a live reference
    (CUR2, state(doc("k", {"geometries": A})), 5, P("k", ["context-geometry"])),
    # expires exactly now: not live
    (CUR2, state(doc("k", {"geometries": A}, exp=5.0)), 5, P(None, ["context-geometry", "geometries"])),
    # more groups first
    (CUR2, state(doc("one", {"geometries": A}, ack=5), doc("two", {"geometries": A, "context-geometry": C}, ack=1)), 5,
     P("two", [])),
    # later acknowledgement first
    (CUR2, state(doc("early", {"geometries": A}, ack=5), doc("late", {"geometries": A}, ack=7)), 5, P("late", ["context-geometry"])),
    # then the smaller key
    (CUR2, state(doc("b", {"geometries": A}, ack=5), doc("a", {"geometries": A}, ack=5)), 5, P("a", ["context-geometry"])),
    # +0.0 is later than -0.0 in the total order
    (CUR2, state(doc("neg", {"geometries": A}, ack=-0.0), doc("pos", {"geometries": A}, ack=0.0)), 5, P("pos", ["context-geometry"])),
    (CUR2, state(doc("pos", {"geometries": A}, ack=0.0), doc("neg", {"geometries": A}, ack=-0.0)), 5, P("pos", ["context-geometry"])),
    # vegetation and ground-materials documents are never candidates
    ({"vegetation": B, "geometries": A}, state(doc("v", {"vegetation": B})), 5, P(None, ["geometries", "vegetation"])),
    ({"ground-materials": C}, state(doc("g", {"ground-materials": C})), 5, P(None, ["ground-materials"])),
    # a document holding a group the request lacks is no candidate; a subset is
    ({"geometries": A}, state(doc("big", {"geometries": A, "context-geometry": C})), 5, P(None, ["geometries"])),
    ({"geometries": A, "context-geometry": C, "ground-geometry": D}, state(doc("sub", {"ground-geometry": D})), 5,
     P("sub", ["context-geometry", "geometries"])),
    # a hash that differs is no candidate
    (CUR2, state(doc("k", {"geometries": B})), 5, P(None, ["context-geometry", "geometries"])),
    # a version-2 state plans as fresh, whatever it holds
    (CUR2, {"schema_version": 2, "documents": 5}, 5, P(None, [], {"context-geometry": C, "geometries": A})),
    ({}, {}, 5, P(None, [])),
    # the array form of a known document
    (CUR2, state(["k", {"geometries": A}, 10, 20]), 15, P("k", ["context-geometry"])),
    # two "schema_version" members: the last counts
    (CUR2, '{"schema_version":2,"schema_version":1,"documents":[["k",{"geometries":"' + A + '"},1,9]]}', 5,
     P("k", ["context-geometry"])),
    ({"vegetation-instances": D}, {}, 5, P(None, [], {"vegetation-instances": D})),
    # repeated keys with equal maps are kept; the later acknowledgement wins
    (CUR2, state(doc("k", {"geometries": A}, ack=1), doc("k", {"geometries": A}, ack=3, exp=1)), 5, P("k", ["context-geometry"])),
]


@pytest.mark.parametrize("current, st, now, want", PLANS)
def test_plans(current, st, now, want):
    got, text = plan(current, st, now)
    assert got == want
    assert text == json.dumps(want, separators=(",", ":"))


@pytest.mark.parametrize("current, st, now, sizes, want", [
    ({"geometries": A}, state(doc("k", {"geometries": A})), 5, {"geometries": 4194303}, P(None, ["geometries"])),
    ({"geometries": A}, state(doc("k", {"geometries": A})), 5, {"geometries": 4194304}, P("k", [])),
    ({"geometries": A}, state(doc("k", {"geometries": A})), 5, {"other": 1}, P("k", [])),
    ({"geometries": A}, {}, 5, {"geometries": 4194303}, P(None, ["geometries"])),
    ({"geometries": A}, {}, 5, {"geometries": 4194304}, P(None, [], {"geometries": A})),
    # the small group blocks the reference; the large one goes on to the upload rule
    (CUR2, state(doc("k", CUR2), last={"geometries": A}), 5, {"context-geometry": 10},
     P(None, ["context-geometry"], {"geometries": A})),
    (CUR3, {}, 5, {}, P(None, ["ground-materials", "vegetation"], {"geometries": A})),
    (CUR2, state(doc("k", {"geometries": A})), 5, {"geometries": 2**64 - 1, "context-geometry": 0}, P("k", ["context-geometry"])),
])
def test_sized_plans(current, st, now, sizes, want):
    assert plan(current, st, now, sizes)[0] == want


def test_empty_sizes_plan_like_no_sizes():
    for current, st, now, _ in PLANS:
        assert plan(current, st, now, {}) == plan(current, st, now)


@pytest.mark.parametrize("st, message", [
    (state(), None),
    ({"schema_version": 1, "documents": None}, MAL + "invalid type: null, expected a sequence"),
    ({"schema_version": 1, "documents": {}}, MAL + "invalid type: map, expected a sequence"),
    ({"schema_version": 1, "last_hashes": None}, MAL + "invalid type: null, expected a map"),
    ({"schema_version": 1, "last_hashes": {"geometries": 1}}, MAL + "invalid type: integer `1`, expected a string"),
    ({"schema_version": 1, "note": "ignored"}, None),
    (state({"key": "k", "groups": {"geometries": A}, "acknowledged_at": 1}), MAL + "missing field `expires_at`"),
    (state({"key": "k"}), MAL + "missing field `groups`"),
    (state({"acknowledged_at": 1}), MAL + "missing field `key`"),
    (state(doc("k", {"geometries": 7})), MAL + "invalid type: integer `7`, expected a string"),
    (state(doc("k", [])), MAL + "invalid type: sequence, expected a map"),
    (state(doc(5, {})), MAL + "invalid type: integer `5`, expected a string"),
    (state(doc("k", {"geometries": A}, ack="x")), MAL + 'invalid type: string "x", expected f64'),
    (state(doc("k", {"geometries": A}, exp=None)), MAL + "invalid type: null, expected f64"),
    (state(5), MAL + "invalid type: integer `5`, expected struct KnownDocument"),
    (state(["k", {"geometries": A}, 10]), MAL + "invalid length 3, expected struct KnownDocument with 4 elements"),
    (state([]), MAL + "invalid length 0, expected struct KnownDocument with 4 elements"),
    (state(["k", 5]), MAL + "invalid type: integer `5`, expected a map"),
    (state(["k", {"geometries": A}, 10, 20, 30]), MAL + "invalid length 5, expected fewer elements in array"),
    # an integer timestamp becomes a float; a wrong-typed member before a missing one is reported first
    (state({"groups": 3}), MAL + "invalid type: integer `3`, expected a map"),
])
def test_state_reading(st, message):
    if message is None:
        plan({}, st, 5)
    else:
        assert refusal({}, st, 5) == message


@pytest.mark.parametrize("current, st, now, message", [
    ({"geometries": A}, {}, math.inf, "reuse timestamp must be finite: now"),
    ({"geometries": A}, {}, math.nan, "reuse timestamp must be finite: now"),
    ({"trees": A}, {}, 5, "unknown current geometry group: trees"),
    ({"Geometries": A, "trees": B}, {}, 5, "unknown current geometry group: Geometries"),
    ({}, state(last={"trees": A}), 5, "unknown geometry group in reuse state: trees"),
    ({}, state(doc("old", {}, exp=1)), 5, "known document has no groups: old"),
    ({}, state(doc("k", {"trees": A})), 5, "unknown geometry group in reuse state: trees"),
    ({}, state(doc("k", {"geometries": A}), doc("k", {"geometries": B}, exp=1)), 5,
     "conflicting group maps for known document key: k"),
    ({}, state(doc("k", {"geometries": A}), doc("j", {"trees": A}), doc("k", {"geometries": B})), 5,
     "unknown geometry group in reuse state: trees"),
])
def test_planner_refusals(current, st, now, message):
    assert refusal(current, st, now) == message


def test_failure_precedence():
    bad_state = {"schema_version": 1, "documents": 5}
    # current first, then the state text, then the sizes text, then the malformed state
    assert refusal("[]", "{", 5, "x") == "invalid type: sequence, expected a map at line 1 column 0"
    assert refusal({"geometries": 5}, "{", 5) == "invalid type: integer `5`, expected a string at line 1 column 16"
    assert refusal("{} x", "{", 5) == "trailing characters at line 1 column 4"
    assert refusal({}, "{", 5, "x") == "EOF while parsing an object at line 1 column 1"
    assert refusal({}, bad_state, 5, '{"a":-1}') == "invalid value: integer `-1`, expected usize at line 1 column 7"
    assert refusal({}, bad_state, 5, '{"a":1.5}') == "invalid type: floating point `1.5`, expected usize at line 1 column 8"
    assert refusal({}, bad_state, 5, '{"a":"1"}') == 'invalid type: string "1", expected usize at line 1 column 8'
    assert refusal({}, bad_state, 5, "[]") == "invalid type: sequence, expected a map at line 1 column 0"
    assert refusal({"trees": A}, bad_state, math.nan, {}) == MAL + "invalid type: integer `5`, expected a sequence"
    # with sizes the unknown group comes before `now`; without, `now` first
    assert refusal({"trees": A}, {}, math.nan, {}) == "unknown current geometry group: trees"
    assert refusal({"trees": A}, {}, math.nan) == "reuse timestamp must be finite: now"
    # a repeated key keeps its last value, in the state too: an earlier bad value does not count
    assert plan(CUR2, '{"schema_version":1,"documents":5,"documents":[["k",{"geometries":"' + A + '"},1,9]]}', 5)[0] == \
        P("k", ["context-geometry"])
    assert plan(CUR2, '{"schema_version":1,"documents":[{"key":1,"key":"k","groups":{"geometries":2,"geometries":"' + A +
                '"},"acknowledged_at":1,"expires_at":9}]}', 5)[0] == P("k", ["context-geometry"])
    assert refusal(CUR2, '{"schema_version":1,"documents":[],"documents":[{"key":1}]}', 5) == \
        MAL + "invalid type: integer `1`, expected a string"
    assert plan('{"geometries":"x","geometries":"' + A + '"}', state(doc("k", {"geometries": A})), 5)[0] == P("k", [])
    assert plan({"geometries": A}, state(doc("k", {"geometries": A})), 5,
                '{"geometries":1,"geometries":4194304}')[0] == P("k", [])


def test_argument_types():
    with pytest.raises(TypeError, match="^argument 'current_json': "):
        qc.plan_geometry_reuse(b"{}", "{}", 1)
    with pytest.raises(TypeError, match="^argument 'state_json': "):
        qc.plan_geometry_reuse("{}", {}, 1)
    with pytest.raises(TypeError, match="^argument 'now': "):
        qc.plan_geometry_reuse("{}", "{}", "1")
    with pytest.raises(TypeError, match="^argument 'sizes_json': "):
        qc.plan_geometry_reuse("{}", "{}", 1, b"{}")
    assert qc.plan_geometry_reuse("{}", "{}", 1, None) == qc.plan_geometry_reuse("{}", "{}", now=1)


NAMES = ["geometries", "context-geometry", "ground-geometry", "vegetation", "vegetation-instances", "ground-materials"]
REUSABLE = {"geometries", "context-geometry", "ground-geometry", "vegetation-instances"}


def test_plan_invariants_on_random_states():
    rng = random.Random(99)
    hashes = [A, B, C]
    for _ in range(500):
        current = {n: rng.choice(hashes) for n in rng.sample(NAMES, rng.randrange(0, 7))}
        docs = []
        for i in range(rng.randrange(0, 5)):
            groups = {n: rng.choice(hashes) for n in rng.sample(NAMES, rng.randrange(1, 4))}
            docs.append(doc(f"k{i}", groups, ack=rng.choice([0.0, -0.0, 1.0, 2.0]), exp=rng.choice([1.0, 5.0, 9.0])))
        last = {n: rng.choice(hashes) for n in rng.sample(NAMES, rng.randrange(0, 3))}
        st = state(*docs, last=last) if (docs or last or rng.random() < 0.5) else {}
        sizes = {n: rng.choice([1, 4194304]) for n in current} if rng.random() < 0.3 else None
        p, _ = plan(current, st, 5.0, sizes)
        assert not (p["reference"] and p["upload"])
        referenced = {}
        if p["reference"]:
            referenced = next(d["groups"] for d in docs if d["key"] == p["reference"])
        uploaded = p["upload"]["groups"] if p["upload"] else {}
        named = list(p["inline_groups"]) + list(referenced) + list(uploaded)
        assert sorted(named) == sorted(current)
        assert p["inline_groups"] == sorted(p["inline_groups"], key=str.encode)
        for g, h in list(referenced.items()) + list(uploaded.items()):
            assert g in REUSABLE and current[g] == h
