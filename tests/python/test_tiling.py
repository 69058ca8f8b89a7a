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


@pytest.mark.parametrize("ring", [ONE_TILE, L_SHAPE, ROUNDING])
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
