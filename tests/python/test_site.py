"""The Site handle: construction from packed groups, the tile grid, group documents and terrain."""
import hashlib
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


# ---------------------------------------------------------------------------------------------
# Tile queries

R, D, RD = 6371000.0, 0.017453292519943295, 57.29577951308232


def tile_frame(row, col, inference, step, lon0, lat0):
    """The tile's frame relative to the site frame: scale, dx, dy."""
    x_sw, y_sw = (col + 0.5) * step - inference * 0.5, (row + 0.5) * step - inference * 0.5
    c0 = math.cos(lat0 * D)
    lon = (lon0 * D + x_sw / (c0 * R)) * RD
    lat = (lat0 * D + y_sw / R) * RD
    c1 = math.cos(lat * D)
    return c1 / c0, ((lon0 * D - lon * D) * R) * c1, (lat0 * D - lat * D) * R


def reanchored(coords, frame, skip=True):
    s, dx, dy = frame
    out = []
    for i in range(0, len(coords) // 3 * 3, 3):
        x, y, z = coords[i:i + 3]
        if not skip or s != 1.0:
            x = x * s
        if not skip or dx != 0.0:
            x = x + dx
        if not skip or dy != 0.0:
            y = y + dy
        out += [x, y, z]
    return out


def test_tile_ids_documents():
    s = make()
    assert s.tile_count() == 4
    assert s.tile_ids(0) == ('{"tile_id":"t00","members":["b1","b2"],"core":["b1"],"shrink_band":[],"demoted":[],'
                             '"context":["c1"],"solids_bbox":[100.0,80.0,630.0,110.0]}')
    assert s.tile_ids(tile=3) == ('{"tile_id":"t11","members":[],"core":[],"shrink_band":[],"demoted":[],'
                                  '"context":["c2"],"solids_bbox":null}')
    assert s.all_tile_ids() == "[" + ",".join(s.tile_ids(p) for p in range(4)) + "]"
    # no solids at all: null; ids that need escaping stay JSON
    bare = make(building_ids=['q"\\'], building_coordinates=struct.pack("<3d", 5, 5, 0), building_offsets=[0, 3],
                context_ids=[], context_coordinates=b"", context_offsets=[0], geometries=None, context_geometry=None)
    assert json.loads(bare.tile_ids(0))["members"] == ['q"\\']
    assert bare.tile_ids(1) == ('{"tile_id":"t01","members":[],"core":[],"shrink_band":[],"demoted":[],'
                                '"context":[],"solids_bbox":null}')
    assert make(rows=[], cols=[], tile_ids=[]).all_tile_ids() == "[]"


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.tile_ids(4), (ValueError, "tile index 4 is outside the 4 tiles")),
    (lambda s: s.tile_coords(4), (ValueError, "tile index 4 is outside the 4 tiles")),
    (lambda s: s.tile_ids(-1), (OverflowError, "argument 'tile': can't convert negative int to unsigned")),
    (lambda s: s.tile_coords(-1), (OverflowError, "argument 'tile': can't convert negative int to unsigned")),
    (lambda s: s.tile_ids("0"), (TypeError, "argument 'tile': 'str' object cannot be interpreted as an integer")),
    (lambda s: s.tile_coords(1.0), (TypeError, "argument 'tile': 'float' object cannot be interpreted as an integer")),
    (lambda s: s.identity(3, 2), (ValueError, "tiles 3..2 are not a range of the 4 tiles the site was assigned over")),
    (lambda s: s.bodies(3, 2), (ValueError, "tiles 3..2 are not a range of the 4 tiles the site was assigned over")),
    (lambda s: s.identity(0, 5), (ValueError, "tiles 0..5 are not a range of the 4 tiles the site was assigned over")),
    (lambda s: s.bodies(5, 5), (ValueError, "tiles 5..5 are not a range of the 4 tiles the site was assigned over")),
    (lambda s: s.identity(-1, 2), (OverflowError, "argument 'start': can't convert negative int to unsigned")),
    (lambda s: s.bodies(0, "2"), (TypeError, "argument 'end': 'str' object cannot be interpreted as an integer")),
    (lambda s: s.identity(0, 2 ** 64), (OverflowError, "argument 'end': int too big to convert")),
])
def test_query_refusals(call, expected):
    with pytest.raises(Exception) as e:
        call(make())
    assert (e.type, str(e.value)) == expected


def test_unowned_and_undecidable_context():
    # a context entry with an empty range has no box: listed, and kept in every tile's context
    ci, cc, co = packed(C)
    s = make(context_ids=ci + ["cx"], context_offsets=co + [co[-1]],
             context_geometry=json.dumps(dict(json.loads(doc(C)), cx={"coordinates": []})))
    assert s.undecidable_context() == ["cx"]
    assert all("cx" in json.loads(s.tile_ids(p))["context"] for p in range(4))
    assert s.unowned() == []
    assert make().undecidable_context() == []


def test_tile_coords_oracle_and_identity_frame():
    s = make()
    for p, (row, col) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        members = json.loads(s.tile_ids(p))["members"]
        frame = tile_frame(row, col, 512.0, 512.0, 8.54, 47.37)
        want, offsets = [], [0]
        for m in members:
            want += reanchored(B[m][0], frame)
            offsets.append(len(want))
        coords, offs = s.tile_coords(p)
        assert coords == struct.pack(f"<{len(want)}d", *want)
        assert offs == struct.pack(f"<{len(offsets)}I", *offsets)
    # at the origin (0, 0) tile (0, 0) has the identity frame: the packed bytes come back unchanged
    signed = {"n": ([-0.0, 10.0, -0.0, 5.0, -0.0, 2.0, 1.0, 2.0, 3.0], [0, 1, 2])}
    ni, nc, no = packed(signed)
    at_origin = make(building_ids=ni, building_coordinates=nc, building_offsets=no, site_lon=0.0, site_lat=0.0,
                     geometries=None, context_geometry=None)
    assert tile_frame(0, 0, 512.0, 512.0, 0.0, 0.0) == (1.0, 0.0, 0.0)
    assert at_origin.tile_coords(0) == (nc, struct.pack("<2I", 0, 9))
    assert at_origin.tile_coords(1) == (b"", struct.pack("<I", 0))


def mesh_leaf(coords, indices):
    pre = b"ql-geo/entity/mesh/v1" + struct.pack("<Q", 4 * len(coords)) + struct.pack(f"<{len(coords)}f", *coords)
    return hashlib.sha256(pre + struct.pack("<Q", 4 * len(indices)) + struct.pack(f"<{len(indices)}i", *indices)).hexdigest()


def composed(leaves):
    body = b"".join(sorted(h.encode() for h in leaves))
    return hashlib.sha256(b"ql-geo/tile/v1" + struct.pack("<Q", len(leaves)) + body).hexdigest()


def test_identity_oracle():
    full = dict(ground_geometry=TERRAIN, vegetation=VEGETATION, ground_materials=GROUND)
    s = make(**full)
    present, hashes = s.identity(0, 4)
    assert len(present) == 4 and len(hashes) == 8
    for p, (row, col) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        ids = json.loads(s.tile_ids(p))
        frame = tile_frame(row, col, 512.0, 512.0, 8.54, 47.37)
        g = [mesh_leaf(reanchored(B[m][0], frame), B[m][1]) for m in ids["members"]]
        c = [mesh_leaf(reanchored(C[m][0], frame, skip=False), C[m][1]) for m in ids["context"]]
        assert hashes[2 * p:2 * p + 2] == [composed(g) if g else "", composed(c) if c else ""]
        assert present[p] & 0b11100000 == 0
        assert present[p] & 1 == (1 if g else 0) and present[p] & 2 == (2 if c else 0)
        assert present[p] & 4  # the terrain reaches every tile
        # one tile alone is the same answer, computed on the calling thread
        assert s.identity(p, p + 1) == (present[p:p + 1], hashes[2 * p:2 * p + 2])
    assert present[0] & 8 and present[0] & 16  # the tree and the asphalt patch lie in tile t00
    assert not present[3] & 8 and not present[3] & 16
    assert s.identity(2, 2) == (b"", [])
    assert s.identity(4, 4) == (b"", [])
    assert make(geometries=None, context_geometry=None).identity(0, 4) == (b"\0\0\0\0", [""] * 8)


def test_member_without_indices_is_present_without_hash():
    s = make(context_geometry=json.dumps({"c1": {"coordinates": C["c1"][0]}, "c2": {"coordinates": C["c2"][0]}}))
    present, hashes = s.identity(3, 4)
    assert present == b"\x02" and hashes == ["", ""]


def test_bodies_arena():
    s = make(ground_geometry=TERRAIN, vegetation=VEGETATION, ground_materials=GROUND)
    for t in range(5):
        assert s.bodies(t, t) == (b"", b"\0\0\0\0", [])
        assert s.bodies(start=t, end=t) == (b"", b"\0\0\0\0", [])
    whole, offsets, hashes = s.bodies(0, 4)
    offs = struct.unpack(f"<{len(offsets) // 4}I", offsets)
    assert len(offs) == 21 and offs[0] == 0 and offs[-1] == len(whole) and len(hashes) == 20
    present, ids = s.identity(0, 4)
    for k in range(4):
        one, one_offsets, one_hashes = s.bodies(k, k + 1)
        o = struct.unpack("<6I", one_offsets)
        assert o[0] == 0 and len(one_hashes) == 5
        # the same tile inside the larger range: same slot bytes, offsets shifted
        base = offs[5 * k]
        assert [x + base for x in o] == list(offs[5 * k:5 * k + 6])
        assert one == whole[base:offs[5 * k + 5]]
        assert one_hashes == hashes[5 * k:5 * k + 5]
        # the geometries slot hash is the identity hash
        assert one_hashes[0] == ids[2 * k]
    # a group the site does not carry: zero bytes, hash ""
    bare, bare_offsets, bare_hashes = make(ground_geometry=None).bodies(0, 1)
    o = struct.unpack("<6I", bare_offsets)
    assert o[3] - o[2] == 0 and bare_hashes[2] == ""


def test_lone_surrogate_in_building_ids_keeps_the_encoding_error_and_names_the_argument():
    bi, bc, bo = packed(B)
    with pytest.raises(UnicodeEncodeError) as e:
        make(building_ids=bi[:-1] + ["b\ud800"])
    assert "argument 'building_ids': surrogates not allowed" in str(e.value)


def nan_building(k, ordinate):
    c, i = box(300, 300, 10, 10, 5)
    c = list(c)
    c[3 * 2 + ordinate] = float("nan") if ordinate < 2 else float("inf")
    meshes = dict(B, **{k: (c, i)})
    bi, bc, bo = packed(meshes)
    return dict(building_ids=bi, building_coordinates=bc, building_offsets=bo, geometries=doc(meshes))


@pytest.mark.parametrize("over, text", [
    (dict(step_m=0.0), "step_m must be finite and greater than 0 (got 0)"),
    (dict(step_m=-512.0), "step_m must be finite and greater than 0 (got -512)"),
    (dict(step_m=float("nan")), "step_m must be finite and greater than 0 (got NaN)"),
    (dict(tile_ids=["t00", "t01", "t10", "t01"]), "tile id 't01' is listed more than once"),
    (nan_building("bx", 0), "buildings: building 'bx' has an x or y coordinate that is not finite, so no tile can "
                            "hold it"),
    (nan_building("by", 1), "buildings: building 'by' has an x or y coordinate that is not finite, so no tile can "
                            "hold it"),
])
def test_a_site_no_tile_could_answer_for_is_refused(over, text):
    assert refusal(**over) == (ValueError, text)


def test_a_building_with_an_infinite_height_is_still_placed():
    site = make(**dict(nan_building("bz", 2), geometries=None))  # only its plan position places it
    assert "bz" in json.loads(site.tile_ids(0))["members"]
