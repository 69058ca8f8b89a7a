"""Ground materials over an area (ground_materials_compose_tiles, ground_materials_compose_and_merge)
and the road normalisation that feeds them."""
import json
import random
import subprocess
import sys
import textwrap

import pytest
import quenlor_core as qc

import growth

O_LON, O_LAT = 13.0, 52.0


def fc(features):
    return {"type": "FeatureCollection", "features": list(features)}


def road(coords, rid, highway="residential"):
    return {"type": "Feature", "id": rid, "geometry": {"type": "LineString", "coordinates": coords},
            "properties": {"surface": None, "highway": highway, "name": None, "lanes": None}}


def rect(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]


def area(ring, ot="land_use", cls="park"):
    return {"type": "Feature", "properties": {"overture_type": ot, "class": cls, "subtype": cls},
            "geometry": {"type": "Polygon", "coordinates": [ring]}}


def tiles_call(roads_by_tile, overture, tiles, origin=(O_LON, O_LAT)):
    return qc.ground_materials_compose_tiles(json.dumps(roads_by_tile), json.dumps(overture), origin[0], origin[1],
                                             json.dumps(tiles))


def random_area(rng, n_rects):
    tiles, roads_by_tile = [], {}
    for i in range(n_rects):
        x, y = 13.0 + (i % 3) * 0.01, 52.0 + (i // 3) * 0.01
        t = {"id": f"t{i}", "bbox": [x, y, x + 0.01, y + 0.01]}
        if rng.random() < 0.5:
            t["chunk"] = f"c{i // 2}"
        tiles.append(t)
    for t in tiles:
        key = t.get("chunk", t["id"])
        if key in roads_by_tile or rng.random() < 0.25:
            continue
        x0, y0 = t["bbox"][0], t["bbox"][1]
        roads_by_tile[key] = fc(road([[x0 + rng.uniform(0, 0.01), y0 + rng.uniform(0, 0.01)],
                                      [x0 + rng.uniform(0, 0.01), y0 + rng.uniform(0, 0.01)],
                                      [x0 + rng.uniform(0, 0.01), y0 + rng.uniform(0, 0.01)]],
                                     f"w{key}-{k}", rng.choice(["residential", "footway", "primary"]))
                                for k in range(rng.randint(0, 4)))
    areas = []
    for k in range(rng.randint(0, 25)):
        x, y = 12.995 + rng.uniform(0, 0.035), 51.995 + rng.uniform(0, 0.035)
        w, h = rng.uniform(0.001, 0.015), rng.uniform(0.001, 0.015)
        ot, cls = rng.choice([("land_use", "park"), ("water", "x"), ("land_cover", "sand"), ("land_use", "retail"),
                              ("land_cover", "forest")])
        areas.append(area(rect(x, y, x + w, y + h), ot, cls))
    return roads_by_tile, fc(areas), tiles


@pytest.mark.parametrize("seed", range(6))
def test_fused_call_equals_tiles_then_merge_and_clean(seed):
    rng = random.Random(seed)
    roads_by_tile, overture, tiles = random_area(rng, rng.randint(1, 9))
    tiled = tiles_call(roads_by_tile, overture, tiles)
    for default_layer, z_step in [(None, None), ("concrete", 0.1), ("soil", None), (None, 0.02)]:
        lat, lon, dist = 52.01 + rng.uniform(-0.01, 0.01), 13.015, rng.choice([300.0, 800.0, 2000.0])
        fused = qc.ground_materials_compose_and_merge(json.dumps(roads_by_tile), json.dumps(overture), O_LON, O_LAT,
                                                      json.dumps(tiles), lat, lon, dist, default_layer, z_step)
        ref = qc.merge_and_clean_tile_layers(tiled, lat, lon, dist, default_layer, z_step)
        assert fused == ref


def test_whole_site_rectangle_equals_the_one_tile_composition():
    bbox = [13.0, 52.0, 13.02, 52.02]
    roads = fc([road([[13.001, 52.001], [13.015, 52.004], [13.01, 52.015]], "w1")])
    areas = fc([area(rect(12.995, 52.005, 13.01, 52.012)), area(rect(13.012, 52.012, 13.03, 52.03), "water"),
                area(rect(13.003, 52.0, 13.006, 52.02), "land_cover", "sand")])
    one = qc.ground_materials_compose(json.dumps(roads), json.dumps(areas), O_LON, O_LAT, bbox)
    tiled = tiles_call({"all": roads}, areas, [{"id": "all", "bbox": bbox}])
    assert tiled == b"[" + one + b"]"
    # A line area feature outside the box: the one-tile composition keeps it, the tiled one never selects it.
    far = {"type": "Feature", "properties": {"overture_type": "water"},
           "geometry": {"type": "LineString", "coordinates": [[20, 20], [21, 21]]}}
    areas["features"].append(far)
    one = json.loads(qc.ground_materials_compose(json.dumps(roads), json.dumps(areas), O_LON, O_LAT, bbox))
    [tiled] = json.loads(tiles_call({"all": roads}, areas, [{"id": "all", "bbox": bbox}]))
    assert one["water"]["features"][-1] == far
    assert far not in tiled["water"]["features"]


def test_two_rectangles_sharing_a_chunk():
    roads = fc([road([[13.001, 52.001], [13.019, 52.002]], "w1")])
    areas = fc([area(rect(13.005, 52.003, 13.015, 52.008))])
    tiles = [{"id": "a", "bbox": [13.0, 52.0, 13.01, 52.01], "chunk": "c1"},
             {"id": "b", "bbox": [13.01, 52.0, 13.02, 52.01], "chunk": "c1"}]
    out = tiles_call({"c1": roads}, areas, tiles)
    a, b = json.loads(out)
    assert json.dumps(a["asphalt"]) == json.dumps(b["asphalt"])
    assert len(a["vegetation"]["features"]) == 1 and len(b["vegetation"]["features"]) == 1
    xs_a = [p[0] for p in a["vegetation"]["features"][0]["geometry"]["coordinates"][0]]
    xs_b = [p[0] for p in b["vegetation"]["features"][0]["geometry"]["coordinates"][0]]
    assert max(xs_a) == pytest.approx(13.01) and min(xs_b) == pytest.approx(13.01)


def test_empty_rectangles_give_nulls_and_an_empty_merge():
    tiles = [{"id": "a", "bbox": [13.0, 52.0, 13.01, 52.01]}, {"id": "b", "bbox": [14.0, 52.0, 14.01, 52.01]}]
    assert tiles_call({}, fc([]), tiles) == b"[null,null]"
    far = fc([area(rect(20, 20, 21, 21))])
    assert tiles_call({}, far, tiles) == b"[null,null]"
    for args in [(0.0, 0.0, 1.0, "building", 0.0), (float("nan"), 1.0, -5.0, None, None)]:
        assert qc.ground_materials_compose_and_merge("{}", json.dumps(far), O_LON, O_LAT, json.dumps(tiles),
                                                     *args) == b"{}"


def err(call):
    with pytest.raises(ValueError) as e:
        call()
    return str(e.value)


def test_error_texts_and_order():
    t1 = [{"id": "t1", "bbox": [13.0, 52.0, 13.01, 52.01]}]
    m = qc.ground_materials_compose_tiles
    assert err(lambda: m("{", "{", 0, 0, "[")).startswith("roads_by_tile: ")
    assert err(lambda: m("{}", "{", 0, 0, "[")).startswith("overture_fc: ")
    assert err(lambda: m("{}", "{}", 0, 0, "[")).startswith("tiles: ")
    assert " at line 1 column " in err(lambda: m("{}", "{}", 0, 0, "["))
    assert err(lambda: m("[]", "[]", 0, 0, "[]")) == \
        "`tiles` is empty: ground_materials_compose_tiles needs at least one rectangle"
    assert err(lambda: qc.ground_materials_compose_and_merge("[]", "[]", 0, 0, "[]", 0, 0, 1)) == \
        "`tiles` is empty: ground_materials_compose_and_merge needs at least one rectangle"
    assert err(lambda: m("[]", "[]", 0, 0, '[{"id":""}]')) == "tiles[0]: `id` must be a non-empty string"
    assert err(lambda: m("[]", "[]", 0, 0, json.dumps(t1))) == \
        "`roads_by_tile` must be a JSON object of {key: FeatureCollection}"
    chunked = [{"id": "A", "bbox": [13.0, 52.0, 13.01, 52.01], "chunk": "c1"}]
    assert err(lambda: m('{"A": {}}', "[]", 0, 0, json.dumps(chunked))) == \
        "roads_by_tile names A, which is not a rectangle id in `tiles` nor a chunk any rectangle names"
    assert err(lambda: m('{"c1": {}}', "[]", 0, 0, json.dumps(chunked))) == \
        "overture_fc: overture must be a FeatureCollection object with a `features` array"
    three = [{"id": f"t{i}", "bbox": [13.0, 52.0, 13.01, 52.01]} for i in range(1, 4)]
    assert err(lambda: m('{"t3": "x"}', "{}", O_LON, O_LAT, json.dumps(three))) == \
        "tile t3: roads must be a FeatureCollection object with a `features` array"
    assert err(lambda: m('{}', "{}", float("nan"), O_LAT, json.dumps(three))) == \
        "tile t1: ground-material origin must be a finite lon/lat pair, got (NaN, 52)"
    bad_prop = {"t2": fc([dict(road([[13.0, 52.0], [13.001, 52.0]], "w9"), properties={"surface": 1})])}
    assert err(lambda: m(json.dumps(bad_prop), "{}", O_LON, O_LAT, json.dumps(three))) == \
        "tile t2: road w9: `surface` must be a string or null"
    roads = {"t1": fc([road([[13.001, 52.001], [13.005, 52.002]], "w1")])}
    text = err(lambda: qc.ground_materials_compose_and_merge(json.dumps(roads), "{}", O_LON, O_LAT, json.dumps(t1),
                                                             52.005, 13.005, 500.0, "building"))
    assert text.startswith("ground_materials layer `building` is a land-cover class")


def test_argument_types():
    with pytest.raises(TypeError):
        qc.ground_materials_compose_tiles({}, "{}", 0, 0, "[]")
    with pytest.raises(TypeError):
        qc.ground_materials_compose_and_merge("{}", "{}", 0, 0, "[]", 0, 0, 1, 5)


def test_fused_peak_memory_stays_below_the_tiled_route(tmp_path):
    # 400 rectangles; the documents are written to files so that the measured process holds only
    # their texts before the call.
    # Roads come per chunk of 2 x 2 rectangles, each of which receives all of them: the tiled
    # array repeats them four times, the merged layers hold them once.
    tiles, roads, areas = [], {}, []
    for i in range(400):
        col, row = i % 20, i // 20
        x, y = 13.0 + col * 0.002, 52.0 + row * 0.002
        chunk = f"c{col // 2}-{row // 2}"
        tiles.append({"id": f"t{i}", "bbox": [x, y, x + 0.002, y + 0.002], "chunk": chunk})
        if chunk not in roads:
            roads[chunk] = fc(road([[x + 0.0002 * k, y], [x + 0.0002 * k, y + 0.004]], f"w{i}-{k}", "service")
                              for k in range(20))
    for i in range(1600):
        x, y = 13.0 + (i % 40) * 0.001, 52.0 + (i // 40) * 0.001
        areas.append(area(rect(x, y, x + 0.0012, y + 0.0012)))
    for name, value in [("r", roads), ("a", fc(areas)), ("t", tiles)]:
        (tmp_path / f"{name}.json").write_text(json.dumps(value))
    # The peak is read from VmHWM, which starts afresh with the process image (ru_maxrss keeps the
    # forking parent's peak across exec).
    code = textwrap.dedent(r"""
        import sys
        sys.path.insert(0, sys.argv[1])
        sys.path.insert(0, sys.argv[4])
        import quenlor_core as qc
        from growth import peak

        r, a, t = (open(f"{sys.argv[2]}/{n}.json", "rb").read() for n in "rat")
        base = peak()
        size = 0
        if sys.argv[3] == "fused":
            out = qc.ground_materials_compose_and_merge(r, a, 13.0, 52.0, t, 52.02, 13.02, 3000.0)
        else:
            arr = qc.ground_materials_compose_tiles(r, a, 13.0, 52.0, t)
            size = len(arr)
            out = qc.merge_and_clean_tile_layers(arr, 52.02, 13.02, 3000.0)
        print(peak() - base, size, len(out))
    """)
    import os
    mod_dir = os.path.dirname(qc.__file__)

    def run(mode):
        done = subprocess.run([sys.executable, "-c", code, mod_dir, str(tmp_path), mode, growth.HERE],
                              capture_output=True, text=True, check=True)
        return list(map(int, done.stdout.split()))

    fused_growth, _, fused_len = run("fused")
    route_growth, array_size, route_len = run("route")
    assert fused_len == route_len
    assert array_size > 1_000_000
    assert fused_growth < route_growth, (fused_growth, route_growth, array_size)


def test_many_keys_over_many_rectangles():
    n = 100_000
    tiles = [{"id": f"t{i}", "bbox": [100.0, 0.0, 100.0, 0.0]} for i in range(n)]
    roads = {f"t{i}": {} for i in range(n)}
    out = qc.ground_materials_compose_tiles(json.dumps(roads), "{}", 0.0, 0.0, json.dumps(tiles))
    assert out == b"[" + b",".join([b"null"] * n) + b"]"


def test_many_rectangles_over_shared_chunks_match_one_tile_compositions():
    # More rectangles than are composed at once, with chunks whose rectangles lie far apart in the
    # list: each document is the one-tile composition of its key's roads, in list order.
    rng = random.Random(11)
    tiles, roads_by_tile = [], {}
    for i in range(150):
        x, y = 13.0 + (i % 15) * 0.002, 52.0 + (i // 15) * 0.002
        t = {"id": f"t{i}", "bbox": [x, y, x + 0.002, y + 0.002]}
        if i % 5:
            t["chunk"] = f"c{(i * 7) % 23}"
        tiles.append(t)
    for key in sorted({t.get("chunk", t["id"]) for t in tiles}):
        if rng.random() < 0.8:
            roads_by_tile[key] = fc(road([[13.0 + rng.uniform(0, 0.03), 52.0 + rng.uniform(0, 0.02)] for _ in range(3)],
                                         f"w{key}-{k}", rng.choice(["residential", "footway", "primary"]))
                                    for k in range(rng.randint(0, 5)))
    areas = fc(area(rect(x, y, x + rng.uniform(0.0005, 0.004), y + rng.uniform(0.0005, 0.004)),
                    *rng.choice([("land_use", "park"), ("water", "x"), ("land_cover", "sand")]))
               for x, y in ((13.0 + rng.uniform(0, 0.03), 52.0 + rng.uniform(0, 0.02)) for _ in range(60)))
    expected = []
    for t in tiles:
        one = qc.ground_materials_compose(json.dumps(roads_by_tile.get(t.get("chunk", t["id"]), {})),
                                          json.dumps(areas), O_LON, O_LAT, t["bbox"])
        expected.append(one if any(v["features"] for v in json.loads(one).values()) else b"null")
    tiled = tiles_call(roads_by_tile, areas, tiles)
    assert tiled == b"[" + b",".join(expected) + b"]"
    assert expected.count(b"null") < len(expected) // 2
    fused = qc.ground_materials_compose_and_merge(json.dumps(roads_by_tile), json.dumps(areas), O_LON, O_LAT,
                                                  json.dumps(tiles), 52.01, 13.015, 2000.0)
    assert fused == qc.merge_and_clean_tile_layers(tiled, 52.01, 13.015, 2000.0)
    # Of two failing keys, the one whose first rectangle comes first in the list is reported,
    # whatever the order of the road map.
    bad = fc([dict(road([[13.0, 52.0], [13.001, 52.0]], "wb"), properties={"highway": 3})])
    for late, early in [("t140", "t100"), ("t110", "t105"), ("t145", "c3")]:  # c3 first names t7
        broken = {late: bad, **{k: v for k, v in roads_by_tile.items() if k not in (late, early)}, early: bad}
        first = min(i for i, t in enumerate(tiles) if t.get("chunk", t["id"]) in (late, early))
        assert tiles[first].get("chunk", tiles[first]["id"]) == early
        for call in (lambda: tiles_call(broken, areas, tiles),
                     lambda: qc.ground_materials_compose_and_merge(json.dumps(broken), json.dumps(areas), O_LON,
                                                                   O_LAT, json.dumps(tiles), 52.01, 13.015, 2000.0)):
            assert err(call) == f"tile t{first}: road wb: `highway` must be a string or null"


def test_rectangles_of_one_chunk_cut_with_its_street_union():
    # Crossing streets of one chunk over one park cut into strips; some strips also hold water, so
    # they cut with their own union while the others share the chunk's. Every strip equals its
    # one-tile composition, and the street cut reaches the park in every strip.
    rng = random.Random(5)
    roads = fc(road([[13.0 + rng.uniform(0, 0.01), 52.0 + rng.uniform(0, 0.01)] for _ in range(6)], f"w{k}",
                    rng.choice(["residential", "primary", "footway"])) for k in range(25))
    areas = [area(rect(13.0, 52.0, 13.01, 52.01))]
    areas += [area(rect(13.0 + x, 52.003, 13.0 + x + 0.0005, 52.004), "water", "x") for x in (0.0012, 0.0062)]
    tiles = [{"id": f"s{i}", "bbox": [13.0 + i * 0.001, 52.0, 13.001 + i * 0.001, 52.01], "chunk": "c"}
             for i in range(10)]
    tiled = json.loads(tiles_call({"c": roads}, fc(areas), tiles))
    for t, doc in zip(tiles, tiled):
        one = qc.ground_materials_compose(json.dumps(roads), json.dumps(fc(areas)), O_LON, O_LAT, t["bbox"])
        assert json.dumps(doc, separators=(",", ":")).encode() == one
        (park,) = doc["vegetation"]["features"]
        assert park["geometry"]["type"] == "MultiPolygon"  # cut by the streets
    assert sum(len(d["water"]["features"]) for d in tiled) == 2


@pytest.mark.parametrize("order", [("A", "B"), ("B", "A")])
def test_a_street_area_of_one_rectangle_cuts_only_that_rectangle(order):
    # Two rectangles of one chunk, both cutting a park with the chunk's street; B also holds a
    # plaza tagged as a street, which cuts B's park in two. Each rectangle must cut with its own
    # set, whichever of them is composed first and on whatever thread.
    road_fc = fc([{"type": "Feature", "id": "w1", "properties": {"highway": "residential"},
                   "geometry": {"type": "LineString", "coordinates": [[10.0, 50.0009], [10.002, 50.0009]]}}])
    plaza = area(rect(10.0014, 50.0001, 10.0016, 50.0007), "land_use", "plaza")
    plaza["properties"]["highway"] = "residential"
    areas = fc([area(rect(10.0002, 50.0002, 10.0008, 50.00095)), area(rect(10.0012, 50.0002, 10.0018, 50.0006)), plaza])
    boxes = {"A": [10.0, 50.0, 10.001, 50.001], "B": [10.001, 50.0, 10.002, 50.001]}
    tiles = [{"id": i, "bbox": boxes[i], "chunk": "c"} for i in order]
    expected = [qc.ground_materials_compose(json.dumps(road_fc), json.dumps(areas), 10.0, 50.0, boxes[i]) for i in order]
    assert json.loads(expected[order.index("B")])["vegetation"]["features"][0]["geometry"]["type"] == "MultiPolygon"
    for _ in range(20):
        tiled = qc.ground_materials_compose_tiles(json.dumps({"c": road_fc}), json.dumps(areas), 10.0, 50.0,
                                                  json.dumps(tiles))
        assert tiled == b"[" + b",".join(expected) + b"]"


# ---- roads_normalize ----------------------------------------------------------------------------

@pytest.mark.parametrize("at_id,expected", [
    ("way-9", "way/way-9"), (42, "way/42"), (4.5, "way/4.5"), (None, "way/None"), (False, "way/false"),
    ([1, {"a": 2}], 'way/[1,{"a":2}]'), ("MISSING", "way/0"),
])
def test_roads_normalize_ids(at_id, expected):
    props = {} if at_id == "MISSING" else {"@id": at_id}
    out = json.loads(qc.roads_normalize(json.dumps(fc([{"type": "Feature", "properties": props,
                                                         "geometry": None}]))))
    assert out["features"][0]["id"] == expected


def test_roads_normalize_shapes():
    features = [
        {"type": "Feature", "id": "x", "bbox": [1], "properties": {"@id": 1, "surface": "paved", "highway": "primary",
                                                                  "name": "A", "lanes": "2", "other_tags": "x"},
         "geometry": {"type": "LineString", "coordinates": [[1, 2], [3, 4.5]]}},
        {"type": "Feature", "properties": {"lanes": 2}},
        {"type": "Feature", "geometry": "text", "properties": 7},
        5,
        "s",
    ]
    out = qc.roads_normalize(json.dumps(fc(features)))
    assert out == (
        b'{"type":"FeatureCollection","features":['
        b'{"type":"Feature","id":"way/1","geometry":{"type":"LineString","coordinates":[[1,2],[3,4.5]]},'
        b'"properties":{"surface":"paved","highway":"primary","name":"A","lanes":"2"}},'
        b'{"type":"Feature","id":"way/0","geometry":{},"properties":{"surface":null,"highway":null,"name":null,"lanes":2}},'
        b'{"type":"Feature","id":"way/0","geometry":"text","properties":{"surface":null,"highway":null,"name":null,"lanes":null}},'
        b'{"type":"Feature","id":"way/0","geometry":{},"properties":{"surface":null,"highway":null,"name":null,"lanes":null}},'
        b'{"type":"Feature","id":"way/0","geometry":{},"properties":{"surface":null,"highway":null,"name":null,"lanes":null}}]}')
    empty = b'{"type":"FeatureCollection","features":[]}'
    for doc in ['{"features":[]}', '{"features":null}', "{}"]:
        assert qc.roads_normalize(doc) == empty
    for doc in ['{"features":{}}', "[]", '"x"']:
        with pytest.raises(ValueError, match=r"^road input must be a FeatureCollection object with a `features` array$"):
            qc.roads_normalize(doc)
    with pytest.raises(ValueError, match=" at line 1 column "):
        qc.roads_normalize("{")
    # A member given twice counts with its last value; a fault of the text beats the shape.
    assert qc.roads_normalize('{"features":[{"properties":{"@id":1}}],"features":[]}') == empty
    assert qc.roads_normalize('{"features":7,"features":null}') == empty
    assert json.loads(qc.roads_normalize('{"features":[],"features":[{}]}'))["features"][0]["id"] == "way/0"
    for doc in ['{"features":5,"x":[}', '[1,', '{"features":[{"a":1e400}]}', '{"features":[]} x']:
        with pytest.raises(ValueError) as e:
            qc.roads_normalize(doc)
        assert " at line 1 column " in str(e.value), doc
    with pytest.raises(TypeError):
        qc.roads_normalize(3)
