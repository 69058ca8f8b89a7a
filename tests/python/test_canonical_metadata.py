"""canonical_metadata_json: the bounded canonical bytes of a frame's metadata object."""
import json

import pytest

import quenlor_core as qc

PREFIX = "metadata must be a strict JSON object: "


def cm(text, max_bytes=1 << 20, max_depth=16):
    return qc.canonical_metadata_json(text, max_bytes=max_bytes, max_depth=max_depth)


def test_keys_sorted_by_utf8_bytes_and_number_kinds_kept():
    assert cm('{"b": 1, "a": 1e2, "B": -0}', max_bytes=64, max_depth=4) == b'{"B":-0.0,"a":100.0,"b":1}'
    assert cm('{"ab": 1, "a": 2, "\u00e9": 3, "z": 4}') == '{"a":2,"ab":1,"z":4,"\u00e9":3}'.encode()
    assert cm(' { "x" : 1.0 , "y" : 1 , "z" : [ 2.5e-7 , 1e16 , -9223372036854775808 ] } ') == (
        b'{"x":1.0,"y":1,"z":[2.5e-7,1e+16,-9223372036854775808]}')


def test_duplicate_key_keeps_last_value():
    assert cm('{"a": 1, "b": 2, "a": 3}') == b'{"a":3,"b":2}'


def test_strings_escaped_only_where_required():
    assert cm('{"s": "line\\nctl\\u0001 \u00e9 / \\u007f"}') == '{"s":"line\\nctl\\u0001 \u00e9 / \x7f"}'.encode()


@pytest.mark.parametrize("text, max_bytes, max_depth, result", [
    ("{}", 2, 0, b"{}"),
    ("{}", 1, 0, "metadata byte limit exceeded"),
    ("{}", 2, 1, b"{}"),
    ('{"a": 1}', 64, 1, "metadata nesting limit exceeded"),
    ('{"a": []}', 64, 2, b'{"a":[]}'),
    ('{"a": [1]}', 64, 2, "metadata nesting limit exceeded"),
    ('{"a": [1]}', 64, 3, b'{"a":[1]}'),
    ('{"a": 1, "b": 2}', 7, 4, "metadata key count exceeds byte limit"),
    ('{"a": 1}', 7, 4, b'{"a":1}'),
    ("[]", 64, 4, "metadata must be an object"),
    ("1", 64, 4, "metadata must be an object"),
])
def test_limits_and_faults(text, max_bytes, max_depth, result):
    if isinstance(result, bytes):
        assert cm(text, max_bytes, max_depth) == result
    else:
        with pytest.raises(ValueError) as e:
            cm(text, max_bytes, max_depth)
        assert str(e.value) == PREFIX + result


def test_reader_errors_pass_through():
    with pytest.raises(ValueError) as e:
        cm("[1,]")
    assert str(e.value) == "trailing comma at line 1 column 4"
    with pytest.raises(ValueError) as e:
        cm('{"a": 1e400}')
    assert str(e.value).startswith("number out of range")


def test_argument_conversion():
    with pytest.raises(TypeError) as e:
        qc.canonical_metadata_json(b"{}", max_bytes=8, max_depth=1)
    assert str(e.value) == "argument 'metadata_json': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(OverflowError) as e:
        qc.canonical_metadata_json("{}", max_bytes=2**32, max_depth=1)
    assert str(e.value).startswith("argument 'max_bytes': ")
    with pytest.raises(OverflowError) as e:
        qc.canonical_metadata_json("{}", max_bytes=8, max_depth=-1)
    assert str(e.value).startswith("argument 'max_depth': ")
    with pytest.raises(TypeError):
        qc.canonical_metadata_json("{}", 8, 1)  # the limits are keyword-only
    with pytest.raises(TypeError) as e:
        qc.canonical_metadata_json("{}", max_bytes=8)
    assert "max_depth" in str(e.value)
    assert qc.canonical_metadata_json("{}", max_bytes=2**32 - 1, max_depth=65535) == b"{}"


def test_agrees_with_sorted_json_dumps_on_plain_documents():
    # Without floats, and with ASCII keys, the canonical form is json.dumps with sorted keys.
    doc = {"zeta": [1, 2, {"y": None, "x": True}], "Alpha": "text \"q\" \\", "m": {"k": -5, "j": []}}
    text = json.dumps(doc)
    want = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert cm(text) == want
