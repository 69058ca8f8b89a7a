"""analytical_from_gbxml: zone analysis and openings on host surfaces."""
import json

import numpy as np
import pytest

import quenlor_core as qc
from gbxml_files import box_surfaces, doc, loop, space, surface


def model(text):
    return json.loads(qc.analytical_from_gbxml(text))


def campus(spaces, surfaces="", root_extra="", root_attrs=' lengthUnit="Meters" areaUnit="SquareMeters" '
                                                          'volumeUnit="CubicMeters"'):
    return doc(spaces, root_attrs=root_attrs).replace("</Campus>", surfaces + "</Campus>" + root_extra)


def tags(m):
    return [w.split(":")[0] for w in m["warnings"]]


# An independent oracle: the divergence-theorem volume of closed, outward-wound polygons.
def oracle_volume(polys):
    v = 0.0
    for poly in polys:
        p = np.asarray(poly, float)
        for i in range(1, len(p) - 1):
            v += np.dot(p[0], np.cross(p[i], p[i + 1])) / 6.0
    return v


def test_inward_box_is_flipped_and_measured():
    m = model(campus(space("z"), box_surfaces("z", inward=True)))
    assert m["warnings"][0].startswith("normal-flipped: 6 ")
    z = m["zones"][0]
    assert z["volume"] == pytest.approx(300.0, abs=1e-9)
    assert z["floorArea"] == pytest.approx(100.0, abs=1e-9)
    assert "volume-from-geometry: 1 zones with no Volume attribute; volume from the closed shell (first: z)" \
        in m["warnings"]
    assert "floor-area-from-geometry: 1 zones with no Area attribute; floor area from the floor polygons (first: z)" \
        in m["warnings"]
    assert oracle_volume([s["polygon"] for s in m["surfaces"]]) == pytest.approx(300.0)
    by = {s["id"]: s["normal"] for s in m["surfaces"]}
    assert by["S-floor"] == [0.0, 0.0, -1.0] and by["S-roof"] == [0.0, 0.0, 1.0]
    out = model(campus(space("z"), box_surfaces("z")))
    assert "normal-flipped" not in tags(out)
    assert out["zones"][0]["volume"] == pytest.approx(300.0, abs=1e-9)


def test_single_floor_zone_is_unclosed():
    f = surface("F", "SlabOnGrade", ["z"], [(0, 0, 0), (0, 10, 0), (10, 10, 0), (10, 0, 0)])
    m = model(campus(space("z", "<Volume>42</Volume>"), f))
    assert "zone-unclosed: 1 zones whose surfaces do not close (first: z)" in m["warnings"]
    assert m["zones"][0]["volume"] == 42.0
    m = model(campus(space("z"), f))
    assert "volume" not in m["zones"][0]


def small_squares(n, side=0.5, zone="z"):
    out = []
    for i in range(n):
        x = 10.0 * i
        out.append(surface(f"q{i}", "ExteriorWall", [zone], [(x, 0, 0), (x + side, 0, 0), (x + side, 0, side),
                                                              (x, 0, side)]))
    return "".join(out)


def test_small_surfaces_count_once():
    m = model(campus(space("z"), small_squares(9, 0.7)))
    assert "small-surfaces" not in tags(m)
    m = model(campus(space("z"), small_squares(10, 0.7)))
    assert "small-surfaces: 10 surfaces smaller than 0.5 m2 (a split curtain wall?) (first: q0)" in m["warnings"]
    m = model(campus(space("z"), small_squares(1, 0.0707)))  # 0.005 m²
    assert "sliver: 1 surfaces smaller than 0.01 m2 (slivers) (first: q0)" in m["warnings"]


def test_duplicates_within_a_zone_only():
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]
    near = [(0.001, 0, 0), (10.001, 0, 0), (10.001, 0, 3), (0.001, 0, 3)]
    m = model(campus(space("a") + space("b"), surface("W1", "ExteriorWall", ["a"], wall) +
                     surface("W2", "ExteriorWall", ["a"], near)))
    assert "duplicate-surface: 1 duplicate surfaces in one zone (first: W2)" in m["warnings"]
    m = model(campus(space("a") + space("b"), surface("W1", "ExteriorWall", ["a"], wall) +
                     surface("W2", "ExteriorWall", ["b"], near)))
    assert "duplicate-surface" not in tags(m)


@pytest.mark.parametrize("side,mismatch", [(np.sqrt(104.9), False), (np.sqrt(105.1), True)])
def test_declared_floor_area_wins(side, mismatch):
    f = surface("F", "SlabOnGrade", ["z"], [(0, 0, 0), (0, side, 0), (side, side, 0), (side, 0, 0)])
    m = model(campus(space("z", "<Area>100</Area>"), f))
    assert m["zones"][0]["floorArea"] == 100.0
    assert ("floor-area-mismatch" in tags(m)) == mismatch


def test_no_area_no_floor_and_second_level_boundaries():
    wall = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]
    m = model(campus(space("z"), surface("W", "ExteriorWall", ["z"], wall)))
    assert "floorArea" not in m["zones"][0] and "floor-area-from-geometry" not in tags(m)
    half = [(0, 0, 0), (0, 5, 0), (10, 5, 0), (10, 0, 0)]
    boundary = (f'<SpaceBoundary isSecondLevelBoundary="true" surfaceIdRef="F"><PlanarGeometry>{loop(half)}'
                f'</PlanarGeometry></SpaceBoundary>'
                f'<SpaceBoundary isSecondLevelBoundary="True" surfaceIdRef="F"><PlanarGeometry>{loop(half)}'
                f'</PlanarGeometry></SpaceBoundary>')
    f = surface("F", "SlabOnGrade", ["z"], [(0, 0, 0), (0, 10, 0), (10, 10, 0), (10, 0, 0)])
    m = model(campus(space("z", boundary), f))
    assert m["zones"][0]["floorArea"] == 50.0


def test_ground_perimeter_counts_exterior_wall_edges():
    kinds = {"north": "InteriorWall", "west": "InteriorWall"}
    m = model(campus(space("z"), box_surfaces("z", kinds=kinds)))
    assert m["zones"][0]["groundPerimeter"] == 20.0
    m = model(campus(space("z"), box_surfaces("z")))
    assert m["zones"][0]["groundPerimeter"] == 40.0


def test_exterior_flag_through_unconditioned_zone():
    wall = [(0, 10, 0), (10, 10, 0), (10, 10, 3), (0, 10, 3)]
    roof = [(0, 10, 3), (10, 10, 3), (10, 20, 3), (0, 20, 3)]
    spaces = space("c", attrs=' conditionType="Heated"') + space("u", attrs=' conditionType="Unconditioned"')
    m = model(campus(spaces, surface("I", "InteriorWall", ["c", "u"], wall) + surface("R", "Roof", ["u"], roof)))
    by = {s["id"]: s for s in m["surfaces"]}
    assert by["I"]["boundary"] == "unconditioned" and by["I"]["hasExterior"] is True
    assert "hasExterior" not in by["I#2"]
    m = model(campus(space("c") + space("h", attrs=' conditionType="Heated"'),
                     surface("I", "InteriorWall", ["c", "h"], wall)))
    assert all("hasExterior" not in s for s in m["surfaces"])


SOUTH = [(0, 0, 0), (10, 0, 0), (10, 0, 3), (0, 0, 3)]


def openings_on(host_points, openings, stype="ExteriorWall", spaces=("a",)):
    ops = "".join(openings)
    sp = "".join(space(s) for s in spaces)
    m = model(campus(sp, surface("H", stype, list(spaces), host_points, inner=ops)))
    return m["openings"], m["warnings"]


def planar_opening(oid, pts, otype="FixedWindow", attrs=""):
    return f'<Opening id="{oid}" openingType="{otype}"{attrs}><PlanarGeometry>{loop(pts)}</PlanarGeometry></Opening>'


def test_opening_kinds():
    win = [(1, 0, 1), (2, 0, 1), (2, 0, 2), (1, 0, 2)]
    ops, w = openings_on(SOUTH, [planar_opening("s", win, "SlidingDoor"), planar_opening("d", win, "NonSlidingDoor"),
                                 planar_opening("air", win, "Air"), f'<Opening id="x"/>'])
    assert [(o["id"], o["kind"]) for o in ops] == [("s", "window"), ("d", "door")]
    assert "opening-air-ignored: 2 Air openings ignored (first: air)" in w


def test_opening_on_interior_wall_gives_two_wound_like_their_sides():
    win = [(1, 0, 1), (2, 0, 1), (2, 0, 2), (1, 0, 2)]
    ops, _ = openings_on(SOUTH, [planar_opening("o", win)], "InteriorWall", ("a", "b"))
    assert [(o["id"], o["zone"], o["surface"], o.get("adjacentZone")) for o in ops] == [
        ("o", "a", "H", "b"), ("o#2", "b", "H#2", "a")]
    for o in ops:
        _, n = newell_np(o["polygon"])
        assert np.dot(n, o["normal"]) > 0


def newell_np(points):
    p = np.asarray(points, float)
    n = sum(np.cross(p[i] - p[0], p[i + 1] - p[0]) for i in range(len(p) - 1))
    return np.linalg.norm(n) / 2, n / np.linalg.norm(n)


def test_flat_loops_guessed_on_walls_absolute_on_floors():
    north_wall = [(10, 10, 0), (0, 10, 0), (0, 10, 3), (10, 10, 3)]
    flat = [(1, 1, 0), (2, 1, 0), (2, 2, 0), (1, 2, 0)]
    ops, w = openings_on(north_wall, [planar_opening("o", flat)])
    assert "opening-coordinates-guessed: 1 openings with no coordinatesAbsolute and local coordinates read as " \
           "relative to the host (first: o)" in w
    assert all(abs(p[1] - 10.0) < 1e-9 for p in ops[0]["polygon"])
    floor = [(0, 0, 0), (0, 10, 0), (10, 10, 0), (10, 0, 0)]
    ops, w = openings_on(floor, [planar_opening("o", flat)], "SlabOnGrade")
    assert "opening-coordinates-guessed" not in [x.split(":")[0] for x in w]
    assert sorted(map(tuple, ops[0]["polygon"])) == sorted(tuple(map(float, p)) for p in flat)
    ops, w = openings_on(SOUTH, [planar_opening("o", [(1, 1, 0), (2, 1, 0), (2, 2, 0)],
                                                attrs=' coordinatesAbsolute="false"')])
    assert not any(x.startswith("opening-") for x in w)
    assert np.allclose(sorted(map(tuple, ops[0]["polygon"])), sorted([(1, 0, 1), (2, 0, 1), (2, 0, 2)]))


def test_rectangular_opening_in_host_frame():
    op = ('<Opening id="r" openingType="FixedWindow"><RectangularGeometry><Azimuth>45</Azimuth><Tilt>10</Tilt>'
          '<CartesianPoint><Coordinate>0.5</Coordinate><Coordinate>0.3</Coordinate><Coordinate>0</Coordinate>'
          '</CartesianPoint><Width>1</Width><Height>2</Height></RectangularGeometry></Opening>')
    ops, w = openings_on(SOUTH, [op])
    assert "rectangular-geometry-used: 1 objects with no PlanarGeometry read from RectangularGeometry (first: r)" in w
    assert np.allclose(ops[0]["polygon"], [(0.5, 0, 0.3), (1.5, 0, 0.3), (1.5, 0, 2.3), (0.5, 0, 2.3)], atol=1e-12)


@pytest.mark.parametrize("area,warned", [(10.02, True), (10.005, False)])
def test_opening_larger_than_host(area, warned):
    host = [(0, 0, 0), (10, 0, 0), (10, 0, 1), (0, 0, 1)]
    h = area / 10
    ops, w = openings_on(host, [planar_opening("o", [(0, 0, 0), (10, 0, 0), (10, 0, h), (0, 0, h)])])
    assert ("opening-larger-than-host" in [x.split(":")[0] for x in w]) == warned


@pytest.mark.parametrize("off,warned", [(0.06, True), (0.04, False)])
def test_opening_off_plane(off, warned):
    ops, w = openings_on(SOUTH, [planar_opening("o", [(1, 0, 1), (2, 0, 1), (2, off, 2), (1, 0, 2)])])
    assert ("opening-not-coplanar" in [x.split(":")[0] for x in w]) == warned


def test_many_openings_on_one_host_and_one_large_zone():
    win = [(1, 0, 1), (2, 0, 1), (2, 0, 2), (1, 0, 2)]
    ops, _ = openings_on(SOUTH, [planar_opening(f"o{i}", win) for i in range(100_000)])
    assert len(ops) == 100_000
    m = model(campus(space("z"), small_squares(20_000, 1.0)))
    assert len(m["surfaces"]) == 20_000


def numpy_ray_flips(polys):
    """The ray test written independently with numpy: indices of faces whose normal points into
    the zone (an odd number of crossings of the ray from the face's centroid along its normal)."""
    faces = [np.asarray(p, float) for p in polys]
    normals, centres, areas = [], [], []
    for p in faces:
        n = sum(np.cross(p[i] - p[0], p[i + 1] - p[0]) for i in range(len(p) - 1))
        areas.append(np.linalg.norm(n) / 2)
        normals.append(n / np.linalg.norm(n))
        tri = [(p[0] + p[i] + p[i + 1]) / 3 for i in range(1, len(p) - 1)]
        w = [np.dot(np.cross(p[i] - p[0], p[i + 1] - p[0]), normals[-1]) / 2 for i in range(1, len(p) - 1)]
        centres.append(sum(wi * ci for wi, ci in zip(w, tri)) / sum(w))
    c = sum(a * p for a, p in zip(areas, centres)) / sum(areas)
    flips = []
    for s, (n, p) in enumerate(zip(normals, centres)):
        if np.dot(c - p, n) <= 1e-9:
            continue
        hits = 0
        for o, (m, q) in enumerate(zip(normals, faces)):
            if o == s or abs(np.dot(n, m)) < 1e-9:
                continue
            t = np.dot(q[0] - p, m) / np.dot(n, m)
            if t <= 1e-9:
                continue
            h = p + t * n
            drop = int(np.argmax(np.abs(m)))
            a, b = [k for k in range(3) if k != drop]
            inside = False
            for i in range(len(q)):
                pi, pj = q[i], q[i - 1]
                if (h[b] < pi[b]) != (h[b] < pj[b]) and \
                        h[a] < (pj[a] - pi[a]) * (h[b] - pi[b]) / (pj[b] - pi[b]) + pi[a]:
                    inside = not inside
            hits += inside
        if hits % 2:
            flips.append(s)
    return flips


def test_split_box_flips_match_the_numpy_ray_test_and_the_truth():
    # A 10 x 6 x 3 box whose south wall and roof are split into unequal pieces, some wound inward.
    x = [0.0, 3.0, 10.0]
    faces = {
        "floor": [(0, 0, 0), (0, 6, 0), (10, 6, 0), (10, 0, 0)],
        "north": [(10, 6, 0), (0, 6, 0), (0, 6, 3), (10, 6, 3)],
        "east": [(10, 0, 0), (10, 6, 0), (10, 6, 3), (10, 0, 3)],
        "west": [(0, 6, 0), (0, 0, 0), (0, 0, 3), (0, 6, 3)],
    }
    for i in range(2):
        faces[f"south{i}"] = [(x[i], 0, 0), (x[i + 1], 0, 0), (x[i + 1], 0, 3), (x[i], 0, 3)]
    for i, (y0, y1) in enumerate([(0, 1), (1, 4.5), (4.5, 6)]):
        faces[f"roof{i}"] = [(0, y0, 3), (10, y0, 3), (10, y1, 3), (0, y1, 3)]
    inward = {"floor", "south1", "roof1", "east"}
    polys = {k: (list(reversed(v)) if k in inward else v) for k, v in faces.items()}
    body = "".join(surface(k, "ExteriorWall", ["z"], v) for k, v in polys.items())
    m = model(campus(space("z"), body))
    expected = sorted(list(polys)[i] for i in numpy_ray_flips(list(polys.values())))
    assert expected == sorted(inward)
    assert m["warnings"][0] == f"normal-flipped: {len(inward)} surface normals that pointed into their zone " \
                               f"flipped (first: {next(k for k in polys if k in inward)})"
    for s in m["surfaces"]:
        _, truth = newell_np(faces[s["id"]])
        assert np.allclose(s["normal"], truth, atol=1e-12)
    assert m["zones"][0]["volume"] == pytest.approx(oracle_volume([s["polygon"] for s in m["surfaces"]]))
    assert m["zones"][0]["volume"] == pytest.approx(180.0)
