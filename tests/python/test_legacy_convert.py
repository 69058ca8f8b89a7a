"""Whole-file map-data (FlatGeobuf) conversion to GeoJSON features, on files written by GDAL
(tests/data/fgb), with GDAL's own reading as the oracle."""
import json
import os
import struct

import pytest

import quenlor_core as qc
from test_geodata_fgb import DATA, fixture, gdal_features, gdal_select, same


@pytest.mark.parametrize("name", ["points1", "points17", "points100", "polygons100", "points100_noindex", "typed"])
def test_all_features_match_gdal(name):
    out = qc.fgb_to_features(fixture(name))
    assert isinstance(out, str)
    feats = json.loads(out)
    assert all(list(f) == ["type", "properties", "geometry"] for f in feats)
    same(feats, gdal_features(name))


@pytest.mark.parametrize("name", ["points100", "polygons100"])
def test_box_selects_by_the_index(name):
    path = os.path.join(DATA, name + ".fgb")
    data = fixture(name)
    boxes = [[0, 0, 3, 3], [100, 100, 101, 101], [0.5, 0.25, 0.5, 0.25], [1.5, 0, 2, 1.5], [-1, -1, 30, 30]]
    for box, expected in zip(boxes, gdal_select(path, boxes, by_id=True)):
        feats = json.loads(qc.fgb_to_features(data, box))
        assert sorted(f["properties"]["id"] for f in feats) == sorted(expected), box
    assert qc.fgb_to_features(data, [100, 100, 101, 101]) == "[]"
    assert qc.fgb_to_features(data, bbox=None) == qc.fgb_to_features(data)


def test_index_missing_and_truncation():
    noindex = fixture("points100_noindex")
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(noindex, [0, 0, 1, 1])
    assert str(e.value) == "flatgeobuf decode: Index missing"
    assert len(json.loads(qc.fgb_to_features(noindex))) == 100
    data = fixture("points17")
    lay = qc.fgb_layout(data)
    # Cut after the fifth whole record: the features present, without error.
    at = lay["features_offset"]
    for _ in range(5):
        at += 4 + struct.unpack_from("<I", data, at)[0]
    assert len(json.loads(qc.fgb_to_features(data[:at]))) == 5
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(data[: at + 7])
    assert str(e.value) == "flatgeobuf decode: failed to fill whole buffer"
    with pytest.raises(ValueError) as e:
        qc.fgb_to_features(b"fgc\x03fgb\x00" + bytes(8))
    assert str(e.value) == "flatgeobuf decode: Missing magic bytes. Is this an fgb file?"


def test_arguments():
    data = fixture("points17")
    with pytest.raises(ValueError, match="argument 'bbox': expected a sequence of length 4 \\(got 0\\)"):
        qc.fgb_to_features(data, [])
    with pytest.raises(TypeError, match="argument 'bbox'"):
        qc.fgb_to_features(data, [0, 0, "x", 1])
    with pytest.raises(TypeError, match="argument 'bytes'"):
        qc.fgb_to_features(bytearray(data))
    assert qc.fgb_to_features(bytes=data, bbox=(0, 0, 1, 1)) == qc.fgb_to_features(data, [0, 0, 1, 1])
