"""conform_scene and validate_scene_alignment: solids and sensor points against a terrain mesh."""
import base64
import json
import math
import struct
import subprocess
import sys

import pytest

import quenlor_core as qc

NAN = float("nan")
INF = float("inf")

# A flat terrain at z = 10 over [-100, 100]^2.
FLAT = ([-100, -100, 10, 100, -100, 10, 100, 100, 10, -100, 100, 10], [0, 1, 2, 0, 2, 3])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def box(z0, x=0.0, y=0.0, h=5.0):
    c = []
    for z in (z0, z0 + h):
        for dx, dy in ((0, 0), (1, 0), (1, 1), (0, 1)):
            c += [x + dx, y + dy, z]
    return {"coordinates": c, "indices": [0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7]}


def conform(solids, points=(), terrain=FLAT, **kw):
    text = solids if isinstance(solids, str) else json.dumps(solids)
    return json.loads(qc.conform_scene(text, list(points), terrain[0], terrain[1], **kw))


def align(solids, points=(), terrain=FLAT, **kw):
    text = solids if isinstance(solids, str) else json.dumps(solids)
    return json.loads(qc.validate_scene_alignment(text, list(points), terrain[0], terrain[1], **kw))


REPORT0 = {"seated": 0, "passthrough": 0, "skipped_off_terrain": 0, "skipped_non_finite": 0, "max_lift_m": 0.0}


def report(**kw):
    return {**REPORT0, **kw}


@pytest.mark.parametrize("base, moved", [(9.5, False), (8.5, False), (11.0, False), (8.49, True), (11.01, True)])
def test_seated_band(base, moved):
    out = conform({"a": box(base)})
    z = out["solids"]["a"]["coordinates"][2::3]
    low = f32(base)  # the wire reader gives single-precision values
    if moved:
        assert out["report"] == report(seated=1, max_lift_m=abs((10 - 0.5) - low))
        assert min(z) == 9.5
    else:
        assert out["report"] == report(passthrough=1)
        assert min(z) == low


def test_force_at_the_skirt_and_the_output_form():
    text = qc.conform_scene('{"a":' + json.dumps(box(9.5)) + "}", [], *FLAT, mode="force")
    assert text.startswith('{"solids":{"a":{"coordinates":[0.0,0.0,9.5,1.0,0.0,9.5,')
    assert text.endswith('"indices":[0,1,2,0,2,3,4,5,6,4,6,7]}},"sensor_points":[],"report":{"seated":1,'
                         '"passthrough":0,"skipped_off_terrain":0,"skipped_non_finite":0,"max_lift_m":0.0}}')


def test_clamp_against_skip_half_off_the_terrain():
    terrain = ([0, -100, 10, 100, -100, 10, 100, 100, 10, 0, 100, 10], [0, 1, 2, 0, 2, 3])
    solid = {"s": box(30.0, x=-0.5)}
    clamp = conform(solid, terrain=terrain)
    assert clamp["report"] == report(seated=1, max_lift_m=20.5)
    assert min(clamp["solids"]["s"]["coordinates"][2::3]) == 9.5
    skip = conform(solid, terrain=terrain, edge_rule="skip")
    assert skip["report"] == report(skipped_off_terrain=1)
    assert skip["solids"]["s"] == {"coordinates": [float(v) for v in box(30.0, x=-0.5)["coordinates"]],
                                   "indices": box(0)["indices"]}


def test_points():
    assert conform({}, [[0, 0, 10.3]])["report"] == report(passthrough=1)
    forced = conform({}, [[0, 0, 10.3]], mode="force")
    assert forced["sensor_points"] == [[0.0, 0.0, 10.0]]
    assert forced["report"] == report(seated=1, max_lift_m=abs(10 - 10.3))
    text = qc.conform_scene("{}", [(0, 0, NAN), (500.0, 0, 1)], *FLAT)
    assert '"sensor_points":[[0.0,0.0,null],[500.0,0.0,1.0]]' in text
    assert json.loads(text)["report"] == report(skipped_non_finite=1, skipped_off_terrain=1)


def test_passthrough_returns_the_input_and_empty_solids_pass():
    solids = {"a": box(40.0), "e": {"coordinates": [], "indices": []}, "b": box(-7.25, x=3)}
    points = [[0.5, 0.25, 99.0]]
    out = conform(solids, points, mode="passthrough")
    assert out["report"] == report(passthrough=4)
    assert out["sensor_points"] == points
    assert list(out["solids"]) == ["a", "e", "b"]
    for k, v in solids.items():
        assert out["solids"][k]["coordinates"] == v["coordinates"]
    for mode in ("auto", "force"):
        assert conform({"e": {"coordinates": [], "indices": []}}, mode=mode)["report"] == report(passthrough=1)


def test_sixty_four_solids_equal_one_by_one():
    slope = ([-100, -100, 0, 100, -100, 20, 100, 100, 20, -100, 100, 0], [0, 1, 2, 0, 2, 3])
    solids = {f"s{i:03d}": box(((i * 37) % 60) - 20.0, x=(i * 13) % 190 - 95.0, y=(i * 29) % 250 - 120.0)
              for i in range(80)}
    whole = conform(solids, terrain=slope, mode="auto")
    seated = 0
    for k, v in solids.items():
        one = conform({k: v}, terrain=slope, mode="auto")
        assert one["solids"][k] == whole["solids"][k]
        seated += one["report"]["seated"]
    assert whole["report"]["seated"] == seated > 20


def test_alignment_findings():
    solids = {"a": box(8.5), "b": box(12.0), "c": box(8.0), "d": box(11.0), "off": box(3.0, x=500)}
    points = [[0, 0, 11.0], [0, 0, 11.5], [0, 0, 8.5], [500, 0, 1]]
    assert align(solids, points) == [
        {"index": 1, "kind": "building", "base_z": 12.0, "terrain_z": 10.0, "residual_m": 2.5},
        {"index": 2, "kind": "building", "base_z": 8.0, "terrain_z": 10.0, "residual_m": -1.5},
        {"index": 4, "kind": "building", "base_z": 3.0, "terrain_z": None, "residual_m": None},
        {"index": 1, "kind": "sensor_point", "base_z": 11.5, "terrain_z": 10.0, "residual_m": 1.5},
        {"index": 2, "kind": "sensor_point", "base_z": 8.5, "terrain_z": 10.0, "residual_m": -1.5},
        {"index": 3, "kind": "sensor_point", "base_z": 1.0, "terrain_z": None, "residual_m": None},
    ]


def test_alignment_counts_empty_solids_and_lists_solids_first():
    solids = {"a": box(9.5), "empty": {"coordinates": [], "indices": []}, "c": box(20.0)}
    found = align(solids, [[0, 0, 30], [0, 0, NAN]])
    assert [(f["kind"], f["index"]) for f in found] == [("building", 2), ("sensor_point", 0), ("sensor_point", 1)]
    # A point with a NaN z over the terrain is reported, as a solid with a NaN base is.
    assert found[2] == {"index": 1, "kind": "sensor_point", "base_z": None, "terrain_z": 10.0, "residual_m": None}


def test_a_conformed_scene_is_aligned():
    solids = {"a": box(40.0), "b": box(-3.0, x=20), "c": box(9.0, x=-30, y=7)}
    points = [[1, 2, 50], [3, 4, -5], [5, 6, 10.25]]
    for mode in ("auto", "force"):
        out = conform(solids, points, mode=mode, skirt_depth_m=0.25, epsilon_m=0.5)
        again = json.dumps({k: {"coordinates": v["coordinates"], "indices": v["indices"]}
                            for k, v in out["solids"].items()})
        assert align(again, out["sensor_points"], skirt_depth_m=0.25, epsilon_m=0.5) == []


RANGE = "coordinate %s is not a finite tile-local value (require |coord| < 1e5): recenter via frame::recenter_f32 " \
        "before packing (rule 5)"

# The checks in their order: each row's earlier arguments are valid, so the row's fault decides.
ERRORS = [
    (dict(skirt_depth_m=-1, solids_json="[]"), "skirt_depth_m must be >= 0 (got -1)"),
    (dict(skirt_depth_m=NAN), "skirt_depth_m must be >= 0 (got NaN)"),
    (dict(skirt_depth_m=INF), "skirt_depth_m must be >= 0 (got inf)"),
    (dict(epsilon_m=0, solids_json="[]"), "epsilon_m must be > 0 (got 0)"),
    (dict(epsilon_m=-0.5), "epsilon_m must be > 0 (got -0.5)"),
    (dict(epsilon_m=NAN), "epsilon_m must be > 0 (got NaN)"),
    (dict(solids_json="[]", terrain_coordinates=[]),
     "invalid type: sequence, expected a solids object {uuid: {...}} at line 1 column 0"),
    (dict(solids_json='{"a": {},\n "b": {}, "a": {}}', terrain_coordinates=[]), "duplicate solid id 'a' at line 2 column 13"),
    (dict(solids_json='{} {}'), "trailing characters at line 1 column 4"),
    (dict(solids_json='{"a": {"coordinates": [1, 2]}}', terrain_coordinates=[]),
     "solid a: coordinates length not a multiple of 3"),
    (dict(solids_json='{"a": {"coordinates": [1, 2, 3], "indices": [0, 0, -1]}}'), "solid a: non-integer index"),
    (dict(solids_json='{"a": {"coordinates": [1e12, 0, 0, 1, 0, 0, 0, 1, 0], "indices": [0, 1, 2]}}',
          terrain_coordinates=[]), "solid a: " + RANGE % "1000000000000"),
    (dict(solids_json='{"a": {"coordinates": [0, 1, 0]}, "b": {"coordinates": [0, 1e100, 0], "indices": []}}'),
     "solid a: missing indices / indices_bin"),
    (dict(solids_json='{"a": {"coordinates": [0, 0, 0], "indices": []}, "b": {"coordinates": [0, -99999.999, 0], '
                      '"indices": []}}'), "solid b: " + RANGE % "-99999.999"),
    (dict(solids_json=json.dumps({"a": {"coordinates_bin": base64.b64encode(struct.pack("<3f", 0, 0, 2e5)).decode(),
                                        "indices": []}})), "solid a: " + RANGE % "200000"),
    (dict(terrain_coordinates=[], terrain_indices=[], mode="bad"),
     "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (dict(terrain_indices=[]), "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (dict(terrain_indices=[0, 1, 4]), "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (dict(terrain_coordinates=FLAT[0][:-1]), "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (dict(terrain_coordinates=[NAN] + FLAT[0][1:]), "malformed terrain mesh (coordinates/indices not %3 or index OOB)"),
    (dict(mode="Auto", edge_rule="bad"), "invalid mode 'Auto' (expected auto|force|passthrough)"),
    (dict(edge_rule="none"), "invalid edge_rule 'none' (expected clamp|skip)"),
]


@pytest.mark.parametrize("kw, message", ERRORS)
def test_error_table(kw, message):
    args = dict(solids_json="{}", sensor_points=[], terrain_coordinates=FLAT[0], terrain_indices=FLAT[1])
    args.update(kw)
    with pytest.raises(ValueError) as e:
        qc.conform_scene(**args)
    assert str(e.value) == message
    if "mode" not in kw and "edge_rule" not in kw:
        with pytest.raises(ValueError) as e:
            qc.validate_scene_alignment(**args)
        assert str(e.value) == message


def test_infinite_epsilon_is_accepted():
    assert conform({"a": box(500.0)}, epsilon_m=INF)["report"] == report(passthrough=1)
    assert align({"a": box(500.0)}, epsilon_m=INF) == []


@pytest.mark.parametrize("kw, exc, message", [
    (dict(solids_json=b"{}"), TypeError, "argument 'solids_json': 'bytes' object cannot be converted to 'PyString'"),
    (dict(sensor_points="abc"), TypeError, "argument 'sensor_points': a str is not accepted as a sequence"),
    (dict(sensor_points=["abc"]), TypeError, "argument 'sensor_points': a str is not accepted as a sequence"),
    (dict(sensor_points=[1.0]), TypeError, "argument 'sensor_points': 'float' object cannot be converted to 'PySequence'"),
    (dict(sensor_points=[[1, 2]]), ValueError, "argument 'sensor_points': expected a sequence of length 3 (got 2)"),
    (dict(sensor_points=[[1, 2, "z"]]), TypeError, "argument 'sensor_points': must be real number, not str"),
    (dict(terrain_coordinates=None), TypeError,
     "argument 'terrain_coordinates': 'NoneType' object cannot be converted to 'PySequence'"),
    (dict(terrain_indices=[0, 1, -2]), OverflowError, "argument 'terrain_indices': can't convert negative int to unsigned"),
    (dict(terrain_indices=[0, 1, 2**32]), OverflowError,
     "argument 'terrain_indices': out of range integral type conversion attempted"),
    (dict(terrain_indices=[0, 1, 2.0]), TypeError,
     "argument 'terrain_indices': 'float' object cannot be interpreted as an integer"),
])
def test_argument_conversion(kw, exc, message):
    args = dict(solids_json="{}", sensor_points=[], terrain_coordinates=FLAT[0], terrain_indices=FLAT[1])
    args.update(kw)
    for fn in (qc.conform_scene, qc.validate_scene_alignment):
        with pytest.raises(exc) as e:
            fn(**args)
        assert type(e.value) is exc and str(e.value) == message


def test_sequences_of_any_kind_are_read():
    out = json.loads(qc.conform_scene("{}", ((0, 0, 10.5),), tuple(FLAT[0]), range(0, 3), mode="force"))
    assert out["report"]["seated"] == 1


def test_an_item_that_empties_its_list_cannot_free_what_is_converted():
    # Under the debug allocator a freed item would be read as garbage or crash the interpreter.
    script = r"""
import quenlor_core as qc
class Evil:
    def __init__(self, *lists):
        self.lists = lists
    def __float__(self):
        for l in self.lists:
            l.clear()
        return 10.0
first = [0.0, 0.0]
points = [first, [1.0, 0.0, 10.0]]
first.append(Evil(points, first))
coords = [-100.0, -100.0, 10.0, 100.0, -100.0, 10.0, 100.0, 100.0, 10.0, -100.0, 100.0, 10.0]
coords[8] = Evil(coords)
for args in ((points, [], []), ([], coords, [0, 1, 2, 0, 2, 3])):
    try:
        qc.conform_scene("{}", *args)
    except IndexError as e:
        print(e)
"""
    import os
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.path.dirname(qc.__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["argument 'sensor_points': list index out of range",
                                       "argument 'terrain_coordinates': list index out of range"]


def test_a_non_finite_lane_of_a_coordinate_blob_is_still_counted_not_refused():
    lanes = base64.b64encode(struct.pack("<9f", NAN, 0, 0, 1, 0, 0, 0, 1, 0)).decode()
    out = conform({"a": {"coordinates_bin": lanes, "indices": [0, 1, 2]}})
    assert out["report"] == report(skipped_non_finite=1)
