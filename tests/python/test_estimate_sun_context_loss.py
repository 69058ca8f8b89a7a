"""The direct-sun context-loss estimate."""
import json
import math
import random

import pytest

import quenlor_core as qc
from host_rules_ref import sun_context as ref

BERLIN = dict(lat=52.5, lon=13.4)


def est(*args, **kw):
    return json.loads(qc.estimate_sun_context_loss(*args, **kw))


def test_berlin_winter_morning_is_a_warning():
    r = est(52.5, 12, 21, 9, 12, 21, 15, lon=13.4)
    assert r["severity"] == "warning"
    assert (r["min_sun_elevation_month"], r["min_sun_elevation_day"], r["min_sun_elevation_hour"]) == (12, 21, 9)
    assert 3.8 < r["min_sun_elevation_deg"] < 4.0
    assert r["pattern"] == "Northern hemisphere, winter, late morning"
    assert "at 12-21 09:00" not in r["message"] and "on 12-21 09:00" in r["message"]
    assert "25 m typical buildings cast approximately 367 m shadows" in r["message"]
    assert r["shadow_at_max_building_m"] is None
    assert list(r) == ["severity", "message", "min_sun_elevation_deg", "min_sun_elevation_month",
                       "min_sun_elevation_day", "min_sun_elevation_hour", "pattern", "buffer_breakeven_height_m",
                       "shadow_at_typical_building_m", "shadow_at_max_building_m"]


def test_berlin_midsummer_is_ok():
    r = est(52.5, 6, 21, 10, 6, 21, 14, lon=13.4)
    assert r["severity"] == "ok" and (r["min_sun_elevation_month"], r["min_sun_elevation_hour"]) == (6, 10)
    assert 51 < r["min_sun_elevation_deg"] < 53


def test_polar_night_has_no_useful_sun():
    text = qc.estimate_sun_context_loss(78.0, 12, 1, 0, 12, 31, 23)
    r = json.loads(text)
    assert r["severity"] == "info" and "lat 78.00°" in r["message"] and "°" in text
    assert (r["min_sun_elevation_month"], r["min_sun_elevation_day"], r["min_sun_elevation_hour"]) == (12, 21, 0)
    assert r["buffer_breakeven_height_m"] == 0.0 and r["shadow_at_typical_building_m"] is None
    assert '"buffer_breakeven_height_m":0.0,' in text


def test_southern_seasons():
    assert est(-33.9, 1, 1, 8, 1, 31, 16, lon=18.4)["pattern"].startswith("Southern hemisphere, summer")
    assert est(-33.9, 7, 1, 8, 7, 31, 16, lon=18.4)["pattern"].startswith("Southern hemisphere, winter")


@pytest.mark.parametrize("args, kw, message", [
    ((52.5, 13, 1, 0, 12, 31, 23), {}, "Cannot evaluate: start_month=13 out of range [1, 12]."),
    ((52.5, 1, 1, 0, 0, 31, 23), {}, "Cannot evaluate: end_month=0 out of range [1, 12]."),
    ((52.5, 1, 32, 0, 12, 31, 23), {}, "Cannot evaluate: start_day=32 out of range [1, 31]."),
    ((52.5, 1, 1, 0, 12, -4, 23), {}, "Cannot evaluate: end_day=-4 out of range [1, 31]."),
    ((52.5, 1, 1, 24, 12, 31, 23), {}, "Cannot evaluate: start_hour=24 out of range [0, 23]."),
    ((52.5, 1, 1, 0, 12, 31, -1), {}, "Cannot evaluate: end_hour=-1 out of range [0, 23]."),
    ((95.0, 1, 1, 0, 12, 31, 23), {}, "Cannot evaluate: lat=95.0 out of range [-90, 90]."),
    ((math.nan, 1, 1, 0, 12, 31, 23), {}, "Cannot evaluate: lat=nan out of range [-90, 90]."),
    ((0.0, 1, 1, 0, 12, 31, 23), {"lon": -math.inf}, "Cannot evaluate: lon=-inf out of range [-180, 180]."),
    ((0.0, 1, 1, 0, 12, 31, 23), {"lon": 180.5}, "Cannot evaluate: lon=180.5 out of range [-180, 180]."),
    ((52.5, 13, 1, 0, 12, 31, 23), {"typical_building_height_m": 0.0},
     "Cannot evaluate: typical_building_height_m must be positive."),
    ((52.5, 6, 21, 0, 6, 20, 23), {}, "Cannot evaluate: the supplied date range produced zero samples (start_day "
                                      "exceeds the maximum day for the only month sampled)."),
    ((52.5, 6, 1, 13, 6, 30, 12), {}, "Cannot evaluate: the supplied date range produced zero samples (start_day "
                                      "exceeds the maximum day for the only month sampled)."),
])
def test_info_results(args, kw, message):
    text = qc.estimate_sun_context_loss(*args, **kw)
    r = json.loads(text)
    assert r["severity"] == "info" and r["message"] == message
    if message.startswith("Cannot"):
        assert text.endswith('"min_sun_elevation_deg":null,"min_sun_elevation_month":null,'
                             '"min_sun_elevation_day":null,"min_sun_elevation_hour":null,"pattern":null,'
                             '"buffer_breakeven_height_m":0.0,"shadow_at_typical_building_m":null,'
                             '"shadow_at_max_building_m":null}')


def test_window_shapes_follow_the_reference():
    # November to February wraps the year end; 31 February starts at the 28th; end day 30 of a
    # 31-day month ends on the 30th.
    for args in [(40.0, 11, 1, 6, 2, 28, 18), (40.0, 2, 31, 6, 3, 30, 18), (10.0, 1, 31, 0, 1, 30, 23)]:
        assert qc.estimate_sun_context_loss(*args) == ref(*args)
    r = est(-10.0, 2, 31, 12, 2, 31, 12)
    assert (r["min_sun_elevation_month"], r["min_sun_elevation_day"]) == (2, 28)


def test_maximum_height_and_nan_offset():
    r = est(52.5, 12, 21, 9, 12, 21, 15, lon=13.4, max_building_height_m=120.0)
    assert "25 m typical / 120 m max" in r["message"] and r["shadow_at_max_building_m"] > 0
    assert r["severity"] == "critical"
    assert est(52.5, 12, 21, 9, 12, 21, 15, lon=13.4, max_building_height_m=0.0) == \
        est(52.5, 12, 21, 9, 12, 21, 15, lon=13.4)
    r = est(52.5, 6, 1, 0, 6, 30, 23, timezone_offset_h=math.nan)
    assert r["severity"] == "info" and r["min_sun_elevation_deg"] == 90.0
    assert r["min_sun_elevation_month"] is None and r["message"].startswith("No useful direct sun")


@pytest.mark.parametrize("lon, zone", [(7.5, 0), (22.5, 2), (-7.5, 0), (20.0, 1), (-22.5, -2), (37.5, 2)])
def test_zone_rounding_ties_to_even(lon, zone):
    args = (30.0, 3, 20, 6, 3, 20, 18)
    assert qc.estimate_sun_context_loss(*args, lon=lon) == \
        qc.estimate_sun_context_loss(*args, lon=lon, timezone_offset_h=float(zone))


def test_argument_conversion():
    with pytest.raises(TypeError, match="argument 'lon'"):
        qc.estimate_sun_context_loss(52.5, 1, 1, 0, 1, 1, 23, lon=None)
    with pytest.raises(TypeError, match="argument 'buffer_m'"):
        qc.estimate_sun_context_loss(52.5, 1, 1, 0, 1, 1, 23, buffer_m=None)
    with pytest.raises(TypeError, match="argument 'typical_building_height_m'"):
        qc.estimate_sun_context_loss(52.5, 1, 1, 0, 1, 1, 23, typical_building_height_m=None)
    with pytest.raises(TypeError, match="argument 'start_month'"):
        qc.estimate_sun_context_loss(52.5, 1.0, 1, 0, 1, 1, 23)
    with pytest.raises(OverflowError):
        qc.estimate_sun_context_loss(52.5, 2**63, 1, 0, 1, 1, 23)
    with pytest.raises(TypeError, match="argument 'lat'"):
        qc.estimate_sun_context_loss("52.5", 1, 1, 0, 1, 1, 23)
    assert est(52.5, 1, 1, 0, 1, 1, 23, timezone_offset_h=None, max_building_height_m=None)["severity"]


@pytest.mark.parametrize("in_range", [False, True])
def test_random_arguments_against_the_reference(in_range):
    rng = random.Random(86 + in_range)
    for _ in range(150):
        if in_range:  # windows that sample, so that the evaluation is reached more often
            sm, em = rng.randrange(1, 13), rng.randrange(1, 13)
            sh = rng.randrange(0, 24)
            args = (rng.uniform(-75, 75), sm, rng.randrange(1, 29), sh, em, rng.randrange(1, 32),
                    rng.randrange(sh, 24))
        else:
            args = (rng.choice([rng.uniform(-95, 95), rng.uniform(-70, 70), 0.0, -0.0, 90.0]),
                    rng.randrange(0, 14), rng.randrange(0, 33), rng.randrange(-1, 25),
                    rng.randrange(0, 14), rng.randrange(0, 33), rng.randrange(-1, 25))
        kw = {}
        if rng.random() < 0.7:
            kw["lon"] = rng.choice([rng.uniform(-185, 185), 7.5, -22.5, 0.0])
        if rng.random() < 0.3:
            kw["timezone_offset_h"] = rng.choice([None, rng.uniform(-12, 14), 1.0])
        if rng.random() < 0.5:
            kw["buffer_m"] = rng.choice([rng.uniform(-50, 500), 0.0, 128.0])
        if rng.random() < 0.5:
            kw["typical_building_height_m"] = rng.choice([rng.uniform(-5, 80), math.nan, 25.0])
        if rng.random() < 0.5:
            kw["max_building_height_m"] = rng.choice([None, 0.0, rng.uniform(0, 300), math.nan])
        assert qc.estimate_sun_context_loss(*args, **kw) == ref(*args, **kw), (args, kw)
