"""The SiteTerrain handle and terrain_triangle_cap."""
import json

import pytest

import quenlor_core as qc

TRI = {"coordinates": [0, 0, 0, 10, 0, 0, 0, 10, 0], "indices": [0, 1, 2]}


def test_handle_reads_str_and_bytes_and_reports_the_group_hash():
    doc = json.dumps({"t1": TRI, "t2": {"coordinates": [5, 5, 1, 6, 5, 1, 5, 6, 1], "indices": [2, 1, 0]}})
    want = qc.geometry_group_hash("ground-geometry", doc)
    assert qc.SiteTerrain(doc).group_hash == want
    assert qc.SiteTerrain(doc.encode()).group_hash == want
    assert qc.SiteTerrain("{}").group_hash == qc.compose_hash([])
    assert qc.SiteTerrain.__doc__ == "One site terrain, read once. See the module documentation."


def test_a_document_failing_the_terrain_check_still_makes_a_handle():
    doc = json.dumps({"t": {"coordinates": [0, 0, 0], "indices": []}})
    h = qc.SiteTerrain(doc)
    assert h.group_hash == qc.geometry_group_hash("ground-geometry", doc)


def test_an_unhashable_terrain_has_no_group_hash():
    assert qc.SiteTerrain(json.dumps({"t": {"coordinates": [0, 0, 1e6, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2]}})).group_hash is None
    assert qc.SiteTerrain(json.dumps({"t": 5})).group_hash is None


@pytest.mark.parametrize("document, exc, message", [
    ("[]", ValueError, "ground_geometry must be a JSON object"),
    (b"5", ValueError, "ground_geometry must be a JSON object"),
    ("{", ValueError, "ground_geometry: EOF while parsing an object at line 1 column 1"),
    ("{} x", ValueError, "ground_geometry: trailing characters at line 1 column 4"),
    ([], TypeError, "expected a document as str or bytes"),
    (bytearray(b"{}"), TypeError, "expected a document as str or bytes"),
])
def test_refusals(document, exc, message):
    with pytest.raises(exc) as info:
        qc.SiteTerrain(document)
    assert str(info.value) == message


def test_group_hash_is_read_only():
    h = qc.SiteTerrain("{}")
    with pytest.raises(AttributeError):
        h.group_hash = "x"


@pytest.mark.parametrize("lengths, triangles, over", [
    ([3, 3, 4], 3, False),
    ([1_500_000], 500000, False),
    ([1_500_003], 500001, True),
    ([], 0, False),
    ((2, 1, 0), 0, False),
    ([2**64 - 1] * 4, 4 * ((2**64 - 1) // 3), True),
])
def test_terrain_triangle_cap(lengths, triangles, over):
    text = qc.terrain_triangle_cap(lengths)
    assert text == '{"triangles":%d,"limit":500000,"over_cap":%s}' % (triangles, "true" if over else "false")


def test_terrain_triangle_cap_arguments():
    with pytest.raises(OverflowError):
        qc.terrain_triangle_cap([-1])
    with pytest.raises(TypeError, match="^argument 'index_lengths': "):
        qc.terrain_triangle_cap("123")
    with pytest.raises(TypeError, match="^argument 'index_lengths': "):
        qc.terrain_triangle_cap([1.5])
