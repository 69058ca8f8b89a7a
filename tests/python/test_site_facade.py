"""The facade job methods of Site: planning a tile range's facade jobs."""
import json
import struct

import pytest

import quenlor_core as qc


def box(x0, y0, w=20.0, d=10.0, h=15.0):
    c = []
    for z in (0.0, h):
        c += [x0, y0, z, x0 + w, y0, z, x0 + w, y0 + d, z, x0, y0 + d, z]
    idx = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return c, idx


WALLS = {"a": box(100, 100), "b": box(300, 100)}
POLYGON = json.dumps({"type": "Polygon", "coordinates": [[[8.54, 47.37], [8.55, 47.37], [8.55, 47.38], [8.54, 47.37]]]})


def one_tile_site(meshes=WALLS, ground=None):
    ids, coords, offs = [], [], [0]
    for k, (c, _) in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    geometries = json.dumps({k: {"coordinates": c, "indices": i} for k, (c, i) in meshes.items()})
    return qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], [0], [0], ["T"], 512.0, 768.0,
                   512.0, 8.54, 47.37, geometries, None, ground, None, None, POLYGON)


def plan(site, request, start=0, end=1):
    return json.loads(site.facade_batches(start, end, json.dumps(request)))


def record(ids, count, saved, key):
    return {"tile_index": 0, "active_ids": ids, "sensor_count": count, "saved_key": saved, "key": key}


LEGACY = {"policy_version": 1, "grid_size": 1.0}
EXACT = {"policy_version": 2, "mode": "facades"}


def test_legacy_estimate_keys_by_tile_and_run_position():
    site = one_tile_site()
    out = site.facade_batches(0, 1, json.dumps(dict(LEGACY, max_estimated_sensors=1e9)))
    assert out == '[{"tile_index":0,"active_ids":["a","b"],"sensor_count":null,"saved_key":null,"key":"T"}]'
    assert plan(site, dict(LEGACY, max_estimated_sensors=1500)) == [
        record(["a"], None, None, "T#batch0"), record(["b"], None, None, "T#batch1")]
    assert site.facade_batches(0, 0, json.dumps(dict(LEGACY, max_estimated_sensors=1)).encode()) == "[]"


def test_exact_policy_counts_and_cap():
    site = one_tile_site()
    [whole] = plan(site, EXACT)
    total = whole["sensor_count"]
    assert whole == record(["a", "b"], total, None, "T") and total > 0 and total % 2 == 0
    assert plan(site, dict(EXACT, max_sensors_per_job=total // 2)) == [
        record(["a"], total // 2, None, "T#batch0"), record(["b"], total // 2, None, "T#batch1")]


def test_replay_in_key_order_without_recount():
    site = one_tile_site()
    saved = [{"active_ids": ["b"], "tile_index": 0, "key": "T#batch10", "sensor_count": 5},
             {"active_ids": [], "tile_index": 0, "key": "T#batch9", "sensor_count": 0},
             {"active_ids": ["a"], "tile_index": 0, "key": "T", "sensor_count": 7}]
    assert plan(site, dict(EXACT, saved=saved)) == [
        record(["a"], 7, "T", "T"), record([], 0, "T#batch9", "T#batch9"), record(["b"], 5, "T#batch10", "T#batch10")]


MISMATCH = "saved exact facade membership does not match selected geometry"


@pytest.mark.parametrize("saved", [
    [],
    [{"active_ids": ["a"], "tile_index": 0, "key": "T", "sensor_count": 1}],
    # one building claimed by two jobs would be sensed twice
    [{"active_ids": ["a", "b"], "tile_index": 0, "key": "T#batch0", "sensor_count": 1},
     {"active_ids": ["b"], "tile_index": 0, "key": "T#batch1", "sensor_count": 1}],
])
def test_replay_refusals(saved):
    with pytest.raises(ValueError, match=MISMATCH):
        plan(one_tile_site(), dict(EXACT, saved=saved))


def test_saved_ownership_needs_the_tile_to_hold_the_building():
    # A legacy record naming a tile outside the site, or a tile without the building, does not take
    # the building away from its own tile.
    site = one_tile_site()
    for rec in ({"active_ids": ["a"], "tile_index": 7, "key": "x"},
                {"active_ids": ["zz", "a"], "tile_index": 0, "key": "x"}):
        assert plan(site, dict(LEGACY, max_estimated_sensors=1e9, saved=[rec])) == [record(["a", "b"], None, None, "T")]


@pytest.mark.parametrize("request_text, message", [
    ("{", "EOF while parsing an object at line 1 column 1"),
    ("[]", "facade batch request must be an object"),
    ('{"policy_version":2.0}', "facade batch policy_version must be an unsigned integer"),
    ('{"policy_version":3}', "unknown facade batching policy 3"),
    ('{"policy_version":2,"max_sensors_per_job":1e300}',
     "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 1" + "0" * 300),
    ('{"policy_version":2,"saved":[{"active_ids":[],"tile_index":0,"key":"T#batch01","sensor_count":0}]}',
     'invalid saved exact batch key "T#batch01"'),
    ('{"policy_version":2,"mode":"facades","max_sensors":4294967296}', "facade batch max_sensors is too large"),
])
def test_request_refusals(request_text, message):
    with pytest.raises(ValueError) as e:
        one_tile_site().facade_batches(0, 1, request_text)
    assert str(e.value) == message


def test_arguments_and_range():
    site = one_tile_site()
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        site.facade_batches(0, 1, None)
    with pytest.raises(OverflowError):
        site.facade_batches(-1, 1, "{}")
    # the range is reported only once the request was read
    with pytest.raises(ValueError, match="facade batch mode must be a string"):
        site.facade_batches(0, 5, '{"policy_version":2}')
    with pytest.raises(ValueError, match=r"facade tiles 0\.\.5 are outside the 1-tile site"):
        site.facade_batches(start=0, end=5, request_json=json.dumps(EXACT))


LIMITS = dict(max_total_bytes=1 << 30, max_metadata_bytes=1 << 24, max_meshes=1000, max_instances=1000)
GROUND = json.dumps({"g": {"coordinates": [-1000, -1000, 0, 2000, -1000, 0, 2000, 2000, 0, -1000, 2000, 0],
                           "indices": [0, 1, 2, 0, 2, 3]}})


def test_frames_request_checks():
    site = one_tile_site()
    cases = [
        (dict(max_total_bytes=1), ValueError, "facade_frames() needs all four artifact limits, or none"),
        (dict(max_meshes=1), ValueError, "facade_frames() needs all four artifact limits, or none"),
        (dict(colour=1), TypeError, 'facade_frames() got an unexpected keyword argument "colour"'),
        (dict(capture=True, terrain_alignment=5), TypeError, "terrain_alignment"),
        (dict(artifact=True), ValueError, "facade_frames(artifact=True) needs the four artifact limits"),
        (dict(body=1), TypeError, "body"),
    ]
    for kwargs, kind, text in cases:
        with pytest.raises(kind) as e:
            site.facade_frames([(0, ["a"])], **kwargs)
        assert text in str(e.value), kwargs
    with pytest.raises(TypeError):
        site.facade_frames("ab")
    with pytest.raises(TypeError, match="jobs"):
        site.facade_frames([[0, ["a"]]])
    # limits without an artifact are ignored; an alignment without a capture too
    assert site.facade_frames([(0, ["a"])], terrain_alignment="as-is", **LIMITS) == [{}]


def test_frames_per_job_answers():
    site = one_tile_site(ground=GROUND)
    assert site.facade_frames([]) == []
    out = site.facade_frames([(0, ["a"]), (1, ["a"]), (0, ["b", "zz"]), (0, [])], body=True, identity=True,
                             capture=True, artifact=True, **LIMITS)
    assert out[1] == {"error": "facade tile 1 is outside the site"}
    first = out[0]
    assert list(first) == ["body", "identity", "capture", "artifact"]
    body, offsets, hashes = first["body"]
    ends = struct.unpack("<6I", offsets)
    assert ends[0] == 0 and ends[-1] == len(body) and len(hashes) == 5
    assert list(json.loads(body[ends[0]:ends[1]])) == ["a"]
    assert "b" in json.loads(body[ends[1]:ends[2]])
    present, (target_hash, context_hash) = first["identity"]
    assert present & 7 == 7 and len(target_hash) == 64 and len(context_hash) == 64 and target_hash != context_hash
    capture = json.loads(first["capture"])
    assert list(capture) == ["v", "geometries", "ground-geometry"] and capture["v"] == 1
    assert list(capture["geometries"]) == ["a"] and list(capture["ground-geometry"]) == ["g"]
    art = first["artifact"]
    assert list(art) == ["frame", "frame_byte_length", "metadata_byte_length", "mesh_count", "instance_count",
                         "target_ids"]
    assert art["frame_byte_length"] == len(art["frame"]) and art["target_ids"] == ["a"]
    # ids outside the tile are left out; an empty id list is served
    assert list(json.loads(out[2]["capture"])["geometries"]) == ["b"]
    assert json.loads(out[3]["capture"])["geometries"] == {}
    # same job, same bytes; parts only when asked
    again = site.facade_frames([(0, ["a"])], capture=True, terrain_alignment='x"y')
    assert again[0]["capture"].endswith(b',"terrain-alignment":"x\\"y"}')
    assert again[0]["capture"][: -len(b',"terrain-alignment":"x\\"y"}')] == first["capture"][:-1]
    assert site.facade_frames([(0, ["a"]), (5, [])]) == [{}, {"error": "facade tile 5 is outside the site"}]


def two_tile_site():
    meshes = {"a1": box(100, 100), "b1": box(100, 800), "b2": box(300, 800), "b3": box(400, 900)}
    ids, coords, offs = [], [], [0]
    for k, (c, _) in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    geometries = json.dumps({k: {"coordinates": c, "indices": i} for k, (c, i) in meshes.items()})
    return qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], [0, 1], [0, 0], ["S", "N"],
                   512.0, 768.0, 512.0, 8.54, 47.37, geometries, None, None, None, None, POLYGON)


def test_scenes_ranges_and_refusals():
    site = two_tile_site()
    assert site.facade_scenes([], **LIMITS) == ([], [])
    scenes, jobs = site.facade_scenes([(1, ["b1"]), (0, ["a1"]), (1, ["b2"]), (1, ["b1"])], **LIMITS)
    assert [s["tile"] for s in scenes] == [1, 0]
    assert all(s["frame_byte_length"] == len(s["frame"]) for s in scenes)
    assert scenes[0]["mesh_count"] >= 3  # the untargeted b3 rides along after the targets
    assert jobs == [
        {"targets": {"scene": 0, "start": 0, "count": 1}, "target_ids": ["b1"]},
        {"targets": {"scene": 1, "start": 0, "count": 1}, "target_ids": ["a1"]},
        {"targets": {"scene": 0, "start": 1, "count": 1}, "target_ids": ["b2"]},
        {"targets": {"scene": 0, "start": 0, "count": 1}, "target_ids": ["b1"]},
    ]
    # overlapping sets refuse the whole tile, naming the second job's ids; the other tile keeps its
    # scene, renumbered
    scenes, jobs = site.facade_scenes([(1, ["b1", "b2"]), (0, ["a1"]), (1, ["b2", "b3"])], **LIMITS)
    overlap = 'facade tile N: two facade jobs share some targets: ["b2", "b3"]'
    assert [s["tile"] for s in scenes] == [0]
    assert jobs == [{"error": overlap}, {"targets": {"scene": 0, "start": 0, "count": 1}, "target_ids": ["a1"]},
                    {"error": overlap}]
    _, jobs = site.facade_scenes([(0, []), (1, ["zz"]), (2, ["a1"])], **LIMITS)
    assert jobs == [{"error": "facade tile S: a facade job has no target in the tile: []"},
                    {"error": 'facade tile N: a facade job has no target in the tile: ["zz"]'},
                    {"error": "facade tile 2 is outside the site"}]
    scenes, jobs = site.facade_scenes([(0, ["a1"])], **dict(LIMITS, max_total_bytes=10))
    assert scenes == [] and jobs[0]["error"].startswith("tile S: ")
    with pytest.raises(TypeError):
        site.facade_scenes("ab", **LIMITS)
    with pytest.raises(TypeError, match="jobs"):
        site.facade_scenes([[0, ["a1"]]], **LIMITS)
    with pytest.raises(TypeError, match="max_instances"):
        site.facade_scenes([], max_total_bytes=1, max_metadata_bytes=1, max_meshes=1)


def test_frames_identity_agrees_with_the_tile_identity():
    # With no context document, a job's targets and its context split the tile's buildings: all of
    # them as targets, or all of them as context, hash as the tile's own "geometries" group.
    site = one_tile_site(ground=GROUND)
    present, hashes = site.identity(0, 1)
    every, none = site.facade_frames([(0, ["a", "b"]), (0, [])], identity=True)
    assert every["identity"] == (present[0], [hashes[0], ""])
    assert none["identity"] == (present[0] & ~1 | 2, ["", hashes[0]])
    one = site.facade_frames([(0, ["a"])], identity=True)[0]["identity"]
    assert one[0] == present[0] | 2 and one[1][0] not in ("", hashes[0]) and one[1][1] not in ("", hashes[0])


def test_capture_alone_equals_capture_beside_the_tile_meshes():
    # A capture without identity or artifact reads its targets in place; beside an identity the
    # tile's meshes are built. Both give the same bytes: shifted tiles, retained members, blobs,
    # a mesh without readable indices, repeated and foreign ids, a ground.
    meshes = {"a1": box(100.1, 100.3), "b1": box(100, 800), "b2": box(300, 800), "B3": box(400, 900),
              "\U0001F600": box(350, 850)}
    ids, coords, offs = [], [], [0]
    for k, (c, _) in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    doc = {k: {"coordinates": c, "indices": i} for k, (c, i) in meshes.items()}
    doc["a1"]["properties"] = {"z": [1.5, None], "height": 12.0, "A": "\u00e9"}
    doc["b1"]["indices_bin"] = "AAAAAAEAAAACAAAA"
    doc["b2"]["coordinates_bin"] = "AAAAAAAAAAAAAAAA"
    doc["b2"]["coordinates_bin_encoding"] = "raw"
    doc["B3"]["indices"] = "not a list"
    site = qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], [0, 1], [0, 0], ["S", "N"],
                   512.0, 768.0, 512.0, 8.54, 47.37, json.dumps(doc), None, GROUND, None, None, POLYGON)
    jobs = [(1, ["b1"]), (0, ["a1", "a1"]), (1, ["B3", "b2", "zz", "\U0001F600", "b1"]), (1, []), (1, ["b2", "b2"])]
    for options in ({}, {"terrain_alignment": None}, {"terrain_alignment": 'x"y'}):
        alone = site.facade_frames(jobs, capture=True, **options)
        beside = site.facade_frames(jobs, capture=True, identity=True, **options)
        assert [r["capture"] for r in alone] == [r["capture"] for r in beside]
    third = json.loads(alone[2]["capture"])["geometries"]
    assert list(third) == ["B3", "b1", "b2", "\U0001F600"] and "coordinates_bin" not in third["b2"]
