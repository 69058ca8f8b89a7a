import math
import random
import struct

import pytest

import quenlor_core as qc

R = 6371000.0
D = 0.017453292519943295


def unproject(olon, olat, x, y):
    c = math.cos(olat * D)
    return olon + ((x / (c * R)) / D), ((y / R) / D) + olat


def frame_affine(lon0, lat0, lon1, lat1):
    c0 = math.cos(lat0 * D)
    c1 = math.cos(lat1 * D)
    return [c1 / c0, c1 * (((lon0 - lon1) * D) * R), ((lat0 - lat1) * D) * R]


def reanchor(data, scale, dx, dy):
    out = bytearray()
    for x, y, z in struct.iter_unpack("<3d", data):
        if scale != 1.0:
            x = x * scale
        if dx != 0.0:
            x = x + dx
        if dy != 0.0:
            y = y + dy
        out += struct.pack("<3d", x, y, z)
    return bytes(out)


def bits(values):
    return struct.pack(f"<{len(values)}d", *values)


def test_oracle_random_frames():
    rng = random.Random(7)
    for _ in range(3000):
        olon, olat = rng.uniform(-180, 180), rng.uniform(-89.9, 89.9)
        lon1, lat1 = olon + rng.uniform(-0.5, 0.5), max(-89.9, min(89.9, olat + rng.uniform(-0.5, 0.5)))
        x, y = rng.uniform(-5e4, 5e4), rng.uniform(-5e4, 5e4)
        assert bits(qc.scalar_unproject(olon, olat, x, y)) == bits(unproject(olon, olat, x, y))
        a = qc.scalar_frame_affine(olon, olat, lon1, lat1)
        assert isinstance(a, list) and bits(a) == bits(frame_affine(olon, olat, lon1, lat1))
    data = bits([rng.uniform(-1e4, 1e4) for _ in range(3 * 2000)])
    for affine in ([1.0001, 12.5, -3.25], [1.0, 0.0, 0.0], [1.0, 4.0, 0.0], [0.999, 0.0, 2.0]):
        assert qc.scalar_reanchor_f64(data, affine) == reanchor(data, *affine)


def test_reanchor_keeps_bits_of_skipped_steps():
    nan = struct.unpack("<d", bytes.fromhex("0100000000f8ff7f"))[0]
    data = struct.pack("<3d", -0.0, -0.0, nan) + bytes.fromhex("0100000000f8ff7f") * 3
    assert qc.scalar_reanchor_f64(data, [1.0, 0.0, 0.0]) == data
    assert qc.scalar_reanchor_f64(data, (1, 0, 0)) == data
    out = qc.scalar_reanchor_f64(struct.pack("<3d", -0.0, -0.0, -0.0), [2.0, 0.0, 0.0])
    assert out == struct.pack("<3d", -0.0, -0.0, -0.0)
    out = qc.scalar_reanchor_f64(struct.pack("<3d", 1.0, 1.0, 1.0), [float("nan"), 0.0, 0.0])
    assert math.isnan(struct.unpack("<3d", out)[0])
    assert qc.scalar_reanchor_f64(b"", [2.0, 1.0, 1.0]) == b""


def test_errors():
    for n in (23, 25):
        with pytest.raises(ValueError, match="^coordinate byte length is not a multiple of 24$"):
            qc.scalar_reanchor_f64(b"\0" * n, [1.0, 0.0, 0.0])
    for bad in (float("inf"), -float("inf")):
        with pytest.raises(ValueError, match="^math domain error$"):
            qc.scalar_unproject(0.0, bad, 1.0, 1.0)
        with pytest.raises(ValueError, match="^math domain error$"):
            qc.scalar_frame_affine(0.0, 0.0, 0.0, bad)
        with pytest.raises(ValueError, match="^math domain error$"):
            qc.scalar_frame_affine(0.0, bad, 0.0, 0.0)
    lon, lat = qc.scalar_unproject(0.0, float("nan"), 1.0, 1.0)
    assert math.isnan(lon) and math.isnan(lat)
    assert qc.scalar_frame_affine(float("inf"), 0.0, 1.0, 0.0)[0] == 1.0
    assert qc.scalar_frame_affine(8.5, 47.3, 8.5, 47.3) == [1.0, 0.0, 0.0]
    with pytest.raises(TypeError, match="coordinates"):
        qc.scalar_reanchor_f64(bytearray(24), [1.0, 0.0, 0.0])
    with pytest.raises(TypeError, match="affine"):
        qc.scalar_reanchor_f64(b"", "abc")
    with pytest.raises(ValueError, match="affine"):
        qc.scalar_reanchor_f64(b"", [1.0, 0.0])
    with pytest.raises(TypeError, match="affine"):
        qc.scalar_reanchor_f64(b"", [1.0, 0.0, "x"])
    with pytest.raises(TypeError, match="origin_lat"):
        qc.scalar_unproject(0.0, "1", 0.0, 0.0)


def test_registration_order():
    names = [n for n in qc.__all__ if n.startswith("scalar_")]
    assert names[:3] == ["scalar_frame_affine", "scalar_unproject", "scalar_reanchor_f64"]


def test_conversion_holds_items():
    # An item whose float conversion empties the list it came from must not break anything.
    box = []

    class Evil:
        def __float__(self):
            box.clear()
            return 2.0

    box.extend([Evil(), 0.0, 0.0])
    with pytest.raises((IndexError, ValueError)):
        qc.scalar_reanchor_f64(b"", box)
