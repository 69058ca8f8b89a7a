import math
import struct

import pytest

import quenlor_core as qc

R = 6371000.0
D = 0.017453292519943295
NAN = float("nan")
INF = float("inf")


def pts(*values):
    return struct.pack(f"<{len(values)}d", *values)


def test_context_bound_and_overlap():
    assert qc.scalar_context_bound(1, 2, 512, 512, 768) == [896.0, 384.0, 1664.0, 1152.0]
    assert qc.scalar_context_bound(0, 0, 256, 512, 512) == [-128.0, -128.0, 384.0, 384.0]
    ctx = [-128, -128, 640, 640]
    assert qc.scalar_bbox_meets_context([640, 0, 700, 10], ctx) is False
    assert qc.scalar_bbox_meets_context([640 - 1e-9, 0, 700, 10], ctx) is True
    assert qc.scalar_bbox_meets_context([0, 640, 1, 700], ctx) is False
    assert qc.scalar_bbox_meets_context([NAN, 0, 1, 1], ctx) is False
    assert qc.scalar_bbox_meets_context((0, 0, 1, 1), [NAN, -128, 640, 640]) is False
    with pytest.raises(ValueError, match="bbox"):
        qc.scalar_bbox_meets_context([0, 0, 1], ctx)
    with pytest.raises(TypeError, match="context"):
        qc.scalar_bbox_meets_context([0, 0, 1, 1], "abcd")


@pytest.mark.parametrize(
    "data, expected",
    [
        (pts(1.5, -2.0, 9.0), [1.5, -2.0, 1.5, -2.0]),
        (pts(1, 5, 0, -3, 2, 0, 4, -1, 0), [-3.0, -1.0, 4.0, 5.0]),
        (pts(INF, 0, 0, -INF, 1, 0), [-INF, 0.0, INF, 1.0]),
    ],
)
def test_building_bbox(data, expected):
    assert qc.scalar_building_bbox_f64(data) == expected


def test_building_bbox_nan_pins_its_axis():
    box = qc.scalar_building_bbox_f64(pts(NAN, 1, 0, 5, 2, 0))
    assert math.isnan(box[0]) and math.isnan(box[2]) and box[1] == 1.0 and box[3] == 2.0
    box = qc.scalar_building_bbox_f64(pts(3, 1, 0, 5, NAN, 0, 7, 9, 0))
    assert box[0] == 3.0 and box[2] == 7.0 and math.isnan(box[1]) and math.isnan(box[3])
    with pytest.raises(ValueError, match="^empty coordinate array$"):
        qc.scalar_building_bbox_f64(b"")
    with pytest.raises(ValueError, match="^coordinate byte length is not a multiple of 24$"):
        qc.scalar_building_bbox_f64(b"\0" * 25)
    with pytest.raises(TypeError, match="coordinates"):
        qc.scalar_building_bbox_f64([1.0, 2.0, 3.0])


def test_polygon_origin():
    assert qc.scalar_polygon_origin_f64(pts(10, 50)) == [10.0, 50.0]
    assert qc.scalar_polygon_origin_f64(pts(10, 50, 9.5, 51, 11, 49.75)) == [9.5, 49.75]
    o = qc.scalar_polygon_origin_f64(pts(NAN, 50, 9.5, 51))
    assert math.isnan(o[0]) and o[1] == 50.0
    assert qc.scalar_polygon_origin_f64(pts(10, 50, NAN, NAN)) == [10.0, 50.0]
    with pytest.raises(ValueError, match="^polygon has an empty outer ring$"):
        qc.scalar_polygon_origin_f64(b"")
    with pytest.raises(ValueError, match="^polygon outer ring must contain lon/lat pairs$"):
        qc.scalar_polygon_origin_f64(b"\0" * 17)


def site_to_tile(row, col, step, size, olon, olat):
    x_sw = ((col + 0.5) * step) - (size * 0.5)
    y_sw = ((row + 0.5) * step) - (size * 0.5)
    c0 = math.cos(olat * D)
    tlat = ((y_sw / R) / D) + olat
    tlon = ((x_sw / (R * c0)) / D) + olon
    c1 = math.cos(tlat * D)
    return [c1 / c0, c1 * (((olon - tlon) * D) * R), R * ((olat - tlat) * D)]


def test_site_to_tile_affine():
    for row, col, step, olon, olat in [(0, 0, 256, 8.54, 47.37), (3, 7, 512, -122.4, 37.7), (10, 2, 256, 151.2, -33.9)]:
        assert qc.scalar_site_to_tile_affine(row, col, step, 512, olon, olat) == site_to_tile(row, col, step, 512, olon, olat)
    scale, dx, dy = qc.scalar_site_to_tile_affine(2, 0, 512, 512, 0.0, 0.0)
    assert math.isclose(dy, -1024.0) and scale < 1.0
    with pytest.raises(ValueError, match="^math domain error$"):
        qc.scalar_site_to_tile_affine(0, 0, 512, 512, 0.0, INF)
    with pytest.raises(ValueError, match="^math domain error$"):
        qc.scalar_site_to_tile_affine(10, 0, 1e308, 512, 0.0, 10.0)
    with pytest.raises(OverflowError):
        qc.scalar_site_to_tile_affine(-1, 0, 512, 512, 0.0, 0.0)
    with pytest.raises(TypeError, match="origin_lon"):
        qc.scalar_site_to_tile_affine(0, 0, 512, 512, None, 0.0)
