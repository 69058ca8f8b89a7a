"""dedup_trees: trees listed by several sources kept once, preferred sources first."""
import json
import math
import random

import pytest

import quenlor_core as qc

import growth

K = 0.017453292519943295
R = 6371000.0


def reference(features, radius, preferred, same_source=True):
    """The rules written out plainly: projection, processing order, a literal nine-cell scan."""
    pos = []
    origin = None
    for f in features:
        c = f.get("geometry", {}).get("coordinates") if isinstance(f, dict) and isinstance(f.get("geometry"), dict) \
            else None
        if isinstance(c, list) and len(c) >= 2 and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                                         for v in c[:2]):
            lon, lat = float(c[0]), float(c[1])
            if origin is None:
                origin = (lon * K, lat * K, math.cos(lat * K))
            pos.append((((lon * K - origin[0]) * R) * origin[2], (lat * K - origin[1]) * R))
        else:
            pos.append(None)

    def pref(f):
        p = f.get("properties") if isinstance(f, dict) else None
        s = p.get("source") if isinstance(p, dict) else None
        return isinstance(s, str) and s in preferred

    flags = [pref(f) for f in features]
    order = sorted(range(len(features)), key=lambda i: (not flags[i], i))
    r2 = radius * radius
    grid = {}
    keep = [False] * len(features)

    def cell(v):
        f = math.floor(v) if math.isfinite(v) else v
        if f != f:
            return 0
        return max(min(int(f), 2 ** 63 - 1), -2 ** 63) if math.isfinite(f) else (2 ** 63 - 1 if f > 0 else -2 ** 63)

    def wrap(v):
        return (v + 2 ** 63) % 2 ** 64 - 2 ** 63

    for i in order:
        if pos[i] is None:
            keep[i] = True
            continue
        x, y = pos[i]
        col, row = cell(x / radius if radius else math.copysign(math.inf, x) if x else math.nan), \
            cell(y / radius if radius else math.copysign(math.inf, y) if y else math.nan)
        suppressed = False
        if same_source or not flags[i]:
            for dc in (-1, 0, 1):
                for dr in (-1, 0, 1):
                    for (x2, y2, p2) in grid.get((wrap(col + dc), wrap(row + dr)), []):
                        if (same_source or p2) and (x - x2) ** 2 + (y - y2) ** 2 <= r2:
                            suppressed = True
                            break
                    if suppressed:
                        break
                if suppressed:
                    break
        if not suppressed:
            keep[i] = True
            grid.setdefault((col, row), []).append((x, y, flags[i]))
    return [f for f, k in zip(features, keep) if k]


def tree(lon, lat, source="osm", **extra):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]},
            "properties": {"source": source, **extra}}


# 1 m east and north at the equator, in degrees.
M = 1.0 / (R * K)


def ids(text):
    return [(f.get("properties") or {}).get("n") for f in json.loads(text)]


def run(features, radius, preferred, same=None):
    return ids(qc.dedup_trees(json.dumps(features), radius, preferred, same))


A = tree(0.0, 0.0, n=0)


@pytest.mark.parametrize("features,radius,preferred,same,expected", [
    ([tree(0, 0, n=0), tree(0.5 * M, 0, n=1)], 1.0, [], None, [0]),
    ([tree(0.5 * M, 0, n=1), tree(0, 0, n=0)], 1.0, [], None, [1]),
    ([tree(0, 0, "osm", n=0), tree(M, 0, "city", n=1)], 3.0, ["city"], None, [1]),
    ([tree(0, 0, "osm", n=0), tree(M, 0, "city", n=1)], 3.0, ["city"], False, [1]),
    ([tree(0, 0, "city", n=0), tree(M, 0, "city", n=1)], 3.0, ["city"], None, [0]),
    ([tree(0, 0, "city", n=0), tree(M, 0, "city", n=1)], 3.0, ["city"], True, [0]),
    ([tree(0, 0, "city", n=0), tree(M, 0, "city", n=1)], 3.0, ["city"], False, [0, 1]),
    ([tree(0, 0, "osm", n=0), tree(M, 0, "osm", n=1)], 3.0, ["city"], False, [0, 1]),
    ([tree(0, 0, n=0), tree(M, 0, n=1)], 3.0, [], False, [0, 1]),
    ([tree(0, 0, n=0), tree(0.8 * M, 0, n=1), tree(1.6 * M, 0, n=2)], 1.0, [], None, [0, 2]),
    ([{"n": 9}, tree(0, 0, n=0), {"type": "Feature", "properties": {"n": 1}}, tree(0, 0, n=2)], 1.0, [], None,
     [None, 0, 1]),
    ([tree(0, 0, n=0), {"geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 1], [0, 0]]]},
                        "properties": {"n": 1}},
      {"geometry": {"coordinates": [0]}, "properties": {"n": 2}},
      {"geometry": {"coordinates": ["0", "0"]}, "properties": {"n": 3}}], 5.0, [], None, [0, 1, 2, 3]),
    ([tree(0, 0, 5, n=0), tree(M, 0, None, n=1)], 3.0, ["5", "None"], False, [0, 1]),
    ([tree(0, 0, n=0), tree(0, 0, n=1), tree(M, 0, n=2)], 0.0, [], None, [0, 2]),
    ([tree(0, 0, n=0), tree(M, 0, n=1)], -3.0, [], None, [0]),
    ([tree(0, 0, n=0), tree(0, 0, n=1)], math.nan, [], None, [0, 1]),
    ([tree(0, 0, n=0), tree(50, 50, n=1), tree(1, 1, "city", n=2)], math.inf, ["city"], None, [2]),
    ([], 1.0, [], None, []),
])
def test_rules(features, radius, preferred, same, expected):
    assert run(features, radius, preferred, same) == expected
    assert [(f.get("properties") or {}).get("n")
            for f in reference(features, radius, set(preferred), same is not False)] == expected


def test_exactly_the_radius_counts():
    a, b = tree(10.0, 0.0, n=0), tree(10.0 + M, 0.0, n=1)
    x = (((10.0 + M) * K - 10.0 * K) * R) * math.cos(0.0)
    assert run([a, b], x, []) == [0]
    assert run([a, b], math.nextafter(x, 0), []) == [0, 1]


def test_empty_text_and_value_form():
    assert qc.dedup_trees("[]", 1.0, []) == "[]"
    assert qc.dedup_trees(b' [ {"a": 1e2, "b": "\\u0041"} ] \n', 1.0, ()) == '[{"a":100.0,"b":"A"}]'


@pytest.mark.parametrize("doc,message", [
    ('{"type": "FeatureCollection", "features": []}', "invalid type: map, expected a sequence at line 1 column 0"),
    ("[] x", "trailing characters at line 1 column 4"),
    ("[" * 200 + "]" * 200, "recursion limit exceeded at line 1 column 128"),
])
def test_document_errors(doc, message):
    with pytest.raises(ValueError) as e:
        qc.dedup_trees(doc, 1.0, [])
    assert str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'radius_m'"):
        qc.dedup_trees(5, "x", 5, 5)
    with pytest.raises(TypeError, match="argument 'preferred_sources'"):
        qc.dedup_trees(5, 1, "city", 5)
    with pytest.raises(TypeError, match="argument 'same_source_dedup'"):
        qc.dedup_trees(5, 1, [], 1)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.dedup_trees(5, 1, [], None)
    assert qc.dedup_trees("[]", 1, []) == "[]"


def test_numpy_bool():
    np = pytest.importorskip("numpy")
    feats = [tree(0, 0, "city", n=0), tree(M, 0, "city", n=1)]
    assert run(feats, 3.0, ["city"], np.bool_(False)) == [0, 1]
    assert run(feats, 3.0, ["city"], np.bool_(True)) == [0]


def test_differential_against_reference():
    rng = random.Random(96)
    for same in (None, False):
        features = []
        for i in range(10_000):
            r = rng.random()
            if r < 0.02:
                features.append({"properties": {"n": i}})
                continue
            lon = 16.37 + rng.uniform(0, 300) * M
            lat = 48.2 + rng.uniform(0, 300) * M
            if r < 0.05:
                lon = int(lon)
            src = rng.choice(["osm", "city", "vienna", None, 5])
            features.append(tree(lon, lat, src, n=i))
        expected = [f["properties"]["n"] for f in reference(features, 2.5, {"city", "vienna"}, same is not False)]
        assert run(features, 2.5, ["city", "vienna"], same) == expected


def test_preferred_heap_on_one_spot_stays_linear():
    # Trees of a preferred source heaped on one spot, and as many of another source near the heap
    # but beyond the radius (each one looks at the heap's cell): sixteen times the trees, a peak
    # that grows with them, never faster (the time figure is in bench/linear_growth.py).
    growth.assert_linear("""
        import json
        from test_trees_dedup import tree, M
        def make(k):
            n = 10_000 * k
            feats = [tree(16.0, 48.0, "city") for _ in range(n)]
            feats += [tree(16.0 + 2.5 * M * 1.5, 48.0, "osm") for _ in range(n)]
            return json.dumps(feats)
        def call(doc):
            return qc.dedup_trees(doc, 2.5, ["city"], False)
        def check(k, out):
            assert len(json.loads(out)) == 2 * 10_000 * k
    """, 1, 16)
