import json
import math
import textwrap

import pytest

import quenlor_core as qc

import growth

K = 0.017453292519943295
R = 6371000.0
WALKABLE = {"footway", "pedestrian", "path", "steps", "cycleway", "living_street", "residential", "service",
            "track", "unclassified", "tertiary", "secondary", "primary", "trunk"}


# ---- an independent implementation of the reference reading, line cuts and the graph ----

def truthy(v):
    if isinstance(v, float) and math.isnan(v):
        return True
    return bool(v)


def repr_id(v):
    if isinstance(v, str):
        return v
    if v is True:
        return "True"
    if v is False:
        return "False"
    return repr(v)


def parse_refs(value):
    out = []
    if not isinstance(value, list):
        return out
    for el in value:
        if isinstance(el, dict):
            if "connector_id" in el and truthy(el["connector_id"]):
                idv = el["connector_id"]
            elif "connectorId" in el:
                idv = el["connectorId"]
            else:
                continue
            missing = "at" not in el
            at = el.get("at")
        elif isinstance(el, list) and len(el) >= 2:
            idv, at, missing = el[0], el[1], False
        else:
            continue
        if idv is None:
            continue
        if missing:
            pos = 0.0
        elif isinstance(at, bool):
            pos = 1.0 if at else 0.0
        elif isinstance(at, (int, float)):
            pos = float(at)
        elif isinstance(at, str):
            try:
                pos = float(at.strip())
            except ValueError:
                continue
        else:
            continue
        out.append((repr_id(idv), pos))
    return out


def dist(a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    return math.sqrt(dx * dx + dy * dy)


def line_length(line):
    total = -0.0
    for a, b in zip(line, line[1:]):
        total += dist(a, b)
    return total


def point_at(line, total, d):
    if d < 0:
        d += total
    if d <= 0:
        return line[0]
    if d >= total:
        return line[-1]
    c = 0.0
    for p1, p2 in zip(line, line[1:]):
        seg = dist(p1, p2)
        if seg != 0 and c + seg >= d:
            t = (d - c) / seg
            return (p1[0] + (p2[0] - p1[0]) * t, p1[1] + (p2[1] - p1[1]) * t)
        c += seg
    return line[-1]


def substring(line, start, end):
    """A single position as ('point', p), a line as ('line', [..])."""
    L = line_length(line)
    if start == end:
        return "point", point_at(line, L, start * L)
    if start >= 1 and end >= 1:
        return "point", point_at(line, L, L)
    if start <= -1 and end <= -1:
        return "point", point_at(line, L, 0.0)
    s, e = start * L, end * L
    if s < 0 < e and abs(s) + e == L:
        return "point", point_at(line, L, e)
    if e < 0 < s and abs(e) + s == L:
        return "point", point_at(line, L, s)
    ps, pe = point_at(line, L, s), point_at(line, L, e)
    if s < 0:
        s += L
    if e < 0:
        e += L
    rev = s > e
    if rev:
        s, e = e, s
    if s < 0:
        s = 0.0
    out = [pe if rev else ps]
    c = 0.0
    for p1, p2 in zip(line, line[1:]):
        if s < c < e:
            out.append(p1)
        elif c >= e:
            break
        c += dist(p1, p2)
    out.append(ps if rev else pe)
    if rev:
        out.reverse()
    return "line", out


def project(p, olon, olat):
    return (((p[0] * K - olon * K) * R) * math.cos(olat * K), (p[1] * K - olat * K) * R)


def fin(x):
    return x if math.isfinite(x) else None


def oracle_graph(segments, connectors, olon, olat, speed):
    lookup = {}
    for f in connectors.get("features") or []:
        if not isinstance(f, dict):
            continue
        if "id" in f:
            idv = f["id"]
        elif isinstance(f.get("properties"), dict) and "id" in f["properties"]:
            idv = f["properties"]["id"]
        else:
            continue
        g = f.get("geometry")
        if not isinstance(g, dict) or g.get("type") != "Point":
            continue
        if not isinstance(idv, str) or not idv:
            continue
        c = g.get("coordinates")
        if not (isinstance(c, list) and len(c) >= 2 and all(isinstance(x, (int, float)) and not isinstance(x, bool)
                                                            for x in c[:2])):
            continue
        lookup[idv] = (float(c[0]), float(c[1]))
    edges = []
    for f in segments.get("features") or []:
        if not isinstance(f, dict) or not isinstance(f.get("properties"), dict):
            continue
        props = f["properties"]
        if not isinstance(props.get("class"), str) or props["class"] not in WALKABLE:
            continue
        g = f.get("geometry")
        if not isinstance(g, dict) or g.get("type") != "LineString":
            continue
        coords = g.get("coordinates")
        if not isinstance(coords, list) or len(coords) < 2:
            continue
        line = [(float(p[0]), float(p[1])) for p in coords
                if isinstance(p, list) and len(p) >= 2
                and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in p[:2])]
        if len(line) < 2:
            continue
        rs = props.get("road_surface")
        surface = rs if isinstance(rs, str) else (rs.get("value") if isinstance(rs, dict) and isinstance(
            rs.get("value"), str) else "")
        refs = parse_refs(props.get("connectors"))
        if len(refs) < 2:
            continue
        refs.sort(key=lambda r: (math.isnan(r[1]), 0.0 if math.isnan(r[1]) else r[1]))  # NaN last, stable
        if not lookup:
            continue
        for (a, ta), (b, tb) in zip(refs, refs[1:]):
            if a not in lookup or b not in lookup or abs(tb - ta) < 1e-9:
                continue
            kind, cut = substring(line, ta, tb)
            if kind == "point" or len(cut) < 2 or line_length(cut) < 1e-9:
                continue
            edges.append((a, b, cut, props["class"], surface))
    nodes, out_edges, pairs = {}, [], set()
    mps = (speed * 1000) / 3600
    for a, b, cut, cls, surface in edges:
        for n in (a, b):
            if n not in nodes:
                x, y = project(lookup[n], olon, olat)
                nodes[n] = {"x": fin(x), "y": fin(y)}
        pts = [project(p, olon, olat) for p in cut]
        length = line_length(pts)
        tt = length / mps if mps > 0 else 0.0
        pairs.add((min(a, b), max(a, b)))
        out_edges.append({"from": a, "to": b, "length": fin(length), "travel_time": fin(tt), "road_class": cls,
                          "surface": surface, "coordinates": [[fin(x), fin(y)] for x, y in pts]})
    return {"nodes": nodes, "edges": out_edges, "metadata": {
        "raw_segments": len(segments.get("features") or []), "raw_connectors": len(connectors.get("features") or []),
        "reachable_connectors": len(lookup), "edges": len(out_edges), "distinct_pairs": len(pairs),
        "nodes": len(nodes), "walk_speed_kph": float(speed), "origin": [float(olon), float(olat)]}}


# ---- fixtures ----

def point(cid, lon, lat, **extra):
    f = {"type": "Feature", "id": cid, "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": {}}
    f.update(extra)
    return f


def segment(coords, connectors, cls="footway", gtype="LineString", **props):
    p = {"class": cls, "connectors": connectors}
    p.update(props)
    return {"type": "Feature", "geometry": {"type": gtype, "coordinates": coords}, "properties": p}


def fc(features):
    return {"type": "FeatureCollection", "features": features}


def build(segs, cons, olon=8.5, olat=47.4, speed=5.0):
    return json.loads(qc.walk_graph_build(json.dumps(fc(segs)), json.dumps(fc(cons)), olon, olat, speed))


def check(segs, cons, olon=8.5, olat=47.4, speed=5.0):
    got = build(segs, cons, olon, olat, speed)
    want = oracle_graph(fc(segs), fc(cons), olon, olat, speed)
    assert got == want
    return got


AB = [point("A", 8.5, 47.4), point("B", 8.501, 47.4)]
AB_LINE = [[8.5, 47.4], [8.5005, 47.4001], [8.501, 47.4]]


def test_empty_inputs():
    for segs, cons in [("{}", "{}"), ('{"features": null}', '{"features": []}')]:
        got = json.loads(qc.walk_graph_build(segs, cons, 1.5, 2.5, 4))
        assert got == {"nodes": {}, "edges": [], "metadata": {
            "raw_segments": 0, "raw_connectors": 0, "reachable_connectors": 0, "edges": 0, "distinct_pairs": 0,
            "nodes": 0, "walk_speed_kph": 4.0, "origin": [1.5, 2.5]}}


def test_one_footway():
    cons = [point("A", 8.4999, 47.3999), point("B", 8.5011, 47.4001)]
    g = check([segment(AB_LINE, [{"connector_id": "A", "at": 0}, {"connector_id": "B", "at": 1}])], cons)
    assert list(g["nodes"]) == ["A", "B"] and g["metadata"]["distinct_pairs"] == 1
    # nodes sit at the connectors, not at the line's ends
    assert g["nodes"]["A"]["x"] == pytest.approx(project((8.4999, 47.3999), 8.5, 47.4)[0])
    e = g["edges"][0]
    assert len(e["coordinates"]) == 3
    assert e["travel_time"] == pytest.approx(e["length"] * 0.72)
    assert e["travel_time"] == e["length"] / (5000 / 3600)


@pytest.mark.parametrize("refs,edges", [
    ([{"connector_id": "A", "at": 0}, {"connector_id": "X", "at": 0.5}, {"connector_id": "B", "at": 1}], []),
    ([{"connector_id": "B", "at": 1}, {"connector_id": "A", "at": 0.0}], [("A", "B")]),
    ([{"connector_id": "A", "at": 0.5}, {"connector_id": "B", "at": 0.5 + 5e-10}], []),
    ([{"connector_id": "A", "at": 0.0}, {"connector_id": "A", "at": 1.0}], [("A", "A")]),
    ([["A", "0.2"], ["B", " 0.7 "]], [("A", "B")]),
    ([{"connectorId": "A"}, {"connector_id": "", "connectorId": "B", "at": True}], [("A", "B")]),
    ([{"connector_id": 0, "at": 0}, {"connector_id": "A", "at": 0}, {"connector_id": "B", "at": 1}], [("A", "B")]),
    ([{"connector_id": "A", "at": None}, {"connector_id": "A", "at": 0}, {"connector_id": "B", "at": "x"},
      {"connector_id": "B", "at": 1}], [("A", "B")]),
    ([{"connector_id": "A", "at": 0.7}, {"connector_id": "B", "at": 0.2}], [("B", "A")]),
    ([{"connector_id": "A", "at": -0.3}, {"connector_id": "B", "at": 1}], [("A", "B")]),
    ([{"connector_id": "A", "at": 1}, {"connector_id": "B", "at": 1.5}], []),
    ([{"connector_id": "A", "at": 0}, "B", ["B"], None, 5, {"connector_id": "B", "at": 1}], [("A", "B")]),
])
def test_references_and_cuts(refs, edges):
    g = check([segment(AB_LINE, refs)], AB)
    assert [(e["from"], e["to"]) for e in g["edges"]] == edges


@pytest.mark.parametrize("idv,text", [(12, "12"), (True, "True"), ([1, "a"], "[1, 'a']"), ({"k": None}, "{'k': None}"),
                                      (2.5, "2.5"), (2.0, "2.0"), ("it's", "it's"), (["it's"], '["it\'s"]'),
                                      (["a'b\"c"], "['a\\'b\"c']"), (["x\ny\\"], "['x\\ny\\\\']")])
def test_non_string_ids_meet_the_printed_connector(idv, text):
    cons = [point(text, 8.5, 47.4), point("B", 8.501, 47.4)]
    seg = segment(AB_LINE, [{"connector_id": idv, "at": 0}, {"connector_id": "B", "at": 1}])
    g = build([seg], cons)
    assert [(e["from"], e["to"]) for e in g["edges"]] == [(text, "B")]
    assert text == (idv if isinstance(idv, str) else repr(idv))  # the host's own printing agrees


def test_substring_cases_through_edges():
    # On (0,0)-(10,0) at the origin the frame is a scaling of longitude, so the cut shows directly.
    cons = [point("A", 0, 0), point("B", 0, 0.001)]
    line = [[0, 0], [10, 0]]
    scale = K * R
    # references are sorted by position first, so only a negative fraction runs a cut backwards
    cases = [((0.2, 0.7), [(2, 0), (7, 0)]), ((0, 1), [(0, 0), (10, 0)]), ((-0.3, 1), [(7, 0), (10, 0)]),
             ((-0.3, 0.5), [(7, 0), (5, 0)])]
    assert substring([(0, 0), (10, 0)], 0.7, 0.2) == ("line", [(7.0, 0.0), (2.0, 0.0)])
    for (a, b), want in cases:
        g = build([segment(line, [["A", a], ["B", b]])], cons, 0.0, 0.0, 5.0)
        e = g["edges"][0]
        got = [(x / scale, y / scale) for x, y in e["coordinates"]]
        for (gx, gy), (wx, wy) in zip(got, want):
            assert gx == pytest.approx(wx) and gy == pytest.approx(wy, abs=1e-12)
        assert len(got) == len(want)
        assert substring([(0, 0), (10, 0)], a, b) == ("line", [tuple(map(float, p)) for p in want])
    assert substring([(0, 0), (10, 0)], 0.5, 0.5) == ("point", (5.0, 0.0))
    assert substring([(0, 0), (10, 0)], 1, 1.5) == ("point", (10, 0))
    # the inner vertex of the L line lies strictly inside the cut
    g = build([segment([[0, 0], [10, 0], [10, 10]], [["A", 0.25], ["B", 0.75]])], cons, 0.0, 0.0, 5.0)
    got = [(round(x / scale, 9), round(y / scale, 9)) for x, y in g["edges"][0]["coordinates"]]
    assert got == [(5, 0), (10, 0), (10, 5)]
    # a repeated first position is passed over by the interpolation
    check([segment([[0, 0], [0, 0], [10, 0]], [["A", 0.3], ["B", 0.6]])], cons, 0.0, 0.0, 5.0)
    # |s| + e = L exactly wraps to a single point: no edge
    g = build([segment(line, [["A", -0.5], ["B", 0.5]])], cons, 0.0, 0.0, 5.0)
    assert g["edges"] == [] and substring([(0, 0), (10, 0)], -0.5, 0.5)[0] == "point"


def test_opposite_segments_self_loop_and_skips():
    segs = [segment(AB_LINE, [["A", 0], ["B", 1]]), segment(AB_LINE[::-1], [["B", 0], ["A", 1]]),
            segment(AB_LINE, [["A", 0], ["A", 1]], cls="path"),
            segment(AB_LINE, [["A", 0], ["B", 1]], cls="motorway"),
            segment(AB_LINE, [["A", 0], ["B", 1]], cls="Footway"),
            segment([AB_LINE], [["A", 0], ["B", 1]], gtype="MultiLineString"),
            segment([[8.5, 47.4], "x", [1], [True, 2]], [["A", 0], ["B", 1]]),
            "not a feature", {"properties": None}]
    g = check(segs, AB)
    assert [(e["from"], e["to"]) for e in g["edges"]] == [("A", "B"), ("B", "A"), ("A", "A")]
    assert g["metadata"]["distinct_pairs"] == 2 and g["metadata"]["raw_segments"] == 9


def test_connector_id_rules():
    cons = [
        point("A", 8.5, 47.4),
        point(7, 8.6, 47.4),
        point("", 8.6, 47.4),
        {"type": "Feature", "id": "L", "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}},
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [8.501, 47.4]}, "properties": {"id": "B"}},
        {"type": "Feature", "id": 9, "geometry": {"type": "Point", "coordinates": [8.6, 47.4]},
         "properties": {"id": "C"}},
        point("A", 8.4999, 47.4001),
        point("D", "8", 47.0),
    ]
    segs = [segment(AB_LINE, [["A", 0], ["B", 1]]), segment(AB_LINE, [["A", 0], ["C", 1]])]
    g = check(segs, cons)
    assert g["metadata"]["reachable_connectors"] == 2 and g["metadata"]["raw_connectors"] == 8
    assert g["nodes"]["A"]["x"] == pytest.approx(project((8.4999, 47.4001), 8.5, 47.4)[0])


@pytest.mark.parametrize("speed", [0.0, -3.0, 5.0, 4.2])
def test_speed(speed):
    g = check([segment(AB_LINE, [["A", 0], ["B", 1]])], AB, speed=speed)
    if speed <= 0:
        assert g["edges"][0]["travel_time"] == 0.0


def test_errors():
    with pytest.raises(ValueError, match=r"^walk graph origin must be a finite lon/lat pair, got \(NaN, 48\.2\)$"):
        qc.walk_graph_build("{}", "{}", float("nan"), 48.2, 5)
    with pytest.raises(ValueError, match=r"^walk speed must be a finite km/h value, got inf$"):
        qc.walk_graph_build("{}", "{}", 1, 2, float("inf"))
    with pytest.raises(ValueError, match=r"got \(1, -inf\)$"):
        qc.walk_graph_build("{}", "{}", 1.0, float("-inf"), 5)
    for segs, cons, which in [("[]", "{}", "segment"), ('{"features": {}}', "{}", "segment"),
                              ("{}", '{"features": 3}', "connector"), ("{}", "1", "connector")]:
        with pytest.raises(ValueError, match=f"^{which} input must be a FeatureCollection object with a `features` array$"):
            qc.walk_graph_build(segs, cons, 1, 2, 5)
    with pytest.raises(ValueError, match="at line 1 column"):
        qc.walk_graph_build("{", "[", 1, 2, float("nan"))
    with pytest.raises(TypeError, match="origin_lat"):
        qc.walk_graph_build("{", "{}", 1, "x", 5)
    with pytest.raises(TypeError):
        qc.walk_graph_build(1, "{}", 1, 2, 5)


def test_surface_forms():
    segs = [segment(AB_LINE, [["A", 0], ["B", 1]], road_surface=s)
            for s in ["paved", ["paved"], {"value": "gravel"}, {"value": 3}, None, 4]]
    g = check(segs, AB)
    assert [e["surface"] for e in g["edges"]] == ["paved", "", "gravel", "", "", ""]


def test_nan_positions_do_not_fail():
    refs = [["A", 0], ["B", "nan"], ["A", "NaN"], ["B", 1], ["A", " inf "], ["B", 0.5]]
    got = check([segment(AB_LINE, refs)], AB)
    assert got["metadata"]["raw_segments"] == 1
    many = [[("A", "B")[i % 2], "nan" if i % 3 == 0 else i / 40] for i in range(40)]
    check([segment(AB_LINE, many)], AB)


def test_nan_positions_cannot_multiply_the_line():
    # NaN positions go last, so runs such as 0, 1, nan, 0, 1, nan do not each cut the whole line
    line = [[8.5 + i * 1e-6, 47.4] for i in range(5000)]
    refs = [r for _ in range(2000) for r in (["A", 0], ["B", 1], ["A", "nan"])]
    g = check([segment(line, refs)], AB)
    assert sum(len(e["coordinates"]) for e in g["edges"]) < 2 * len(line) + 3 * len(refs)


def test_random_graph_matches_oracle():
    import random
    rnd = random.Random(7)
    cons = [point(f"c{i}", 8.5 + rnd.random() * 0.01, 47.4 + rnd.random() * 0.01) for i in range(30)]
    segs = []
    for _ in range(200):
        n = rnd.randint(2, 5)
        coords = [[8.5 + rnd.random() * 0.01, 47.4 + rnd.random() * 0.01] for _ in range(n)]
        refs = [[f"c{rnd.randint(0, 34)}", rnd.choice([0, 1, rnd.random(), rnd.uniform(-1.5, 1.5)])]
                for _ in range(rnd.randint(0, 4))]
        segs.append(segment(coords, refs, cls=rnd.choice(["footway", "path", "motorway", "steps"])))
    check(segs, cons, 8.5, 47.4, 4.5)


_HOSTILE = [
    # many connector references on one segment
    """
    cons = json.dumps(fc([point(f"c{i}", 8.5 + i * 1e-4, 47.4) for i in range(10)]))
    line = [[8.5, 47.4], [8.51, 47.4]]
    def make(k):
        return json.dumps(fc([segment(line, [[f"c{i % 10}", i / (20000 * k)] for i in range(20000 * k)])]))
    def call(s):
        return qc.walk_graph_build(s, cons, 8.5, 47.4, 5)
    """,
    # the same segment many times
    """
    cons = json.dumps(fc([point(f"c{i}", 8.5 + i * 1e-4, 47.4) for i in range(10)]))
    line = [[8.5, 47.4], [8.51, 47.4]]
    def make(k):
        return json.dumps(fc([segment(line, [["c0", 0], ["c1", 1]])] * (10000 * k)))
    def call(s):
        return qc.walk_graph_build(s, cons, 8.5, 47.4, 5)
    """,
    # many land-use features of no known class
    """
    def make(k):
        return json.dumps(fc([{"geometry": {"type": "Point"}, "properties": {"class": "zzz"}}] * (10000 * k)))
    def call(s):
        return qc.landuse_classify(s)
    """,
    # one segment of many positions cut at many connectors: each cut a search, not a walk
    """
    ab = json.dumps(fc(AB))
    def make(k):
        return json.dumps(fc([segment([[8.5 + i * 1e-6, 47.4] for i in range(2000 * k)],
                                      [["AB"[i % 2], i / (2000 * k)] for i in range(2000 * k)])]))
    def call(s):
        return qc.walk_graph_build(s, ab, 8.5, 47.4, 5)
    """,
]


@pytest.mark.parametrize("case", range(len(_HOSTILE)))
def test_hostile_sizes_stay_linear(case):
    # Ten times the input: the call's peak grows with it, never faster (the time figures are in
    # bench/linear_growth.py).
    body = "import json\nfrom test_walk_landuse import fc, point, segment, AB\n" + textwrap.dedent(_HOSTILE[case]) + \
        "def check(k, out):\n    json.loads(out)\n"
    growth.assert_linear(body)


# ---- land use ----

TABLE = {
    "agriculture": "farmland farmyard grass meadow orchard vineyard", "cemetery": "cemetery",
    "commercial": "commercial retail", "construction": "brownfield construction greenfield",
    "educational": "college education school university", "forest": "forest wood",
    "industrial": "industrial landfill quarry", "infrastructure": "airport highway port railway",
    "institutional": "government institutional", "military": "military", "mixed_use": "mixed mixed_use",
    "natural": "grassland heath nature_reserve scrub wetland", "park": "allotments garden park",
    "recreational": "dog_park pitch playground recreation recreation_ground sports_centre",
    "religious": "place_of_worship religious", "residential": "residential", "water": "basin reservoir",
}
LOOKUP = {t: c for c, ts in TABLE.items() for t in ts.split()}
GEOM = {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}


def lu(props, geometry=GEOM, **extra):
    f = {"type": "Feature", "geometry": geometry}
    if props is not None:
        f["properties"] = props
    f.update(extra)
    return f


def classify(features):
    return json.loads(qc.landuse_classify(json.dumps({"type": "FeatureCollection", "features": features})))


def test_the_table():
    assert len(LOOKUP) == 49
    texts = sorted(LOOKUP) + ["Park", " park", "water", "agriculture", "other", ""]
    out = classify([lu({"class": t}) for t in texts])
    assert [f["properties"]["category"] for f in out["features"]["features"]] == [LOOKUP.get(t, "other") for t in texts]
    counts = out["metadata"]["category_counts"]
    assert list(counts) == sorted(counts)
    assert counts["other"] == 6 and out["metadata"]["unmapped_classes"] == [" park", "Park", "agriculture", "other",
                                                                             "water"]


@pytest.mark.parametrize("props,category,unmapped", [
    ({"class": "wood", "subtype": "park"}, "forest", []),
    ({"class": "yard", "subtype": "garden"}, "park", []),
    ({"class": "yard", "subtype": "yard2"}, "other", ["yard"]),
    ({"class": 5, "subtype": "quarry"}, "industrial", []),
    ({"class": None, "subtype": "nothing"}, "other", []),
    (None, "other", []),
    ("props", "other", []),
])
def test_class_over_subtype(props, category, unmapped):
    out = classify([lu(props)])
    p = out["features"]["features"][0]["properties"]
    assert p["category"] == category and out["metadata"]["unmapped_classes"] == unmapped
    assert list(p) == ["name", "overture_class", "category"]


def test_output_shape_and_drops():
    feats = [lu({"class": "park", "name": "Central", "subtype": "x", "extra": 1}, id="w1", bbox=[0, 0, 1, 1])]
    feats += [lu({"class": "park"}, geometry=g) for g in [None, {}, [], "", 0, False, 0.0]]
    feats += [{"type": "Feature", "properties": {"class": "park"}}, "str", lu({"class": "park"}, geometry=7)]
    out = classify(feats)
    fs = out["features"]["features"]
    assert fs[0] == {"type": "Feature", "geometry": GEOM,
                     "properties": {"name": "Central", "overture_class": "park", "category": "park"}}
    assert fs[1]["geometry"] == 7
    assert out["metadata"] == {"total_features": 11, "categorized": 2, "unmapped_classes": [],
                               "category_counts": {"park": 2}}


def test_unmapped_cut_and_counts_order():
    names = [f"u{i:02d}" for i in range(24)] + ["Zed"]
    out = classify([lu({"class": n}) for n in names] + [lu({"class": "park"})] * 2 + [lu({"class": "quarry"})])
    assert out["metadata"]["unmapped_classes"] == sorted(names)[:20] and out["metadata"]["unmapped_classes"][0] == "Zed"
    assert json.dumps(out["metadata"]["category_counts"]) == '{"industrial": 1, "other": 25, "park": 2}'


def test_landuse_empty_and_errors():
    for doc in ['{}', '{"features": null}', '{"features": []}']:
        assert qc.landuse_classify(doc) == (b'{"features":{"type":"FeatureCollection","features":[]},"metadata":'
                                            b'{"total_features":0,"categorized":0,"unmapped_classes":[],'
                                            b'"category_counts":{}}}')
    for doc in ['[]', '{"features": {}}', '"x"']:
        with pytest.raises(ValueError, match="^land-use input must be a FeatureCollection object with a `features` array$"):
            qc.landuse_classify(doc)
    with pytest.raises(ValueError, match="at line 1 column"):
        qc.landuse_classify(b'{"features": [}')
    with pytest.raises(TypeError):
        qc.landuse_classify(3)
    # numbers keep their kind and value through the copied geometry
    out = qc.landuse_classify('{"features":[{"geometry":{"c":[1,2.0,1e300,-0.0]}}]}')
    assert b'"geometry":{"c":[1,2.0,1e+300,-0.0]}' in out


def test_repeated_features_and_failure_order():
    seg = json.dumps(fc([segment(AB_LINE, [["A", 0], ["B", 1]])]))
    con = json.dumps(fc(AB))
    # a repeated `features` key counts in its last occurrence
    twice = '{"features": 3, "features": ' + json.dumps([segment(AB_LINE, [["A", 0], ["B", 1]])] * 2) + "}"
    got = json.loads(qc.walk_graph_build(twice, con, 8.5, 47.4, 5))
    assert got["metadata"]["raw_segments"] == 2 and got["metadata"]["edges"] == 2
    got = json.loads(qc.walk_graph_build(seg, '{"features": [], "features": ' + json.dumps(AB) + "}", 8.5, 47.4, 5))
    assert got["metadata"]["reachable_connectors"] == 2
    with pytest.raises(ValueError, match="^segment input"):
        qc.walk_graph_build('{"features": [], "features": 1}', con, 8.5, 47.4, 5)
    # reading faults first (segments before connectors), then the numbers, then the shapes
    with pytest.raises(ValueError, match="^EOF while parsing a list at line 1 column 2$"):
        qc.walk_graph_build('[1', '[}', float("nan"), 0, 5)
    with pytest.raises(ValueError, match="^expected value at line 1 column 2$"):
        qc.walk_graph_build('[]', '[}', float("nan"), 0, 5)
    with pytest.raises(ValueError, match="^walk speed"):
        qc.walk_graph_build('[]', '[]', 0, 0, float("nan"))
    with pytest.raises(ValueError, match="^segment input"):
        qc.walk_graph_build('[]', '[]', 0, 0, 5)
