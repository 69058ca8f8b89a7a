import json
import math
import uuid

import pytest

import quenlor_core as qc

R = 6371000.0
D = 0.017453292519943295
RD = 57.29577951308232
NS = uuid.uuid5(uuid.NAMESPACE_DNS, "tiles.quenlor.example")

WIND = '{"inference_size_m":512.0,"inference_size_cells":512,"context_size_m":512.0,"step_m":256.0,"step_cells":256,"cell_size_m":1.0}'
OTHER = '{"inference_size_m":512.0,"inference_size_cells":512,"context_size_m":768.0,"step_m":512.0,"step_cells":512,"cell_size_m":1.0}'


def poly(ring):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


# ---------------------------------------------------------------- presets


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), WIND),
        ((None,), WIND),
        (("",), WIND),
        (("wind-speed",), WIND),
        (("pedestrian-wind-comfort",), WIND),
        (("Wind-speed",), OTHER),
        (("wind",), OTHER),
        ((" wind-speed",), OTHER),
        (("solar-radiation",), OTHER),
    ],
)
def test_presets(args, expected):
    assert qc.get_tiling_config(*args) == expected


def test_preset_type_errors():
    with pytest.raises(TypeError, match="analysis_type"):
        qc.get_tiling_config(5)
    with pytest.raises(TypeError, match="analysis_type"):
        qc.get_tiling_config(b"wind-speed")


# ---------------------------------------------------------------- polygon verdict

SQUARE = [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]


@pytest.mark.parametrize(
    "doc, expected",
    [
        (json.dumps([1, 2]), '{"kind":"not_object","ok":false}'),
        (json.dumps({"coordinates": [SQUARE]}), '{"kind":"missing_type","ok":false}'),
        (json.dumps({"type": "MultiPolygon"}), '{"kind":"missing_coordinates","ok":false}'),
        (json.dumps({"type": "polygon", "coordinates": [SQUARE]}), '{"kind":"wrong_type","ok":false}'),
        (json.dumps({"type": 5, "coordinates": [SQUARE]}), '{"kind":"wrong_type","ok":false}'),
        (json.dumps({"type": "Polygon", "coordinates": {}}), '{"kind":"coordinates_not_list","ok":false}'),
        (json.dumps({"type": "Polygon", "coordinates": []}), '{"kind":"multiple_rings","ok":false}'),
        (json.dumps({"type": "Polygon", "coordinates": [SQUARE, SQUARE]}), '{"kind":"multiple_rings","ok":false}'),
        (json.dumps({"type": "Polygon", "coordinates": [5]}), '{"kind":"ring_not_list","ok":false}'),
        (poly([[0, 0], [1, 0], [0, 1]]), '{"kind":"too_few_positions","ok":false}'),
        (poly([[0, 0], [1, 0], [1], [0, 0]]), '{"kind":"position_not_pair","index":2,"ok":false}'),
        (poly([[0, 0], [1, 0], 7, [0, 0]]), '{"kind":"position_not_pair","index":2,"ok":false}'),
        (poly([[0, 0], [1, 0], [1, 1], [0, 0.5]]), '{"kind":"not_closed","ok":false}'),
        (poly([["0", 0], [1, 0], [1, 1], ["0", 0]]), '{"kind":"not_closed","ok":false}'),
        (poly([[0, 0], [200, 10], [1, 1], [0, 0]]), '{"kind":"lon_out_of_range","index":1,"ok":false}'),
        (poly([[0, 0], ["1", 0], [1, 1], [0, 0]]), '{"kind":"lon_out_of_range","index":1,"ok":false}'),
        (poly([[0, 0], [1, 0], [1, None], [0, 0]]), '{"kind":"lat_out_of_range","index":2,"ok":false}'),
        (poly([[0, 0], [1, 0], [1, 95], [0, 0]]), '{"kind":"lat_out_of_range","index":2,"ok":false}'),
        (poly([[0, 0], [200, 95], [1, 1], [0, 0]]), '{"kind":"lon_out_of_range","index":1,"ok":false}'),
        # bow-tie: edges 0 and 2 cross
        (poly([[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]), '{"kind":"self_intersection","i":0,"j":2,"ok":false}'),
        # non-adjacent edges touching at one point: vertex 3 lies on edge 0
        (poly([[0, 0], [4, 0], [4, 4], [2, 0.0], [0, 4], [0, 0]]), '{"kind":"self_intersection","i":0,"j":2,"ok":false}'),
        (poly([[0, 0], [1, 0], [2, 0], [0, 0]]), '{"kind":"zero_area","ok":false}'),
        (poly([[0, 0], [1, 0], [2, 0], [3, 0], [0, 0]]), '{"kind":"self_intersection","i":1,"j":3,"ok":false}'),
        (poly(SQUARE), '{"ok":true,"reversed":false}'),
        (poly(SQUARE[::-1]), '{"ok":true,"reversed":true}'),
        (poly([[0, 0], [1, 0], [0, 1], [0, 0]]), '{"ok":true,"reversed":false}'),
        (poly([[0, 0, 5], [1, 0], [1, 1], [0, 1], [0, 0, 9]]), '{"ok":true,"reversed":false}'),
    ],
)
def test_validate_polygon(doc, expected):
    assert qc.validate_polygon(doc) == expected


def test_validate_polygon_errors():
    with pytest.raises(ValueError, match=r"at line 1 column \d+$"):
        qc.validate_polygon('{"type": "Polygon",')
    with pytest.raises(ValueError, match="trailing characters at line 1 column 4"):
        qc.validate_polygon("{} x")
    with pytest.raises(TypeError, match="polygon_json"):
        qc.validate_polygon(poly(SQUARE).encode())


# ---------------------------------------------------------------- tile grid oracle


def fmt5(x):
    return f"{x:.5f}"


def segments_intersect(p, q, r, s):
    d1 = (r[1] - p[1]) * (q[0] - p[0]) - (r[0] - p[0]) * (q[1] - p[1])
    d2 = (s[1] - p[1]) * (q[0] - p[0]) - (s[0] - p[0]) * (q[1] - p[1])
    d3 = (p[1] - r[1]) * (s[0] - r[0]) - (p[0] - r[0]) * (s[1] - r[1])
    d4 = (q[1] - r[1]) * (s[0] - r[0]) - (q[0] - r[0]) * (s[1] - r[1])

    def opp(a, b):
        return (a > 0 and b < 0) or (a < 0 and b > 0)

    if opp(d1, d2) and opp(d3, d4):
        return True

    def box(a, b, c):
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= c[1] <= max(a[1], b[1])

    return (d1 == 0 and box(p, q, r)) or (d2 == 0 and box(p, q, s)) or (d3 == 0 and box(r, s, p)) or (d4 == 0 and box(r, s, q))


def inside(v, y, x):
    res = False
    j = len(v) - 1
    for i in range(len(v)):
        if (y < v[i][0]) != (y < v[j][0]) and x < ((y - v[i][0]) * (v[j][1] - v[i][1])) / ((v[j][0] - v[i][0]) + 1e-12) + v[i][1]:
            res = not res
        j = i
    return res


def oracle_grid(ring, analysis_type=None, limit=100):
    """The tile grid, transcribed step by step. `ring` is accepted and counter-clockwise."""
    wind = analysis_type in (None, "", "wind-speed", "pedestrian-wind-comfort")
    step = 256.0 if wind else 512.0
    fam = "wind" if wind else "solar"
    v = [(p[1], p[0]) for p in ring[:-1]]
    lat_min = min(p[0] for p in v)
    lat_max = max(p[0] for p in v)
    lon_min = min(p[1] for p in v)
    lon_max = max(p[1] for p in v)
    dphi = (step / R) * RD
    a = max(math.ceil((lat_max - lat_min) / dphi), 1.0)
    b = max(math.ceil((lon_max - lon_min) / dphi), 1.0)
    est = int(a * b)
    if est > 100 * limit:
        return {"kind": "bbox_too_large", "estimate": est, "limit": limit, "family": fam, "step_m": step,
                "min_override": -(-est // 100), "ok": False}
    c = math.cos(lat_min * D)
    dlam = (step / (c * R)) * RD
    rows = max(1, math.ceil((lat_max - lat_min) / dphi))
    cols = max(1, math.ceil((lon_max - lon_min) / dlam))
    hlat = 0.0023022633111519503
    hlon = (256 / (c * R)) * RD
    text = ";".join(f"{fmt5(la)},{fmt5(lo)}" for la, lo in v)
    grid = []
    count = 0
    m = len(v)
    for r in range(rows):
        row = []
        for col in range(cols):
            clat = (r + 0.5) * dphi + lat_min
            clon = (col + 0.5) * dlam + lon_min
            lat_lo, lat_hi = clat + (-hlat), clat + hlat
            lon_lo, lon_hi = clon - hlon, hlon + clon
            corners = [(lat_lo, lon_lo), (lat_lo, lon_hi), (lat_hi, lon_hi), (lat_hi, lon_lo)]
            full = (
                inside(v, clat, clon)
                or any(lat_lo <= la <= lat_hi and lon_lo <= lo <= lon_hi for la, lo in v)
                or any(inside(v, *k) for k in corners)
                or any(
                    segments_intersect(v[k], v[(k + 1) % m], corners[e], corners[(e + 1) % 4])
                    for k in range(m)
                    for e in range(4)
                )
            )
            count += full
            row.append({
                "tileId": str(uuid.uuid5(NS, f"{text}:{r}:{col}")),
                "empty": not full,
                "centroid": {"latitude": clat, "longitude": clon},
                "size": {"x": 512.0, "y": 512.0},
            })
        grid.append(row)
    if count > limit:
        return {"kind": "too_many_non_empty", "count": count, "limit": limit, "family": fam, "step_m": step, "ok": False}
    return {"ok": True, "tiles": grid}


def ccw(ring):
    area = 0.0
    m = len(ring) - 1
    for k in range(m):
        a, b = ring[k], ring[(k + 1) % m]
        area += a[0] * b[1] - b[0] * a[1]
    return ring if area > 0 else ring[::-1]


ONE_TILE = [[8.5402, 47.3686], [8.5412, 47.3686], [8.5412, 47.3690], [8.5402, 47.3690], [8.5402, 47.3686]]
L_SHAPE = [[8.50, 47.30], [8.56, 47.30], [8.56, 47.32], [8.52, 47.32], [8.52, 47.36], [8.50, 47.36], [8.50, 47.30]]
ROUNDING = [[8.50, 48.015625], [8.53, 48.015625], [-0.000001, 48.04], [8.50, 48.015625]]
# Exact ties at the sixth decimal (odd multiples of 1/64) round to the even fifth digit.
TIES = [[8.015625, 47.078125], [8.046875, 47.078125], [8.046875, 47.109375], [8.015625, 47.109375], [8.015625, 47.078125]]


@pytest.mark.parametrize("ring", [ONE_TILE, L_SHAPE, ROUNDING, TIES])
@pytest.mark.parametrize("analysis_type", [None, "solar-radiation"])
def test_grid_matches_transcription(ring, analysis_type):
    got = json.loads(qc.generate_tiles_for_polygon(poly(ring), analysis_type, 10000))
    want = oracle_grid(ccw(ring), analysis_type, 10000)
    assert got == want
    # Same bits for the centroids, and the exact key order of the grid text.
    text = qc.generate_tiles_for_polygon(poly(ring), analysis_type, 10000)
    assert text == json.dumps(want, separators=(",", ":"))


def test_grid_details():
    text = qc.generate_tiles_for_polygon(poly(ONE_TILE))
    v = json.loads(text)
    assert len(v["tiles"]) == 1 and len(v["tiles"][0]) == 1
    assert v["tiles"][0][0]["empty"] is False
    assert text.startswith('{"ok":true,"tiles":[[{"tileId":"')
    # L shape: some tiles empty in the wind preset
    v = json.loads(qc.generate_tiles_for_polygon(poly(L_SHAPE), None, 10000))
    flat = [t for row in v["tiles"] for t in row]
    assert any(t["empty"] for t in flat) and not all(t["empty"] for t in flat)
    # rounding of the vertex text: exact tie to even, negative zero kept
    assert fmt5(48.015625) == "48.01562"


def test_ids_follow_the_ring_not_its_orientation():
    cw = ONE_TILE[::-1]
    a = json.loads(qc.generate_tiles_for_polygon(poly(ONE_TILE)))
    b = json.loads(qc.generate_tiles_for_polygon(poly(cw)))
    assert a == b
    rotated = ONE_TILE[1:] + [ONE_TILE[1]]
    c = json.loads(qc.generate_tiles_for_polygon(poly(rotated)))
    assert c["tiles"][0][0]["tileId"] != a["tiles"][0][0]["tileId"]


def box_ring(lat0, lat1, lon0, lon1):
    return [[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]


def test_caps():
    dphi = (256.0 / R) * RD
    # a latitude extent of exactly 100 steps and a longitude extent of 100 steps: estimate 10000
    ring = box_ring(0.0, 99.5 * dphi, 0.0, 99.5 * dphi)
    got = json.loads(qc.generate_tiles_for_polygon(poly(ring), None, None))
    assert got.get("kind") != "bbox_too_large"
    ring = box_ring(0.0, 99.5 * dphi, 0.0, 100.5 * dphi)  # 100 x 101 = 10100
    got = qc.generate_tiles_for_polygon(poly(ring))
    assert got == '{"kind":"bbox_too_large","estimate":10100,"limit":100,"family":"wind","step_m":256.0,"min_override":101,"ok":false}'
    ring = box_ring(0.0, 0.5 * dphi, 0.0, 10000.5 * dphi)  # 1 x 10001
    got = json.loads(qc.generate_tiles_for_polygon(poly(ring)))
    assert got["estimate"] == 10001 and got["min_override"] == 101
    got = json.loads(qc.generate_tiles_for_polygon(poly(ONE_TILE), "solar-radiation", 0))
    assert got == {"kind": "bbox_too_large", "estimate": 1, "limit": 0, "family": "solar", "step_m": 512.0,
                   "min_override": 1, "ok": False}


def test_too_many_non_empty():
    full = json.loads(qc.generate_tiles_for_polygon(poly(L_SHAPE), None, 10000))
    count = sum(not t["empty"] for row in full["tiles"] for t in row)
    assert json.loads(qc.generate_tiles_for_polygon(poly(L_SHAPE), None, count))["ok"] is True
    got = qc.generate_tiles_for_polygon(poly(L_SHAPE), None, count - 1)
    assert got == (
        f'{{"kind":"too_many_non_empty","count":{count},"limit":{count - 1},"family":"wind","step_m":256.0,"ok":false}}'
    )


def test_tile_touching_only_along_an_edge_is_not_empty():
    # An L whose inner corner is exactly the south-west corner of tile (1, 1): that tile's square
    # meets the polygon only along parts of its south and west edges.
    dphi = (512.0 / R) * RD
    dlam = (512.0 / (math.cos(0.0) * R)) * RD
    lat_lo = (1 + 0.5) * dphi + 0.0 + (-0.0023022633111519503)
    lon_lo = (1 + 0.5) * dlam + 0.0 - (256 / (math.cos(0.0) * R)) * RD
    x2, y2 = 1.8 * dlam, 1.8 * dphi
    ring = [[0.0, 0.0], [x2, 0.0], [x2, lat_lo], [lon_lo, lat_lo], [lon_lo, y2], [0.0, y2], [0.0, 0.0]]
    got = json.loads(qc.generate_tiles_for_polygon(poly(ring), "solar-radiation"))
    assert got == oracle_grid(ring, "solar-radiation")
    assert [[t["empty"] for t in row] for row in got["tiles"]] == [[False, False], [False, False]]


def test_grid_arguments():
    assert json.loads(qc.generate_tiles_for_polygon('{"type":"Polygon"}')) == {"kind": "missing_coordinates", "ok": False}
    with pytest.raises(ValueError, match="line 1 column"):
        qc.generate_tiles_for_polygon("{")
    with pytest.raises(TypeError, match="polygon_json"):
        qc.generate_tiles_for_polygon(b"{}")
    with pytest.raises(TypeError, match="max_tiles_override"):
        qc.generate_tiles_for_polygon(poly(ONE_TILE), None, 1.5)
    with pytest.raises(OverflowError):
        qc.generate_tiles_for_polygon(poly(ONE_TILE), None, -1)
    with pytest.raises(OverflowError):
        qc.generate_tiles_for_polygon(poly(ONE_TILE), None, 2**64)


def test_tile_sw_offset_scalar():
    assert qc.tile_sw_offset_scalar(1, 2, 512, 512) == (1024.0, 512.0)
    assert qc.tile_sw_offset_scalar(0, 0, 256, 512) == (-128.0, -128.0)
    with pytest.raises(OverflowError):
        qc.tile_sw_offset_scalar(-1, 0, 256, 512)
    with pytest.raises(TypeError, match="col"):
        qc.tile_sw_offset_scalar(0, 1.0, 256, 512)
    with pytest.raises(TypeError, match="step_m"):
        qc.tile_sw_offset_scalar(0, 0, "256", 512)


# ---------------------------------------------------------------- building assignment


def tiles_json(*cells):
    return json.dumps([{"row": r, "col": c, "tileId": i} for r, c, i in cells])


def assign(buildings, tiles, *args, **kw):
    return json.loads(qc.assign_buildings_to_tiles(json.dumps(buildings), tiles, *args, **kw))


TWO = tiles_json((0, 0, "t00"), (0, 1, "t01"))


@pytest.mark.parametrize(
    "building, analysis_type, expected",
    [
        # solar preset: context squares [-128, -128, 640, 640] and [384, -128, 1152, 640]
        ([700, 10, 0, 710, 20, 0], "solar-radiation", {"t00": None, "t01": [188.0, 10.0, 0.0, 198.0, 20.0, 0.0]}),
        ([630, 10, 0, 650, 20, 1], "solar-radiation",
         {"t00": [630.0, 10.0, 0.0, 650.0, 20.0, 1.0], "t01": [118.0, 10.0, 0.0, 138.0, 20.0, 1.0]}),
        ([600, 10, 0, 640 - 768, 20, 0], "solar-radiation", {"t00": [600.0, 10.0, 0.0, -128.0, 20.0, 0.0], "t01": [88.0, 10.0, 0.0, -640.0, 20.0, 0.0]}),
        # touching the west edge of (0, 1)'s context square only
        ([300, 10, 0, 384, 20, 0], "solar-radiation", {"t00": [300.0, 10.0, 0.0, 384.0, 20.0, 0.0], "t01": None}),
        # None: wind preset, x_sw = -128 and 128, no margin
        ([600, 10, 0, 610, 20, 0], None, {"t00": None, "t01": [472.0, 138.0, 0.0, 482.0, 148.0, 0.0]}),
        ([700, 10, 0, 710, 20, 0], "no-such-analysis", {"t00": None, "t01": [188.0, 10.0, 0.0, 198.0, 20.0, 0.0]}),
    ],
)
def test_assignment_examples(building, analysis_type, expected):
    got = assign({"b": {"coordinates": building}}, TWO, analysis_type)
    assert list(got) == ["t00", "t01"]
    for tile, coords in expected.items():
        if coords is None:
            assert got[tile] == {}
        else:
            assert got[tile] == {"b": {"coordinates": coords}}


def test_assignment_text_and_members():
    b = {"k": {"h": 3, "coordinates": [700, 10, 0, 710, 20, 3], "name": "x", "f": 1.5}}
    text = qc.assign_buildings_to_tiles(json.dumps(b), TWO, "solar-radiation")
    assert text == '{"t00":{},"t01":{"k":{"h":3,"coordinates":[188.0,10.0,0.0,198.0,20.0,3.0],"name":"x","f":1.5}}}'
    # ids in byte order, every id a key even without buildings; a repeated id keeps one entry
    tiles = tiles_json((0, 1, "\u00e9"), (0, 0, "b"), (0, 0, "B"), (0, 1, "b"))
    got = qc.assign_buildings_to_tiles("{}", tiles)
    assert got == '{"B":{},"b":{},"\u00e9":{}}'
    got = assign({"k": {"coordinates": [400, 10, 0, 410, 20, 0]}}, tiles_json((0, 0, "x"), (0, 1, "x")), "solar-radiation")
    # both tiles fill "x": the later tile's move wins, the key keeps its place
    assert got == {"x": {"k": {"coordinates": [-112.0, 10.0, 0.0, -102.0, 20.0, 0.0]}}}


def test_assignment_strict_and_lenient():
    good = {"coordinates": [10, 10, 0, 20, 20, 0]}
    for bad, message in [
        ({"coordinates": [1, 2]}, "Building 'bad': empty or invalid coordinates"),
        ({"coordinates": []}, "Building 'bad': empty or invalid coordinates"),
        ({"coordinates": [1, "2", 3]}, "Building 'bad': empty or invalid coordinates"),
        ({"coordinates": {"x": 1}}, "Building 'bad': missing or non-sequence coordinates"),
        ({"h": 1}, "Building 'bad': missing or non-sequence coordinates"),
        ([1, 2, 3], "Building 'bad': missing or non-sequence coordinates"),
        ("text", "Building 'bad': missing or non-sequence coordinates"),
    ]:
        doc = {"a": good, "bad": bad, "c": good}
        got = assign(doc, TWO)
        assert list(got["t00"]) == ["a", "c"]
        with pytest.raises(ValueError) as e:
            qc.assign_buildings_to_tiles(json.dumps(doc), TWO, None, True)
        assert str(e.value) == message


def test_assignment_errors():
    for doc, message in [
        ("[1]", "invalid type: sequence, expected a map at line 1 column 0"),
        ("{", "EOF while parsing an object at line 1 column 1"),
        ('{"a": 1} x', "trailing characters at line 1 column 10"),
    ]:
        with pytest.raises(ValueError) as e:
            qc.assign_buildings_to_tiles(doc, TWO)
        assert str(e.value) == message
    for tiles, message in [
        ('[{"row": 1.0, "col": 0, "tileId": "a"}]', "each tile needs row, col, tileId"),
        ('[{"row": 1, "col": 0}]', "each tile needs row, col, tileId"),
        ("[", "EOF while parsing a list at line 1 column 1"),
    ]:
        with pytest.raises(ValueError) as e:
            qc.assign_buildings_to_tiles("{}", tiles)
        assert str(e.value) == message
    assert qc.assign_buildings_to_tiles("{}", "[]") == "{}"
    with pytest.raises(TypeError, match="buildings_json"):
        qc.assign_buildings_to_tiles(b"{}", "[]")
    with pytest.raises(TypeError, match="tiles_json"):
        qc.assign_buildings_to_tiles("{}", [])
    with pytest.raises(TypeError, match="strict"):
        qc.assign_buildings_to_tiles("{}", "[]", None, 1)


def oracle_assign(buildings, tiles, analysis_type):
    wind = analysis_type in (None, "", "wind-speed", "pedestrian-wind-comfort")
    size, ctx, step = 512.0, 512.0 if wind else 768.0, 256.0 if wind else 512.0
    margin = (ctx - size) * 0.5
    recs = []
    for t in tiles:
        x_sw = ((t["col"] + 0.5) * step) - (0.5 * size)
        y_sw = ((t["row"] + 0.5) * step) - (0.5 * size)
        recs.append((t["tileId"], [x_sw - margin, y_sw - margin, (size + x_sw) + margin, (size + y_sw) + margin], x_sw, y_sw))
    out = {}
    for t in tiles:
        out.setdefault(t["tileId"], {})
    # candidates in row-major order, last entry of a repeated (row, col) only
    last = {}
    for p, t in enumerate(tiles):
        last[(t["row"], t["col"])] = p
    order = [p for _, p in sorted(last.items())]
    for key, b in buildings.items():
        c = [float(v) for v in b["coordinates"]]
        xs, ys = c[0::3], c[1::3]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        for p in order:
            tid, sq, x_sw, y_sw = recs[p]
            if sq[2] > x0 and sq[0] < x1 and sq[3] > y0 and sq[1] < y1:
                moved = []
                for k in range(0, len(c), 3):
                    moved += [c[k] - x_sw, c[k + 1] - y_sw, c[k + 2]]
                out[tid][key] = {m: (moved if m == "coordinates" else v) for m, v in b.items()}
    return {k: out[k] for k in sorted(out, key=lambda s: s.encode())}


@pytest.mark.parametrize("analysis_type", [None, "solar-radiation"])
def test_assignment_oracle(analysis_type):
    import random

    rng = random.Random(5)
    tiles = [{"row": r, "col": c, "tileId": str(uuid.UUID(int=rng.getrandbits(128)))} for r in range(3) for c in range(3)]
    rng.shuffle(tiles)
    buildings = {}
    for i in range(300):
        x, y = rng.uniform(-300, 1800), rng.uniform(-300, 1800)
        n = rng.randint(1, 5)
        coords = []
        for _ in range(n):
            coords += [x + rng.uniform(0, 60), y + rng.uniform(0, 60), rng.choice([0, 3, rng.uniform(0, 30)])]
        buildings[f"b{i}"] = {"height": rng.randint(1, 40), "coordinates": coords, "tag": [i]} if i % 2 else {"coordinates": coords}
    text = qc.assign_buildings_to_tiles(json.dumps(buildings), json.dumps(tiles), analysis_type)
    got = json.loads(text)
    want = oracle_assign(buildings, tiles, analysis_type)
    assert got == want
    assert [list(v) for v in got.values()] == [list(v) for v in want.values()]
    assert text == json.dumps(want, separators=(",", ":"), ensure_ascii=False)


def test_transform_building_coords():
    assert qc.transform_building_coords([1, 2, 3, 4, 5, 6], 1, 2) == [0.0, 0.0, 3.0, 3.0, 3.0, 6.0]
    assert qc.transform_building_coords((), 1, 2) == []
    assert qc.transform_building_coords([1.5, 2.5, -0.0], -1, -2) == [2.5, 4.5, -0.0]
    with pytest.raises(ValueError, match="^Coordinate array length 4 is not a multiple of 3$"):
        qc.transform_building_coords([1, 2, 3, 4], 0, 0)
    with pytest.raises(TypeError, match="coordinates"):
        qc.transform_building_coords("123", 0, 0)
    with pytest.raises(TypeError, match="offset_y"):
        qc.transform_building_coords([], 0, "x")


def oracle_verdict(ring):
    """validate_polygon for a ring of finite, in-range, closed positions: self-intersection by
    testing every pair, then the area."""
    m = len(ring) - 1
    v = [(p[0], p[1]) for p in ring[:-1]]
    for i in range(m):
        a, b = v[i], v[(i + 1) % m]
        for j in range(i + 2, m):
            if i == 0 and j == m - 1:
                continue
            c, d = v[j], v[(j + 1) % m]
            if (max(a[0], b[0]) < min(c[0], d[0]) or max(c[0], d[0]) < min(a[0], b[0])
                    or max(a[1], b[1]) < min(c[1], d[1]) or max(c[1], d[1]) < min(a[1], b[1])):
                continue
            if segments_intersect(a, b, c, d):
                return {"kind": "self_intersection", "i": i, "j": j, "ok": False}
    area = 0.0
    for k in range(m):
        area += v[k][0] * v[(k + 1) % m][1] - v[(k + 1) % m][0] * v[k][1]
    area *= 0.5
    if area == 0.0:
        return {"kind": "zero_area", "ok": False}
    return {"ok": True, "reversed": area < 0}


def star_ring(rng, n, wobble, cx=8.5, cy=47.4, radius=0.03, snap=None):
    pts = []
    for k in range(n):
        a = 2 * math.pi * k / n + rng.uniform(-wobble, wobble)
        r = radius * rng.uniform(0.6, 1.0)
        x, y = cx + r * math.cos(a), cy + r * math.sin(a)
        if snap:
            x, y = round(x / snap) * snap, round(y / snap) * snap
        pts.append([x, y])
    if rng.random() < 0.5:
        pts.reverse()
    return pts + [pts[0]]


@pytest.mark.parametrize("seed", range(30))
def test_large_rings_match_transcription(seed):
    import random

    rng = random.Random(seed)
    n = rng.choice([64, 65, 150, 400])
    # wobble above one step lets edges cross; snapping makes touching and collinear edges
    ring = star_ring(rng, n, rng.choice([0.0, 0.02, 0.2]) * (2 * math.pi / n) * rng.choice([1, 5]),
                     snap=rng.choice([None, 0.001, 0.004]))
    want = oracle_verdict(ring)
    got = json.loads(qc.validate_polygon(poly(ring)))
    assert got == want
    if want["ok"]:
        analysis_type = rng.choice([None, "solar-radiation"])
        grid = json.loads(qc.generate_tiles_for_polygon(poly(ring), analysis_type, 100000))
        assert grid == oracle_grid(ccw(ring), analysis_type, 100000)


def test_unbounded_override_on_a_whole_hemisphere_is_memory_not_a_crash():
    ring = [[-179.0, -89.0], [179.0, -89.0], [179.0, 89.0], [-179.0, 89.0], [-179.0, -89.0]]
    with pytest.raises(MemoryError):
        qc.generate_tiles_for_polygon(poly(ring), None, 2**64 - 1)
