"""ground_materials_compose: road buffers, area clipping, classification and carving, with
shapely as the independent oracle of the polygon results."""
import json
import math

import pytest
import quenlor_core as qc

shapely = pytest.importorskip("shapely")
from shapely.geometry import Polygon, box, shape  # noqa: E402

K = 0.017453292519943295
R = 6371000.0
O_LON, O_LAT = 13.0, 52.0
BIG = [12.9, 51.9, 13.1, 52.1]
EMPTY = {"type": "FeatureCollection", "features": []}
LAYERS = ["asphalt", "concrete", "water", "soil", "vegetation"]


def compose(roads=(), areas=(), bbox=BIG, origin=(O_LON, O_LAT)):
    roads_fc = {"type": "FeatureCollection", "features": list(roads)}
    areas_fc = {"type": "FeatureCollection", "features": list(areas)}
    out = qc.ground_materials_compose(json.dumps(roads_fc), json.dumps(areas_fc), origin[0], origin[1], bbox)
    assert isinstance(out, bytes)
    doc = json.loads(out)
    assert list(doc) == LAYERS
    return doc, out


def to_metres(lon, lat):
    lam0, phi0 = O_LON * K, O_LAT * K
    return ((lon * K - lam0) * R) * math.cos(phi0), (lat * K - phi0) * R


def to_degrees(x, y):
    lam0, phi0 = O_LON * K, O_LAT * K
    c0 = math.cos(phi0)
    return (x / (c0 * R) + lam0) * 57.29577951308232, (y / R + phi0) * 57.29577951308232


def road(coords, highway="residential", surface=None, rid="w1", kind="LineString", **extra):
    props = {"highway": highway, "surface": surface, "name": None, "lanes": None}
    props.update(extra)
    f = {"type": "Feature", "id": rid, "geometry": {"type": kind, "coordinates": coords}, "properties": props}
    return f


def metric_shape(geometry):
    g = shape(geometry)
    from shapely.ops import transform
    return transform(lambda x, y: to_metres(x, y), g)


def area_feature(ring, overture_type="land_use", cls="park", **props):
    p = {"overture_type": overture_type, "class": cls}
    p.update(props)
    return {"type": "Feature", "properties": p, "geometry": {"type": "Polygon", "coordinates": [ring]}}


def rect(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]


# ---- document shape and errors -------------------------------------------------------------

def test_empty_documents_give_exactly_the_five_empty_layers():
    expected = (b'{"asphalt":{"type":"FeatureCollection","features":[]},'
                b'"concrete":{"type":"FeatureCollection","features":[]},'
                b'"water":{"type":"FeatureCollection","features":[]},'
                b'"soil":{"type":"FeatureCollection","features":[]},'
                b'"vegetation":{"type":"FeatureCollection","features":[]}}')
    for roads, areas in [('{"features":[]}', '{}'), ('{"features":null}', '{"features":[]}'), (b'{}', b'{}')]:
        assert qc.ground_materials_compose(roads, areas, 1.0, 2.0, [0, 0, 1, 1]) == expected


@pytest.mark.parametrize("roads,areas,origin,bbox,message", [
    ("{", "{}", (1, 2), [0, 0, 1, 1], " at line 1 column "),
    ("[]", "{", (1, 2), [0, 0, 1, 1], " at line 1 column "),
    ("[]", "[]", (float("nan"), 47.5), [10, 50, 9, 51],
     "ground-material origin must be a finite lon/lat pair, got (NaN, 47.5)"),
    ("{}", "{}", (float("inf"), -1e300), [0, 0, 1, 1], None),
    ("[]", "[]", (1, 2), [10, 50, 9, 51],
     "ground-material bbox must be finite [min_lon, min_lat, max_lon, max_lat], got [10.0, 50.0, 9.0, 51.0]"),
    ("[]", "[]", (1, 2), [1e-5, 0, float("nan"), 1],
     "ground-material bbox must be finite [min_lon, min_lat, max_lon, max_lat], got [1e-5, 0.0, NaN, 1.0]"),
    ("[]", "[]", (1, 2), [0, 1, 1, 0.5],
     "ground-material bbox must be finite [min_lon, min_lat, max_lon, max_lat], got [0.0, 1.0, 1.0, 0.5]"),
    ("[]", "[]", (1, 2), [0, 0, 1, 1], "roads must be a FeatureCollection object with a `features` array"),
    ('{"features":{}}', "[]", (1, 2), [0, 0, 1, 1],
     "roads must be a FeatureCollection object with a `features` array"),
    ("{}", "[]", (1, 2), [0, 0, 1, 1], "overture must be a FeatureCollection object with a `features` array"),
    ("{}", '{"features":7}', (1, 2), [0, 0, 1, 1],
     "overture must be a FeatureCollection object with a `features` array"),
])
def test_error_texts_in_checking_order(roads, areas, origin, bbox, message):
    with pytest.raises(ValueError) as e:
        qc.ground_materials_compose(roads, areas, origin[0], origin[1], bbox)
    if message is not None and message.startswith(" at line"):
        assert message in str(e.value) and not str(e.value).startswith("ground")
    elif message is not None:
        assert str(e.value) == message
    if origin == (float("inf"), -1e300) and message is None:
        assert str(e.value) == "ground-material origin must be a finite lon/lat pair, got (inf, -1" + "0" * 300 + ")"


def test_argument_errors():
    with pytest.raises(TypeError):
        qc.ground_materials_compose(1, "{}", 0, 0, [0, 0, 1, 1])
    with pytest.raises(TypeError):
        qc.ground_materials_compose("{}", "{}", "x", 0, [0, 0, 1, 1])
    with pytest.raises(ValueError):
        qc.ground_materials_compose("{}", "{}", 0, 0, [0, 0, 1])


def test_road_property_errors_name_the_road():
    cases = [("w1", "road w1: `surface` must be a string or null"),
             (17, "road 17: `surface` must be a string or null"),
             (None, "road : `surface` must be a string or null")]
    for rid, message in cases:
        f = road([[13.0, 52.0], [13.001, 52.0]], surface=5, highway=3)
        if rid is None:
            del f["id"]
        else:
            f["id"] = rid
        with pytest.raises(ValueError) as e:
            compose([f])
        assert str(e.value) == message
    f = road([[13.0, 52.0], [13.001, 52.0]], highway=["x"])
    with pytest.raises(ValueError, match=r"^road w1: `highway` must be a string or null$"):
        compose([f])


# ---- road buffers ----------------------------------------------------------------------------

def test_straight_residential_road_is_one_flat_ended_rectangle():
    end_lon, _ = to_degrees(100.0, 0.0)
    doc, _ = compose([road([[O_LON, O_LAT], [end_lon, O_LAT]])])
    [f] = doc["asphalt"]["features"]
    assert list(f) == ["type", "id", "geometry", "properties"]
    assert f["id"] == "w1" and f["properties"] == {"surface": "asphalt", "highway": "residential"}
    assert f["geometry"]["type"] == "Polygon"
    poly = metric_shape(f["geometry"])
    assert poly.area == pytest.approx(700.0, rel=1e-6)
    minx, miny, maxx, maxy = poly.bounds
    assert minx == pytest.approx(0.0, abs=1e-6) and maxx == pytest.approx(100.0, abs=1e-6)
    assert miny == pytest.approx(-3.5, abs=1e-6) and maxy == pytest.approx(3.5, abs=1e-6)


def test_left_turn_gets_a_quarter_disc_wedge_on_the_outer_side():
    h = 3.5
    p0 = to_degrees(0.0, 0.0)
    p1 = to_degrees(100.0, 0.0)
    p2 = to_degrees(100.0, 100.0)
    doc, _ = compose([road([list(p0), list(p1), list(p2)])])
    [f] = doc["asphalt"]["features"]
    assert f["geometry"]["type"] == "Polygon"
    got = metric_shape(f["geometry"])
    # The oracle: the two rectangles and a quarter disc at the corner, on the right (outer) side.
    r1 = box(0, -h, 100, h)
    r2 = box(100 - h, 0, 100 + h, 100)
    wedge_pts = [(100, 0)] + [(100 + h * math.cos(t), h * math.sin(t))
                              for t in [-math.pi / 2 + k * (math.pi / 2) / 8 for k in range(9)]]
    wedge = Polygon(wedge_pts)
    oracle = r1.union(r2).union(wedge)
    assert got.area == pytest.approx(oracle.area, rel=1e-6)
    assert got.symmetric_difference(oracle).area < 1e-4
    # The outer corner is the wedge's arc: 9 points at distance h from the corner, right of it.
    arc = [(x, y) for x, y in got.exterior.coords[:-1]
           if x >= 100 - 1e-6 and y <= 1e-6 and abs(math.hypot(x - 100, y) - h) < 1e-6]
    assert len(arc) == 9


def test_reversal_and_collinear_roads_get_no_wedge():
    a, b, c = to_degrees(0, 0), to_degrees(50, 0), to_degrees(100, 0)
    doc, _ = compose([road([list(a), list(b), list(c)], rid="col"), road([list(a), list(c), list(b)], rid="rev")])
    col, rev = doc["asphalt"]["features"]
    assert metric_shape(col["geometry"]).area == pytest.approx(700.0, rel=1e-6)
    assert metric_shape(rev["geometry"]).area == pytest.approx(700.0, rel=1e-6)


@pytest.mark.parametrize("highway,surface,layer,surface_text,width", [
    ("Primary", None, "asphalt", "asphalt", 3.5),
    ("primary", "Concrete", "concrete", "concrete", 6.0),
    ("footway", "ΣΑΣ", "asphalt", "σας", 1.5),
    ("track", "GRAVEL", "asphalt", "gravel", 2.0),
    (None, "", "asphalt", "asphalt", 3.5),
    ("motorway", "CONCRETE", "concrete", "concrete", 9.0),
])
def test_highway_width_and_surface_material(highway, surface, layer, surface_text, width):
    end = to_degrees(100.0, 0.0)
    doc, _ = compose([road([[O_LON, O_LAT], list(end)], highway=highway, surface=surface)])
    other = "asphalt" if layer == "concrete" else "concrete"
    assert doc[other]["features"] == []
    [f] = doc[layer]["features"]
    assert f["properties"] == {"surface": surface_text, "highway": highway if highway is not None else ""}
    assert metric_shape(f["geometry"]).area == pytest.approx(100 * 2 * width, rel=1e-6)


def test_road_geometry_cases():
    pt = {"type": "Feature", "id": 3, "geometry": {"type": "Point", "coordinates": [13, 52]}, "properties": {}}
    no_id = road([[13.0, 52.0], [13.001, 52.0]])
    del no_id["id"]
    zero = road([[13.0, 52.0], [13.0, 52.0]], rid="zero")
    skipped = [
        road([[[13.0, 52.0]]], kind="MultiLineString", rid="single"),
        road([[13.0, 52.0]], rid="short"),
        road([[13.0, "x"], [13.1, 52]], rid="bad"),
        {"type": "Feature", "id": "nogeom", "properties": {}},
        {"type": "Feature", "id": "nullgeom", "geometry": None},
        {"type": "Feature", "id": "nocoords", "geometry": {"type": "LineString"}},
        road({"a": 1}, kind="MultiLineString", rid="mlsobj"),
        7,
    ]
    doc, _ = compose([pt, no_id, zero] + skipped)
    feats = doc["asphalt"]["features"]
    assert [f["id"] for f in feats] == [3, "", "zero"]
    assert feats[0]["geometry"] == {"type": "MultiPolygon", "coordinates": []}
    assert feats[2]["geometry"] == {"type": "MultiPolygon", "coordinates": []}
    assert feats[1]["geometry"]["type"] == "Polygon"


def test_same_road_in_two_tiles_is_byte_identical():
    r = road([[13.0, 52.0], [13.01, 52.003], [13.02, 52.0]], highway="primary")
    _, a = compose([r], bbox=[12.9, 51.9, 13.0, 52.0])
    _, b = compose([r], bbox=[13.0, 52.0, 13.1, 52.1])
    fa = json.loads(a)["asphalt"]["features"][0]
    fb = json.loads(b)["asphalt"]["features"][0]
    assert json.dumps(fa) == json.dumps(fb)
    ia = a.index(b'"features":[') + len(b'"features":[')
    ib = b.index(b'"features":[') + len(b'"features":[')
    assert a[ia:a.index(b']}', ia + 10)] == b[ib:b.index(b']}', ib + 10)]


def test_concrete_area_precedes_concrete_road():
    area = area_feature(rect(13.0, 52.0, 13.001, 52.001), cls="Plaza")
    doc, _ = compose([road([[13.0, 52.0], [13.001, 52.0]], surface="concrete", highway="footway")], [area])
    feats = doc["concrete"]["features"]
    assert len(feats) == 2 and "overture_type" in feats[0]["properties"]
    assert feats[1]["properties"] == {"surface": "concrete", "highway": "footway"}


# ---- classification ----------------------------------------------------------------------------

@pytest.mark.parametrize("props,layer", [
    ({"overture_type": "land_use", "class": "PAR\u212A"}, "vegetation"),
    ({"overture_type": "land_use", "class": "Park"}, "vegetation"),
    ({"overture_type": "land_use", "class": "parking"}, None),
    ({"overture_type": "land_use", "class": "industrial"}, "concrete"),
    ({"overture_type": "land_use", "class": "construction"}, "soil"),
    ({"overture_type": "land_use"}, None),
    ({"overture_type": "water", "class": "anything"}, "water"),
    ({"overture_type": "land_cover", "subtype": "forest", "cartography": {"max_zoom": 7}}, None),
    ({"overture_type": "land_cover", "subtype": "forest", "cartography": {"max_zoom": 8}}, "vegetation"),
    ({"overture_type": "land_cover", "subtype": "forest", "cartography": {"max_zoom": 7.5}}, None),
    ({"overture_type": "land_cover", "subtype": "Forest"}, "vegetation"),
    ({"overture_type": "land_cover", "subtype": "snow"}, "water"),
    ({"overture_type": "land_cover", "subtype": "ice"}, "water"),
    ({"overture_type": "land_cover", "subtype": "bare_ground"}, "soil"),
    ({"overture_type": "land_cover", "subtype": "urban"}, None),
    ({"overture_type": "building"}, None),
    ({"overture_type": 3, "class": "park"}, None),
])
def test_classification_tables(props, layer):
    f = {"type": "Feature", "properties": props,
         "geometry": {"type": "Polygon", "coordinates": [rect(13.0, 52.0, 13.001, 52.001)]}}
    doc, _ = compose([], [f])
    for name in ["water", "soil", "vegetation", "concrete"]:
        expected = [f] if name == layer else []
        assert doc[name]["features"] == expected, name


# ---- clipping ----------------------------------------------------------------------------------

def test_inside_feature_is_kept_byte_for_byte():
    raw = ('{"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[13.0,52.0],[13.001,52.0],'
           '[13.001,52.001],[13.0,52.0]]]},"properties":{"overture_type":"water","n":1.50}}')
    out = qc.ground_materials_compose('{}', '{"features":[' + raw + ']}', O_LON, O_LAT, BIG)
    assert b'"water":{"type":"FeatureCollection","features":[' + raw.replace("1.50", "1.5").encode() + b']}' in out


def test_crossing_feature_is_cut_to_the_box():
    ring = rect(12.95, 51.95, 13.05, 52.05)
    bbox = [13.0, 52.0, 13.1, 52.1]
    doc, _ = compose([], [area_feature(ring, "water")], bbox=bbox)
    [f] = doc["water"]["features"]
    oracle = Polygon(ring).intersection(box(*bbox))
    assert shape(f["geometry"]).area == pytest.approx(oracle.area, rel=1e-9)
    assert list(f) == ["type", "properties", "geometry"]


def test_l_shape_around_the_corner_is_dropped_and_two_pieces_become_multipolygon():
    bbox = [13.0, 52.0, 13.1, 52.1]
    ell = [[12.95, 52.05], [12.99, 52.05], [12.99, 51.99], [13.05, 51.99], [13.05, 51.95], [12.95, 51.95],
           [12.95, 52.05]]
    u = [[13.02, 51.95], [13.08, 51.95], [13.08, 52.05], [13.06, 52.05], [13.06, 51.98], [13.04, 51.98],
         [13.04, 52.05], [13.02, 52.05], [13.02, 51.95]]
    doc, _ = compose([], [area_feature(ell, "water"), area_feature(u, "water")], bbox=bbox)
    [f] = doc["water"]["features"]
    assert f["geometry"]["type"] == "MultiPolygon" and len(f["geometry"]["coordinates"]) == 2
    oracle = Polygon(u).intersection(box(*bbox))
    assert shape(f["geometry"]).area == pytest.approx(oracle.area, rel=1e-9)


def test_non_polygon_features_pass_unclipped_and_bad_polygons_drop():
    far_line = {"type": "Feature", "properties": {"overture_type": "water"},
                "geometry": {"type": "LineString", "coordinates": [[50, 50], [51, 51]]}}
    bad_poly = {"type": "Feature", "properties": {"overture_type": "water"},
                "geometry": {"type": "Polygon", "coordinates": [[[13, "a"]]]}}
    outside = area_feature(rect(20, 20, 21, 21), "water")
    doc, _ = compose([], [far_line, bad_poly, outside], bbox=[13.0, 52.0, 13.1, 52.1])
    assert doc["water"]["features"] == [far_line]


# ---- carving -------------------------------------------------------------------------------------

def park(ring):
    return area_feature(ring, "land_use", "park")


def test_residential_buffer_cuts_a_park_in_two_and_a_footway_does_not():
    ring = rect(12.999, 51.999, 13.001, 52.001)
    west, east = (12.998, 52.0), (13.002, 52.0)
    street = road([list(west), list(east)], highway="residential")
    doc, _ = compose([street], [park(ring)])
    [veg] = doc["vegetation"]["features"]
    assert veg["geometry"]["type"] == "MultiPolygon" and len(veg["geometry"]["coordinates"]) == 2
    buffer = shape(doc["asphalt"]["features"][0]["geometry"])
    oracle = Polygon(ring).difference(buffer)
    assert shape(veg["geometry"]).area == pytest.approx(oracle.area, rel=1e-9)

    foot = road([list(west), list(east)], highway="footway")
    doc, _ = compose([foot], [park(ring)])
    assert doc["vegetation"]["features"] == [park(ring)]


def test_water_cover_drops_and_a_graze_keeps_unchanged():
    ring = rect(13.0, 52.0, 13.01, 52.01)
    water = area_feature(rect(12.99, 51.99, 13.02, 52.02), "water")
    soil_point = {"type": "Feature", "properties": {"overture_type": "land_use", "class": "farmland"},
                  "geometry": {"type": "Point", "coordinates": [13.005, 52.005]}}
    soil_far = dict(soil_point, geometry={"type": "Point", "coordinates": [13.05, 52.05]})
    doc, _ = compose([], [park(ring), water, soil_point, soil_far])
    assert doc["vegetation"]["features"] == []
    assert doc["soil"]["features"] == [soil_far]
    assert len(doc["water"]["features"]) == 1
    # A water sliver removing far less than a billionth of the park's area.
    sliver = area_feature([[13.01 - 1e-13, 52.0], [13.02, 52.0], [13.02, 52.01], [13.01 - 1e-13, 52.01],
                           [13.01 - 1e-13, 52.0]], "water")
    doc, _ = compose([], [park(ring), sliver])
    assert doc["vegetation"]["features"] == [park(ring)]


def test_hostile_invalid_polygons_never_raise():
    import random
    rng = random.Random(5)
    feats = []
    for i in range(2000):
        x, y = 13.0 + rng.uniform(0, 0.02), 52.0 + rng.uniform(0, 0.02)
        d = rng.uniform(1e-4, 3e-3)
        kind = i % 3
        if kind == 0:
            ring = [[x, y], [x + d, y + d], [x + d, y], [x, y + d], [x, y]]  # bow tie
        elif kind == 1:
            ring = [[x, y], [x + d, y], [x, y]]  # three positions
        else:
            ring = [[x, y], [x + d, y], [x + d, y], [x + d, y + d], [x, y + d], [x, y + d], [x, y]]
        cls = ["park", "farmland", "water"][i % 3 if i % 7 else 0]
        ot = "water" if cls == "water" else "land_use"
        feats.append(area_feature(ring, ot, cls))
    streets = [road([[13.0, 52.0 + k * 0.002], [13.02, 52.0 + k * 0.002]]) for k in range(10)]
    doc, _ = compose(streets, feats, bbox=[13.0, 52.0, 13.015, 52.015])
    assert sum(len(doc[n]["features"]) for n in LAYERS) > 0


def road_members(coords, h, origin):
    """The quadrilaterals and wedges of a road's buffer, built in the origin's metre frame exactly
    as the road buffer builds them (an independent copy of the construction)."""
    lam0, phi0 = origin[0] * K, origin[1] * K
    c0 = math.cos(phi0)
    pts = [(((lon * K - lam0) * R) * c0, (lat * K - phi0) * R) for lon, lat in coords]
    segs = [(a, b, b[0] - a[0], b[1] - a[1], math.hypot(b[0] - a[0], b[1] - a[1])) for a, b in zip(pts, pts[1:])]
    segs = [s for s in segs if s[4] > 0]
    out = []
    for a, b, dx, dy, ln in segs:
        ox, oy = -dy / ln * h, dx / ln * h
        out.append(Polygon([(a[0] - ox, a[1] - oy), (b[0] - ox, b[1] - oy), (b[0] + ox, b[1] + oy), (a[0] + ox, a[1] + oy)]))
    for s1, s2 in zip(segs, segs[1:]):
        v, u1, u2 = s1[1], (s1[2] / s1[4], s1[3] / s1[4]), (s2[2] / s2[4], s2[3] / s2[4])
        w = u1[0] * u2[1] - u1[1] * u2[0]
        if w == 0:
            continue
        sg = -1.0 if w > 0 else 1.0
        a1, a2 = math.atan2(u1[0] * sg, -u1[1] * sg), math.atan2(u2[0] * sg, -u2[1] * sg)
        sweep = (a2 - a1 + math.pi) % (2 * math.pi) - math.pi
        n = max(1, math.ceil(abs(sweep) / (math.pi / 16)))
        arc = [(v[0] + h * math.cos(k * sweep / n + a1), v[1] + h * math.sin(k * sweep / n + a1)) for k in range(n + 1)]
        out.append(Polygon([v] + arc))
    return out


# Self-crossing roads whose floating union once came back without one wedge (lost area in m²).
LOST_A_MEMBER = [
    ((40.86970033698287, -9.740877938975416), "tertiary", 4.0,
     [(40.86896726542821, -9.739670749517215), (40.86969035567585, -9.741629732563736),
      (40.87286862833454, -9.739525330565094), (40.87174803047519, -9.74111097302798),
      (40.87345711794064, -9.738970499900304)]),  # 14.4
    ((25.606502696734594, -39.823254151580876), "tertiary", 4.0,
     [(25.606724557860964, -39.820936292041615), (25.606509683539848, -39.81859104589417),
      (25.60749725681254, -39.82072181562244), (25.60856130782622, -39.81943947003198),
      (25.605467307169206, -39.81837989244276), (25.606173782265234, -39.820865805179906),
      (25.6061452173334, -39.820275020902855), (25.608003682709125, -39.82106867677691),
      (25.607867662147893, -39.82109973649907)]),  # 22.8
    ((-63.282476944864655, 48.717478649786656), "motorway", 9.0,
     [(-63.28309663212095, 48.71834943470509), (-63.28191248840342, 48.717553216272165),
      (-63.28373526682652, 48.71744903454958), (-63.28275781479704, 48.71646894810926),
      (-63.28174855398311, 48.71870114320061), (-63.28231106761322, 48.71732952275226),
      (-63.28061952610406, 48.718512469025676), (-63.28359082646687, 48.718260897166424)]),  # 83.2
    ((-67.84696535427356, -25.92824648400203), "secondary", 5.0,
     [(-67.84761653596489, -25.925552309767266), (-67.84581541052907, -25.92706076868867),
      (-67.8458596130579, -25.92646980964996), (-67.84713312045935, -25.925542582870417),
      (-67.84741607483622, -25.926541963789997), (-67.84696988192215, -25.92558830651057),
      (-67.8469495907249, -25.92605124553309), (-67.84740166345168, -25.926874775407363),
      (-67.8472617915046, -25.926077575416375), (-67.84595785119218, -25.92630947072221)]),  # 33.6
]


@pytest.mark.parametrize("origin,highway,h,coords", LOST_A_MEMBER)
def test_road_buffer_covers_every_quadrilateral_and_wedge(origin, highway, h, coords):
    doc, _ = compose([road([list(c) for c in coords], highway)], bbox=[0, 0, 0, 0], origin=origin)
    (feature,) = doc["asphalt"]["features"]
    lam0, phi0 = origin[0] * K, origin[1] * K
    from shapely.ops import transform
    united = transform(lambda x, y: (((x * K - lam0) * R) * math.cos(phi0), (y * K - phi0) * R),
                       shape(feature["geometry"])).buffer(0)
    members = road_members(coords, h, origin)
    assert len(members) >= 2 * len(coords) - 3
    for m in members:
        m = m.buffer(0)
        assert m.difference(united).area < 1e-6 * m.area


def test_the_wedge_a_floating_union_lost_is_in_the_road():
    origin, _, _, coords = LOST_A_MEMBER[0]
    corner = shapely.geometry.Point(40.8696818703219, -9.741655383320076)  # 3 m from the bend, inside its wedge
    for n in (4, 5):
        doc, _ = compose([road([list(c) for c in coords[:n]], "tertiary")], bbox=[0, 0, 0, 0], origin=origin)
        assert shape(doc["asphalt"]["features"][0]["geometry"]).contains(corner)


def test_long_road_is_composed():
    n = 50000
    coords = [[13.0 + i * 2e-5, 52.0 + 1e-3 * math.sin(i / 50.0)] for i in range(n)]
    doc, _ = compose([road(coords)])
    assert len(doc["asphalt"]["features"]) == 1


# ---- positions off the globe ---------------------------------------------------------------------

def run_capped(script, cap=1 << 30):
    """Runs `script` in a child process whose address space is capped at `cap` bytes; returns its
    exit code, standard output and standard error."""
    import os
    import subprocess
    import sys
    head = ("import json, resource, sys\n"
            "sys.path.insert(0, %r)\n"
            "import quenlor_core as qc\n"
            "resource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n") % (os.path.dirname(qc.__file__), cap, cap)
    out = subprocess.run([sys.executable, "-c", head + script], capture_output=True, text=True, timeout=600)
    return out.returncode, out.stdout, out.stderr


def test_absurd_ring_is_dropped_without_reaching_the_polygon_library():
    """A ring of finite but absurd positions (1e308) once made the process abort after seconds of
    noding under a 1 GiB address-space cap; such a geometry is unreadable and the area dropped."""
    script = """
ring = [[-1e308,0],[1,0],[0,5e-324],[1e308,-1],[1,1],[180,-90],[-1e308,1e308],[1e-300,0],[0,1],[0,1e-300],
        [1e308,-90],[0,1e308]]
area = {"type":"Feature","geometry":{"type":"Polygon","coordinates":[ring]},
        "properties":{"overture_type":"land_use","class":"park"}}
out = json.loads(qc.ground_materials_compose("{}", json.dumps({"features":[area]}), 0, 0, [-180,-90,180,90]))
print(sum(len(layer["features"]) for layer in out.values()))
"""
    code, out, err = run_capped(script)
    assert code == 0, err
    assert out.strip() == "0"


@pytest.mark.parametrize("position", [[180.5, 52.0], [13.0, -90.25], [-1e308, 52.0], [13.0, 1e300]])
def test_positions_off_the_globe_make_the_geometry_unreadable(position):
    inside = area_feature(rect(13.0, 52.0, 13.01, 52.01), "water")
    ring = rect(13.0, 52.0, 13.01, 52.01)
    ring.insert(2, position)
    off = area_feature(ring, "water")
    # Clipping drops the polygon; a point off the globe passes the clip unchanged and is never
    # tested against the cut (a reader refusal keeps it as it is).
    soil_point = {"type": "Feature", "properties": {"overture_type": "land_use", "class": "farmland"},
                  "geometry": {"type": "Point", "coordinates": position}}
    doc, _ = compose([], [inside, off, soil_point])
    assert doc["water"]["features"] == [inside]
    assert doc["soil"]["features"] == [soil_point]
    # A road through such a position is skipped like one the line reader refuses; its neighbour
    # on the globe is buffered as before.
    good = road([[13.0, 52.0], [13.001, 52.0]], rid="good")
    bad = road([[13.0, 52.0], position], rid="bad")
    doc, _ = compose([good, bad])
    assert [f["id"] for f in doc["asphalt"]["features"]] == ["good"]
    # The globe's edges themselves are positions like any other.
    edge = area_feature(rect(179.9, 89.9, 180.0, 90.0), "water")
    doc, _ = compose([], [edge], bbox=[179.0, 89.0, 180.0, 90.0])
    assert doc["water"]["features"] == [edge]


def test_road_whose_positions_project_past_finite_metres_is_skipped():
    """A finite origin far off the globe puts every position beyond the largest double in metres."""
    street = road([[13.0, 52.0], [13.001, 52.0]])
    doc, _ = compose([street], origin=(1e308, 52.0))
    assert doc["asphalt"]["features"] == []
    doc, _ = compose([street], origin=(13.0, 52.0))
    assert len(doc["asphalt"]["features"]) == 1


# ---- the pool changes nothing --------------------------------------------------------------------

def test_one_thread_gives_the_same_bytes():
    """Roads are buffered and soil and vegetation carved on the pool, in runs that each own a copy
    of the cutting set; a child process held to one processor (where every run is one) must write
    the same bytes, with features carved, dropped and kept."""
    import os
    import random
    import subprocess
    import sys
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors to compare with one")
    rng = random.Random(11)
    roads = []
    for i in range(300):
        x, y = 13.0 + rng.uniform(0, 0.01), 52.0 + rng.uniform(0, 0.01)
        coords = [[x, y]]
        for _ in range(rng.randint(1, 5)):
            x, y = x + rng.uniform(-5e-4, 5e-4), y + rng.uniform(-5e-4, 5e-4)
            coords.append([x, y])
        roads.append(road(coords, rng.choice(["residential", "primary", "footway"]), rid=f"w{i}"))
    areas = []
    for i in range(400):
        x, y = 12.999 + rng.uniform(0, 0.012), 51.999 + rng.uniform(0, 0.012)
        w, h = rng.uniform(1e-4, 1.5e-3), rng.uniform(1e-4, 1.5e-3)
        kind = rng.random()
        ot, cls = ("water", "x") if kind < 0.1 else ("land_use", rng.choice(["park", "farmland"]))
        areas.append(area_feature(rect(x, y, x + w, y + h), ot, cls, subtype=cls))
    areas.append({"type": "Feature", "properties": {"overture_type": "land_use", "class": "park"},
                  "geometry": {"type": "Point", "coordinates": [13.005, 52.005]}})
    bbox = [13.0, 52.0, 13.01, 52.01]
    roads_text = json.dumps({"type": "FeatureCollection", "features": roads})
    areas_text = json.dumps({"type": "FeatureCollection", "features": areas})
    here = qc.ground_materials_compose(roads_text, areas_text, O_LON, O_LAT, bbox)
    script = ("import os, sys\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
              "sys.path.insert(0, sys.argv[1])\nimport quenlor_core as qc\n"
              "sys.stdout.buffer.write(qc.ground_materials_compose(sys.stdin.readline(), sys.stdin.readline(), "
              "%r, %r, %r))\n") % (O_LON, O_LAT, bbox)
    child = subprocess.run([sys.executable, "-c", script, os.path.dirname(qc.__file__)],
                           input=(roads_text + "\n" + areas_text + "\n").encode(), capture_output=True, timeout=600)
    assert child.returncode == 0, child.stderr
    assert child.stdout == here
    doc = json.loads(here)
    kept = doc["soil"]["features"] + doc["vegetation"]["features"]
    given = {json.dumps(a["geometry"]) for a in areas}
    candidates = sum(1 for a in areas if a["properties"]["overture_type"] == "land_use")
    assert sum(1 for f in kept if json.dumps(f["geometry"]) not in given) > 50  # carved or clipped
    assert len(kept) < candidates  # some dropped (outside the box, or under a street or water)
    assert len(doc["asphalt"]["features"]) == 300
