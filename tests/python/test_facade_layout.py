import hashlib
import json
import math
import struct

import pytest

import quenlor_core as q

BOX = {"coordinates": [0, 0, 0, 10, 0, 0, 10, 8, 0, 0, 8, 0, 0, 0, 12, 10, 0, 12, 10, 8, 12, 0, 8, 12],
       "indices": [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6,
                   3, 0, 4, 3, 4, 7]}
FLAT = {"coordinates": [-20, -20, 0, 60, -20, 0, 60, 28, 0, -20, 28, 0], "indices": [0, 1, 2, 0, 2, 3]}


def shifted(mesh, dx):
    c = list(mesh["coordinates"])
    for k in range(0, len(c), 3):
        c[k] += dx
    return {"coordinates": c, "indices": mesh["indices"]}


BUILDINGS = {"a": BOX, "b": shifted(BOX, 25)}


def handle(**request):
    doc = {"buildings": BUILDINGS, "gridSize": 1.0}
    doc.update(request)
    return q.synthesize_facade_layout_handle(json.dumps(doc))


def key_of(fields):
    out = b"ql-geo/facade-layout-key/v1" + struct.pack("<I", fields["surfgrid_version"])
    core = fields["core_version"].encode()
    out += struct.pack("<Q", len(core)) + core + struct.pack("<Q", len(fields["jobs"]))
    for job in fields["jobs"]:
        for text in (job["job_id"], job["sensor_layout_hash"]):
            b = text.encode()
            out += struct.pack("<Q", len(b)) + b
    return hashlib.sha256(out).hexdigest()


def test_fields_shape_key_and_versions():
    f = handle(jobs=[{"jobId": "one", "activeIds": ["a"]}, {"jobId": "two", "activeIds": ["b", "ghost"]}]).fields()
    assert list(f) == ["layout_key", "surfgrid_version", "core_version", "synth_params", "jobs"]
    assert list(f["synth_params"]) == ["mode", "grid_size", "offset", "max_sensors", "partial_cells", "min_coverage",
                                       "mesh_cleaning"]
    assert f["synth_params"] == {"mode": "facades", "grid_size": 1.0, "offset": 0.0, "max_sensors": 262144,
                                 "partial_cells": True, "min_coverage": 0.05, "mesh_cleaning": "auto"}
    assert list(f["jobs"][0]) == ["points", "normals", "cell_area", "cell_tris", "cell_tris_offsets", "frames",
                                  "entity_hashes", "sensor_layout_hash", "warnings", "culled_below_terrain",
                                  "job_id", "has_terrain"]
    assert [j["job_id"] for j in f["jobs"]] == ["one", "two"]
    assert f["layout_key"] == key_of(f)
    assert f["core_version"] == q.__core_version__ == "0.4.0"
    assert f["surfgrid_version"] == 7


def test_one_job_equals_synthesize_surfaces():
    f = handle(offset=0.1).fields()
    assert [j["job_id"] for j in f["jobs"]] == ["job-0"]
    job = f["jobs"][0]
    want = q.synthesize_surfaces(json.dumps(BUILDINGS), "facades", 1.0, 0.1, 262144, return_buffers=True,
                                 emit_cell_tris=False)
    for k, v in want.items():
        assert job[k] == v, k
    assert job["has_terrain"] is False and job["culled_below_terrain"] == 0


def test_ground_enters_the_hash_and_terrain_count():
    f = handle(ground={"g": FLAT}, terrainAlignment="as-is").fields()
    job = f["jobs"][0]
    want = q.synthesize_surfaces_on_terrain(json.dumps(BUILDINGS), "facades", 1.0, 0.0, 262144, FLAT["coordinates"],
                                            FLAT["indices"], return_buffers=True, emit_cell_tris=False)
    assert job["sensor_layout_hash"] == want["sensor_layout_hash"] and job["points"] == want["points"]
    assert job["has_terrain"] is True
    # An absent alignment seats exactly as "auto-align".
    assert handle(ground={"g": FLAT}).fields() == handle(ground={"g": FLAT}, terrainAlignment="auto-align").fields()


def reanchored(mesh, site, tile):
    k, r = 0.017453292519943295, 6371000.0
    (lon0, lat0), (lon1, lat1) = site, tile
    c0, c1 = math.cos(lat0 * k), math.cos(lat1 * k)
    s = c1 / c0
    dx = ((lon0 * k - lon1 * k) * r) * c1
    dy = (lat0 * k - lat1 * k) * r
    c = list(mesh["coordinates"])
    for i in range(0, len(c), 3):
        c[i] = c[i] * s + dx
        c[i + 1] = c[i + 1] + dy
    return {"coordinates": c, "indices": mesh["indices"]}


def test_tiled_job_equals_the_untiled_request_reanchored_by_hand():
    site, tile = [13.4, 52.5], [13.4002, 52.5001]
    tiled = handle(siteOrigin=site, jobs=[{"jobId": "t", "tileOrigin": tile}]).fields()["jobs"][0]
    moved = {k: reanchored(v, site, tile) for k, v in BUILDINGS.items()}
    doc = {"buildings": moved, "gridSize": 1.0, "jobs": [{"jobId": "t"}]}
    plain = q.synthesize_facade_layout_handle(json.dumps(doc)).fields()["jobs"][0]
    assert tiled == plain
    same = handle(siteOrigin=site, jobs=[{"jobId": "t", "tileOrigin": site}]).fields()["jobs"][0]
    assert same == handle(jobs=[{"jobId": "t"}]).fields()["jobs"][0]


def test_two_calls_equal_but_distinct():
    h = handle()
    a, b = h.fields(), h.fields()
    assert a == b and a is not b
    a["jobs"][0]["job_id"] = "changed"
    assert h.fields() == b


def test_handle_class_cannot_be_called():
    with pytest.raises(TypeError):
        q.FacadeLayoutHandle()
    assert q.FacadeLayoutHandle.__doc__ == ("A rebuilt layout, held so `to_bytes()` can export the SAME layout later\n"
                                            "without a second synthesis pass (see the module docs).")


P = "facade layout request: "
TILED = " -- both are required together for a tiled rebuild, or neither for the untiled case"
CAP = ("max_sensors 4294967296 exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, "
       "because wasm32 would narrow it to a different value (and therefore a different cache key)")
CASES = [
    (dict(jobs=[]), "synthesize_facade_layout: at least one job is required"),
    (dict(jobs=None), P + "'jobs' must be an array"),
    (dict(jobs=[{"jobId": "x"}, {"jobId": "y"}]),
     'synthesize_facade_layout: building "a" is claimed by both job "x" and job "y" -- jobs\' active_ids must not '
     'overlap'),
    (dict(jobs=[{"jobId": "x", "activeIds": ["a", "a"]}, {"jobId": "y", "activeIds": ["b"]}]),
     'synthesize_facade_layout: building "a" is claimed by both job "x" and job "x" -- jobs\' active_ids must not '
     'overlap'),
    (dict(jobs=[1]), P + "each job must be an object"),
    (dict(jobs=[{"activeIds": []}]), P + "each job needs a 'jobId' string"),
    (dict(jobs=[{"jobId": "x", "activeIds": [1]}]), P + "'activeIds' must be strings"),
    (dict(jobs=[{"jobId": "x", "activeIds": "a"}]), P + "'activeIds' must be an array"),
    (dict(maxSensors=4294967296), CAP),
    (dict(surfgridVersion=4294967296), P + "'surfgridVersion' 4294967296 exceeds 2**32-1"),
    (dict(surfgridVersion=-1), P + "'surfgridVersion' must be a non-negative integer, got -1"),
    (dict(surfgridVersion="7"), P + "'surfgridVersion' must be a non-negative integer, got \"7\""),
    (dict(surfgridVersion=4), "surfgrid-version 4 is not supported (expected 5 to 7)"),
    (dict(siteOrigin=[1, 2, 3]), P + "'siteOrigin' must be [lon, lat]"),
    (dict(siteOrigin=[1, "a"]), P + "'siteOrigin[1]' must be a number"),
    (dict(siteOrigin=["a", 1]), P + "'siteOrigin[0]' must be a number"),
    (dict(siteOrigin="here"), P + "'siteOrigin' must be [lon, lat] or null"),
    (dict(siteOrigin=[1, 2]), 'synthesize_facade_layout: job "job-0" has no tile_origin but the request gives '
                              'site_origin' + TILED),
    (dict(jobs=[{"jobId": "t", "tileOrigin": [1, 2]}]),
     'synthesize_facade_layout: job "t" gives a tile_origin but the request has no site_origin' + TILED),
    (dict(siteOrigin=[1, 2], jobs=[{"jobId": "t", "tileOrigin": [1, 90]}]),
     'job "t": frame origin latitude 90 is polar: the east-west scale vanishes there'),
    (dict(terrainAlignment="sideways"),
     'terrain-alignment: unrecognized value "sideways"; accepted values are "auto-align", "assume-aligned", "as-is"'),
    (dict(terrainAlignment=1), P + "'terrainAlignment' must be a string or null"),
    (dict(mode="roof"), "invalid mode 'roof' (expected one of: facades, roofs, all)"),
    (dict(mode=1), P + "'mode' must be a string"),
    (dict(meshCleaning="AUTO"), "invalid mesh-cleaning 'AUTO' (expected one of: auto, off)"),
    (dict(emitCellTris=1), P + "'emitCellTris' must be a boolean"),
    (dict(gridSize=None), P + "'gridSize' must be a number"),
    (dict(buildings=[]), P + "'buildings' must be an object"),
    (dict(ground=[]), P + "'ground' must be an object or null"),
]


@pytest.mark.parametrize("request_fields,message", CASES)
def test_request_refusals(request_fields, message):
    with pytest.raises(ValueError) as e:
        handle(**request_fields)
    assert str(e.value) == message


def test_tile_latitude_91_is_an_invalid_origin():
    with pytest.raises(ValueError) as e:
        handle(siteOrigin=[1, 2], jobs=[{"jobId": "t", "tileOrigin": [1, 91]}])
    assert str(e.value).startswith('job "t": ') and "91" in str(e.value)


@pytest.mark.parametrize("value", [-1, 1.5, "9"])
def test_max_sensors_fallbacks(value):
    assert handle(maxSensors=value).fields()["synth_params"]["max_sensors"] == 262144


@pytest.mark.parametrize("text,message", [
    ("{", P + "EOF while parsing an object at line 1 column 1"),
    ("[]", P + "must be a JSON object"),
])
def test_documents_that_are_not_requests(text, message):
    with pytest.raises(ValueError) as e:
        q.synthesize_facade_layout_handle(text)
    assert str(e.value) == message


def test_bytes_accepted_and_other_types_refused():
    doc = json.dumps({"buildings": BUILDINGS, "gridSize": 1.0})
    assert q.synthesize_facade_layout_handle(doc.encode()).fields() == q.synthesize_facade_layout_handle(doc).fields()
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        q.synthesize_facade_layout_handle(bytearray(doc.encode()))
