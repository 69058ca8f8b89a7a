import hashlib
import json
import struct

import pytest

import quenlor_core as q

BOX = {"coordinates": [0, 0, 0, 10, 0, 0, 10, 8, 0, 0, 8, 0, 0, 0, 12, 10, 0, 12, 10, 8, 12, 0, 8, 12],
       "indices": [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                   3, 0, 4, 3, 4, 7]}
FLAT = {"coordinates": [-20, -20, 0, 30, -20, 0, 30, 28, 0, -20, 28, 0], "indices": [0, 1, 2, 0, 2, 3]}
ARGS = ("facades", 1.0, 0.1, 100000)
KW = dict(partial_cells=True, min_coverage=0.05)
CAP = ("max_sensors 4294967296 exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, "
       "because wasm32 would narrow it to a different value (and therefore a different cache key)")


def capture(geometries, ground=None, alignment=None, **extra):
    doc = {"v": 1, "geometries": geometries, "ground-geometry": ground}
    if alignment is not None:
        doc["terrain-alignment"] = alignment
    doc.update(extra)
    return json.dumps(doc).encode()


def moved(mesh, dz):
    c = list(mesh["coordinates"])
    for k in range(2, len(c), 3):
        c[k] += dz
    return {"coordinates": c, "indices": mesh["indices"]}


def from_capture(data, *args, **kw):
    merged = dict(KW)
    merged.update(kw)
    return q.synthesize_surfaces_from_capture(data, *(args or ARGS), **merged)


def framed(text):
    return struct.pack("<Q", len(text)) + text.encode()


def canon(x):
    return struct.pack("<d", 0.0 if x == 0.0 else x)


def mesh_leaf(coords, indices):
    c = struct.pack(f"<{len(coords)}f", *coords)
    i = struct.pack(f"<{len(indices)}i", *indices)
    return hashlib.sha256(b"ql-geo/entity/mesh/v1" + struct.pack("<Q", len(c)) + c + struct.pack("<Q", len(i)) + i
                          ).hexdigest()


def layout_hash(leaves, mode, grid, offset, cap, terrain=None, partial=True, cover=0.05, cleaning="auto", version=7):
    head = b"ql-geo/sensor-layout/v1" + struct.pack("<IQ", version, len(leaves)) + b"".join(x.encode() for x in leaves)
    body = (b"\x01" + terrain.encode()) if terrain is not None else b"\x00"
    body += framed(mode) + canon(grid) + canon(offset) + canon(cover) + struct.pack("<Q", cap) + bytes([partial])
    return hashlib.sha256(head + body + framed(cleaning)).hexdigest()


def test_capture_without_terrain_equals_synthesize_surfaces_and_its_layout_preimage():
    got = from_capture(capture({"b": BOX}))
    want = q.synthesize_surfaces(json.dumps({"b": BOX}), *ARGS, return_buffers=True, **KW)
    assert got == want
    assert got["entity_hashes"] == [mesh_leaf(BOX["coordinates"], BOX["indices"])]
    assert got["sensor_layout_hash"] == layout_hash(got["entity_hashes"], *ARGS)
    assert "culled_below_terrain" not in got


def test_capture_on_flat_terrain_mixes_the_terrain_leaf():
    got = from_capture(capture({"b": BOX}, {"g": FLAT}, "as-is"))
    want = q.synthesize_surfaces_on_terrain(json.dumps({"b": BOX}), *ARGS, FLAT["coordinates"], FLAT["indices"],
                                            return_buffers=True, **KW)
    assert got == want
    terrain = mesh_leaf(FLAT["coordinates"], FLAT["indices"])
    assert got["sensor_layout_hash"] == layout_hash(got["entity_hashes"], *ARGS, terrain=terrain)
    assert got["culled_below_terrain"] == 0


def test_terrain_numbers_keep_double_precision_in_the_hash():
    fine = {"coordinates": [-20, -20, 0.1, 30, -20, 0.1, 30, 28, 0.1, -20, 28, 0.1], "indices": FLAT["indices"]}
    got = from_capture(capture({"b": BOX}, {"g": fine}))
    want = q.synthesize_surfaces_on_terrain(json.dumps({"b": BOX}), *ARGS, fine["coordinates"], fine["indices"],
                                            return_buffers=True, **KW)
    assert got["sensor_layout_hash"] == want["sensor_layout_hash"]


def test_seating_moves_the_box_onto_the_terrain():
    high = moved(BOX, 3.0)
    as_is = from_capture(capture({"b": moved(BOX, -0.5)}, {"g": FLAT}, "as-is"))
    seated = from_capture(capture({"b": high}, {"g": FLAT}, "auto-align"))
    assert seated == as_is
    unseated = from_capture(capture({"b": high}, {"g": FLAT}, "as-is"))
    assert from_capture(capture({"b": high}, {"g": FLAT}, "assume-aligned")) == unseated
    assert from_capture(capture({"b": high}, {"g": FLAT})) == unseated
    assert unseated != seated


def test_ground_as_empty_object_is_no_terrain():
    got = from_capture(capture({"b": BOX}, {}))
    assert got == from_capture(capture({"b": BOX}))


def test_legacy_text_equals_synthesize_surfaces_on_terrain():
    got = from_capture(capture({"b": BOX}, {"g": FLAT}), return_buffers=False)
    want = q.synthesize_surfaces_on_terrain(json.dumps({"b": BOX}), *ARGS, FLAT["coordinates"], FLAT["indices"], **KW)
    assert isinstance(got, str) and got == want
    assert from_capture(capture({"b": BOX}), return_buffers=False, surfgrid_version=7) == q.synthesize_surfaces(
        json.dumps({"b": BOX}), *ARGS, **KW)


def test_flags_drop_the_optional_columns():
    got = from_capture(capture({"b": BOX}), emit_cell_tris=False, partial_cells=False)
    assert got["cell_tris"] is None and got["cell_tris_offsets"] is None and got["cell_area"] is None
    compact = from_capture(capture({"b": BOX}), compact_cells=True)
    assert compact["cells_missing"] == 2**64 - 1


def test_max_sensors_ceiling():
    assert from_capture(capture({"b": BOX}), "facades", 1.0, 0.1, 4294967295)["points"]
    with pytest.raises(ValueError) as e:
        from_capture(capture({"b": BOX}), "facades", 1.0, 0.1, 4294967296)
    assert str(e.value) == CAP


ALIGN = ('terrain-alignment: unrecognized value "sideways"; accepted values are "auto-align", "assume-aligned", '
         '"as-is"')

FAILURES = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"[]", "facade capture must be a JSON object"),
    (capture({"b": BOX}, v=2), "unsupported facade capture version"),
    (b'{"v":1,"geometries":[],"ground-geometry":null}', "facade capture geometries must be an object"),
    (b'{"v":1,"geometries":{}}', "facade capture ground-geometry must be an object or null"),
    (capture({"b": BOX}, {"g": {"coordinates": [0, 0]}}),
     'ground geometry "g": coordinates length not a multiple of 3'),
    (capture({"b": BOX}, {"g": {"coordinates": [0, 0, 0], "indices": []}}),
     "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (capture({"b": BOX}, {"g": FLAT}, "sideways"), ALIGN),
    (capture({"b": {"coordinates": [0, 0]}}), "mesh b: coordinates length not a multiple of 3"),
    (capture({"b": {"coordinates": [0, 0], "indices": []}}, {"g": FLAT}, "auto-align"),
     'geometry "b": coordinates length not a multiple of 3'),
]


@pytest.mark.parametrize("data,message", FAILURES)
def test_failures(data, message):
    with pytest.raises(ValueError) as e:
        from_capture(data)
    assert str(e.value) == message


def test_unrecognised_alignment_without_terrain_is_ignored():
    assert from_capture(capture({"b": BOX}, None, "sideways")) == from_capture(capture({"b": BOX}))
    assert from_capture(capture({"b": BOX}, {}, "sideways")) == from_capture(capture({"b": BOX}))


@pytest.mark.parametrize("args,kw,message", [
    (("roof", 1.0, 0.1, 10), {}, "invalid mode 'roof' (expected one of: facades, roofs, all)"),
    (ARGS, dict(mesh_cleaning="AUTO"), "invalid mesh-cleaning 'AUTO' (expected one of: auto, off)"),
    (ARGS, dict(compact_cells=True, return_buffers=False), "compact_cells requires return_buffers=true"),
    (ARGS, dict(surfgrid_version=8), "surfgrid-version 8 is not supported (expected 5 to 7)"),
    (ARGS, dict(surfgrid_version=4), "surfgrid-version 4 is not supported (expected 5 to 7)"),
    (ARGS, dict(surfgrid_version=6, return_buffers=False), "surfgrid_version requires return_buffers=True"),
])
def test_parameter_refusals(args, kw, message):
    with pytest.raises(ValueError) as e:
        from_capture(capture({"b": BOX}), *args, **kw)
    assert str(e.value) == message


def test_compact_cells_refused_before_reading_the_capture():
    with pytest.raises(ValueError, match="compact_cells"):
        from_capture(b"not json", compact_cells=True, return_buffers=False)


def test_older_versions_with_buffers():
    assert from_capture(capture({"b": BOX}), surfgrid_version=6)["sensor_layout_hash"] == layout_hash(
        [mesh_leaf(BOX["coordinates"], BOX["indices"])], *ARGS, version=6)


@pytest.mark.parametrize("data", [bytearray(capture({"b": BOX})), capture({"b": BOX}).decode()])
def test_capture_must_be_bytes(data):
    with pytest.raises(TypeError):
        from_capture(data)


def test_keyword_only_arguments_are_required():
    with pytest.raises(TypeError, match="partial_cells"):
        q.synthesize_surfaces_from_capture(capture({"b": BOX}), *ARGS, min_coverage=0.05)
    with pytest.raises(TypeError, match="min_coverage"):
        q.synthesize_surfaces_from_capture(capture({"b": BOX}), *ARGS, partial_cells=True)
    with pytest.raises(TypeError):
        q.synthesize_surfaces_from_capture(capture({"b": BOX}), *ARGS, True, 0.05)
