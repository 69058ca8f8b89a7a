"""compose_tile_payloads: every tile's payload from typed site categories."""
import json
import math
import random

import pytest

import quenlor_core as qc

POLYGON = {"type": "Polygon", "coordinates": [[[13.2, 52.5], [13.4, 52.45], [13.3, 52.6], [13.2, 52.5]]]}
K = 0.017453292519943295
R = 6371000.0


def compose(categories, tiles, polygon=None, analysis_type=None):
    text = qc.compose_tile_payloads(json.dumps(categories), json.dumps(tiles),
                                    json.dumps(polygon if polygon is not None else {}), analysis_type)
    return text, json.loads(text)


def sw(tile, analysis_type=None):
    wind = analysis_type in (None, "", "wind-speed", "pedestrian-wind-comfort")
    step = 256.0 if wind else 512.0
    return (tile["col"] + 0.5) * step - 512.0 / 2, (tile["row"] + 0.5) * step - 512.0 / 2


def cat(key, kind, data=None, **extra):
    c = {"key": key, "kind": kind}
    if data is not None:
        c["data"] = data
    c.update(extra)
    return c


TILE = [{"row": 0, "col": 0, "tileId": "t"}]
MESH = {"coordinates": [0, 0, 0, 10, 0, 0, 0, 10, 0], "indices": [0, 1, 2]}


def test_the_worked_example():
    out = qc.compose_tile_payloads('[{"key":"c","kind":"context","data":{"a":{"coordinates":[300,300,5]}}}]',
                                   '[{"row":0,"col":1,"tileId":"t1"}]', '{}', "solar")
    assert out == '{"t1":{"c":{"a":{"coordinates":[-212.0,300.0,5.0]}}}}'


def test_signature_and_doc():
    doc = qc.compose_tile_payloads.__doc__
    assert doc.startswith("compose_tile_payloads(categories_json, tiles_json, polygon_json, analysis_type=None)") or \
        qc.compose_tile_payloads.__text_signature__ == "(categories_json, tiles_json, polygon_json, analysis_type=None)"
    for word in ("{key, kind, data, strict?, ctx?}", "[{row,col,tileId}]", "GeoJSON Polygon",
                 "{tileId: {key: assigned_data}}"):
        assert word in doc


def test_context_items_move_by_each_tiles_own_sw():
    tiles = [{"row": 0, "col": 0, "tileId": "b"}, {"row": 2, "col": 3, "tileId": "a"}]
    data = {"p": {"name": "x", "coordinates": [100.5, -20.25, 7, 1e3, 2e3, 3], "h": 2},
            "empty": {"coordinates": []},
            "four": {"coordinates": [1, 2, 3, 4]},
            "text": {"coordinates": [1, "2", 3]},
            "none": {"name": "no coordinates"},
            "scalar": 5,
            # An empty run right before another item's numbers: each keeps its own.
            "empty2": {"coordinates": []}, "q": {"coordinates": [600.125, 700.5, 1.5]}}
    for analysis_type in (None, "solar"):
        _, out = compose([cat("ctx", "context", data)], tiles, analysis_type=analysis_type)
        assert list(out) == ["a", "b"]
        for t in tiles:
            x, y = sw(t, analysis_type)
            share = out[t["tileId"]]["ctx"]
            assert list(share) == ["p", "empty", "empty2", "q"]
            assert share["empty2"] == {"coordinates": []}
            assert share["q"] == {"coordinates": [600.125 - x, 700.5 - y, 1.5]}
            assert share["p"] == {"name": "x", "coordinates": [100.5 - x, -20.25 - y, 7.0, 1e3 - x, 2e3 - y, 3.0],
                                  "h": 2}
            assert list(share["p"]) == ["name", "coordinates", "h"]
            assert share["empty"] == {"coordinates": []}


def test_payload_key_order_and_repeated_keys():
    categories = [cat("ter", "terrain", {}), cat("b", "buildings", {}), cat("a", "context", {"x": {"coordinates": []}}),
                  cat("b", "context", {"y": {"coordinates": []}}), cat("ter2", "terrain", {"m": MESH})]
    text, out = compose(categories, TILE)
    assert list(out["t"]) == ["b", "a", "ter", "ter2"]
    assert out["t"]["b"] == {"y": {"coordinates": []}}  # the later one, at the first place
    assert out["t"]["ter"] == {}
    # A terrain category given the key of an earlier one replaces it, terrain running last.
    _, out = compose([cat("k", "terrain", {"m": MESH}), cat("k", "context", {"x": {"coordinates": []}})], TILE)
    assert list(out["t"]) == ["k"] and list(out["t"]["k"]) == ["m"]


def test_tiles_come_out_in_byte_order_with_every_key():
    tiles = [{"row": 0, "col": i, "tileId": tid} for i, tid in enumerate(["é", "b", "ab", "a", "B"])]
    text, out = compose([cat("v", "vegetation", {}), cat("g", "ground-materials")], tiles)
    assert list(out) == sorted(out, key=lambda s: s.encode())
    assert all(p == {"v": {}, "g": {}} for p in out.values())
    assert compose([], tiles)[1] == {t["tileId"]: {} for t in tiles}


def test_terrain_mesh_in_tile_frame_with_siblings_first():
    mesh = {"name": "g", "indices": [0, 1, 2], "coordinates": [-100, -100, 3.5, 50, -100, 4, -100, 50, 5], "z": [1]}
    _, out = compose([cat("t", "terrain", {"m": mesh})], [{"row": 1, "col": 1, "tileId": "x"}])
    x, y = sw({"row": 1, "col": 1})
    got = out["x"]["t"]["m"]
    assert list(got) == ["name", "z", "coordinates", "indices"]
    assert got["coordinates"] == [-100 - x, -100 - y, 3.5, 50 - x, -100 - y, 4.0, -100 - x, 50 - y, 5.0]
    assert got["indices"] == [0, 1, 2]


def far_terrain():
    # One triangle about the tile, one from x = 600 to 610, beyond the wind preset's reach of
    # 384 + 20 m for tile (0, 0).
    return {"near": MESH, "far": {"coordinates": [600, 0, 0, 610, 0, 0, 600, 10, 0], "indices": [0, 1, 2]}}


def test_solids_of_buildings_and_context_widen_the_terrain_reach():
    building = {"coordinates": [0, 0, 0, 585, 5, 0, 0, 5, 0]}
    cases = [
        ([], False),
        ([cat("b", "buildings", {"h": building})], True),
        ([cat("c", "context", {"h": building})], True),
        ([cat("c", "context", {"h": {"coordinates": []}})], False),
        ([cat("b", "buildings", {"h": building}), ], True),
    ]
    for before, reaches in cases:
        for margin in (None, 0):
            ctx = {} if margin is None else {"margin_m": margin}
            _, out = compose(before + [cat("ter", "terrain", far_terrain(), ctx=ctx)], TILE)
            assert ("far" in out["t"]["ter"]) is reaches, (before, margin)
    # A terrain category listed first still sees the solids of a later buildings category.
    _, out = compose([cat("ter", "terrain", far_terrain()), cat("b", "buildings", {"h": building})], TILE)
    assert "far" in out["t"]["ter"]
    # Given solids replace the gathered boxes entirely, a null entry included.
    for solids, reaches in (([None], False), ([[0, 0, 590, 1]], True), ([[0, 0, 10, 10]], False)):
        _, out = compose([cat("b", "buildings", {"h": building}),
                          cat("ter", "terrain", far_terrain(), ctx={"solids": solids})], TILE)
        assert ("far" in out["t"]["ter"]) is reaches, solids
    # The margin reaches it too; a margin given as a string is ignored.
    assert "far" in compose([cat("ter", "terrain", far_terrain(), ctx={"margin_m": 250})], TILE)[1]["t"]["ter"]
    assert "far" not in compose([cat("ter", "terrain", far_terrain(), ctx={"margin_m": "250"})], TILE)[1]["t"]["ter"]


def test_buildings_vegetation_and_ground_match_their_own_functions():
    rng = random.Random(7)
    tiles = [{"row": r, "col": c, "tileId": f"t{r}{c}"} for r in range(3) for c in range(3)]
    buildings = {}
    for i in range(60):
        x, y = rng.uniform(-100, 1200), rng.uniform(-100, 1200)
        buildings[f"b{i}"] = {"id": i, "coordinates": [x, y, 0, x + 30, y, 0, x, y + 30, 12]}
    c = math.cos(52.45 * K)
    trees = {}
    for i in range(80):
        x, y = rng.uniform(-50, 1200), rng.uniform(-50, 1200)
        trees[f"v{i}"] = {"type": "Feature", "geometry": {"type": "Point",
                                                          "coordinates": [13.2 + x / (R * c) / K, 52.45 + y / R / K]}}
    ground = {"water": {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [[
            [13.2 + 0.001 * k, 52.45 + 0.001 * k], [13.2 + 0.001 * k + 0.0005, 52.45 + 0.001 * k],
            [13.2 + 0.001 * k, 52.45 + 0.001 * k + 0.0005], [13.2 + 0.001 * k, 52.45 + 0.001 * k]]]}}
        for k in range(12)]}}
    for analysis_type in (None, "solar"):
        config = qc.get_tiling_config(analysis_type)
        _, out = compose([cat("B", "buildings", buildings, strict=True), cat("V", "vegetation", trees),
                          cat("G", "ground-materials", ground)], tiles, POLYGON, analysis_type)
        want_b = json.loads(qc.assign_buildings_to_tiles(json.dumps(buildings), json.dumps(tiles), analysis_type))
        want_v = json.loads(qc.assign_vegetation_to_tiles(json.dumps(trees), json.dumps(tiles), json.dumps(POLYGON),
                                                          config))
        want_g = json.loads(qc.assign_ground_materials_to_tiles(json.dumps(ground), json.dumps(tiles),
                                                                json.dumps(POLYGON), config))
        assert sum(len(p["B"]) for p in out.values()) > 60 and sum(len(p["V"]) for p in out.values()) >= 80
        for t in tiles:
            tid = t["tileId"]
            assert out[tid] == {"B": want_b[tid], "V": want_v[tid], "G": want_g[tid]}


def test_lenient_buildings_skip_and_strict_only_when_true():
    bad = {"ok": {"coordinates": [1, 1, 0, 2, 2, 0]}, "bad": {"coordinates": []}, "worse": 3}
    for strict in (False, "true", 1, None):
        extra = {} if strict is None else {"strict": strict}
        _, out = compose([cat("b", "buildings", bad, **extra)], TILE)
        assert list(out["t"]["b"]) == ["ok"]
    with pytest.raises(ValueError, match=r"^Building 'bad': empty or invalid coordinates$"):
        compose([cat("b", "buildings", bad, strict=True)], TILE)
    # strict on another kind changes nothing
    assert compose([cat("c", "context", bad, strict=True)], TILE)[1]["t"]["c"] == {
        "ok": {"coordinates": [129.0, 129.0, 0.0, 130.0, 130.0, 0.0]}, "bad": {"coordinates": []}}


@pytest.mark.parametrize("data", [None, "absent", [1], 5, "text"])
def test_data_that_is_no_object_counts_as_empty(data):
    for kind in ("buildings", "vegetation", "ground-materials", "terrain", "context"):
        c = {"key": "k", "kind": kind, "strict": True}
        if data != "absent":
            c["data"] = data
        _, out = compose([c], TILE, POLYGON)
        assert out == {"t": {"k": {}}}


UUID = "123e4567-e89b-12d3-a456-426614174000"
LINE = {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[13.3, 52.5], [13.31, 52.51]]}}
GOOD = cat("c", "context", {})

FAILURES = [
    # (categories, tiles, polygon, message)
    ("[", TILE, {}, r"^EOF while parsing a list at line 1 column 1$"),
    ('{"a":1}', TILE, {}, r"^invalid type: map, expected a sequence at line 1 column 0$"),
    ([5], TILE, {}, r"^each category must be an object$"),
    ([{"kind": "context"}], TILE, {}, r"^category needs 'key'$"),
    ([{"key": 1, "kind": "context"}], TILE, {}, r"^category needs 'key'$"),
    ([{"key": "k"}], TILE, {}, r"^category needs 'kind'$"),
    ([{"key": "k", "kind": "Context"}], TILE, {}, r"^unknown category kind 'Context'$"),
    ([cat("k", "terrain", ctx={"mode": ""})], TILE, {}, r"^unknown terrain mode ''$"),
    ([cat("k", "terrain", ctx={"mode": "snap"})], TILE, {}, r"^unknown terrain mode 'snap'$"),
    ([cat("k", "terrain", ctx={"solids": None})], TILE, {}, r"^terrain solids must be one \[min_x, min_y, max_x, max_y\] or null per tile$"),
    ([cat("k", "terrain", ctx={"solids": [[1, 2, 3]]})], TILE, {}, r"^terrain solids must be one"),
    ([cat("k", "terrain", ctx={"solids": [[1, 2, 3, 4, 5]]})], TILE, {}, r"^terrain solids must be one"),
    ([cat("k", "terrain", ctx={"solids": [[1, 2, "3", 4]]})], TILE, {}, r"^terrain solids must be one"),
    ([GOOD], [{"row": 0, "col": 0}], {}, r"^each tile needs row, col, tileId$"),
    ([GOOD], "{", {}, r"at line 1 column"),
    ([GOOD], TILE, "[", r"at line 1 column"),
    ([GOOD], TILE + TILE, {}, r"^tile id 't' is listed more than once$"),
    ([cat("b", "buildings", {"x": {"coordinates": "no"}}, strict=True)], TILE, {},
     r"^Building 'x': missing or non-sequence coordinates$"),
    ([cat("b", "buildings", {"x": {"coordinates": [1, 2, "3"]}}, strict=True)], TILE, {},
     r"^Building 'x': empty or invalid coordinates$"),
    ([cat("v", "vegetation", {"line": LINE})], TILE, POLYGON,
     r'^Vegetation feature "line" has geometry type "LineString"'),
    ([cat("g", "ground-materials", {"water": {}, UUID: {}, UUID.upper(): {}})], TILE, {},
     r"^ground_materials keys must be material names \(e\.g\. 'asphalt', 'vegetation', 'water', 'concrete', "
     r"'soil'\), not UUIDs\. UUID keys found: \[\"" + UUID + r"\", \"" + UUID.upper() + r"\"\]$"),
    ([cat("k", "terrain", ctx={"solids": []})], TILE, {}, r"^terrain solids must be one"),
    ([cat("k", "terrain", {"m": {"coordinates": [0, 0, 0], "indices": [0, 0, 1]}})], TILE, {},
     r"^Terrain 'm': index 1 out of range: the mesh has 1 vertices$"),
    ([cat("k", "terrain", {"m": 3})], TILE, {}, r"^Terrain 'm': mesh must be an object$"),
    ([cat("k", "terrain", {"m": MESH}, ctx={"margin_m": -1})], TILE, {},
     r"^Terrain 'terrain_context_margin_m': must be a finite, non-negative number of metres, got -1\. Use 0 \(or "
     r"omit it\) for the default seating-only reach; `inf` is not a way to disable slicing\.$"),
]


@pytest.mark.parametrize("categories,tiles,polygon,message", FAILURES)
def test_failure_table(categories, tiles, polygon, message):
    args = [c if isinstance(c, str) else json.dumps(c) for c in (categories, tiles, polygon)]
    with pytest.raises(ValueError, match=message):
        qc.compose_tile_payloads(*args)


def test_failures_come_in_check_order():
    bad_tiles = "{"
    # A category error before a tile-list error, before a polygon error.
    with pytest.raises(ValueError, match="^category needs 'kind'$"):
        qc.compose_tile_payloads('[{"key":"k"}]', bad_tiles, "[")
    with pytest.raises(ValueError, match="^each tile needs row, col, tileId$"):
        qc.compose_tile_payloads("[]", "[{}]", "[")
    # The last category's parsing fault wins over an earlier category's policy fault.
    with pytest.raises(ValueError, match="^unknown category kind 'x'$"):
        compose([cat("b", "buildings", {"x": 1}, strict=True), {"key": "k", "kind": "x"}], TILE)
    # Every non-terrain policy runs before any terrain category, whatever the input order.
    terrain_bad = cat("k", "terrain", {"m": 3})
    with pytest.raises(ValueError, match="^Building 'x'"):
        compose([terrain_bad, cat("b", "buildings", {"x": 1}, strict=True)], TILE)
    with pytest.raises(ValueError, match="^ground_materials keys"):
        compose([terrain_bad, cat("g", "ground-materials", {UUID: {}})], TILE)
    # Policies run in input order: the first failing category wins.
    with pytest.raises(ValueError, match="^ground_materials keys"):
        compose([cat("g", "ground-materials", {UUID: {}}), cat("b", "buildings", {"x": 1}, strict=True)], TILE)
    # Repeated tile ids are refused before any category runs.
    with pytest.raises(ValueError, match="listed more than once"):
        compose([cat("b", "buildings", {"x": 1}, strict=True)], TILE + TILE)


def test_empty_tile_list():
    assert qc.compose_tile_payloads(json.dumps([cat("c", "context", {"a": {"coordinates": [1, 2, 3]}}),
                                                cat("t", "terrain", {"m": MESH}, ctx={"margin_m": -5})]),
                                    "[]", "{}") == "{}"
    assert compose([cat("t", "terrain", {"m": MESH}, ctx={"solids": []})], [])[0] == "{}"
    for categories, message in [
        ([cat("b", "buildings", {"x": {}}, strict=True)], "^Building 'x': missing"),
        ([cat("g", "ground-materials", {UUID: {}})], "^ground_materials keys"),
        ([cat("t", "terrain", {"m": {}})], "^Terrain 'm': coordinates must be an array$"),
        ([cat("t", "terrain", ctx={"solids": [None]})], "^terrain solids must be one"),
        ([cat("v", "vegetation", {"line": LINE})], '^Vegetation feature "line"'),
    ]:
        with pytest.raises(ValueError, match=message):
            compose(categories, [], POLYGON)


def test_terrain_ctx_values_that_are_accepted():
    for ctx in ({"mode": None}, {"mode": 1}, {"margin_m": "5"}, {"solids": [None]}, "mode", [1], None, {"other": 1}):
        _, out = compose([cat("t", "terrain", {"m": MESH}, ctx=ctx)], TILE)
        assert list(out["t"]["t"]) == ["m"]


@pytest.mark.parametrize("position", range(4))
def test_arguments_must_be_str(position):
    args = ["[]", "[]", "{}", None]
    args[position] = b"[]"
    name = ["categories_json", "tiles_json", "polygon_json", "analysis_type"][position]
    with pytest.raises(TypeError, match=name):
        qc.compose_tile_payloads(*args)
    assert qc.compose_tile_payloads("[]", "[]", "{}") == "{}"
    assert qc.compose_tile_payloads(categories_json="[]", tiles_json="[]", polygon_json="{}", analysis_type="") == "{}"


def test_texts_read_alike_whatever_their_characters():
    # ASCII texts are read in place, others through their UTF-8 copy: the answer is the same.
    categories = [cat("bé", "buildings", {"h\u00e9": {"coordinates": [10, 10, 0, 20, 20, 5], "n": "\u20ac"}}),
                  cat("c", "context", {"\U0001f600": {"coordinates": [1.5, 2.5, 3.5]}})]
    tiles = [{"row": 0, "col": 0, "tileId": "t\u00e9"}, {"row": 0, "col": 1, "tileId": "t"}]

    class Text(str):
        pass

    ascii_args = (json.dumps(categories), json.dumps(tiles), json.dumps(POLYGON))
    utf8_args = (json.dumps(categories, ensure_ascii=False), json.dumps(tiles, ensure_ascii=False), json.dumps(POLYGON))
    want = qc.compose_tile_payloads(*ascii_args)
    assert "\u00e9" in want and "\U0001f600" in want
    assert qc.compose_tile_payloads(*utf8_args) == want
    assert qc.compose_tile_payloads(*(Text(a) for a in utf8_args)) == want
    assert qc.compose_tile_payloads(*(Text(a) for a in ascii_args)) == want
    with pytest.raises(UnicodeEncodeError):
        qc.compose_tile_payloads('[{"key":"\ud800","kind":"context"}]', "[]", "{}")
