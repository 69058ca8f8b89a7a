import json

import pytest

import quenlor_core as q

ENTRY = {"origin": [0, 0, 0], "u-axis": [1, 0, 0], "v-axis": [0, 1, 0], "grid-size": 1, "nu": 2, "nv": 1,
         "values": [1, None], "area": 1, "mean": 2, "peak": 3}
REQUIRED = {"surfaces": {"s1": ENTRY}, "aggregates": {"buildings": {"b1": [1, 2, 3]}},
            "min-legend": 0, "max-legend": 1.5, "sensor-count": 2}
SYNTH = {"mode": "all", "grid-size": 1, "offset": 0.1, "max-sensors": 2000, "partial-cells": True,
         "min-coverage": 0.05, "emit-cell-tris": True, "surfgrid-version": 7}
NULLS = '{"sensor-layout-hash":null,"geometry-hashes":null,"synth-params":null}'
PREFIX = "not an analysis-surfaces response: "


def response(**echoes):
    doc = dict(REQUIRED)
    doc.update({k.replace("_", "-"): v for k, v in echoes.items()})
    return json.dumps(doc)


def with_grid_size(text):
    return response(synth_params=None).replace('"synth-params": null', '"synth-params": ' + json.dumps(SYNTH).replace(
        '"grid-size": 1,', '"grid-size": ' + text + ",", 1))


def test_full_response():
    text = response(sensor_layout_hash="h1", geometry_hashes={"buildings": "b1", "composed": "c1"}, synth_params=SYNTH)
    assert q.decode_surface_identity(text) == (
        '{"sensor-layout-hash":"h1","geometry-hashes":{"buildings":"b1","composed":"c1"},"synth-params":'
        '{"mode":"all","grid-size":1.0,"offset":0.1,"max-sensors":2000,"partial-cells":true,"min-coverage":0.05,'
        '"emit-cell-tris":true,"surfgrid-version":7}}')


@pytest.mark.parametrize("text, expected", [
    (response(), NULLS),
    # Wrong-shaped echoes read as null, never as errors.
    (response(synth_params=7), NULLS),
    (response(geometry_hashes={"buildings": 7, "terrain": "t"}, sensor_layout_hash=42), NULLS),
    (response(synth_params=dict(SYNTH, **{"max-sensors": -1})), NULLS),
    (response(synth_params=dict(SYNTH, **{"mesh-cleaning": 0})), NULLS),
    (response(geometry_hashes={}), '{"sensor-layout-hash":null,"geometry-hashes":{},"synth-params":null}'),
    (response(sensor_layout_hash=""), '{"sensor-layout-hash":"","geometry-hashes":null,"synth-params":null}'),
    # Array form of five elements.
    ('[{}, {"buildings": {}}, 0, 1, 2]', NULLS),
])
def test_outputs(text, expected):
    assert q.decode_surface_identity(text) == expected


@pytest.mark.parametrize("literal, written", [
    ("1", "1.0"), ("0.1", "0.1"), ("1e-7", "1e-7"), ("1e16", "1e+16"), ("1e15", "1000000000000000.0"),
    ("0.00001", "0.00001"), ("-0.0", "-0.0"), ("0", "0.0"), ("2.5e20", "2.5e+20"), ("1.5e-7", "1.5e-7"),
])
def test_grid_size_number_texts(literal, written):
    out = q.decode_surface_identity(with_grid_size(literal))
    assert '"grid-size":' + written + ',' in out
    assert json.loads(out)["synth-params"]["grid-size"] == float(literal)


@pytest.mark.parametrize("hash_text, written", [
    ('a"b', r'"a\"b"'),
    ("a\nb", r'"a\nb"'),
    ("t\\\t\x01\x1f", r'"t\\\t\u0001\u001f"'),
    ("/é\u2028", '"/é\u2028"'),
])
def test_hash_text_escaping(hash_text, written):
    out = q.decode_surface_identity(response(sensor_layout_hash=hash_text, geometry_hashes={"terrain": hash_text}))
    assert out == '{"sensor-layout-hash":' + written + ',"geometry-hashes":{"terrain":' + written + '},"synth-params":null}'
    assert json.loads(out)["sensor-layout-hash"] == hash_text


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"sensor-layout-hash":"h","geometry-hashes":{},"synth-params":null}',
     "missing field `surfaces` at line 1 column 67"),
    (response()[:-1] + ', "synth-params": 1, "synth-params": 2}',
     "duplicate field `synth-params` at line 1 column %d" % (len(response()) + len(', "synth-params": 1, "synth-params"') - 1)),
    (response() + " x", "trailing characters at line 1 column %d" % (len(response()) + 2)),
    ('[{}, {"buildings": {}}, 0, 1, 2, null, null, null, 9]', "trailing characters at line 1 column 52"),
    (response().replace('"sensor-count": 2', '"sensor-count": 12.0'),
     "invalid type: floating point `12.0`, expected u64 at line 1 column %d" % (response().index('"sensor-count": 2') + 20)),
    (response(synth_params={"mode": "all"}).replace('"all"', "1e999"),
     "number out of range at line 1 column %d" % (len(response()) + len(', "synth-params": {"mode": 1e999') - 1)),
])
def test_faults(text, message):
    with pytest.raises(ValueError) as e:
        q.decode_surface_identity(text)
    assert str(e.value) == PREFIX + message


def test_missing_surface_key_named():
    entry = dict(ENTRY)
    del entry["nu"]
    with pytest.raises(ValueError, match="^" + PREFIX + "missing field `nu` at line 1 column "):
        q.decode_surface_identity(json.dumps(dict(REQUIRED, surfaces={"s": entry})))


@pytest.mark.parametrize("arg, type_name", [
    (response().encode(), "bytes"), (bytearray(b"{}"), "bytearray"), (None, "NoneType"), (5, "int"),
])
def test_only_str_is_accepted(arg, type_name):
    with pytest.raises(TypeError) as e:
        q.decode_surface_identity(arg)
    assert str(e.value) == "argument 'response_json': '%s' object cannot be converted to 'PyString'" % type_name


def test_argument_forms():
    class Text(str):
        pass

    assert q.decode_surface_identity(response_json=response()) == NULLS
    assert q.decode_surface_identity(Text(response())) == NULLS
    with pytest.raises(TypeError):
        q.decode_surface_identity()
    with pytest.raises(TypeError):
        q.decode_surface_identity(response(), response())
    with pytest.raises(TypeError):
        q.decode_surface_identity(text=response())
    with pytest.raises(UnicodeEncodeError):
        q.decode_surface_identity(response()[:-1] + ', "sensor-layout-hash": "\ud800"}')
