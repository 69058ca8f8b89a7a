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
