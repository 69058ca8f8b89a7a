"""analytical_from_gbxml: constructions and glazing, surface geometry, surfaces and adjacency."""
import json

import numpy as np
import pytest

import quenlor_core as qc
from gbxml_files import doc, loop, space, surface


def model(text):
    return json.loads(qc.analytical_from_gbxml(text))


def campus(spaces, surfaces="", root_attrs=' lengthUnit="Meters" areaUnit="SquareMeters"', root_extra="",
           campus_extra=""):
    text = doc(spaces, root_attrs=root_attrs, campus_extra=campus_extra)
    return text.replace("</Campus>", surfaces + "</Campus>" + root_extra)


def newell(points):
    p = np.asarray(points, dtype=float)
    n = np.zeros(3)
    for i in range(len(p) - 1):
        n = n + np.cross(p[i] - p[0], p[i + 1] - p[0])
    length = np.linalg.norm(n)
    return length / 2, n / length


FLOOR = [(0, 0, 0), (0, 10, 0), (10, 10, 0), (10, 0, 0)]


def constructions(xml, root_attrs=' lengthUnit="Meters"'):
    m = model(campus(space("a"), root_extra=xml, root_attrs=root_attrs))
    return {c["id"]: c for c in m["constructions"]}, m["warnings"]


def layer(lid, *materials):
    return f'<Layer id="{lid}">' + "".join(f'<MaterialId materialIdRef="{m}"/>' for m in materials) + "</Layer>"


MATS = ('<Material id="m1"><R-value>0.5</R-value></Material>'
        '<Material id="m2"><Thickness>0.2</Thickness><Conductivity>0.04</Conductivity></Material>')


def test_construction_values():
    c, w = constructions('<Construction id="u"><U-value unit="BtuPerHourSquareFtF">0.5</U-value>'
                         '<LayerId layerIdRef="nowhere"/></Construction>')
    assert c["u"] == {"id": "u", "u": 0.5 * 5.6782633408}
    assert abs(c["u"]["u"] - 2.8391316704) <= 1e-12
    assert not any("construction-incomplete" in x for x in w)
    xml = layer("l1", "m1") + layer("l2", "m2") + MATS + \
        '<Construction id="r"><LayerId layerIdRef="l1"/><LayerId/><LayerId layerIdRef="l2"/></Construction>'
    c, w = constructions(xml)
    assert c["r"] == {"id": "r", "r": 5.5}
    c, w = constructions(xml, ' lengthUnit="Feet"')
    assert abs(c["r"]["r"] - 2.024) <= 1e-12
    c, w = constructions('<Construction id="empty"/>')
    assert c["empty"] == {"id": "empty"}


@pytest.mark.parametrize("material,incomplete,unknown", [
    ('<R-value unit="Bogus">1</R-value><Thickness>0.1</Thickness><Conductivity>0.5</Conductivity>', False, True),
    ('<R-value unit="Bogus">1</R-value>', True, True),
    ("<Thickness>0.1</Thickness><Conductivity>0</Conductivity>", True, False),
    ("<Thickness>0.1</Thickness><Conductivity>-1</Conductivity>", True, False),
    ('<Thickness>0.1</Thickness><Conductivity unit="Bogus">1</Conductivity>', True, True),
    ('<Thickness>0.1</Thickness><Conductivity unit="WPerCmC">1</Conductivity>', False, False),
    ("<Thickness>0.1</Thickness>", True, False),
])
def test_material_rules(material, incomplete, unknown):
    xml = layer("l", "m") + f'<Material id="m">{material}</Material>' + \
        '<Construction id="c"><LayerId layerIdRef="l"/></Construction>'
    c, w = constructions(xml)
    assert ("r" not in c["c"]) == incomplete
    assert any(x.startswith("construction-incomplete: 1 ") and x.endswith("(first: c)") for x in w) == incomplete
    assert any(x.startswith("unit-unknown") for x in w) == unknown


def test_dangling_layer_and_later_ids_win():
    c, w = constructions('<Construction id="c"><LayerId layerIdRef="missing"/></Construction>')
    assert c["c"] == {"id": "c"} and any(x.startswith("construction-incomplete") for x in w)
    xml = ('<Material id="m"><R-value>1</R-value></Material><Material id="m"><R-value>3</R-value></Material>' +
           layer("l", "m") + '<Construction id="c"><LayerId layerIdRef="l"/></Construction>')
    c, w = constructions(xml)
    assert c["c"]["r"] == 3.0


def opening_glazing(own="", window_types="", attrs=""):
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]
    win = [(1, 0, 1), (2, 0, 1), (2, 0, 2), (1, 0, 2)]
    op = (f'<Opening id="o" openingType="FixedWindow"{attrs}><PlanarGeometry>{loop(win)}</PlanarGeometry>'
          f'{own}</Opening>')
    m = model(campus(space("a"), surface("W", "ExteriorWall", ["a"], wall, inner=op), root_extra=window_types))
    o = m["openings"][0]
    return {k: o[k] for k in ("u", "shgc", "vt", "glazingBasis") if k in o}, m["warnings"]


@pytest.mark.parametrize("wt,expected,warn", [
    ('<SolarHeatGainCoeff solarIncidentAngle="60">0.3</SolarHeatGainCoeff>'
     '<SolarHeatGainCoeff solarIncidentAngle=" 0 ">0.6</SolarHeatGainCoeff>', {"shgc": 0.6}, None),
    ('<SolarHeatGainCoeff solarIncidentAngle="60">0.3</SolarHeatGainCoeff>'
     '<SolarHeatGainCoeff solarIncidentAngle="45">0.6</SolarHeatGainCoeff>', {"shgc": 0.3}, None),
    ('<SolarHeatGainCoeff solarIncidentAngle="0.0">0.3</SolarHeatGainCoeff>'
     '<SolarHeatGainCoeff>0.6</SolarHeatGainCoeff>', {"shgc": 0.6}, None),
    ('<SolarHeatGainCoeff unit="Percent">45</SolarHeatGainCoeff>', {"shgc": 0.45}, None),
    ('<SolarHeatGainCoeff unit="Percent">0.45</SolarHeatGainCoeff>', {"shgc": 0.45}, "percent-as-fraction: 1 "),
    ('<Transmittance type="visible">0.1</Transmittance><Transmittance type=" Visible">0.2</Transmittance>'
     '<Transmittance>0.3</Transmittance><Transmittance type="Visible">0.7</Transmittance>', {"vt": 0.7}, None),
    ('<U-value unit="Bogus">1</U-value>', {}, "unit-unknown: 1 "),
])
def test_window_type_values(wt, expected, warn):
    got, w = opening_glazing(attrs=' windowTypeIdRef="wt"',
                             window_types=f'<WindowType id="wt"><U-value>9</U-value></WindowType>'
                                          f'<WindowType id="wt">{wt}</WindowType>')
    if "shgc" in expected:
        expected = dict(expected, glazingBasis="centre-of-glass")
    assert got == expected
    assert any(x.startswith(warn) and x.endswith("(first: wt)") for x in w) if warn else True


def test_opening_own_values_and_window_type():
    wt = '<WindowType id="wt"><U-value>2</U-value><Transmittance type="Visible">0.6</Transmittance></WindowType>'
    got, _ = opening_glazing(own="<SolarHeatGainCoeff>0.4</SolarHeatGainCoeff>", window_types=wt,
                             attrs=' windowTypeIdRef="wt"')
    assert got == {"shgc": 0.4, "vt": 0.6, "glazingBasis": "whole-window"}
    got, _ = opening_glazing(window_types='<WindowType id="wt"><Transmittance type="Visible">0.6</Transmittance>'
                                          '</WindowType>', attrs=' windowTypeIdRef="wt"')
    assert got == {"vt": 0.6}
    got, w = opening_glazing(attrs=' windowTypeIdRef="nope"')
    assert got == {} and any(x.startswith("window-type-dangling: 1 ") for x in w)


def polygon_of(points, extra_points_xml=None, attrs=""):
    pl = extra_points_xml if extra_points_xml is not None else loop(points)
    s = f'<Surface id="F" surfaceType="SlabOnGrade"{attrs}><AdjacentSpaceId spaceIdRef="a"/>' \
        f'<PlanarGeometry>{pl}</PlanarGeometry></Surface>'
    m = model(campus(space("a"), s))
    return m["surfaces"][0]["polygon"] if m["surfaces"] else None, m["warnings"]


def test_poly_loop_rules():
    p, _ = polygon_of(FLOOR + [FLOOR[0]])
    assert p == [list(map(float, q)) for q in FLOOR]
    p, _ = polygon_of(FLOOR + [FLOOR[0], FLOOR[0]])
    assert len(p) == 4
    p, _ = polygon_of([FLOOR[0], (1e-10, 0, 0)] + FLOOR[1:])
    assert len(p) == 4
    p, _ = polygon_of([FLOOR[0], (1e-8, 0, 0)] + FLOOR[1:])
    assert len(p) == 5
    two = "".join(f"<CartesianPoint><Coordinate>{x}</Coordinate><Coordinate>{y}</Coordinate></CartesianPoint>"
                  for x, y, _ in FLOOR)
    p, _ = polygon_of(None, f"<PolyLoop>{two}<CartesianPoint><Coordinate>5</Coordinate></CartesianPoint>"
                            f"<CartesianPoint><Coordinate>x</Coordinate><Coordinate>1</Coordinate></CartesianPoint>"
                            f"</PolyLoop>")
    assert p == [[float(x), float(y), 0.0] for x, y, _ in FLOOR]


def rect_surface(azimuth, tilt, w=4, h=3, origin=(1, 2, 0), poly=""):
    o = "".join(f"<Coordinate>{c}</Coordinate>" for c in origin)
    return (f'<Surface id="R" surfaceType="ExteriorWall"><AdjacentSpaceId spaceIdRef="a"/>'
            f'<PlanarGeometry>{loop([(0, 0, 0), (1, 1, 1), (2, 2, 2)])}</PlanarGeometry>'
            f'<RectangularGeometry><Azimuth>{azimuth}</Azimuth><Tilt>{tilt}</Tilt>'
            f'<CartesianPoint>{o}</CartesianPoint>{poly}<Width>{w}</Width><Height>{h}</Height>'
            f'</RectangularGeometry></Surface>')


def test_rectangular_frames():
    m = model(campus(space("a"), rect_surface(0, 90)))
    s = m["surfaces"][0]
    assert "rectangular-geometry-used: 1 objects with no PlanarGeometry read from RectangularGeometry (first: R)" \
        in m["warnings"]
    o = np.array([1.0, 2.0, 0.0])
    u, v = np.array([-1.0, 0.0, 0.0]), np.array([0.0, 0.0, 1.0])
    n = np.array([np.sin(0.0) * np.sin(np.pi / 2), np.cos(0.0) * np.sin(90 * 0.017453292519943295),
                  np.cos(90 * 0.017453292519943295)])
    expect = [o, o + 4 * u, o + 4 * u + 3 * v, o + 3 * v]
    assert np.allclose(s["polygon"], expect, atol=1e-12)
    assert np.allclose(s["normal"], n, atol=1e-12)
    area, normal = newell(s["polygon"])
    assert abs(s["area"] - area) <= 1e-12 and np.allclose(normal, s["normal"], atol=1e-12)
    flat = model(campus(space("a"), rect_surface(0, 0)))["surfaces"][0]
    assert np.allclose(flat["polygon"], [o, o + [4, 0, 0], o + [4, 3, 0], o + [0, 3, 0]], atol=1e-12)
    two = model(campus(space("a"), rect_surface(0, 0, poly=loop([(0, 0, 0), (5, 5, 0)]))))["surfaces"][0]
    assert two["area"] == 12.0


def test_surface_classes_and_geometry_fallbacks():
    collinear = surface("C", "ExteriorWall", ["a"], [(0, 0, 0), (1, 0, 0), (2, 0, 0)])
    surfaces = (surface("X", "Column", ["a"], FLOOR, inner='<Opening id="o1" openingType="Air"/>') +
                surface("Y", "exteriorWall", ["a"], FLOOR) +
                collinear +
                surface("Sh", "Shade", ["a"], FLOOR) +
                surface("Sh2", "Shade", [], FLOOR))
    m = model(campus(space("a"), surfaces))
    assert m["warnings"] == [
        "surface-ignored: 2 column or unknown surface types ignored (first: X)",
        "surface-no-geometry: 1 surfaces with no usable geometry dropped (first: C)",
        "shade-with-space: 1 Shade surfaces that name a space (building surfaces exported as Shade?) read as "
        "shades (first: Sh)",
        "zone-no-surfaces: 1 zones with no surface (first: a)",
    ]
    assert m["surfaces"] == [] and len(m["shades"]) == 2
    assert m["shades"][0] == [list(map(float, q)) for q in FLOOR]


def test_adjacency_cases():
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]
    spaces = space("a") + space("b") + space("u", attrs=' conditionType="Unconditioned"') + \
        space("h", attrs=' conditionType="Heated"')
    surfaces = (surface("T", "InteriorWall", ["nobody", "a", "b"], wall) +
                surface("Three", "InteriorWall", ["a", "b", "h"], wall) +
                surface("One", "InteriorWall", ["a"], wall, attrs=' exposedToSun="true"') +
                surface("Ext2", "ExteriorWall", ["h", "u"], wall) +
                surface("Same", "InteriorWall", ["a", "a"], wall) +
                surface("None", "InteriorWall", ["nobody"], wall))
    m = model(campus(spaces, surfaces))
    by = {s["id"]: s for s in m["surfaces"]}
    assert [s["id"] for s in m["surfaces"]] == ["T", "T#2", "Three", "Three#2", "One", "Ext2", "Ext2#2"]
    assert by["T"]["zone"] == "a" and by["T"]["adjacentZone"] == "b" and by["T"]["pair"] == "T"
    assert by["T#2"]["polygon"] == [list(map(float, p)) for p in reversed(wall)]
    assert by["T#2"]["normal"] == [-x for x in by["T"]["normal"]]
    assert by["One"]["boundary"] == "adiabatic" and "adjacentZone" not in by["One"]
    assert by["Ext2"]["boundary"] == "unconditioned" and by["Ext2#2"]["boundary"] == "surface"
    assert by["Ext2"]["hasExterior"] is False
    tags = [w.split(":")[0] for w in m["warnings"]]
    assert tags[:7] == ["adjacency-dangling", "surface-too-many-spaces", "adjacency-one-sided", "exposed-to-sun",
                        "exterior-two-spaces", "surface-same-space", "surface-no-space"]
    assert m["warnings"][0] == "adjacency-dangling: 2 AdjacentSpaceId values that name no Space (first: T)"


@pytest.mark.parametrize("types,normal_up,kinds", [
    (('surfaceType="Ceiling"', 'surfaceType="InteriorFloor"'), True, ["roof", "floor"]),
    (("", ""), True, ["roof", "floor"]),
    (("", ""), False, ["floor", "roof"]),
])
def test_interior_kinds(types, normal_up, kinds):
    pts = [(0, 0, 3), (10, 0, 3), (10, 10, 3), (0, 10, 3)]
    if not normal_up:
        pts = list(reversed(pts))
    adj = [f'<AdjacentSpaceId spaceIdRef="a" {types[0]}/>', f'<AdjacentSpaceId spaceIdRef="b" {types[1]}/>']
    m = model(campus(space("a") + space("b"), surface("C", "Ceiling", adj, pts)))
    assert [s["kind"] for s in m["surfaces"]] == kinds


@pytest.mark.parametrize("stype,value,warned", [
    ("SlabOnGrade", "true", True), ("SlabOnGrade", "True", False), ("Roof", "true", False)])
def test_exposed_to_sun(stype, value, warned):
    m = model(campus(space("a"), surface("E", stype, ["a"], FLOOR, attrs=f' exposedToSun="{value}"')))
    assert any(w.startswith("exposed-to-sun") for w in m["warnings"]) == warned


def test_surface_construction_reference():
    s = surface("W", "SlabOnGrade", ["a"], FLOOR, attrs=' constructionIdRef="c1"')
    m = model(campus(space("a"), s))
    assert "construction" not in m["surfaces"][0]
    assert "construction-dangling: 1 constructionIdRef values that name no Construction (first: W)" in m["warnings"]
    m = model(campus(space("a"), s, root_extra='<Construction id="c1"/>'))
    assert m["surfaces"][0]["construction"] == "c1"


def test_azimuth_turns_north_normal():
    north = [(10, 10, 0), (0, 10, 0), (0, 10, 3), (10, 10, 3)]
    m = model(campus(space("a"), surface("N", "ExteriorWall", ["a"], north),
                     campus_extra="<Location><CADModelAzimuth>90</CADModelAzimuth></Location>"))
    assert m["surfaces"][0]["normal"] == [1.0, 6.123233995736766e-17, 0.0]


def test_hostile_sizes_stay_linear():
    many_layers = "".join('<LayerId layerIdRef="l"/>' for _ in range(100_000))
    c, _ = constructions(layer("l", "m") + '<Material id="m"><R-value>0.001</R-value></Material>' +
                         f'<Construction id="c">{many_layers}</Construction>')
    assert abs(c["c"]["r"] - 100.0) < 1e-6
    # A layer of 10 000 materials named by 10 000 LayerIds: each layer is worked out once.
    wide = layer("l", *(["m"] * 10_000)) + '<Material id="m"><R-value unit="Bogus">1</R-value>' \
        '<Thickness>0.001</Thickness><Conductivity>1</Conductivity></Material>'
    c, w = constructions(wide + f'<Construction id="c">{many_layers[:10_000 * 25]}</Construction>'
                         '<Construction id="d"><LayerId layerIdRef="l"/></Construction>')
    assert abs(c["c"]["r"] - 1e5) < 1e-3 and abs(c["d"]["r"] - 10.0) < 1e-9
    assert "unit-unknown: 100010000 values with an unknown unit attribute ignored (first: c)" in w
    tri = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
    surfaces = "".join(surface(f"s{i}", "SlabOnGrade", ["a"], [(i, 0, 0), (i + 1, 0, 0), (i + 1, 1, 0)],
                               attrs=' constructionIdRef="c"') for i in range(50_000))
    m = model(campus(space("a"), surfaces, root_extra='<Construction id="c"><U-value>1</U-value></Construction>'))
    assert len(m["surfaces"]) == 50_000 and all(s["construction"] == "c" for s in m["surfaces"])
    n = 1_000_000
    pts = "".join(f"<CartesianPoint><Coordinate>{np.cos(2 * np.pi * i / n)!r}</Coordinate>"
                  f"<Coordinate>{np.sin(2 * np.pi * i / n)!r}</Coordinate><Coordinate>0</Coordinate></CartesianPoint>"
                  for i in range(n))
    p, _ = polygon_of(None, f"<PolyLoop>{pts}</PolyLoop>")
    assert len(p) == n
    assert tri


def test_warning_lines_in_order_of_first_occurrence():
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]
    surfaces = (surface("Ig", "Column", ["a"], FLOOR) +
                rect_surface(0, 90) +
                surface("NoGeo", "Roof", ["a"], [(0, 0, 0), (1, 1, 1)]) +
                surface("Sh", "Shade", ["a"], FLOOR) +
                surface("Dang", "InteriorWall", ["ghost", "a"], wall, attrs=' constructionIdRef="none"') +
                surface("NoSp", "ExteriorWall", ["ghost"], wall) +
                surface("Same", "InteriorWall", ["a", "a"], wall) +
                surface("Two", "ExteriorWall", ["a", "b"], wall, attrs=' exposedToSun="true"'))
    m = model(campus(space("a", "<Area>5</Area>") + space("b"), surfaces, root_attrs=""))
    assert m["warnings"] == [
        "length-unit-default: 1 no known root lengthUnit; coordinates read as metres",
        "unit-unknown: 1 values with an unknown unit attribute ignored (first: a)",
        "surface-ignored: 1 column or unknown surface types ignored (first: Ig)",
        "rectangular-geometry-used: 1 objects with no PlanarGeometry read from RectangularGeometry (first: R)",
        "surface-no-geometry: 1 surfaces with no usable geometry dropped (first: NoGeo)",
        "shade-with-space: 1 Shade surfaces that name a space (building surfaces exported as Shade?) read as shades "
        "(first: Sh)",
        "adjacency-dangling: 2 AdjacentSpaceId values that name no Space (first: Dang)",
        "construction-dangling: 1 constructionIdRef values that name no Construction (first: Dang)",
        "adjacency-one-sided: 1 interior surfaces with one valid space read as adiabatic (first: Dang)",
        "surface-no-space: 1 surfaces with no valid adjacent space dropped (first: NoSp)",
        "surface-same-space: 1 surfaces with the same space on both sides dropped (first: Same)",
        "exterior-two-spaces: 1 exterior surface types with two spaces read as interior (ids trusted) (first: Two)",
        "exposed-to-sun: 1 surfaces with exposedToSun=\"true\" that are not outdoors (first: Two)",
        "duplicate-surface: 1 duplicate surfaces in one zone (first: Two)",
        "zone-unclosed: 2 zones whose surfaces do not close (first: a)",
    ]
