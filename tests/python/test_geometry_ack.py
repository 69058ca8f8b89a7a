"""The geometry acknowledgement verdict."""
import itertools
import json
import random

import pytest

import quenlor_core as qc

ACK = {"status": "acknowledged"}


def verdict(body, expected):
    text = body if isinstance(body, str) else json.dumps(body)
    out = qc.verify_geometry_ack(text, expected)
    return json.loads(out), out


def nack(reason):
    return {"status": "not-acknowledged", "reason": reason}


def bad(reason):
    return {"status": "malformed", "reason": reason}


def ref(resolved, groups):
    return {"resolved": resolved, "groups": groups}


G = ["geometries", "ground-geometry"]

CASES = [
    ({"geometryRef": ref(True, G)}, ["ground-geometry", "geometries", "geometries"], ACK),
    ({"geometry-ref": ref(True, G)}, ["ground-geometry", "geometries"], ACK),
    ({"geometryRef": ref(True, G + ["geometries"]), "geometry-ref": ref(True, G[::-1])}, G, ACK),
    ({"geometryRef": ref(True, G), "geometry-ref": ref(True, ["geometries"])}, G,
     bad("geometryRef and geometry-ref acknowledgements conflict")),
    ({"geometryRef": ref(True, G), "geometry-ref": ref(False, G)}, G,
     bad("geometryRef and geometry-ref acknowledgements conflict")),
    # the first key is read first: its fault wins over the second's
    ({"geometry-ref": ref(1, G), "geometryRef": ref(True, [5])}, G, bad("acknowledgement groups must contain only strings")),
    ({"geometryRef": ref(True, ["geometries", "context-geometry"])}, ["geometries", "vegetation"],
     nack('acknowledged groups differ: missing=["vegetation"] extra=["context-geometry"]')),
    ({"geometryRef": ref(True, [])}, ["geometries"], nack("acknowledged groups differ: missing=[\"geometries\"] extra=[]")),
    ({"geometryRef": ref(True, ["vegetation", "geometries", "ground-materials"])}, ["geometries"],
     nack('acknowledged groups differ: missing=[] extra=["ground-materials", "vegetation"]')),
    ({"geometryRef": ref(False, ["geometries"])}, ["geometries"], nack("acknowledgement resolved=false")),
    ({"geometryRef": ref(False, [1])}, ["geometries"], bad("acknowledgement groups must contain only strings")),
    ({"geometryRef": ref(1, [])}, ["geometries"], bad("acknowledgement resolved must be a boolean")),
    ({"geometryRef": {"resolved": True}}, ["geometries"], bad("acknowledgement groups must be an array")),
    ({"geometryRef": {"resolved": True, "groups": None}}, ["geometries"], bad("acknowledgement groups must be an array")),
    ({"geometryRef": []}, ["geometries"], bad("geometry-ref acknowledgement is not an object")),
    ({"geometryRef": ref(True, ["buildings"])}, ["geometries"],
     bad("acknowledgement group is not in the geometry-group registry: buildings")),
    # whichever comes first in the array decides
    ({"geometryRef": ref(True, ["Geometries", 1])}, ["geometries"],
     bad("acknowledgement group is not in the geometry-group registry: Geometries")),
    ({"geometryRef": ref(True, [None, "buildings"])}, ["geometries"], bad("acknowledgement groups must contain only strings")),
    ({}, ["geometries"], nack("no geometry-ref acknowledgement in the accept response")),
    ({"geometryref": ref(True, G)}, G, nack("no geometry-ref acknowledgement in the accept response")),
    ([], ["geometries"], bad("accept response body is not an object")),
    ("null", ["geometries"], bad("accept response body is not an object")),
    ({"geometryRef": ref(True, G)}, [], bad("expected groups must name a non-empty geometry reference")),
    ([], [], bad("expected groups must name a non-empty geometry reference")),
    ({"geometryRef": ref(True, G)}, ["terrain"], bad("expected group is not in the geometry-group registry: terrain")),
    ({"geometryRef": ref(True, G)}, ["geometries", " vegetation", "x"],
     bad("expected group is not in the geometry-group registry:  vegetation")),
]


@pytest.mark.parametrize("body, expected, want", CASES)
def test_verdicts(body, expected, want):
    got, text = verdict(body, expected)
    assert got == want
    # compact, status first
    assert text == json.dumps(want, separators=(",", ":"), ensure_ascii=False)


def test_reason_escapes_and_tuple_expectation():
    got, text = verdict({"geometryRef": ref(True, ['a"b\n'])}, ("geometries",))
    assert text == '{"status":"malformed","reason":"acknowledgement group is not in the geometry-group registry: a\\"b\\n"}'


def test_unreadable_body_raises_the_reader_text():
    with pytest.raises(ValueError) as info:
        qc.verify_geometry_ack("{", ["geometries"])
    assert str(info.value) == "EOF while parsing an object at line 1 column 1"
    with pytest.raises(ValueError) as info:
        qc.verify_geometry_ack("{} x", [])
    assert str(info.value) == "trailing characters at line 1 column 4"


def test_argument_types():
    with pytest.raises(TypeError, match="^argument 'accept_body_json': "):
        qc.verify_geometry_ack(b"{}", ["geometries"])
    with pytest.raises(TypeError, match="^argument 'expected_groups': "):
        qc.verify_geometry_ack("{}", "geometries")
    with pytest.raises(TypeError, match="^argument 'expected_groups': "):
        qc.verify_geometry_ack("{}", ["geometries", 3])


NAMES = ["geometries", "context-geometry", "ground-geometry", "vegetation", "vegetation-instances", "ground-materials"]


def test_shuffling_and_repeating_names_never_changes_a_verdict():
    rng = random.Random(8)
    for _ in range(300):
        acked = rng.sample(NAMES, rng.randrange(0, 4))
        expected = rng.sample(NAMES, rng.randrange(1, 4))
        resolved = rng.random() < 0.8
        key = rng.choice(["geometryRef", "geometry-ref", "both"])
        base = verdict(body_of(key, resolved, acked), expected)[0]
        for _ in range(3):
            a2 = acked + rng.choices(acked, k=rng.randrange(3)) if acked else []
            e2 = expected + rng.choices(expected, k=rng.randrange(3))
            rng.shuffle(a2)
            rng.shuffle(e2)
            assert verdict(body_of(key, resolved, a2), e2)[0] == base


def body_of(key, resolved, groups):
    if key == "both":
        shuffled = groups[:]
        random.Random(len(groups)).shuffle(shuffled)
        return {"geometryRef": ref(resolved, groups), "geometry-ref": ref(resolved, shuffled)}
    return {key: ref(resolved, groups)}
