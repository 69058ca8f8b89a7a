"""The Site handle: construction from packed groups, the tile grid, group documents and terrain."""
import json
import math
import struct

import pytest

import quenlor_core as qc


def box(x0, y0, w, d, h):
    c = []
    for z in (0.0, h):
        c += [x0, y0, z, x0 + w, y0, z, x0 + w, y0 + d, z, x0, y0 + d, z]
    idx = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return c, idx


def packed(meshes):
    ids, coords, offs = [], [], [0]
    for k, (c, _) in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    return ids, struct.pack(f"<{len(coords)}d", *coords), offs


def doc(meshes, **extra):
    return json.dumps({k: dict({"coordinates": c, "indices": i}, **extra) for k, (c, i) in meshes.items()})


B = {"b1": box(100, 100, 20, 10, 15), "b2": box(600, 80, 30, 30, 20), "b3": box(300, 700, 12, 12, 9)}
C = {"c1": box(-50, 200, 10, 10, 5), "c2": box(900, 900, 10, 10, 5)}
POLYGON = json.dumps({"type": "Polygon", "coordinates": [
    [[8.54, 47.37], [8.56, 47.37], [8.56, 47.385], [8.54, 47.385], [8.54, 47.37]]]})
TERRAIN = json.dumps({"g": {"coordinates": [-200, -200, 0, 2000, -200, 0, 2000, 2000, 1, -200, 2000, 1],
                            "indices": [0, 1, 2, 0, 2, 3]}})
VEGETATION = json.dumps({"v1": {"type": "Feature", "geometry": {"type": "Point", "coordinates": [8.5405, 47.3705]}}})
GROUND = json.dumps({"asphalt": {"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {}, "geometry": {
    "type": "Polygon", "coordinates": [[[8.5402, 47.3702], [8.5404, 47.3702], [8.5404, 47.3704], [8.5402, 47.3702]]]}}]}})


def site_args(**over):
    bi, bc, bo = packed(B)
    ci, cc, co = packed(C)
    a = dict(building_ids=bi, building_coordinates=bc, building_offsets=bo, context_ids=ci, context_coordinates=cc,
             context_offsets=co, rows=[0, 0, 1, 1], cols=[0, 1, 0, 1], tile_ids=["t00", "t01", "t10", "t11"],
             inference_size_m=512.0, context_size_m=768.0, step_m=512.0, site_lon=8.54, site_lat=47.37,
             geometries=doc(B), context_geometry=doc(C), ground_geometry=None, vegetation=None,
             ground_materials=None, polygon=POLYGON)
    a.update(over)
    return a


def make(**over):
    return qc.Site(**site_args(**over))


def refusal(**over):
    with pytest.raises(Exception) as e:
        make(**over)
    return e.type, str(e.value)


MARGIN = ("Terrain 'terrain_context_margin_m': must be a finite, non-negative number of metres, got {}. Use 0 (or "
          "omit it) for the default seating-only reach; `inf` is not a way to disable slicing.")
UUID = "123e4567-e89b-12d3-a456-426614174000"
NO_DOC = "expected a document as str or bytes"


@pytest.mark.parametrize("over, expected", [
    # the length check comes before a bad coordinate buffer
    (dict(tile_ids=["a", "b"], rows=[0, 0, 1], cols=[0, 1, 0], building_coordinates=b"x" * 20),
     (ValueError, "rows, cols and tile_ids must be the same length (3, 3, 2)")),
    (dict(building_coordinates=b"x" * 20),
     (ValueError, "buildings: the coordinate buffer must be whole little-endian f64 values, got 20 bytes")),
    (dict(context_coordinates=b"x" * 20),
     (ValueError, "context_geometry: the coordinate buffer must be whole little-endian f64 values, got 20 bytes")),
    (dict(building_offsets=[0, 24]), (ValueError, "buildings: offsets must have one more entry than ids (3 ids, 2 offsets)")),
    (dict(building_offsets=[0, 24, 48, 71]), (ValueError, "buildings: offsets must run from 0 to the buffer length 72")),
    (dict(building_offsets=[0, 48, 24, 72]), (ValueError, "buildings: offsets must not decrease")),
    (dict(context_offsets=[1, 24, 48]), (ValueError, "context_geometry: offsets must run from 0 to the buffer length 48")),
    (dict(site_lat=90.0), (ValueError, "frame origin latitude 90 is polar: the east-west scale vanishes there")),
    (dict(geometries=5), (TypeError, NO_DOC)),
    (dict(polygon=None), (TypeError, NO_DOC)),
    (dict(ground_materials=1.5, vegetation=[]), (TypeError, NO_DOC)),
    (dict(geometries="[]"), (ValueError, "geometries must be a JSON object")),
    (dict(geometries="{x"), (ValueError, "geometries: key must be a string at line 1 column 2")),
    (dict(context_geometry="[]"), (ValueError, "context_geometry must be a JSON object")),
    (dict(context_geometry="nope"), (ValueError, "context_geometry: expected ident at line 1 column 2")),
    (dict(ground_geometry="[]"), (ValueError, "ground_geometry must be a JSON object")),
    (dict(ground_geometry="{,"), (ValueError, "ground_geometry: key must be a string at line 1 column 2")),
    (dict(vegetation="[]"), (ValueError, "vegetation must be a JSON object")),
    (dict(vegetation="{x"), (ValueError, "vegetation: key must be a string at line 1 column 2")),
    (dict(ground_materials="[1]"), (ValueError, "ground_materials must be a JSON object")),
    (dict(polygon="nope"), (ValueError, "polygon: expected ident at line 1 column 2")),
    (dict(geometries=doc({k: v for k, v in B.items() if k != "b2"})),
     (ValueError, 'geometries: the packed site names "b2" but the group does not hold it')),
    (dict(context_geometry=doc({"c2": C["c2"]})),
     (ValueError, 'context-geometry: the packed site names "c1" but the group does not hold it')),
    (dict(ground_materials=json.dumps({"asphalt": {}, UUID: {}, "X" + UUID[1:]: {}, UUID.upper(): {}})),
     (ValueError, "ground_materials keys must be material names (e.g. 'asphalt', 'vegetation', 'water', 'concrete', "
                  f"'soil'), not UUIDs. UUID keys found: [\"{UUID}\", \"{UUID.upper()}\"]")),
    (dict(ground_geometry=TERRAIN, terrain_margin_m=-1.0), (ValueError, MARGIN.format("-1"))),
    (dict(ground_geometry=TERRAIN, terrain_margin_m=math.nan), (ValueError, MARGIN.format("NaN"))),
    (dict(ground_geometry=TERRAIN, terrain_margin_m=math.inf), (ValueError, MARGIN.format("inf"))),
    (dict(tile_ids="t00"), (TypeError, "argument 'tile_ids': a str is not accepted as a sequence")),
    (dict(building_ids="b1"), (TypeError, "argument 'building_ids': a str is not accepted as a sequence")),
    (dict(rows=[0, -1, 1, 1]), (OverflowError, "argument 'rows': can't convert negative int to unsigned")),
    (dict(building_offsets=[0, 24, 48, 2 ** 32]),
     (OverflowError, "argument 'building_offsets': out of range integral type conversion attempted")),
    (dict(cols=[0, 1, 0, 2 ** 64]), (OverflowError, "argument 'cols': int too big to convert")),
    (dict(building_coordinates=bytearray(8)),
     (TypeError, "argument 'building_coordinates': 'bytearray' object cannot be converted to 'PyBytes'")),
    (dict(terrain=5), (TypeError, "argument 'terrain': 'int' object cannot be converted to 'SiteTerrain'")),
    (dict(step_m="512"), (TypeError, "argument 'step_m': must be real number, not str")),
])
def test_constructor_refusals(over, expected):
    assert refusal(**over) == expected


def test_uuid_key_wait_for_the_build_after_the_document_checks():
    # A UUID key is a build refusal: a document that is not JSON is reported first.
    assert refusal(ground_materials=json.dumps({UUID: {}}), vegetation="{x")[1].startswith("vegetation:")


def test_terrain_handle_refusals():
    handle = qc.SiteTerrain(TERRAIN)
    assert refusal(ground_geometry="{}", terrain=handle) == (
        ValueError, "ground_geometry: give the document or the terrain handle, not both")
    for margin, text in ((-1.0, "-1"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")):
        assert refusal(terrain=handle, terrain_margin_m=margin) == (ValueError, MARGIN.format(text))
    # a handle whose terrain failed its check refuses with the handle's message
    assert refusal(terrain=qc.SiteTerrain('{"g":{"coordinates":[0,0,0],"indices":[]}}'))[0] is ValueError
    assert isinstance(make(terrain=handle, terrain_margin_m=5.0), qc.Site)


def test_builds_without_any_document_and_without_terrain_margin_effect():
    none = dict(geometries=None, context_geometry=None, ground_geometry=None, vegetation=None, ground_materials=None)
    assert isinstance(make(**none), qc.Site)
    # a margin means nothing without terrain, even one the slicer would refuse
    assert isinstance(make(terrain_margin_m=-1.0, **none), qc.Site)
    assert isinstance(make(terrain_margin_m=math.nan), qc.Site)
    # a polygon that is JSON but no polygon is read only by the vegetation and ground layers
    assert isinstance(make(polygon="[1, 2]", **none), qc.Site)
    assert isinstance(make(polygon='"x"'), qc.Site)


def test_builds_with_every_layer_from_str_bytes_and_any_sequence():
    full = dict(ground_geometry=TERRAIN, vegetation=VEGETATION, ground_materials=GROUND, terrain_margin_m=0.0)
    assert isinstance(make(**full), qc.Site)
    as_bytes = {k: v.encode() for k, v in full.items() if isinstance(v, str)}
    bi, bc, bo = packed(B)
    assert isinstance(make(geometries=doc(B).encode(), context_geometry=doc(C).encode(), polygon=POLYGON.encode(),
                           building_ids=tuple(bi), building_offsets=range(0, 73, 24), rows=(0, 0, 1, 1),
                           cols=range(0, 2) and [0, 1, 0, 1], **as_bytes), qc.Site)


def test_keyword_and_positional_forms_and_documentation():
    a = site_args()
    assert isinstance(qc.Site(*a.values()), qc.Site)
    assert isinstance(qc.Site(*list(a.values()), None, None), qc.Site)
    with pytest.raises(TypeError):
        qc.Site(*list(a.values())[:19])
    with pytest.raises(TypeError):
        qc.Site(**a, unknown=1)
    assert qc.Site.__doc__.startswith("One area site, read once, answering per tile range.")
    assert qc.Site.__text_signature__.startswith("(building_ids, building_coordinates, building_offsets,")
    assert qc.Site.__text_signature__.endswith("polygon, terrain_margin_m=None, terrain=None)")
    assert "Site" in qc.__all__


def test_tile_list_may_be_empty():
    assert isinstance(make(rows=[], cols=[], tile_ids=[]), qc.Site)
