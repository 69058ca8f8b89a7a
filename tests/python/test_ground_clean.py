import json
import math

import pytest

import quenlor_core as qc

LAT, LON, DIST = 48.0, 2.0, 100.0
K = 0.017453292519943295


def square(lat=LAT, lon=LON, dist=DIST):
    lat_c = min(max(lat, -89.9), 89.9)
    d = (dist / 6371009.0) * 57.29577951308232
    c = math.cos(lat_c * K)
    return lon - d / c, lat_c - d, d / c + lon, d + lat_c


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def backdrop(z=0.0):
    w, s, e, n = square()
    ring = [[w, s, z], [e, s, z], [e, n, z], [w, n, z], [w, s, z]]
    return {"type": "Feature", "id": "default_bbox", "properties": {},
            "geometry": {"type": "Polygon", "coordinates": [ring]}}


def fc(features):
    return {"type": "FeatureCollection", "features": features}


def box(fx0, fy0, fx1, fy1, props=None):
    """A polygon feature whose corners are fractions of the crop square."""
    w, s, e, n = square()
    x0, x1 = w + fx0 * (e - w), w + fx1 * (e - w)
    y0, y1 = s + fy0 * (n - s), s + fy1 * (n - s)
    f = {"type": "Feature", "geometry": {"type": "Polygon",
                                         "coordinates": [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]]}}
    if props is not None:
        f["properties"] = props
    return f


def clean(doc, **kw):
    return json.loads(qc.ground_clean_v3(dumps(doc), LAT, LON, DIST, **kw))


def ring_area(ring):
    return abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(ring, ring[1:]))) / 2


def geometry_area(g):
    polys = [g["coordinates"]] if g["type"] == "Polygon" else g["coordinates"]
    return sum(ring_area(p[0]) - sum(ring_area(h) for h in p[1:]) for p in polys)


def heights(layer):
    out = []

    def walk(v):
        if isinstance(v, list) and v:
            if isinstance(v[0], (int, float)):
                out.append(v[2])
            else:
                for x in v:
                    walk(x)

    for f in layer["features"]:
        walk(f["geometry"]["coordinates"])
    return out


def test_empty_document_is_the_backdrop_built_from_the_square_formulas():
    expected = dumps({"asphalt": fc([backdrop()])})
    assert qc.ground_clean_v3("{}", 48.0, 2.0, 100.0) == expected
    assert qc.ground_clean_v3(b"{}", 48.0, 2.0, 100.0, default_layer=None, z_step=None) == expected
    assert qc.ground_clean_v3("{}", 48, 2, 100, "asphalt", 0.05) == expected
    assert qc.ground_clean_v3_on_terrain("{}", 48.0, 2.0, 100.0, [], [], 2.0, 48.0) == expected


def test_precedence_functions():
    assert [qc.material_rank(n) for n in ("water", "", "Soil", "building", "concrete", "vegetation", "soil",
                                          "asphalt", "soil ")] == [0, 1, 1, 1, 2, 3, 4, 5, 1]
    order = qc.default_precedence()
    assert order == ["water", None, "concrete", "vegetation", "soil", "asphalt"]
    assert qc.default_precedence() is not order
    for bad in (5, None, b"water"):
        with pytest.raises(TypeError, match="name"):
            qc.material_rank(bad)
    assert qc.material_rank.__doc__.endswith("Return the automatic precedence rank for one material name.")
    assert qc.default_precedence.__doc__.endswith("The automatic ground-material order, weakest first.")


def test_six_layers_stack_at_product_heights():
    f = fc([box(0.2, 0.2, 0.4, 0.4)])
    out = clean({n: f for n in ("asphalt", "soil", "vegetation", "concrete", "grass", "water")})
    assert list(out) == ["water", "grass", "concrete", "vegetation", "soil", "asphalt"]
    expected = [0.05, 0.1, 0.15000000000000002, 0.2, 0.25, 0.30000000000000004]
    for name, z in zip(out, expected):
        hs = heights(out[name])
        if name == "asphalt":
            assert hs[:5] == [0.0] * 5
            hs = hs[5:]
        assert hs == [z] * 5, name


LAND_COVER = ("ground_materials layer `building` is a land-cover class, not a ground material the simulation can "
              "resolve. Remove the layer: the model fills ground it cannot classify with the default material. "
              "Accepted names are: asphalt, concrete, soil, vegetation, water.")


@pytest.mark.parametrize("doc, kw, message", [
    ({"soil": fc([]), "building": fc([])}, {}, LAND_COVER),
    ({"building": None}, {}, LAND_COVER),
    ({"soil": fc([])}, {"default_layer": "building"}, LAND_COVER),
    ({"soil": fc([box(0.1, 0.1, 0.2, 0.2), {"type": "Feature", "geometry": None}, {"type": "Feature"}])}, {},
     "layer soil: feature 2 has no geometry"),
    ({"soil": fc([5])}, {}, "layer soil: feature 0 has no geometry"),
])
def test_refusals(doc, kw, message):
    with pytest.raises(ValueError) as e:
        qc.ground_clean_v3(dumps(doc), LAT, LON, DIST, **kw)
    assert str(e.value) == message


def test_capitalised_building_is_an_ordinary_layer():
    out = clean({"Building": fc([box(0.1, 0.1, 0.2, 0.2)]), "building ": fc([])}, default_layer="Building")
    assert list(out) == ["Building", "building "]
    assert out["Building"]["features"][0]["id"] == "default_bbox"


@pytest.mark.parametrize("lat, lon, dist, text", [
    (float("nan"), LON, DIST, "latitude NaN, longitude 2, distance 100"),
    (LAT, float("inf"), DIST, "latitude 48, longitude inf, distance 100"),
    (LAT, LON, 0.0, "latitude 48, longitude 2, distance 0"),
    (LAT, LON, -0.5, "latitude 48, longitude 2, distance -0.5"),
])
def test_degenerate_square_is_refused(lat, lon, dist, text):
    with pytest.raises(ValueError) as e:
        qc.ground_clean_v3("{}", lat, lon, dist)
    assert str(e.value) == ("ground clean needs a finite latitude and longitude and a distance above 0 m; got " + text)


def test_crop_rebuilds_features_with_the_property_union():
    inside = {"type": "Polygon", "bbox": [0, 0, 1, 1],
              "coordinates": [[[LON, LAT, 9], [LON + 1e-4, LAT], [LON, LAT + 1e-4], [LON, LAT, 9]]]}
    a = {"type": "Feature", "id": "A", "properties": {"alpha": 1}, "geometry": inside}
    b = {"type": "Feature", "geometry": inside}
    c = {"type": "Feature", "properties": {"beta": 2, "alpha": 3}, "geometry": inside, "extra": True}
    out = clean({"soil": fc([a, b, c])})["soil"]["features"]
    assert [f["id"] for f in out] == ["0", "1", "2"]
    assert [list(f) for f in out] == [["id", "type", "properties", "geometry"]] * 3
    assert [f["properties"] for f in out] == [{"alpha": 1, "beta": None}, {"alpha": None, "beta": None},
                                              {"alpha": 3, "beta": 2}]
    assert [list(f["properties"]) for f in out] == [["alpha", "beta"]] * 3
    # Inside the square the geometry passes unchanged but for the heights.
    g = out[0]["geometry"]
    assert g["bbox"] == [0, 0, 1, 1] and list(g) == ["type", "bbox", "coordinates"]
    assert g["coordinates"] == [[[LON, LAT, 0.05], [LON + 1e-4, LAT, 0.05], [LON, LAT + 1e-4, 0.05],
                                 [LON, LAT, 0.05]]]


def test_polygon_across_the_east_edge_is_cut():
    w, s, e, n = square()
    out = clean({"soil": fc([box(0.5, 0.25, 1.5, 0.75)])})["soil"]["features"]
    assert len(out) == 1
    g = out[0]["geometry"]
    assert g["type"] == "Polygon"
    assert all(p[0] <= e for p in g["coordinates"][0])
    expected = (e - (w + 0.5 * (e - w))) * ((s + 0.75 * (n - s)) - (s + 0.25 * (n - s)))
    assert geometry_area(g) == pytest.approx(expected, rel=1e-9)


def test_overlapping_members_lose_their_common_part_when_cut():
    w, s, e, n = square()
    dx, dy = (e - w), (n - s)

    def member(fx0, fx1):
        x0, x1 = w + fx0 * dx, w + fx1 * dx
        y0, y1 = s + 0.1 * dy, s + 0.5 * dy
        return [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]]

    # Inside parts 0.6..1.0 and 0.8..1.0, overlap 0.8..1.0: even-odd keeps 0.6..0.8 only.
    geom = {"type": "MultiPolygon", "coordinates": [member(0.6, 1.2), member(0.8, 1.4)]}
    out = clean({"soil": fc([{"type": "Feature", "geometry": geom}])})["soil"]["features"]
    assert geometry_area(out[0]["geometry"]) == pytest.approx(0.2 * dx * 0.4 * dy, rel=1e-9)
    # Wholly inside: both members kept as written.
    inside = {"type": "MultiPolygon", "coordinates": [member(0.1, 0.5), member(0.3, 0.7)]}
    out = clean({"soil": fc([{"type": "Feature", "geometry": inside}])})["soil"]["features"]
    assert [[[p[:2] for p in r] for r in m] for m in out[0]["geometry"]["coordinates"]] == inside["coordinates"]


def test_full_cover_sits_at_zero_and_ninety_seven_percent_at_its_layer_height():
    full = clean({"asphalt": fc([box(-0.5, -0.5, 1.5, 1.5)])})["asphalt"]
    assert set(heights(full)) == {0.0}
    part = clean({"asphalt": fc([box(0.0, 0.0, 0.97, 1.0)])})["asphalt"]
    assert heights(part)[5:] == [0.05] * 5


def terrain_sheet(z, lon0, lat0, half=50.0):
    coords = [-half, -half, z, half, -half, z, half, half, z, -half, half, z]
    return coords, [0, 1, 2, 0, 2, 3], lon0, lat0


def test_terrain_sheet_under_one_vertex():
    w, s, e, n = square()
    # The sheet is 100 m wide about the south-west corner: only that corner of the backdrop is on it.
    coords, idx, lon0, lat0 = terrain_sheet(12.5, w, s)
    out = json.loads(qc.ground_clean_v3_on_terrain("{}", LAT, LON, DIST, coords, idx, lon0, lat0))
    ring = out["asphalt"]["features"][0]["geometry"]["coordinates"][0]
    assert [p[2] for p in ring] == [12.5, 0.0, 0.0, 0.0, 12.5]


@pytest.mark.parametrize("coords, idx", [
    ([], []),
    ([0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0], [0, 1]),      # index count not a multiple of 3
    ([0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0], [0, 1, 2]),          # coordinate count
    ([0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0], [0, 1, 3]),   # index beyond the vertices
    ([0.0, 0.0, float("nan"), 1.0, 0.0, 1.0, 0.0, 1.0, 1.0], [0, 1, 2]),
])
def test_unusable_terrain_means_flat_ground(coords, idx):
    doc = dumps({"soil": fc([box(0.1, 0.1, 0.3, 0.3)])})
    flat = qc.ground_clean_v3(doc, LAT, LON, DIST)
    assert qc.ground_clean_v3_on_terrain(doc, LAT, LON, DIST, coords, idx, LON, LAT) == flat


def test_parallel_crops_give_the_layer_text_of_a_crop_alone():
    water, soil = [], []
    for i in range(300):
        f = (i % 50) / 40.0 - 0.1
        water.append(box(f, 0.1, f + 0.1, 0.3, {"i": i}))
        soil.append(box(0.2, f, 0.5, f + 0.15, {"j": i}))
    both = qc.ground_clean_v3(dumps({"soil": fc(soil), "water": fc(water)}), LAT, LON, DIST)
    water_alone = qc.ground_clean_v3(dumps({"water": fc(water)}), LAT, LON, DIST)
    soil_alone = qc.ground_clean_v3(dumps({"water": None, "soil": fc(soil)}), LAT, LON, DIST)
    both, water_alone, soil_alone = json.loads(both), json.loads(water_alone), json.loads(soil_alone)
    assert dumps(both["water"]) == dumps(water_alone["water"])
    assert dumps(both["soil"]) == dumps(soil_alone["soil"])
    assert len(both["water"]["features"]) > 100


def test_argument_conversion_order_and_errors():
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.ground_clean_v3([], LAT, LON, DIST)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.ground_clean_v3({}, LAT, LON, DIST)
    # The document is converted last: the latitude's error wins.
    with pytest.raises(TypeError, match="latitude"):
        qc.ground_clean_v3(5, "north", LON, DIST)
    with pytest.raises(TypeError, match="default_layer"):
        qc.ground_clean_v3("{}", LAT, LON, DIST, default_layer=5)
    with pytest.raises(TypeError, match="z_step"):
        qc.ground_clean_v3("{}", LAT, LON, DIST, z_step="high")
    with pytest.raises(ValueError, match="expected a map"):
        qc.ground_clean_v3("[]", LAT, LON, DIST)
    with pytest.raises(ValueError, match="line 1 column"):
        qc.ground_clean_v3('{"soil":', LAT, LON, DIST)
    with pytest.raises(TypeError, match="terrain_coordinates"):
        qc.ground_clean_v3_on_terrain("{}", LAT, LON, DIST, "0,0,0", [], LON, LAT)
    for bad in ([-1], [2 ** 32], [0, 1, 2 ** 40]):
        with pytest.raises(OverflowError):
            qc.ground_clean_v3_on_terrain("not json", LAT, LON, DIST, [], bad, LON, LAT)
    assert qc.ground_clean_v3_on_terrain("{}", LAT, LON, DIST, [], [2 ** 32 - 1], LON, LAT)


def test_items_that_empty_their_list_while_converting_stay_safe():
    coords = []

    class Sneaky:
        def __float__(self):
            coords.clear()
            return 1.0

    coords.extend([Sneaky(), 2.0, 3.0])
    with pytest.raises(IndexError):
        qc.ground_clean_v3_on_terrain("{}", LAT, LON, DIST, coords, [], LON, LAT)


# Each caller of the clean: the flat function, the terrain one and the fused merge-and-clean.
CLEANS = [
    lambda lat, lon, dist, **kw: qc.ground_clean_v3('{"soil": null}', lat, lon, dist, **kw),
    lambda lat, lon, dist, **kw: qc.ground_clean_v3_on_terrain('{"soil": null}', lat, lon, dist, [], [], lon, lat, **kw),
    lambda lat, lon, dist, **kw: qc.merge_and_clean_tile_layers('[{"soil": null}]', lat, lon, dist, **kw),
]


@pytest.mark.parametrize("call", CLEANS)
@pytest.mark.parametrize("z_step, text", [(float("nan"), "NaN"), (float("inf"), "inf"), (-float("inf"), "-inf")])
def test_a_layer_step_that_is_not_finite_is_refused(call, z_step, text):
    with pytest.raises(ValueError) as e:
        call(LAT, LON, DIST, z_step=z_step)
    assert str(e.value) == "ground clean needs a finite z_step; got " + text


@pytest.mark.parametrize("call", CLEANS)
@pytest.mark.parametrize("lat, dist, text", [
    (LAT, 1e308, "latitude 48.0 and distance 1e308 m give latitudes -8.993203354928917e302 to 8.993203354928917e302"),
    (89.9, 12000.0, "latitude 89.9 and distance 12000.0 m give latitudes 89.79208155974086 to 90.00791844025915"),
])
def test_a_square_past_a_pole_is_refused(call, lat, dist, text):
    with pytest.raises(ValueError) as e:
        call(lat, LON, dist)
    assert str(e.value) == "ground clean square must lie between latitudes -90 and 90; " + text


def test_the_widest_square_inside_the_poles_and_a_negative_step_are_cleaned():
    out = json.loads(qc.ground_clean_v3('{"soil": null}', 0.0, LON, 10000000.0))
    lats = [p[1] for p in out["asphalt"]["features"][0]["geometry"]["coordinates"][0]]
    assert -90 <= min(lats) and max(lats) <= 90
    assert json.loads(qc.ground_clean_v3('{"soil": null}', LAT, LON, DIST, z_step=-0.05))
