"""plan_exact_surface_batches, plan_exact_surface_batches_capped and check_max_sensors_per_job."""
import json
import math

import pytest

import quenlor_core as qc

BIG = 10 ** 9
CAP_TEXT = "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got "


def wall(x0, y0, length=10.0, h=3.0):
    return {"coordinates": [x0, y0, 0, x0 + length, y0, 0, x0 + length, y0, h, x0, y0, h], "indices": [0, 1, 2, 0, 2, 3]}


ROOF = {"coordinates": [0, 200, 5, 10, 200, 5, 10, 210, 5, 0, 210, 5], "indices": [0, 1, 2, 0, 2, 3]}
TWO = {"a": wall(0, 0), "b": wall(0, 50)}
GROUND = {"g": {"coordinates": [-100, -100, 1, 200, -100, 1, 200, 200, 1, -100, 200, 1], "indices": [0, 1, 2, 0, 2, 3]}}
LOW = {"a": {"coordinates": [0, 0, -10, 10, 0, -10, 10, 0, -7, 0, 0, -7], "indices": [0, 1, 2, 0, 2, 3]}}


def plan(geometries, *args, cap="absent", **kw):
    text = json.dumps(geometries) if not isinstance(geometries, str) else geometries
    args = args or ("facades", 1.0, 0.0, BIG)
    if cap == "absent":
        return qc.plan_exact_surface_batches(text, *args, **kw)
    return qc.plan_exact_surface_batches_capped(text, *args, max_sensors_per_job=cap, **kw)


@pytest.mark.parametrize("cap", [1, 250000.0, 17, True])
def test_check_accepts_whole_caps(cap):
    assert qc.check_max_sensors_per_job(cap) is None


@pytest.mark.parametrize("cap,shown", [(0, "0"), (0.5, "0.5"), (250000.5, "250000.5"), (-3, "-3"), (math.nan, "NaN"),
                                       (math.inf, "inf"), (-math.inf, "-inf"), (1e20, "1" + "0" * 20), (-0.0, "-0"),
                                       (250001, "250001")])
def test_check_refuses_other_caps(cap, shown):
    with pytest.raises(ValueError) as e:
        qc.check_max_sensors_per_job(cap)
    assert str(e.value) == CAP_TEXT + shown
    # The planner refuses the same cap first, even without buildings.
    with pytest.raises(ValueError) as e:
        plan({}, cap=cap)
    assert str(e.value) == CAP_TEXT + shown


def test_check_argument_type():
    with pytest.raises(TypeError, match="max_sensors_per_job"):
        qc.check_max_sensors_per_job("5")
    with pytest.raises(TypeError):
        qc.check_max_sensors_per_job(None)


def test_walls_in_one_batch_or_cut_by_the_cap():
    assert plan(TWO) == '[{"building_ids":["a","b"],"sensor_count":60}]'
    assert plan(TWO, cap=30) == '[{"building_ids":["a"],"sensor_count":30},{"building_ids":["b"],"sensor_count":30}]'
    with pytest.raises(ValueError, match=r'^building "a" retains 30 surface sensors, above the exact per-job target '
                                         r'of 29$'):
        plan(TWO, cap=29)


def test_default_plan_is_the_same_text_with_none_and_250000():
    many = {f"w{i:02d}": wall(0, 20 * i, 3 + i) for i in range(12)}
    base = plan(many)
    assert base == plan(many, cap=None) == plan(many, cap=250000) == plan(many, cap=250000.0)


def test_a_group_above_the_cap_is_halved_first_half_first():
    # Estimates 3.6 each fit one seed group (budget 14.16); 18 sensors do not fit 15: [a], then
    # [b, c] counted afresh.
    three = {"c": wall(0, 100, 1.2), "a": wall(0, 0, 1.2), "b": wall(0, 50, 1.2)}
    assert plan(three, cap=15) == ('[{"building_ids":["a"],"sensor_count":6},'
                                   '{"building_ids":["b","c"],"sensor_count":12}]')


def test_zero_sensor_buildings_join_the_nearest_batch():
    assert plan({**TWO, "r": ROOF}) == '[{"building_ids":["a","b","r"],"sensor_count":60}]'
    # Between two batches it joins the earlier one at equal distance.
    geo = {"a": wall(0, 0), "b": ROOF, "c": wall(0, 50)}
    assert plan(geo, cap=30) == ('[{"building_ids":["a","b"],"sensor_count":30},'
                                 '{"building_ids":["c"],"sensor_count":30}]')


def test_refusals():
    with pytest.raises(ValueError, match=r'^building "a" has no retained surface sensors at the requested mode and '
                                         r'grid size$'):
        plan(TWO, "roofs", 1.0, 0.0, BIG)
    with pytest.raises(ValueError, match=r'^building "a" has 30 surfgrid region grid cells, above the exact-count work '
                                         r'budget of 0$'):
        plan(TWO, "facades", 1.0, 0.0, 0)
    for grid in (0.0, -1.0, math.nan):
        with pytest.raises(ValueError, match="^grid_size must be finite and greater than 0$"):
            plan(TWO, "facades", grid, 0.0, BIG)
        assert plan({}, "facades", grid, 0.0, BIG) == "[]"
    with pytest.raises(ValueError, match=r'^geometry "b": '):
        plan({"a": wall(0, 0), "b": {"coordinates": [0, 0, 0], "indices": [0, 0, 5]}, "c": 5})
    with pytest.raises(ValueError, match="mode"):
        plan(TWO, "walls", 1.0, 0.0, BIG)


def test_ids_are_escaped_in_texts_and_records():
    odd = 'a"b\nc'
    with pytest.raises(ValueError) as e:
        plan({odd: wall(0, 0)}, cap=2)
    assert str(e.value) == 'building "a\\"b\\nc" retains 30 surface sensors, above the exact per-job target of 2'
    assert plan({odd: wall(0, 0), "t\t": wall(0, 50)}) == ('[{"building_ids":["a\\"b\\nc","t\\t"],'
                                                          '"sensor_count":60}]')


def test_terrain():
    # Below the terrain the wall is culled; seated on it, it counts 30.
    with pytest.raises(ValueError, match='^building "a" has no retained surface sensors'):
        plan(LOW, "facades", 1.0, 0.0, BIG, json.dumps(GROUND))
    assert plan(LOW, "facades", 1.0, 0.0, BIG, json.dumps(GROUND), True) == '[{"building_ids":["a"],"sensor_count":30}]'
    # Without a ground document auto_align conforms nothing; the wall in the air counts as it is.
    assert plan(LOW, "facades", 1.0, 0.0, BIG, None, True) == '[{"building_ids":["a"],"sensor_count":30}]'
    with pytest.raises(ValueError, match="^invalid type: sequence, expected a map at line 1 column 0$"):
        plan(TWO, "facades", 1.0, 0.0, BIG, "[]")
    flat = {"g": {"coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 0], "indices": []}}
    for ground in ("{}", json.dumps(flat)):
        assert plan(LOW, "facades", 1.0, 0.0, BIG, ground) == '[{"building_ids":["a"],"sensor_count":30}]'
    with pytest.raises(ValueError, match='^ground geometry "bad": '):
        plan(TWO, "facades", 1.0, 0.0, BIG, json.dumps({**GROUND, "bad": {"coordinates": [1, 2]}}))
    # A merge refusal is carried with its own text (a ground value beyond single precision).
    with pytest.raises(ValueError, match=r"^coordinate inf is not a finite tile-local value"):
        plan(TWO, "facades", 1.0, 0.0, BIG, '{"g":{"coordinates":[0,0,0,1,0,0,0,1,1e39],"indices":[0,1,2]}}')


def test_arguments():
    text = json.dumps(TWO)
    for position, bad, kind in [(0, b"{}", TypeError), (1, 5, TypeError), (2, "1", TypeError), (4, -1, OverflowError),
                                (4, 2 ** 64, OverflowError), (4, 1.0, TypeError)]:
        args = [text, "facades", 1.0, 0.0, BIG]
        args[position] = bad
        with pytest.raises(kind):
            qc.plan_exact_surface_batches(*args)
    with pytest.raises(TypeError, match="ground_geometry_json"):
        qc.plan_exact_surface_batches(text, "facades", 1.0, 0.0, BIG, b"{}")
    with pytest.raises(TypeError, match="mesh_cleaning"):
        qc.plan_exact_surface_batches(text, "facades", 1.0, 0.0, BIG, mesh_cleaning=1)
    with pytest.raises(TypeError, match="max_sensors_per_job"):
        qc.plan_exact_surface_batches_capped(text, "facades", 1.0, 0.0, BIG, max_sensors_per_job="5")
    with pytest.raises(TypeError):
        qc.plan_exact_surface_batches(text, "facades", 1.0, 0.0, BIG, max_sensors_per_job=5)
    assert qc.plan_exact_surface_batches_capped(text, "facades", 1, 0, BIG, None, False, True, 0.05, 30, "off") == \
        '[{"building_ids":["a"],"sensor_count":30},{"building_ids":["b"],"sensor_count":30}]'
    assert qc.plan_exact_surface_batches(geometries_json=text, mode="facades", grid_size=1, offset=0,
                                         work_budget=BIG, mesh_cleaning="auto") == \
        '[{"building_ids":["a","b"],"sensor_count":60}]'
