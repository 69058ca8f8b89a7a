"""The schedule hash (configuration hash v2), the configuration group hash, the inert keys and the
request-field helpers.

These tests rely on the registry as built: the sky-view-factors server defaults, "emit-cell-tris"
a value field, "geometries" exclude and "vegetation" group for sky-view-factors, "latitude"
exclude there and value for direct-sun-hours, "subtype" a field of thermal-comfort-statistics
only. A change of the registry must show up here.
"""
import base64
import hashlib
import json
import struct

import pytest

import quenlor_core as qc

SVF_DEFAULTS = {"mesh-cleaning": "auto", "min-coverage": 0.05, "partial-cells": True, "surface-grid-size": 2,
                "surface-offset": 0.1, "surfgrid-version": 5, "terrain-alignment": "auto-align"}


def v1(text):
    b = text.encode()
    return hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", len(b)) + b).hexdigest()


def schedule(model, fields, groups):
    """The v1 digest of the expected schedule document, written canonically here."""
    doc = {"fields": fields, "groups": groups, "model": model, "version": "config-hash-v2"}
    return v1(json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False))


def h2(model, control, groups):
    return qc.config_hash_v2(model, control if isinstance(control, str) else json.dumps(control),
                             groups if isinstance(groups, str) else json.dumps(groups))


def err(fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    return str(info.value)


def test_the_wind_speed_document():
    text = ('{"fields":{"analysis-type":"wind-speed","wind-direction":270,"wind-speed":5},"groups":{},'
            '"model":"wind-speed","version":"config-hash-v2"}')
    got = h2("wind-speed", {"analysis-type": "wind-speed", "wind-speed": 5, "wind-direction": 270, "latitude": 48.1,
                            "longitude": 11.5}, {"geometries": "aa"})
    assert got == v1(text)


@pytest.mark.parametrize("control, groups, fields, group_map", [
    ({}, {}, SVF_DEFAULTS, {}),
    ({"surface-grid-size": None}, {}, SVF_DEFAULTS, {}),
    ({"surface-grid-size": 2.0000001}, {}, SVF_DEFAULTS, {}),
    ({"surface-grid-size": 3.5, "geometries": {"a": 1}}, {}, dict(SVF_DEFAULTS, **{"surface-grid-size": 3.5}), {}),
    ({"partial-cells": False, "emit-cell-tris": True}, {},
     dict(SVF_DEFAULTS, **{"partial-cells": False, "emit-cell-tris": False}), {}),
    ({"partial-cells": False}, {}, dict(SVF_DEFAULTS, **{"partial-cells": False, "emit-cell-tris": False}), {}),
    ({"partial-cells": True, "emit-cell-tris": True}, {}, dict(SVF_DEFAULTS, **{"emit-cell-tris": True}), {}),
    ({}, {"vegetation": "v" * 64, "latitude": "x", "geometries": "g"}, SVF_DEFAULTS, {"vegetation": "v" * 64}),
    ({}, {"vegetation": ""}, SVF_DEFAULTS, {}),
    ({"ground-materials": 1}, {"ground-materials": 5}, SVF_DEFAULTS, {}),
])
def test_sky_view_factors_documents(control, groups, fields, group_map):
    assert h2("sky-view-factors", control, groups) == schedule("sky-view-factors", fields, group_map)


@pytest.mark.parametrize("model, control, groups, same_as", [
    # inert keys are dropped in both places
    ("wind-speed", {"vegetation": {"a": 1}}, {"vegetation": 7}, ({}, {})),
    ("wind-speed", {"ground-materials": 1}, {}, ({}, {})),
    ("thermal-comfort-index", {"subtype": "x"}, {}, ({}, {})),
    ("energy-balance", {"geometries": 1}, {"vegetation": 2}, ({}, {})),
])
def test_inert_members_are_dropped(model, control, groups, same_as):
    assert h2(model, control, groups) == h2(model, *same_as)


def test_two_point_zero_is_written_as_two():
    # the default 2.0 is written 2 by the six-decimal rule
    text = ('{"fields":{"min-coverage":0.05,"mesh-cleaning":"auto","partial-cells":true,"surface-grid-size":2,'
            '"surface-offset":0.1,"surfgrid-version":5,"terrain-alignment":"auto-align"},"groups":{},'
            '"model":"sky-view-factors","version":"config-hash-v2"}')
    canonical = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"))
    assert h2("sky-view-factors", {}, {}) == v1(canonical)


@pytest.mark.parametrize("model, control, groups, message", [
    ("sky-view-factors", "{}", '{"vegetation": 1}', 'group-hash-not-string: group hash of "vegetation" must be a string'),
    ("sky-view-factors", '{"vegetation": {}}', "{}",
     'group-in-control: "vegetation" of "sky-view-factors" is a geometry group: pass its hash in group_hashes, '
     "not its content in control"),
    ("sky-view-factors", '{"subtype": 1}', "{}",
     'unknown-key: "subtype" is not a request field of "sky-view-factors" in the field registry'),
    ("sky-view-factors", "{}", '{"x\\ty": "a"}',
     'unknown-key: "x\\ty" is not a request field of "sky-view-factors" in the field registry'),
    ("direct-sun-hours", "{}", '{"latitude": "a"}',
     'not-a-group: "latitude" of "direct-sun-hours" is not a geometry group, it has no group hash'),
    ("sky-view-factors", "[]", "{}", "not-an-object: control_json must be a JSON object"),
    ("sky-view-factors", "{}", "5", "not-an-object: group_hashes_json must be a JSON object"),
    ("sky-view-factors", "{", "[", "invalid-json: control_json is not valid JSON: EOF while parsing an object at line 1 column 1"),
    ("sky-view-factors", "{}", "[", "invalid-json: group_hashes_json is not valid JSON: EOF while parsing a list at line 1 column 1"),
    ("Sky-view-factors", "{", "{", 'unknown-model: unknown analysis model "Sky-view-factors"'),
    # the first offending member in source order decides
    ("sky-view-factors", '{"vegetation": 1, "subtype": 1}', "{}",
     'group-in-control: "vegetation" of "sky-view-factors" is a geometry group: pass its hash in group_hashes, '
     "not its content in control"),
    # the request is read member by member, passing over what the hash never reads: a key fault
    # is still reported only once the whole text (and then the group map) proved to be JSON
    ("sky-view-factors", '{"nope": 1, "geometries": {"a": [1, 2,]}}', "{}",
     "invalid-json: control_json is not valid JSON: trailing comma at line 1 column 39"),
    ("sky-view-factors", '{"nope": 1, "geometries": {"a": [1e400]}}', "{}",
     "invalid-json: control_json is not valid JSON: number out of range at line 1 column 38"),
    ("sky-view-factors", '{"nope": 1} x', "{}",
     "invalid-json: control_json is not valid JSON: trailing characters at line 1 column 13"),
    ("sky-view-factors", '{"nope": 1}', "[",
     "invalid-json: group_hashes_json is not valid JSON: EOF while parsing a list at line 1 column 1"),
    ("sky-view-factors", '"text"', "{}", "not-an-object: control_json must be a JSON object"),
    ("sky-view-factors", '"text', "{}",
     "invalid-json: control_json is not valid JSON: EOF while parsing a string at line 1 column 5"),
])
def test_schedule_refusals(model, control, groups, message):
    assert err(qc.config_hash_v2, model, control, groups) == message


def test_repeated_members_keep_their_last_value_and_stay_linear():
    # As the tree reader: the last value of a repeated key counts, a last null drops the field.
    last = h2("sky-view-factors", {"surface-offset": 0.3}, {})
    assert h2("sky-view-factors", '{"surface-offset": 0.2, "geometries": {}, "surface-offset": 0.3}', {}) == last
    assert h2("sky-view-factors", '{"surface-offset": 0.2, "surface-offset": null}', {}) == h2("sky-view-factors", {},
                                                                                               {})
    many = "{" + ", ".join('"surface-offset": %d' % (k % 7) for k in range(200_000)) + "}"
    assert h2("sky-view-factors", many, {}) == h2("sky-view-factors", {"surface-offset": 199_999 % 7}, {})


def test_subtype_is_a_field_of_statistics_only():
    assert h2("thermal-comfort-statistics", {"subtype": "a"}, {}) != h2("thermal-comfort-statistics", {"subtype": "b"}, {})


# ---- config_group_hash ----

NAMES = ["geometries", "context-geometry", "ground-geometry", "vegetation", "vegetation-instances",
         "ground-materials", "building-attributes", "barriers"]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("empty", ["null", "[]", "{}", " { } "])
def test_empty_groups_give_the_empty_text(name, empty):
    assert qc.config_group_hash("sky-view-factors", name, empty) == ""


def doc_hash(value):
    return v1(json.dumps({"doc": value}, sort_keys=True, separators=(",", ":"), ensure_ascii=False))


MESHES = {"a": {"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2]}}


def test_group_hash_routes():
    text = json.dumps(MESHES)
    assert qc.config_group_hash("sky-view-factors", "geometries", text) == qc.geometry_group_hash("geometries", text)
    # interior models hash every group as a document
    assert qc.config_group_hash("energy-balance", "geometries", text) == doc_hash(MESHES)
    assert qc.config_group_hash("daylight-factor", "ground-materials", '{"a": 1}') == doc_hash({"a": 1})
    # "vegetation" has no registry hash; an unknown name is a document
    assert qc.config_group_hash("sky-view-factors", "vegetation", text) == doc_hash(MESHES)
    assert qc.config_group_hash("wind-speed", "barriers", "[1, 2.0000001]") == v1('{"doc":[1,2]}')
    assert qc.config_group_hash("sky-view-factors", "building-attributes",
                                '{"b1":{"height":12,"coordinates":[1,2,3],"coordinates_bin":0,"indices":[0,1,2]},"b2":5}') == \
        v1('{"doc":{"b1":{"height":12},"b2":{}}}')
    assert qc.config_group_hash("energy-balance", "building-attributes",
                                '{"b1":{"indices_bin_encoding":"raw","coordinatesX":1,"x-indices":2}}') == \
        v1('{"doc":{"b1":{"x-indices":2}}}')


@pytest.mark.parametrize("model, name, text, message", [
    ("sky-view-factors", "building-attributes", "[1]",
     'bad-group: "building-attributes": not a JSON object keyed by building id'),
    ("sky-view-factors", "geometries", "[1]",
     'bad-group: "geometries": not hashable: geometries is not a JSON object keyed by mesh id. A content hash that '
     "silently accepted a malformed input would partition the cache instead of failing (geo_hash)"),
    ("sky-view-factors", "geometries", '{"a": {"coordinates": [0, 0, 1e6], "indices": []}}',
     'bad-group: "geometries": coordinate 1000000 is not a finite tile-local value (require |coord| < 1e5): '
     "recenter via frame::recenter_f32 before packing (rule 5)"),
    ("sky-view-factors", "geometries", "{", "invalid-json: group_json is not valid JSON: EOF while parsing an object at line 1 column 1"),
    ("nope", "geometries", "{", 'unknown-model: unknown analysis model "nope"'),
])
def test_group_hash_refusals(model, name, text, message):
    assert err(qc.config_group_hash, model, name, text) == message


def test_inert_keys_rows():
    assert qc.inert_keys("energy-balance") == ["geometries", "ground-materials", "vegetation"]
    assert qc.inert_keys("wind-speed") == ["ground-materials", "vegetation"]
    assert qc.inert_keys("thermal-comfort-index") == ["subtype"]
    assert qc.inert_keys("sky-view-factors") == ["ground-materials"]
    assert qc.inert_keys("thermal-comfort-statistics") == []
    assert qc.inert_keys("unknown") == []
    a = qc.inert_keys("wind-speed")
    a.append("x")
    assert qc.inert_keys("wind-speed") == ["ground-materials", "vegetation"]


def test_argument_types():
    with pytest.raises(TypeError, match="^argument 'control_json': "):
        qc.config_hash_v2("wind-speed", b"{}", "{}")
    with pytest.raises(TypeError, match="^argument 'group_json': "):
        qc.config_group_hash("wind-speed", "x", None)
    with pytest.raises(TypeError, match="^argument 'model': "):
        qc.inert_keys(1)


# ---- request-field helpers ----

@pytest.mark.parametrize("year, now_year, rows, want", [
    (None, 2024, 8760, 2023), (None, 2024, 8784, 2024), (None, 2023, 8760, 2023), (None, 1900, 8760, 1900),
    (None, 2000, 8760, 1999), (2019, 2024, 8760, 2019), (None, -4, 8760, -5), (None, 2**31 - 1, 0, 2**31 - 1),
])
def test_energy_balance_year(year, now_year, rows, want):
    assert qc.energy_balance_year(year, now_year, rows) == want


def test_energy_balance_year_converts_every_argument():
    with pytest.raises(OverflowError):
        qc.energy_balance_year(2019, 2024, -1)
    with pytest.raises(OverflowError):
        qc.energy_balance_year(2019, 2**31, 1)
    with pytest.raises(OverflowError):
        qc.energy_balance_year(2**31, 2024, 1)
    with pytest.raises(TypeError, match="^argument 'now_year': "):
        qc.energy_balance_year(2019, "2024", 1)
    with pytest.raises(TypeError, match="^argument 'rows': "):
        qc.energy_balance_year(None, 2024, 1.0)


def test_resolve_terrain_alignment():
    for model in ("sky-view-factors", "direct-sun-hours", "daylight-availability", "solar-radiation",
                  "thermal-comfort-index", "thermal-comfort-statistics"):
        assert qc.resolve_terrain_alignment(model, False, True, True) == "as-is"
        assert qc.resolve_terrain_alignment(model, True, True, True) is None
        assert qc.resolve_terrain_alignment(model, False, False, True) is None
        assert qc.resolve_terrain_alignment(model, False, True, False) is None
    for model in ("wind-speed", "energy-balance", "nope"):
        assert qc.resolve_terrain_alignment(model, False, True, True) is None
    with pytest.raises(TypeError, match="^argument 'alignment_set': "):
        qc.resolve_terrain_alignment("sky-view-factors", 0, True, True)


def test_terrain_handle_hash_applies():
    assert qc.terrain_handle_hash_applies("solar-radiation") is True
    assert qc.terrain_handle_hash_applies("wind-speed") is True
    for model in ("daylight-factor", "energy-balance", "Solar-radiation", ""):
        assert qc.terrain_handle_hash_applies(model) is False


def test_building_attributes_read_from_text():
    cases = [
        ('{"b1":{"height":1,"coordinates":[1],"height":2},"b1":5}', '{"doc":{"b1":{}}}'),
        ('{"b1":5,"b1":{"height":1,"indices":[1],"height":2.0000001}}', '{"doc":{"b1":{"height":2}}}'),
        ('{"z":{"coordinates_bin":"x","roof":{"coordinates":[1,2,3]}},"a":[1]}',
         '{"doc":{"a":{},"z":{"roof":{"coordinates":[1,2,3]}}}}'),
        ('{"b":{}}', '{"doc":{"b":{}}}'),
    ]
    for text, document in cases:
        assert qc.config_group_hash("wind-speed", "building-attributes", text) == v1(document), text
    # a reading fault inside a passed-over member is the reader's, with its position
    bad = '{"b":{"coordinates":[1,]}}'
    with pytest.raises(ValueError) as info:
        qc.verify_geometry_ack(bad, ["geometries"])
    assert err(qc.config_group_hash, "wind-speed", "building-attributes", bad) == \
        "invalid-json: group_json is not valid JSON: " + str(info.value)
