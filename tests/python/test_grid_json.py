import json
import math
import random
import struct

import pytest

import quenlor_core as q

LEGEND = ["A", "B", "C", "D", "E", "S", "S15", "S20"]
TAIL = (". Structurally ineligible outputs are legal, but they are not grids; read the field directly "
        "instead of through this decoder")
NAN_BITS = b"\x00\x00\xc0\x7f"


def not_grid(arm, reason):
    return "`%s` is not a decodable grid: %s%s" % (arm, reason, TAIL)


def cell(index, what, kind):
    return ("cell %d is %s, and another cell makes this a %s grid — one grid, one value domain "
            "(§3.6: object-valued outputs are structurally ineligible)" % (index, what, kind))


def lawson(quoted):
    return ("categorical value %s is not in the fixed Lawson legend [A,B,C,D,E,S,S15,S20]: the legend is "
            "append-only and bound to the u8 dtype TAG, so a value outside it came from a newer emitter than "
            "this decoder — refusing to invent a class (docs/binary-wire-format.md §3.4c, §1.6)" % quoted)


def mismatch(declared, actual):
    return ("the caller declared a %s grid but the response carries a %s one. A hint is not an override: one "
            "of the two is wrong about this response, and picking either would be inventing data"
            % (declared, actual))


def f32(*values):
    return struct.pack("<%df" % len(values), *values)


NO_VARIANT = "the response is not a grid result document: data did not match any variant of untagged enum GridModelResponse"

DECODED = [
    ('{"output": [[1, 2], [3, null]]}', None, [2, 2], "numeric", f32(1, 2, 3) + NAN_BITS),
    ('[["A", "S15"], [null, "E"]]', None, [2, 2], "categorical", bytes([0, 6, 255, 4])),
    ('{"values": [1e39]}', None, [1], "numeric", NAN_BITS),
    ('{"values": [-1e39, 16777217, 0.1]}', None, [3], "numeric", NAN_BITS + f32(16777216.0, 0.1)),
    ('{"output": null, "values": [2]}', None, [1], "numeric", f32(2)),
    ('{"output": []}', None, [0], "numeric", b""),
    ('{"output": []}', "categorical", [0], "categorical", b""),
    ('{"output": [null, null]}', "categorical", [2], "categorical", b"\xff\xff"),
    ('{"output": [1.5]}', "numeric", [1], "numeric", f32(1.5)),
    ('[[], []]', None, [2, 0], "numeric", b""),
    ('{"output": [true], "output": [[7]], "other": {"x": [1, 2]}}', None, [1, 1], "numeric", f32(7)),
]


@pytest.mark.parametrize("text,kind,shape,decoded_kind,data", DECODED)
def test_decodes_arms(text, kind, shape, decoded_kind, data):
    out = q.decode_grid_response(text, kind)
    assert list(out) == ["shape", "kind", "dtype", "data", "legend"]
    assert out["shape"] == shape
    assert out["kind"] == decoded_kind
    assert out["dtype"] == ("f32" if decoded_kind == "numeric" else "u8")
    assert type(out["data"]) is bytes and out["data"] == data
    assert out["legend"] == (None if decoded_kind == "numeric" else LEGEND)


REFUSED = [
    ('{"output": [1], "values": [2]}', None,
     "the response carries BOTH the `output` arm and the root-wrap `values` arm. They are two different fields "
     "and there is no defined precedence — refusing to pick"),
    ('{"result": 5}', None, "the response carries no value arm at all: neither `output` nor `values`"),
    ('{"output": [1], "values_bin": "..."}', None, "retired mixed-result field `values_bin` is not accepted"),
    ('{"values_bin": "", "output_bin": ""}', None, "retired mixed-result field `output_bin` is not accepted"),
    ('{"output": {"a": 1}}', None, not_grid("output", "the JSON arm is not an array")),
    ('{"output": ["A", 3]}', None, not_grid("output", cell(1, "a number", "categorical"))),
    ('{"output": [1, true]}', None, not_grid("output", cell(1, "a boolean", "numeric"))),
    ('{"output": ["a"]}', None, lawson('"a"')),
    ('{"output": ["S\\t"]}', None, lawson('"S\\t"')),
    ('{"output": [[1, 2], [3]]}', None,
     not_grid("output", "row 1 has 1 cells, row 0 has 2 — a ragged grid is ineligible (§3.4a: rectangular grids only)")),
    ('[[1], 2]', None, not_grid("values", "row 1 is not an array, but row 0 is — the arm is ragged")),
    ('{"output": [1.5]}', "categorical", mismatch("categorical", "numeric")),
    ('{"output": ["B"]}', "numeric", mismatch("numeric", "categorical")),
    ('"text"', None, not_grid("output", NO_VARIANT)),
    ('42', None, not_grid("output", NO_VARIANT)),
    ('{"output": [1,]}', None,
     not_grid("output", "the response is not a grid result document: trailing comma at line 1 column 15")),
    ('', None, not_grid("output", "the response is not a grid result document: EOF while parsing a value at line 1 column 0")),
    ('{"output": [1e400]}', None,
     not_grid("output", "the response is not a grid result document: number out of range at line 1 column 17")),
    ('{"output": [1]} x', None,
     not_grid("output", "the response is not a grid result document: trailing characters at line 1 column 17")),
]


@pytest.mark.parametrize("text,kind,message", REFUSED)
def test_refuses_with_exact_text(text, kind, message):
    with pytest.raises(ValueError) as e:
        q.decode_grid_response(text, kind)
    assert str(e.value) == message


@pytest.mark.parametrize("kind", ["Numeric", "", "categorical ", 'a"b\n'])
def test_bad_expected_kind_comes_before_the_response(kind):
    quoted = json.dumps(kind)
    with pytest.raises(ValueError) as e:
        q.decode_grid_response("not json at all", expected_kind=kind)
    assert str(e.value) == 'expected_kind %s is not a value domain: the domains are "numeric" and "categorical"' % quoted
    with pytest.raises(ValueError) as e2:
        q.decode_grid_document(b"", kind)
    assert str(e2.value) == str(e.value)


def test_argument_types():
    class Text(str):
        pass

    assert q.decode_grid_response(Text("[1]"))["shape"] == [1]
    with pytest.raises(TypeError) as e:
        q.decode_grid_response(b"[1]")
    assert str(e.value) == "argument 'response_text': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as e:
        q.decode_grid_response("[1]", 5)
    assert str(e.value) == "argument 'expected_kind': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError):
        q.decode_grid_response()
    with pytest.raises(TypeError):
        q.decode_grid_response("[1]", None, None)
    with pytest.raises(TypeError):
        q.decode_grid_response(response="[1]")

    class Raw(bytes):
        pass

    assert q.decode_grid_document(Raw(b"[1]")) == {"route": "json-grid", "finite_numbers_validated": True}
    with pytest.raises(TypeError) as e:
        q.decode_grid_document(bytearray(b"[1]"))
    assert str(e.value) == "argument 'response_bytes': 'bytearray' object cannot be converted to 'PyBytes'"
    with pytest.raises(TypeError) as e:
        q.decode_grid_document("[1]")
    assert str(e.value) == "argument 'response_bytes': 'str' object cannot be converted to 'PyBytes'"
    with pytest.raises(TypeError):
        q.lawson_labels(1)


def test_lawson_labels_are_fresh_lists():
    a = q.lawson_labels()
    assert a == LEGEND
    a.append("X")
    assert q.lawson_labels() == LEGEND


ROUTES = [
    (b"", {"route": "invalid-json"}),
    (b" \n\t", {"route": "invalid-json"}),
    (b"42", {"route": "non-grid"}),
    (b'"x"', {"route": "non-grid"}),
    (b"hello", {"route": "non-grid"}),
    (b"[[1, 2], [3, 4]]", {"route": "json-grid", "finite_numbers_validated": True}),
    (b'["a", {}]', {"route": "json-grid", "finite_numbers_validated": True}),
    (b"[1e400]", {"route": "json-grid", "finite_numbers_validated": False}),
    (b'{"output": null}', {"route": "json-grid", "finite_numbers_validated": True}),
    (b'{"status": "ok"}', {"route": "non-grid"}),
    (b'{"meta": {"output": 1}}', {"route": "non-grid"}),
    (b'{"output": [1]} x', {"route": "invalid-json"}),
    (b'{"output": [1]', {"route": "invalid-json"}),
    (b'{"values_bin": 1', {"route": "invalid-json"}),
    (b'{"skip": 1e400, "output": [1]}', {"route": "json-grid", "finite_numbers_validated": False}),
    (b'{"output": [1]}', {"route": "json-grid", "finite_numbers_validated": True}),
    (b'{"output": ["\xff"]}', {"route": "invalid-json"}),
]


@pytest.mark.parametrize("data,route", ROUTES)
def test_routes(data, route):
    out = q.decode_grid_document(data)
    assert out == route
    assert list(out) == list(route)
    assert q.decode_grid_document(data, expected_kind="categorical") == route


def test_retired_member_in_a_well_formed_object():
    with pytest.raises(ValueError) as e:
        q.decode_grid_document(b'{"values_bin": "", "output_bin": ""}')
    assert str(e.value) == ("malformed JSON result document: retired mixed-result field `output_bin` "
                            "is not accepted")


def test_random_numeric_grids_match_json_loads():
    rng = random.Random(5)
    for _ in range(30):
        rows, cols = rng.randint(1, 20), rng.randint(1, 20)
        cells = [[rng.choice([None, rng.uniform(-1e6, 1e6), rng.randint(-10**20, 10**20), 1e39 * rng.random()])
                  for _ in range(cols)] for _ in range(rows)]
        text = json.dumps({"output": cells})
        out = q.decode_grid_response(text)
        assert out["shape"] == [rows, cols]
        want = b""
        for row in json.loads(text)["output"]:
            for v in row:
                if v is None:
                    want += NAN_BITS
                    continue
                try:
                    want += struct.pack("<f", float(v))
                except OverflowError:
                    want += NAN_BITS
        assert out["data"] == want


def test_repeated_arms_keep_the_work_linear():
    # 200 000 repetitions (about 2.8 MB): counting the commas to the end of the text for every
    # repetition made this take minutes. The last value wins.
    doc = "{" + '"output":[1,2],' * 200_000 + '"output":[[1,2],[3,null]]}'
    out = q.decode_grid_response(doc)
    assert out["shape"] == [2, 2]
    assert struct.unpack("<4f", out["data"])[:3] == (1.0, 2.0, 3.0)
    doc = "{" + '"output":[[1,2],[3,4]],' * 200_000 + '"output":[[1,2],[3,null]]}'
    assert q.decode_grid_response(doc)["shape"] == [2, 2]
    doc = "{" + '"values":["A",null],"output":null,' * 200_000 + '"values":["S"]}'
    assert q.decode_grid_response(doc)["data"] == bytes([5])


def _grid_bytes(rows):
    out = bytearray()
    for row in rows:
        for v in row:
            out += NAN_BITS if v is None else struct.pack("<f", v)
    return bytes(out)


def test_large_grids_match_json_loads_and_keep_their_faults():
    # Large enough (about 1 MB) to be read in pieces on the pool; ASCII texts are read in place,
    # others through their UTF-8 copy.
    rng = random.Random(9)
    n = 330
    rows = [[None if rng.random() < 0.01 else round(rng.uniform(-5, 45), 4) for _ in range(n)] for _ in range(n)]
    for tail in ("", ', "note": "\u00e9t\u00e9 \U0001f600"'):
        text = '{"output": ' + json.dumps(rows) + tail + "}"
        out = q.decode_grid_response(text)
        assert out["shape"] == [n, n] and out["kind"] == "numeric"
        assert out["data"] == _grid_bytes(rows)
    text = json.dumps(rows)
    assert q.decode_grid_response(text, "numeric")["data"] == _grid_bytes(rows)
    with pytest.raises(ValueError) as e:
        q.decode_grid_response(text, "categorical")
    assert str(e.value) == mismatch("categorical", "numeric")
    # Faults far into the text, where the rows are read in pieces, keep their texts and positions.
    def refused(cells):
        with pytest.raises(ValueError) as e:
            q.decode_grid_response(json.dumps(cells))
        return str(e.value)

    def syntax(bad):
        with pytest.raises(ValueError) as e:
            q.decode_grid_response(bad)
        return str(e.value)

    rows[0][0] = 1.5
    changed = [r[:] for r in rows]
    changed[n - 2][7] = True
    assert refused(changed) == not_grid("values", cell((n - 2) * n + 7, "a boolean", "numeric"))
    changed = [r[:] for r in rows]
    changed[n - 3].append(1)
    assert refused(changed) == not_grid("values", "row %d has %d cells, row 0 has %d — a ragged grid is ineligible "
                                        "(§3.4a: rectangular grids only)" % (n - 3, n + 1, n))
    changed = [r[:] for r in rows]
    changed[n - 1][n - 1] = "\u00e9"
    assert refused(changed) == not_grid("values", cell(0, "a number", "categorical"))
    doc = "the response is not a grid result document: "
    assert syntax(text[:-2] + ",]]") == not_grid("output", doc + "trailing comma at line 1 column %d" % len(text))
    assert syntax(text[:-1]) == not_grid("output", doc + "EOF while parsing a list at line 1 column %d" % (len(text) - 1))
    bad = text[:-5000] + "\n" + text[-5000:].replace(", ", " ", 1)
    assert syntax(bad).startswith(not_grid("output", doc + "expected `,` or `]` at line 2 column ")[:-len(TAIL)])


def test_large_arms_given_again_keep_the_right_column():
    # Each large arm is written where the result will live; an arm replaced or dropped later
    # must not take the result's column with it.
    rng = random.Random(4)
    grids = [[[round(rng.uniform(0, 40), 4) for _ in range(150)] for _ in range(150)] for _ in range(3)]
    a, b, c = (json.dumps(g) for g in grids)
    out = q.decode_grid_response('{"output": %s, "values": %s, "values": null}' % (a, b))
    assert out["data"] == _grid_bytes(grids[0])
    out = q.decode_grid_response('{"output": %s, "output": %s, "x": %s}' % (a, b, c))
    assert out["data"] == _grid_bytes(grids[1])
    out = q.decode_grid_response('{"values": %s, "output": null, "values": [[1.5]]}' % a)
    assert out["shape"] == [1, 1] and out["data"] == struct.pack("<f", 1.5)


def test_large_flat_arms_match_json_loads_and_keep_their_faults():
    rng = random.Random(12)
    cells = [None if rng.random() < 0.01 else round(rng.uniform(-5, 45), 4) for _ in range(120_000)]
    cells[0] = 2.5
    text = json.dumps({"values": cells, "max-legend": 45})
    out = q.decode_grid_response(text)
    assert out["shape"] == [len(cells)] and out["data"] == _grid_bytes([cells])
    bad = cells[:]
    bad[100_000] = False
    with pytest.raises(ValueError) as e:
        q.decode_grid_response(json.dumps(bad))
    assert str(e.value) == not_grid("values", cell(100_000, "a boolean", "numeric"))
    bad = cells[:]
    bad[-3] = "S"
    with pytest.raises(ValueError) as e:
        q.decode_grid_response(json.dumps(bad))
    assert str(e.value) == not_grid("values", cell(0, "a number", "categorical"))
    flat = json.dumps(cells)
    with pytest.raises(ValueError) as e:
        q.decode_grid_response(flat[:-1] + ",]")
    assert str(e.value) == not_grid("output", "the response is not a grid result document: trailing comma at line 1 "
                                    "column %d" % (len(flat) + 1))
