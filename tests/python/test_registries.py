import collections
import json

import pytest

import quenlor_core as q

# An independent transcription of the request-field blocks: (key, type, hash, server default).
# The registry is checked against this table field by field, so a slip in the committed source
# (a key in the wrong block, a lost default) cannot hide behind matching totals.
N = None
OBJ, NUM, STR, ARR, BOOL, INT, ANY = "object", "number", "string", "array", "boolean", "integer", "any"
V, X, G = "value", "exclude", "group"
BLOCKS = {
    1: [("analysis-type", STR, V, N)],
    2: [("geometries", OBJ, X, N)],
    3: [("vegetation", OBJ, G, N), ("vegetation-instances", OBJ, X, N)],
    4: [("sensor-points", ARR, G, N), ("sensor-normals", ARR, G, N)],
    5: [("analysis-surfaces", STR, V, N), ("surface-grid-size", NUM, V, 2.0), ("surface-offset", NUM, V, 0.1),
        ("mesh-cleaning", STR, V, "auto"), ("surfgrid-version", INT, V, 5), ("emit-cell-tris", BOOL, V, N),
        ("partial-cells", BOOL, V, True), ("min-coverage", NUM, V, 0.05)],
    6: [("ground-geometry", OBJ, G, N), ("terrain-alignment", STR, V, "auto-align"), ("context-geometry", OBJ, G, N)],
    7: [("latitude", NUM, X, N), ("longitude", NUM, X, N)],
    8: [("latitude", NUM, V, N), ("longitude", NUM, V, N)],
    9: [("time-period", OBJ, V, N)],
    10: [("accuracy", STR, V, "standard"), ("representative-days", INT, V, 7), ("fast", BOOL, X, N)],
    11: [("direct-normal-radiation", ARR, V, N), ("diffuse-horizontal-radiation", ARR, V, N)],
    12: [("ground-materials", OBJ, G, N)],
    13: [(k, ARR, V, N) for k in ("horizontal-quenlor-radiation-intensity", "dry-bulb-temperature",
                                  "relative-humidity", "wind-speed", "global-horizontal-radiation")],
    14: [("physics", STR, V, "advanced-moist"), ("annual-mode", STR, V, "exact"), ("annual-clusters", INT, V, 1000),
         ("canopy-transmissivity", NUM, V, N), ("leaf-state", STR, V, N), ("ground-albedo", NUM, V, N),
         ("ground-dt-max", NUM, V, N), ("wall-albedo", NUM, V, N), ("wall-absorptivity", NUM, V, 0.75)],
    15: [("utci-output", STR, V, N)],
    16: [("fast", BOOL, V, True), ("wall-afterglow", STR, V, N), ("wall-material", STR, V, N),
         ("wall-emissivity", NUM, V, 0.9), ("wall-lcool-scale", NUM, V, 0.6), ("soil-moisture-init", NUM, V, N),
         ("soil-moisture-surface", ARR, V, N), ("soil-moisture-deep", ARR, V, N), ("precipitation", ARR, V, N),
         ("moisture-k-wet", NUM, V, 0.6), ("moisture-dta-max", NUM, V, 4.0), ("nocturnal-cool", STR, V, N),
         ("weather-history", OBJ, V, N), ("wind-speed-grid", ARR, V, N)],
    17: [("subtype", STR, V, N), ("comfort-stats-method", STR, V, N), ("utci-output", STR, V, N)],
    18: [("barriers", OBJ, G, N), ("openings", OBJ, G, N), ("buildings", OBJ, V, N), ("spatialVolumes", OBJ, G, N),
         ("context-geometry", OBJ, G, N), ("ground-geometry", OBJ, G, N), ("vegetation", OBJ, G, N),
         ("sensor-points", ARR, V, N), ("sensor-surfaces", OBJ, G, N), ("sensor-range", OBJ, V, N),
         ("floors", ARR, V, N), ("floor-uuid", STR, V, N), ("floor-index", INT, V, N), ("grid-size", NUM, V, 0.5),
         ("analysis-height", NUM, V, 0.8),
         ("room_reflectances", OBJ, V, {"floor": 0.2, "walls": 0.5, "ceiling": 0.7}),
         ("exterior_ground_reflectance", NUM, X, N), ("window_area", ANY, V, 2.0), ("use_obb", BOOL, V, True),
         ("global_transform", OBJ, V, N), ("glazing-transmittance", NUM, V, 0.63), ("neighbour-shells", BOOL, V, N),
         ("target", STR, V, N), ("analyticalModel", OBJ, V, N)],
    19: [("spatialVolumes", OBJ, G, N), ("barriers", OBJ, G, N), ("openings", OBJ, G, N), ("buildings", OBJ, V, N),
         ("analyticalModel", OBJ, V, N), ("context-geometry", OBJ, G, N), ("ground-geometry", OBJ, G, N),
         ("dry-bulb-temperature", ARR, V, N), ("global-horizontal-radiation", ARR, V, N),
         ("direct-normal-radiation", ARR, V, N), ("diffuse-horizontal-radiation", ARR, V, N),
         ("latitude", NUM, V, N), ("longitude", NUM, V, N), ("energy-settings", OBJ, V, N), ("operation", ANY, V, N),
         ("solar-model", STR, V, "legacy-flat"), ("year", INT, V, N), ("global_transform", OBJ, V, N)],
    20: [("wind-speed", NUM, V, N), ("wind-direction", NUM, V, N)],
    21: [("criteria", STR, V, N), ("wind-speed", ARR, V, N), ("wind-direction", ARR, V, N), ("wind-data", OBJ, V, N)],
}
MODELS = [
    ("sky-view-factors", "SvfRequestFields", [1, 2, 3, 4, 5, 6, 7]),
    ("direct-sun-hours", "SolarHoursRequestFields", [1, 2, 3, 4, 5, 6, 8, 9, 10]),
    ("daylight-availability", "SolarHoursRequestFields", [1, 2, 3, 4, 5, 6, 8, 9, 10]),
    ("solar-radiation", "SolarRadiationRequestFields", [1, 2, 3, 4, 5, 6, 8, 9, 11]),
    ("thermal-comfort-index", "TciRequestFields", [1, 2, 3, 12, 6, 8, 9, 11, 13, 14, 15, 16]),
    ("thermal-comfort-statistics", "TcsRequestFields", [1, 2, 3, 12, 6, 8, 9, 11, 13, 14, 16, 17]),
    ("daylight-factor", "DaylightFactorRequestFields", [1, 18]),
    ("energy-balance", "EnergyBalanceRequestFields", [1, 19]),
    ("wind-speed", "WindSpeedRequestFields", [1, 20, 2, 7]),
    ("pedestrian-wind-comfort", "PwcRequestFields", [1, 21, 2, 7]),
]
MEMBER_ORDER = ["key", "type", "enum", "rejectedValues", "deprecatedValues", "exclusiveMinimum", "itemType",
                "internal", "minimum", "maximum", "group", "doc", "hash", "serverDefault"]


@pytest.fixture(scope="module")
def text():
    return q.field_registry_json()


@pytest.fixture(scope="module")
def registry(text):
    return json.loads(text)  # dicts keep the document order


def all_fields(registry):
    return [(m, f) for m, body in registry["models"].items() for f in body["fields"]]


def test_document_text_form(text):
    assert isinstance(text, str)
    assert text.isascii()
    assert text.endswith("}\n") and text.count("\n") == 1
    # compact: re-dumping without whitespace gives the same bytes
    assert json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=True) + "\n" == text
    assert q.field_registry_json() == text


def test_totals(registry):
    assert list(registry) == ["registryVersion", "models"]
    assert registry["registryVersion"] == 1
    assert [(m, b["requestType"]) for m, b in registry["models"].items()] == [(m, r) for m, r, _ in MODELS]
    for body in registry["models"].values():
        assert list(body) == ["requestType", "fields"]
    fields = [f for _, f in all_fields(registry)]
    assert len(fields) == 231
    assert len({f["key"] for f in fields}) == 83
    assert collections.Counter(f["type"] for f in fields) == {
        "object": 63, "number": 56, "string": 46, "array": 40, "boolean": 14, "integer": 10, "any": 2}
    assert collections.Counter(f["hash"] for f in fields) == {"value": 168, "group": 40, "exclude": 23}
    assert sum(f["serverDefault"] is not None for f in fields) == 59


def test_every_model_matches_its_blocks(registry):
    for model, _, blocks in MODELS:
        got = [(f["key"], f["type"], f["hash"], f["serverDefault"]) for f in registry["models"][model]["fields"]]
        want = [row for b in blocks for row in BLOCKS[b]]
        assert got == want, model
        # server defaults keep their JSON number kind: integers without a fraction
        for f, (_, _, _, default) in zip(registry["models"][model]["fields"], want):
            assert type(f["serverDefault"]) is type(default), (model, f["key"])


def test_field_member_order_and_presence(registry):
    for model, f in all_fields(registry):
        keys = list(f)
        assert keys == [k for k in MEMBER_ORDER if k in f], (model, f["key"])
        assert {"key", "type", "doc", "hash", "serverDefault"} <= set(keys)
        if "internal" in f:
            assert f["internal"] is True


def test_bounds_are_written_with_a_fraction(text, registry):
    assert '"key":"surfgrid-version","type":"integer","minimum":5.0,"maximum":7.0,' in text
    assert '"minimum":2.0,' in text  # annual-clusters
    assert '"exclusiveMinimum":0.0,' in text  # grid-size
    for _, f in all_fields(registry):
        for bound in ("minimum", "maximum", "exclusiveMinimum"):
            if bound in f:
                assert isinstance(f[bound], float)
    assert '"serverDefault":5}' in text and '"serverDefault":1000}' in text and '"serverDefault":2.0}' in text
    assert '"serverDefault":{"floor":0.2,"walls":0.5,"ceiling":0.7}}' in text


def test_empty_docs_are_exactly_the_seven(registry):
    empty = sorted((m, f["key"]) for m, f in all_fields(registry) if f["doc"] == "")
    assert empty == sorted([
        ("daylight-factor", "openings"), ("daylight-factor", "sensor-points"), ("daylight-factor", "sensor-surfaces"),
        ("daylight-factor", "floor-uuid"), ("daylight-factor", "floor-index"), ("energy-balance", "openings"),
        ("wind-speed", "analysis-type")])
    for _, f in all_fields(registry):
        assert f["doc"] == "" or len(f["doc"]) >= 40


def field(registry, model, key):
    (f,) = [f for f in registry["models"][model]["fields"] if f["key"] == key]
    return f


@pytest.mark.parametrize("model, key, hash_class", [
    ("sky-view-factors", "latitude", "exclude"),
    ("wind-speed", "latitude", "exclude"),
    ("pedestrian-wind-comfort", "longitude", "exclude"),
    ("solar-radiation", "latitude", "value"),
    ("energy-balance", "latitude", "value"),
    ("direct-sun-hours", "fast", "exclude"),
    ("daylight-availability", "fast", "exclude"),
    ("thermal-comfort-index", "fast", "value"),
    ("solar-radiation", "sensor-points", "group"),
    ("daylight-factor", "sensor-points", "value"),
])
def test_same_key_different_hash_class(registry, model, key, hash_class):
    assert field(registry, model, key)["hash"] == hash_class


def test_wind_speed_shapes(registry):
    ws = field(registry, "wind-speed", "wind-speed")
    assert ws["type"] == "number" and "group" not in ws and "itemType" not in ws
    for model in ("thermal-comfort-index", "thermal-comfort-statistics", "pedestrian-wind-comfort"):
        f = field(registry, model, "wind-speed")
        assert (f["type"], f["itemType"], f["group"]) == ("array", "number", "weather")
    assert field(registry, "thermal-comfort-index", "fast")["serverDefault"] is True


def test_physics_differs_between_thermal_models(registry):
    dep = "Deprecated. Leave physics unset or use advanced or advanced-moist."
    tci = field(registry, "thermal-comfort-index", "physics")
    assert tci["enum"] == ["v1", "detail", "advanced", "advanced-moist"]
    assert "rejectedValues" not in tci
    assert tci["deprecatedValues"] == {"v1": dep, "detail": dep}
    tcs = field(registry, "thermal-comfort-statistics", "physics")
    assert tcs["enum"] == ["v1", "advanced", "advanced-moist"]
    assert tcs["rejectedValues"] == {"detail": "The server answers 422 for physics detail on this model."}
    assert tcs["deprecatedValues"] == {"v1": dep}
    for f in (tci, tcs):
        assert (f["hash"], f["serverDefault"]) == ("value", "advanced-moist")


def test_geometry_groups():
    groups = q.geometry_groups()
    assert groups == [
        {"name": "geometries", "shape": "flat-mesh-map", "per_id": True, "hashed": "mesh-leaf", "referenceable": True},
        {"name": "context-geometry", "shape": "flat-mesh-map", "per_id": True, "hashed": "mesh-leaf",
         "referenceable": True},
        {"name": "ground-geometry", "shape": "flat-mesh-map", "per_id": True, "hashed": "mesh-leaf",
         "referenceable": True},
        {"name": "vegetation", "shape": "mesh-or-geo-json", "per_id": False, "hashed": "none", "referenceable": True},
        {"name": "vegetation-instances", "shape": "instances", "per_id": False, "hashed": "instances",
         "referenceable": True},
        {"name": "ground-materials", "shape": "materials-object", "per_id": False, "hashed": "ground-layer",
         "referenceable": True},
    ]
    for g in groups:
        assert list(g) == ["name", "shape", "per_id", "hashed", "referenceable"]
        assert type(g["per_id"]) is bool and type(g["referenceable"]) is bool
    # each call builds new objects
    groups[0]["name"] = "changed"
    assert q.geometry_groups()[0]["name"] == "geometries"


def test_constants():
    assert q.binary_geometry_fields() == [
        "geometries", "context-geometry", "ground-geometry", "vegetation", "vegetation-instances",
        "ground-materials", "sensor-points", "sensor-normals"]
    assert q.binary_geometry_fields()[:6] == [g["name"] for g in q.geometry_groups()]
    assert q.geometry_schema_version() == 2 and type(q.geometry_schema_version()) is int
    assert q.max_sensors_per_job() == 300000 and type(q.max_sensors_per_job()) is int


@pytest.mark.parametrize("fn", ["geometry_groups", "binary_geometry_fields", "field_registry_json",
                                "geometry_schema_version", "max_sensors_per_job"])
def test_functions_take_no_arguments(fn):
    with pytest.raises(TypeError):
        getattr(q, fn)(1)
