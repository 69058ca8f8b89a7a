import json
import math
import random
import struct

import pytest
from hypothesis import given, settings, strategies as st

import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0

# A site frame (its south-west corner) and the frame of one of its tiles.
SITE = (8.5402, 47.3686)
TILE = (8.5511, 47.3759)


def oracle_affine(lon0, lat0, lon1, lat1):
    c0 = math.cos(lat0 * K)
    c1 = math.cos(lat1 * K)
    scale = c1 / c0
    dx = ((lon0 * K - lon1 * K) * R) * c1
    dy = (lat0 * K - lat1 * K) * R
    return scale, dx, dy


def bits(x):
    return struct.pack("<d", x)


def reanchor(doc, *frames):
    return qc.frame_reanchor(doc, *frames)


def value_error(doc, frames):
    with pytest.raises(ValueError) as e:
        qc.frame_reanchor(doc, *frames)
    return str(e.value)


def test_random_coordinates_match_the_python_affine_bit_for_bit():
    rng = random.Random(20261216)
    frames = SITE + TILE
    scale, dx, dy = oracle_affine(*frames)
    assert scale != 1.0 and dx != 0.0 and dy != 0.0

    def ordinate():
        kind = rng.randrange(4)
        if kind == 0:
            return rng.uniform(-5000.0, 5000.0)
        if kind == 1:
            return rng.randint(-100000, 100000)  # integers become doubles
        if kind == 2:
            return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-12, 12)
        return float(rng.randint(-3000, 3000)) + 0.5

    mesh_xyz = [ordinate() for _ in range(3 * 4000)]
    ring = [[ordinate(), ordinate()] for _ in range(500)]
    doc = {
        "mesh": {"coordinates": mesh_xyz, "indices": [0, 1, 2]},
        "layer": {"type": "FeatureCollection",
                  "features": [{"type": "Feature", "properties": {},
                                "geometry": {"type": "Polygon", "coordinates": [ring]}}]},
    }
    out = json.loads(reanchor(json.dumps(doc), *frames))

    got = out["mesh"]["coordinates"]
    assert len(got) == len(mesh_xyz)
    for i in range(0, len(mesh_xyz), 3):
        x, y, z = mesh_xyz[i:i + 3]
        assert bits(got[i]) == bits(x * scale + dx)
        assert bits(got[i + 1]) == bits(y + dy)
        assert got[i + 2] == z and type(got[i + 2]) is type(z)
    got_ring = out["layer"]["features"][0]["geometry"]["coordinates"][0]
    for (x, y), (gx, gy) in zip(ring, got_ring):
        assert bits(gx) == bits(x * scale + dx)
        assert bits(gy) == bits(y + dy)


@settings(max_examples=300, deadline=None)
@given(
    lon0=st.floats(-180, 180), lat0=st.floats(-85, 85),
    lon1=st.floats(-180, 180), lat1=st.floats(-85, 85),
    xs=st.lists(st.floats(-1e7, 1e7), min_size=2, max_size=40),
)
def test_any_frames_match_the_python_affine_bit_for_bit(lon0, lat0, lon1, lat1, xs):
    xs = xs[: len(xs) // 2 * 2]
    coords = []
    for i in range(0, len(xs), 2):
        coords += [xs[i], xs[i + 1], 0]
    out = json.loads(reanchor(json.dumps({"m": {"coordinates": coords, "indices": []}}), lon0, lat0, lon1, lat1))
    scale, dx, dy = oracle_affine(lon0, lat0, lon1, lat1)
    got = out["m"]["coordinates"]
    for i in range(0, len(coords), 3):
        assert bits(got[i]) == bits(coords[i] * scale + dx)
        assert bits(got[i + 1]) == bits(coords[i + 1] + dy)


def test_str_and_bytes_documents_agree():
    doc = '{"m": {"coordinates": [1, 2, 3], "indices": [0, 0, 0]}, "é": null}'

    class B(bytes):
        pass

    a = reanchor(doc, *SITE, *TILE)
    assert isinstance(a, bytes)
    assert reanchor(doc.encode(), *SITE, *TILE) == a
    assert reanchor(B(doc.encode()), *SITE, *TILE) == a
    assert a.endswith(b',"\xc3\xa9":null}')


@pytest.mark.parametrize("doc,frames,want", [
    ("{}", (0, 0, 0, 0), b"{}"),
    ('{"a":null}', (0, 0, 0, 0), b'{"a":null}'),
    # Identical frames: x, y written as doubles, z as it was, layer bboxes gone.
    ('{"m":{"coordinates":[5,-0.0,7],"indices":[0,0,0]}}', (3, 40, 3, 40),
     b'{"m":{"coordinates":[5.0,0.0,7],"indices":[0,0,0]}}'),
    ('{"l":{"bbox":[0],"features":[{"type":"Feature","bbox":[1],"geometry":{"type":"Point","bbox":2,"coordinates":[1,2]},"properties":{}}]}}',
     (3, 40, 3, 40),
     b'{"l":{"features":[{"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1.0,2.0]}}]}}'),
    ('{"a":1,"a":null}', (0, 0, 0, 0), b'{"a":null}'),
    # Arguments convert through float(): ints and objects with __float__.
    ("{}", (True, 1, 2, 3), b"{}"),
])
def test_documents(doc, frames, want):
    assert reanchor(doc, *frames) == want


@pytest.mark.parametrize("doc,frames,text", [
    ("{}", (0, 90, 0, 0), "PolarOrigin: frame origin latitude 90 is polar: the east-west scale vanishes there"),
    ("{}", (0, 0, 7.25, 91),
     "InvalidOrigin: frame origin must be a finite lon/lat pair with |lat| <= 90, got (7.25, 91)"),
    ("{}", (float("nan"), 0, 0, 0),
     "InvalidOrigin: frame origin must be a finite lon/lat pair with |lat| <= 90, got (NaN, 0)"),
    ("[1]", (0, 0, 0, 0), "NotADocument: document must be a JSON object of meshes or of material layers"),
    ('{"a":', (0, 0, 0, 0), "NotJson: document is not valid JSON: EOF while parsing a value at line 1 column 5"),
    ('{"a":{"coordinates":[1],"indices":[]},"b":1e400}', (0, 0, 0, 0),
     "NotJson: document is not valid JSON: number out of range at line 1 column 47"),
    ('{"a":5}', (0, 0, 0, 0),
     "UnknownEntry: a: expected a mesh with a flat `coordinates` array or a FeatureCollection, got a number"),
    ('{"m":{"coordinates":[1,2,3,4],"indices":[]}}', (0, 0, 0, 0),
     "BadMesh: m: coordinate array length 4 is not a multiple of 3"),
    ('{"m":{"coordinates":[1e308,0,0],"indices":[]}}', (0, 60, 0, 0),
     "BadMesh: m: the re-anchored coordinate is not finite"),
    ('{"l":{"features":[{"geometry":{"type":"LineString","coordinates":[[1],[2,3]]}}]}}', (0, 0, 0, 0),
     "BadFeature: l: a position needs at least 2 ordinates, got 1"),
])
def test_failures(doc, frames, text):
    assert value_error(doc, frames) == text


def test_argument_types():
    with pytest.raises(TypeError, match="^expected a document as str or bytes$"):
        qc.frame_reanchor(bytearray(b"{}"), 0, 0, 0, 0)
    with pytest.raises(TypeError, match="^expected a document as str or bytes$"):
        qc.frame_reanchor(None, 0, 0, 0, 0)
    with pytest.raises(TypeError, match="^argument 'lat1': "):
        qc.frame_reanchor("{}", 0, 0, 0, "1")
    with pytest.raises(TypeError):
        qc.frame_reanchor("{}", 0, 0, 0)
    # A type error comes before any look at the document or the origins.
    with pytest.raises(TypeError, match="^argument 'lon0': "):
        qc.frame_reanchor("not json", None, 90, 0, 0)
    with pytest.raises(UnicodeEncodeError):
        qc.frame_reanchor('{"\ud800":null}', 0, 0, 0, 0)

    class Deg:
        def __float__(self):
            return 90.0

    assert "PolarOrigin" in value_error("{}", (0, Deg(), 0, 0))
    assert qc.frame_reanchor(document="{}", lon0=0, lat0=0, lon1=0, lat1=0) == b"{}"
