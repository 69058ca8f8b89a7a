import json
import math
import random

import pytest

import quenlor_core as qc

LAT, LON, DIST = 48.0, 2.0, 100.0


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def fc(features):
    return {"type": "FeatureCollection", "features": features}


def poly(x, y, size=2e-4, props=None, flip=False):
    ring = [[x, y], [x + size, y], [x + size, y + size], [x, y + size], [x, y]]
    g = {"coordinates": [ring], "type": "Polygon"} if flip else {"type": "Polygon", "coordinates": [ring]}
    return {"type": "Feature", "properties": props or {}, "geometry": g}


def merge(tiles):
    out = qc.merge_tile_layers(dumps(tiles))
    assert isinstance(out, bytes)
    return json.loads(out)


SOIL = poly(2.0, 48.0, props={"tile": 1})


@pytest.mark.parametrize("tiles, expected", [
    ([], {}),
    ([None], {}),
    ([None, None], {}),
    ([{"water": fc([])}], {"water": fc([])}),
    ([{"soil": fc([SOIL]), "water": fc([])}, None, {"asphalt": fc([]), "soil": fc([])}],
     {"soil": fc([SOIL]), "water": fc([]), "asphalt": fc([])}),
    ([{"error": "boom", "traceback": "line 1", "soil": fc([SOIL])}], {"soil": fc([SOIL])}),
    ([{"soil": None, "water": "none", "sand": 3, "grass": {"type": "FeatureCollection"}}],
     {"soil": fc([]), "water": fc([]), "sand": fc([]), "grass": fc([])}),
    ([{"soil": [SOIL]}], {"soil": fc([SOIL])}),
    ([{"soil": fc([SOIL])}, {"soil": fc([poly(2.0, 48.0, props={"tile": 2})])}], {"soil": fc([SOIL])}),
    ([{"soil": fc([SOIL])}, {"soil": fc([poly(2.0, 48.0, props={"tile": 2}, flip=True)])}], {"soil": fc([SOIL])}),
    ([{"soil": [{"geometry": {"c": [1]}}, {"geometry": {"c": [1.0]}}]}],
     {"soil": fc([{"geometry": {"c": [1]}}, {"geometry": {"c": [1.0]}}])}),
    ([{"soil": [{"a": 1}, {"b": 2}, {"geometry": None}, {"geometry": None, "x": 1}]}],
     {"soil": fc([{"a": 1}, {"geometry": None}])}),
    ([["soil"], "tile", 7, {}], {}),
])
def test_merge_edge_cases(tiles, expected):
    out = merge(tiles)
    assert out == expected
    assert list(out) == list(expected)


def test_merge_keeps_integers_and_doubles_apart_in_the_text():
    out = qc.merge_tile_layers('[{"soil":[{"geometry":[1]},{"geometry":[1.0]},{"geometry":[1.00]}]}]')
    assert out == b'{"soil":{"type":"FeatureCollection","features":[{"geometry":[1]},{"geometry":[1.0]}]}}'


def test_dedup_material_features():
    assert qc.dedup_material_features("[1,2,3]") == "[1]"
    assert qc.dedup_material_features(b"[]") == "[]"
    features = [SOIL, poly(2.0, 48.0, flip=True), {"geometry": None}, poly(3.0, 48.0), {"geometry": None}]
    assert json.loads(qc.dedup_material_features(dumps(features))) == [SOIL, {"geometry": None}, poly(3.0, 48.0)]


@pytest.mark.parametrize("fn", [qc.merge_tile_layers, qc.dedup_material_features,
                                lambda d: qc.merge_and_clean_tile_layers(d, LAT, LON, DIST)])
def test_document_errors(fn):
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        fn([])
    with pytest.raises(ValueError, match="expected a sequence at line 1 column"):
        fn("{}")
    with pytest.raises(ValueError, match="line 1 column"):
        fn("[1,")


def shuffled(rng, v):
    """The same JSON value with every object's members in a random order."""
    if isinstance(v, dict):
        items = list(v.items())
        rng.shuffle(items)
        return {k: shuffled(rng, x) for k, x in items}
    if isinstance(v, list):
        return [shuffled(rng, x) for x in v]
    return v


def test_random_tiles_merge_as_a_sort_keys_oracle_says():
    rng = random.Random(31)
    pool = []
    for i in range(12):
        g = {"type": rng.choice(["Polygon", "MultiPolygon", "Point"]),
             "coordinates": [[rng.choice([1, 1.0, 2, 2.5, -3, -3.0, 10 ** 18, 1e16]) for _ in range(3)]]}
        if i % 3 == 0:
            g["bbox"] = [0, 0.5, "é", {"z": 1, "a": None}]
        pool.append(g)
    pool += [None, "geom", 0]
    layers = ["soil", "water", "asphalt", "é", "error"]
    for trial in range(40):
        tiles = []
        for _ in range(rng.randrange(6)):
            if rng.random() < 0.15:
                tiles.append(None)
                continue
            doc = {}
            for name in rng.sample(layers, rng.randrange(1, 4)):
                feats = []
                for _ in range(rng.randrange(5)):
                    f = {"id": rng.randrange(100), "type": "Feature"}
                    if rng.random() < 0.9:
                        f["geometry"] = shuffled(rng, rng.choice(pool))
                    feats.append(shuffled(rng, f))
                doc[name] = feats if rng.random() < 0.3 else {"type": "FeatureCollection", "features": feats}
            tiles.append(doc)

        expected, seen = {}, {}
        for doc in tiles:
            if not isinstance(doc, dict):
                continue
            for name, value in doc.items():
                if name in ("error", "traceback"):
                    continue
                layer = expected.setdefault(name, {"type": "FeatureCollection", "features": []})
                keys = seen.setdefault(name, set())
                feats = value if isinstance(value, list) else value.get("features", [])
                for f in feats:
                    key = json.dumps(f["geometry"], sort_keys=True) if "geometry" in f else "{}"
                    if key not in keys:
                        keys.add(key)
                        layer["features"].append(f)
        text = dumps(tiles)
        assert qc.merge_tile_layers(text) == dumps(expected).encode(), trial


def clean_cases():
    a, b = poly(2.0, 48.0), poly(2.0004, 48.0003, props={"k": "v"})
    across = poly(2.0012, 47.9995, size=0.001)
    return [
        [{"water": fc([])}],
        [{"soil": fc([a, b]), "water": fc([across])}, None, {"asphalt": [a], "soil": fc([b, across])}],
        [{"grass": fc([a]), "error": "x"}, {"grass": fc([poly(2.0, 48.0, flip=True)])}],
        [{"soil": None}],
    ]


@pytest.mark.parametrize("tiles", clean_cases())
@pytest.mark.parametrize("kw", [{}, {"default_layer": "soil", "z_step": 0.25}])
def test_merge_and_clean_equals_clean_of_the_merge(tiles, kw):
    text = dumps(tiles)
    fused = qc.merge_and_clean_tile_layers(text, LAT, LON, DIST, **kw)
    assert isinstance(fused, bytes)
    assert fused.decode() == qc.ground_clean_v3(qc.merge_tile_layers(text), LAT, LON, DIST, **kw)


def test_merge_and_clean_of_an_empty_merge_is_not_cleaned():
    for text in ("[]", "[null]", b"[null, 5, []]"):
        assert qc.merge_and_clean_tile_layers(text, LAT, LON, DIST) == b"{}"
        # Not cleaned, so not refused either.
        assert qc.merge_and_clean_tile_layers(text, float("nan"), LON, 0.0, "building") == b"{}"
    with pytest.raises(ValueError, match="got latitude NaN, longitude 2, distance 0"):
        qc.merge_and_clean_tile_layers('[{"soil":[]}]', float("nan"), LON, 0.0)
    with pytest.raises(ValueError, match="is a land-cover class"):
        qc.merge_and_clean_tile_layers('[{"building":[]}]', LAT, LON, DIST)
    with pytest.raises(ValueError, match="^layer soil: feature 0 has no geometry$"):
        qc.merge_and_clean_tile_layers('[{"soil":[{"a":1}]}]', LAT, LON, DIST)


def test_merge_and_clean_argument_order():
    with pytest.raises(TypeError, match="latitude"):
        qc.merge_and_clean_tile_layers(5, "north", LON, DIST)
    with pytest.raises(TypeError, match="default_layer"):
        qc.merge_and_clean_tile_layers(5, LAT, LON, DIST, 7)
    with pytest.raises(TypeError, match="z_step"):
        qc.merge_and_clean_tile_layers(5, LAT, LON, DIST, None, "up")
    with pytest.raises(TypeError, match="expected a document"):
        qc.merge_and_clean_tile_layers(5, LAT, LON, DIST, None, None)


def test_large_merge_read_on_the_pool_equals_the_oracle_and_keeps_its_error_text():
    # Over 1 MiB of text: the tiles are read, keyed and written on the pool.
    rng = random.Random(7)
    tiles = []
    for t in range(300):
        doc = {}
        for name in ("soil", "water", "grass"):
            doc[name] = fc([poly(2.0 + rng.randrange(400) * 1e-4, 48.0, props={"t": t}, flip=rng.random() < 0.5)
                            for _ in range(12)])
        tiles.append(doc if t % 50 else None)
    text = dumps(tiles)
    assert len(text) > (1 << 20)
    expected, seen = {}, {}
    for doc in tiles:
        for name, value in (doc or {}).items():
            layer = expected.setdefault(name, fc([]))
            keys = seen.setdefault(name, set())
            for f in value["features"]:
                key = json.dumps(f["geometry"], sort_keys=True)
                if key not in keys:
                    keys.add(key)
                    layer["features"].append(f)
    merged = qc.merge_tile_layers(text)
    assert merged == dumps(expected).encode()
    fused = qc.merge_and_clean_tile_layers(text, LAT, LON, DIST)
    assert fused.decode() == qc.ground_clean_v3(merged, LAT, LON, DIST)
    # A fault in the last tile: the whole text's own message (the serial reader of a plain list says it too).
    bad = text[:-3] + "x" + text[-2:]
    with pytest.raises(ValueError) as serial:
        qc.dedup_material_features(bad)
    for fn in (lambda: qc.merge_tile_layers(bad), lambda: qc.merge_and_clean_tile_layers(bad, LAT, LON, DIST)):
        with pytest.raises(ValueError) as err:
            fn()
        assert str(err.value) == str(serial.value)


def test_large_merge_and_clean_of_features_inside_and_across_the_square_is_the_clean_of_the_merge():
    # Thousands of features per layer, most inside the square (kept whole), some across its edges
    # (cut), some outside, a few repeated between tiles: cleaned in runs on the pool.
    rng = random.Random(11)
    shared = [poly(2.0 + rng.uniform(-0.0015, 0.0015), 48.0 + rng.uniform(-0.001, 0.001)) for _ in range(40)]
    tiles = []
    for t in range(120):
        doc = {}
        for name in ("soil", "water", "asphalt"):
            feats = [poly(2.0 + rng.uniform(-0.0015, 0.0015), 48.0 + rng.uniform(-0.001, 0.001), props={"t": t})
                     for _ in range(20)]
            doc[name] = fc(feats + [rng.choice(shared)])
        tiles.append(doc)
    text = dumps(tiles)
    merged = qc.merge_tile_layers(text)
    fused = qc.merge_and_clean_tile_layers(text, LAT, LON, DIST, "soil", 0.5)
    assert fused.decode() == qc.ground_clean_v3(merged, LAT, LON, DIST, "soil", 0.5)
    counts = {name: len(layer["features"]) for name, layer in json.loads(fused).items()}
    assert min(counts.values()) > 1000, counts
