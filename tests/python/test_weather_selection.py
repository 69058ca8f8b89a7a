import calendar
import json
import math
import random

import numpy as np
import pytest

import quenlor_core as qc

import growth

FIELDS = ["horizontalQuenlorRadiationIntensity", "diffuseHorizontalRadiation", "directNormalRadiation",
          "globalHorizontalRadiation", "dryBulbTemperature", "windSpeed", "relativeHumidity"]
PAYLOAD = {"horizontalQuenlorRadiationIntensity": "horizontal_quenlor_radiation_intensity",
           "diffuseHorizontalRadiation": "diffuse_horizontal_radiation",
           "directNormalRadiation": "direct_normal_radiation",
           "globalHorizontalRadiation": "global_horizontal_radiation", "dryBulbTemperature": "dry_bulb_temperature",
           "windSpeed": "wind_speed", "relativeHumidity": "relative_humidity"}
KEYS = ["start_month", "start_day", "start_hour", "end_month", "end_day", "end_hour"]


def year_calendar(leap=False):
    month, day, hour = [], [], []
    for m in range(1, 13):
        for d in range(1, calendar.monthrange(2024 if leap else 2023, m)[1] + 1):
            for h in range(1, 25):
                month.append(m), day.append(d), hour.append(h)
    return month, day, hour


def window(sm, sd, sh, em, ed, eh):
    return dict(zip(KEYS, (sm, sd, sh, em, ed, eh)))


def oracle_mask(month, day, hour, w):
    """The window mask with numpy, written from the rules."""
    m, d, h = np.asarray(month), np.asarray(day), np.asarray(hour) - 1
    sm, sd, sh, em, ed, eh = (w[k] for k in KEYS)
    if sm == em:
        date = (m == sm) & (d >= sd) & (d <= ed)
    else:
        months = ((m >= sm) & (m <= em)) if sm < em else ((m >= sm) | (m <= em))
        date = months & ~((m == sm) & (d < sd)) & ~((m == em) & (d > ed))
    if sh == eh:
        hours = h == sh
    elif sh < eh:
        hours = (h >= sh) & (h <= eh)
    else:
        hours = (h >= sh) | (h <= eh)
    return date & hours


def station(month, day, hour, **extra):
    wd = {"month": month, "day": day, "hour": hour}
    wd.update(extra)
    return {"uuid": "s1", "weatherData": wd, "tail": [1, 2]}


def filt(st, w):
    return json.loads(qc.weather_filter_hours(json.dumps(st), json.dumps(w)))


MONTH, DAY, HOUR = year_calendar()
TEMP = [round(math.sin(i / 50.0) * 20, 3) for i in range(8760)]


def test_windows_against_the_oracle():
    st = station(MONTH, DAY, HOUR, temp=TEMP, index=list(range(8760)))
    rng = random.Random(5)
    cases = [window(12, 15, 0, 1, 15, 23), window(6, 10, 0, 6, 5, 23), window(3, 1, 22, 3, 2, 2),
             window(4, 1, 12, 4, 1, 12), window(1, 1, 0, 12, 31, 23), window(7, 1, 0, 7, 31, 23)]
    cases += [window(rng.randint(1, 12), rng.randint(1, 31), rng.randint(0, 23), rng.randint(1, 12),
                     rng.randint(1, 31), rng.randint(0, 23)) for _ in range(40)]
    for w in cases:
        mask = oracle_mask(MONTH, DAY, HOUR, w)
        out = filt(st, w)
        assert out["weatherData"]["index"] == [int(i) for i in np.nonzero(mask)[0]], w
        assert out["weatherData"]["temp"] == [t for t, k in zip(TEMP, mask) if k]
        assert list(out) == ["uuid", "weatherData", "tail"] and out["tail"] == [1, 2]


def test_named_windows():
    st = station(MONTH, DAY, HOUR)
    dec_jan = filt(st, window(12, 15, 0, 1, 15, 23))["weatherData"]
    assert sorted(set(zip(dec_jan["month"], dec_jan["day"]))) == [(1, d) for d in range(1, 16)] + [
        (12, d) for d in range(15, 32)]
    assert filt(st, window(6, 10, 0, 6, 5, 23))["weatherData"]["month"] == []
    night = filt(st, window(5, 1, 22, 5, 1, 2))["weatherData"]
    assert night["hour"] == [1, 2, 3, 23, 24]
    assert filt(st, window(5, 1, 12, 5, 2, 12))["weatherData"]["hour"] == [13, 13]
    assert len(filt(st, window(5, 1, 0, 5, 1, 23))["weatherData"]["hour"]) == 24
    assert filt(st, window(1, 1, 0, 12, 31, 23)) == st


def test_members():
    n = 48
    m, d, h = [1] * n, [1] * 24 + [2] * 24, list(range(1, 25)) * 2
    st = station(m, d, h, empty=[], text="abc", number=4.5, obj={"a": 1}, vals=[1.5] * n)
    out = filt(st, window(1, 2, 0, 1, 2, 1))
    wd = out["weatherData"]
    assert wd["empty"] == [] and wd["text"] == "abc" and wd["number"] == 4.5 and wd["obj"] == {"a": 1}
    assert wd["vals"] == [1.5, 1.5] and list(wd) == list(st["weatherData"])
    # the first array of another length is refused, naming it
    bad = station(m, d, h, ok=[0] * n, long=[0] * (n + 1), longer=[0] * (n + 2))
    with pytest.raises(ValueError, match=r'^weatherData\.long has 49 entries, expected 48 \(or 0\)$'):
        filt(bad, window(1, 1, 0, 1, 1, 1))


@pytest.mark.parametrize("st,w,msg", [
    (station([1.5], [1], [1]), window(1, 1, 0, 1, 1, 1), "weatherData.month contains a non-integer value"),
    (station([1], ["1"], [1]), window(1, 1, 0, 1, 1, 1), "weatherData.day contains a non-integer value"),
    (station([1], [1], [2 ** 63]), window(1, 1, 0, 1, 1, 1), "weatherData.hour contains a non-integer value"),
    ({"weatherData": {"month": [1], "day": [1]}}, window(1, 1, 0, 1, 1, 1), 'weatherData missing a "hour" array'),
    ({"weatherData": {"month": 1, "day": [1]}}, window(1, 1, 0, 1, 1, 1), 'weatherData missing a "month" array'),
    (station([1, 1], [1], [1]), window(1, 1, 0, 1, 1, 1), r"weatherData.day has 1 entries, expected 2 (or 0)"),
    (station([1, 1], [1, 1], []), window(1, 1, 0, 1, 1, 1), r"weatherData.hour has 0 entries, expected 2 (or 0)"),
    ({"weatherData": []}, window(1, 1, 0, 1, 1, 1), 'station missing a "weatherData" object'),
    ([], window(1, 1, 0, 1, 1, 1), 'station missing a "weatherData" object'),
    ("x", {k: 1 for k in KEYS[:5]}, 'time_period missing integer field "end_hour"'),
    ("x", dict(window(1, 1, 0, 1, 1, 1), end_hour="1"), 'time_period missing integer field "end_hour"'),
    ("x", dict(window(1, 1, 0, 1, 1, 1), start_day=1.0), 'time_period missing integer field "start_day"'),
    ("x", dict(window(1, 1, 0, 1, 1, 1), start_month=2 ** 63), 'time_period missing integer field "start_month"'),
    ("x", [], 'time_period missing integer field "start_month"'),
])
def test_filter_errors(st, w, msg):
    with pytest.raises(ValueError) as e:
        qc.weather_filter_hours(json.dumps(st), json.dumps(w))
    assert str(e.value) == msg


def test_filter_extremes_and_json_errors():
    lo = -2 ** 63
    st = station([1, 13, lo], [1, 0, lo], [0, lo, 25])
    out = filt(st, window(lo, lo, lo, 2 ** 63 - 1, 2 ** 63 - 1, 2 ** 63 - 1))
    # EPW hour lo is hour lo - 1 of the day, below even the lowest start hour
    assert out["weatherData"]["month"] == [1, lo]
    # and kept by a range over midnight, being below every end hour
    out = filt(station([1, 1], [1, 1], [lo, 12]), window(1, 1, 23, 1, 1, 0))
    assert out["weatherData"]["hour"] == [lo]
    with pytest.raises(ValueError, match="at line 1 column"):
        qc.weather_filter_hours("{", "{")
    with pytest.raises(TypeError):
        qc.weather_filter_hours(1, "{}")


def document(leap=False, gaps=(), fields=FIELDS, **extra_values):
    m, d, h = year_calendar(leap)
    n = len(m)
    values = {"year": [2024 if leap else 2023] * n, "month": m, "day": d, "hour": h}
    for i, f in enumerate(fields):
        values[f] = [round((k % 97) * 0.5 + i, 2) for k in range(n)]
    for f, idx in gaps:
        values[f][idx] = None
    values.update(extra_values)
    return {"format": "ql.weather/1", "period": {"is_leap_year": leap}, "values": values}


DOC = document()
DOC_TEXT = json.dumps(DOC)


def inputs(doc_text, req):
    return json.loads(qc.weather_model_inputs(doc_text, json.dumps(req)))


def select(doc, fields, w):
    mask = oracle_mask(doc["values"]["month"], doc["values"]["day"], doc["values"]["hour"], w)
    return {PAYLOAD[f]: [v for v, k in zip(doc["values"][f], mask) if k] for f in fields}


def test_solar_radiation_summer_week():
    w = window(7, 1, 0, 7, 7, 23)
    out = inputs(DOC_TEXT, {"analysis_type": "solar-radiation", "time_period": w, "subtype": "x", "solar_model": None})
    assert list(out) == ["diffuse_horizontal_radiation", "direct_normal_radiation"]
    assert [len(v) for v in out.values()] == [168, 168]
    assert out == select(DOC, ["diffuseHorizontalRadiation", "directNormalRadiation"], w)


@pytest.mark.parametrize("analysis,model,fields", [
    ("energy-balance", None, ["dryBulbTemperature", "globalHorizontalRadiation"]),
    ("energy-balance", "legacy-flat", ["dryBulbTemperature", "globalHorizontalRadiation"]),
    ("thermal-comfort-index", None, FIELDS), ("thermal-comfort-statistics", 3, FIELDS),
])
def test_input_sets_over_june(analysis, model, fields):
    w = window(6, 1, 0, 6, 30, 23)
    out = inputs(DOC_TEXT, {"analysis_type": analysis, "time_period": w, "solar_model": model})
    assert out == select(DOC, fields, w) and list(out) == [PAYLOAD[f] for f in fields]


def test_gaps_judged_inside_the_window():
    doc = json.dumps(document(gaps=[("dryBulbTemperature", 30)]))
    july = inputs(doc, {"analysis_type": "energy-balance", "time_period": window(7, 1, 0, 7, 31, 23)})
    assert len(july["dry_bulb_temperature"]) == 31 * 24
    with pytest.raises(ValueError) as e:
        qc.weather_model_inputs(doc, json.dumps({"analysis_type": "energy-balance",
                                                 "time_period": window(1, 1, 6, 1, 31, 23)}))
    # row 30 is January 2, hour 7 (hour of day 6): the 19th kept row (6..23 on day 1, then 0)
    assert str(e.value) == 'field "dryBulbTemperature" has no value at row 18 of the selected window'


def test_irradiance_full_year():
    year = window(1, 1, 0, 12, 31, 23)
    req = {"analysis_type": "energy-balance", "solar_model": "irradiance", "time_period": year}
    out = inputs(DOC_TEXT, req)
    assert list(out) == ["diffuse_horizontal_radiation", "direct_normal_radiation", "dry_bulb_temperature",
                         "global_horizontal_radiation"] and all(len(v) == 8760 for v in out.values())
    june = dict(req, time_period=window(6, 1, 0, 6, 30, 23))
    with pytest.raises(ValueError, match=r"^this model needs a full year: the window selects 720 rows, not 8760$"):
        qc.weather_model_inputs(DOC_TEXT, json.dumps(june))
    leap = json.dumps(document(leap=True))
    assert len(inputs(leap, req)["dry_bulb_temperature"]) == 8784
    not_leap = json.loads(leap)
    not_leap["period"]["is_leap_year"] = 1  # not a boolean: the plain year
    with pytest.raises(ValueError, match="the window selects 8784 rows, not 8760$"):
        qc.weather_model_inputs(json.dumps(not_leap), json.dumps(req))
    empty = dict(req, time_period=window(6, 10, 0, 6, 5, 23))
    with pytest.raises(ValueError, match="the window selects 0 rows, not 8760$"):
        qc.weather_model_inputs(DOC_TEXT, json.dumps(empty))
    out = inputs(DOC_TEXT, {"analysis_type": "solar-radiation", "time_period": window(6, 10, 0, 6, 5, 23)})
    assert out == {"diffuse_horizontal_radiation": [], "direct_normal_radiation": []}


@pytest.mark.parametrize("doc,req,msg", [
    (DOC, {"analysis_type": "wind-speed", "time_period": {}}, 'no weather input set is defined for analysis type "wind-speed"'),
    (DOC, {"analysis_type": "", "time_period": {}}, 'no weather input set is defined for analysis type ""'),
    (DOC, {"analysis_type": "solar-radiation", "solar_model": "irradiance"},
     'parse option "solar_model" is invalid: only "energy-balance" reads a solar model; "solar-radiation" does not'),
    (DOC, {"analysis_type": "energy-balance", "solar_model": "flat"},
     'parse option "solar_model" is invalid: expected "irradiance" or "legacy-flat", got "flat"'),
    (DOC, {"time_period": {}}, 'time_period missing integer field "analysis_type"'),
    (DOC, {"analysis_type": 3}, 'time_period missing integer field "analysis_type"'),
    ("x", [], 'time_period missing integer field "analysis_type"'),
    (DOC, {"analysis_type": "solar-radiation"}, 'time_period missing integer field "time_period"'),
    ({"period": {}}, {"analysis_type": "solar-radiation", "time_period": {}}, 'weather document missing "values"'),
    (DOC, {"analysis_type": "solar-radiation", "time_period": {"start_month": 1}},
     'time_period missing integer field "start_day"'),
    ({"values": []}, {"analysis_type": "solar-radiation", "time_period": window(1, 1, 0, 1, 1, 1)},
     'station missing a "weatherData" object'),
    ({"values": {"month": [1], "day": [1], "hour": [1], "diffuseHorizontalRadiation": [1]}},
     {"analysis_type": "solar-radiation", "time_period": window(1, 1, 0, 1, 1, 1)},
     'weatherData missing a "directNormalRadiation" array'),
    ({"values": {"month": [1], "day": [1], "hour": [1], "diffuseHorizontalRadiation": [],
                 "directNormalRadiation": [2]}},
     {"analysis_type": "solar-radiation", "time_period": window(1, 1, 0, 1, 1, 1)},
     "weatherData.diffuseHorizontalRadiation has 0 entries, expected 1 (or 0)"),
    ({"values": {"month": [1], "day": [1], "hour": [1], "diffuseHorizontalRadiation": [], "x": [1, 2]}},
     {"analysis_type": "solar-radiation", "time_period": window(1, 1, 0, 1, 1, 1)},
     "weatherData.x has 2 entries, expected 1 (or 0)"),
])
def test_model_input_errors(doc, req, msg):
    with pytest.raises(ValueError) as e:
        qc.weather_model_inputs(json.dumps(doc), json.dumps(req))
    assert str(e.value) == msg


def test_values_copied_as_they_stand():
    doc = {"values": {"month": [1, 1], "day": [1, 1], "hour": [1, 2], "diffuseHorizontalRadiation": [1, 2.0],
                      "directNormalRadiation": ["a", {"b": -0.0}]}}
    out = qc.weather_model_inputs(json.dumps(doc), json.dumps({"analysis_type": "solar-radiation",
                                                               "time_period": window(1, 1, 0, 1, 1, 23)}))
    assert out == b'{"diffuse_horizontal_radiation":[1,2.0],"direct_normal_radiation":["a",{"b":-0.0}]}'
    # an empty window over an empty array is fine
    doc["values"]["diffuseHorizontalRadiation"] = []
    out = qc.weather_model_inputs(json.dumps(doc), json.dumps({"analysis_type": "solar-radiation",
                                                               "time_period": window(2, 1, 0, 2, 1, 23)}))
    assert out == b'{"diffuse_horizontal_radiation":[],"direct_normal_radiation":[]}'


# ---- stations ----

def oracle_rank(stations, lat, lon, radius, limit):
    k = 0.017453292519943295
    cq = math.cos(lat * k)
    cands = []
    for i, s in enumerate(stations):
        if not isinstance(s, dict):
            continue
        a, b = s.get("lat"), s.get("lon")
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (a, b)):
            continue
        s1 = math.sin(((a - lat) * k) * 0.5) ** 2
        cs = math.cos(a * k) * cq
        s2 = math.sin(((b - lon) * k) * 0.5) ** 2
        aa = s2 * cs + s1
        bb = max(1 - aa, 0.0)
        c = math.atan2(math.sqrt(aa), math.sqrt(bb))
        d = (c + c) * 6378.1
        if d <= radius:
            cands.append((d, i, s))
    cands.sort(key=lambda t: t[0])
    return [{"uuid": s.get("uuid"), "fileName": s.get("fileName"), "location_data": s.get("location_data")}
            for _, _, s in cands[:limit]]


def st(uuid, lat, lon, **kw):
    s = {"uuid": uuid, "fileName": f"{uuid}.epw", "lat": lat, "lon": lon, "location_data": {"city": uuid}}
    s.update(kw)
    return s


def near(stations, lat, lon, radius, limit):
    return json.loads(qc.weather_nearest_stations(json.dumps({"stations": stations}), lat, lon, radius, limit))


def test_station_ranking():
    stations = [st("far", 48.0, 9.0), st("east", 47.0, 8.1), st("west", 47.0, 7.9), st("site", 47.0, 8.0),
                "junk", st("strlat", "47.0", 8.0), {"lat": 47.0, "lon": 8.0}, st("north1", 48.0, 8.0),
                st("int", 47, 8)]
    got = near(stations, 47.0, 8.0, 112.0, 100)
    assert [g["uuid"] for g in got] == ["site", None, "int", "east", "west", "north1"]
    assert got[1] == {"uuid": None, "fileName": None, "location_data": None}
    assert got == oracle_rank(stations, 47.0, 8.0, 112.0, 100)
    assert [g["uuid"] for g in near(stations, 47.0, 8.0, 111.0, 100)] == ["site", None, "int", "east", "west"]
    assert near(stations, 47.0, 8.0, 112.0, 0) == []
    assert len(near(stations, 47.0, 8.0, 112.0, 2 ** 64 - 1)) == 6
    assert near(stations, 47.0, 8.0, float("nan"), 5) == []
    # exactly at the radius
    d = oracle_rank([st("x", 47.3, 8.2)], 47.0, 8.0, 1e9, 1)
    k = 0.017453292519943295
    s1 = math.sin(((47.3 - 47.0) * k) * 0.5) ** 2
    s2 = math.sin(((8.2 - 8.0) * k) * 0.5) ** 2
    a = s2 * (math.cos(47.3 * k) * math.cos(47.0 * k)) + s1
    r = (2 * math.atan2(math.sqrt(a), math.sqrt(max(1 - a, 0)))) * 6378.1
    assert near([st("x", 47.3, 8.2)], 47.0, 8.0, r, 1) == d
    assert near([st("x", 47.3, 8.2)], 47.0, 8.0, math.nextafter(r, 0), 1) == []


def test_random_catalogue_matches_the_oracle():
    rng = random.Random(3)
    stations = [st(f"s{i}", round(rng.uniform(40, 50), 1), round(rng.uniform(0, 10), 1)) for i in range(2000)]
    assert near(stations, 45.0, 5.0, 300.0, 50) == oracle_rank(stations, 45.0, 5.0, 300.0, 50)
    lats = np.array([s["lat"] for s in stations])
    assert len(near(stations, 45.0, 5.0, 1e5, 10 ** 6)) == len(lats)


def test_station_errors_and_shapes():
    for doc in ['{"stations": {}}', '[]', '{}', '{"stations": [], "stations": 1}']:
        with pytest.raises(ValueError, match=r'^catalog missing a "stations" array$'):
            qc.weather_nearest_stations(doc, 0, 0, 1, 1)
    assert qc.weather_nearest_stations('{"stations": 1, "stations": []}', 0, 0, 1, 1) == b"[]"
    with pytest.raises(ValueError, match="at line 1 column"):
        qc.weather_nearest_stations('{"stations": [}', 0, 0, 1, 1)
    with pytest.raises(ValueError, match="at line"):
        qc.weather_nearest_stations('{"stations": 1, "x": [1e999]}', 0, 0, 1, 1)
    # members copied as they stand, repeated keys keeping their last value
    out = qc.weather_nearest_stations(
        '{"stations": [{"lat": 0, "lon": "x", "uuid": 1, "lon": 0, "uuid": [1, 2.0, -0.0], '
        '"location_data": {"a" : 1e2}}]}', 0, 0, 1, 1)
    assert out == b'[{"uuid":[1,2.0,-0.0],"fileName":null,"location_data":{"a":100.0}}]'
    for bad in [("lat", "x"), ("limit", -1), ("limit", 2 ** 64), ("radius_km", None)]:
        args = dict(catalog_json="{}", lat=0, lon=0, radius_km=1, limit=1)
        args[bad[0]] = bad[1]
        with pytest.raises((TypeError, OverflowError, ValueError)):
            qc.weather_nearest_stations(**args)


def test_hostile_sizes_stay_linear():
    # A catalogue of stations all on the site, at ten times the size: the call's peak (the text
    # copied once, a few bytes kept per station) grows with the stations, never faster (the time
    # figure is in bench/linear_growth.py).
    growth.assert_linear("""
        import json
        def make(k):
            return json.dumps({"stations": [{"uuid": f"s{i}", "fileName": f"s{i}.epw", "lat": 47.0, "lon": 8.0,
                                             "location_data": {"c": "x"}} for i in range(100_000 * k)]})
        def call(text):
            return qc.weather_nearest_stations(text, 47, 8, 10, 5)
        def check(k, out):
            assert [s["uuid"] for s in json.loads(out)] == ["s0", "s1", "s2", "s3", "s4"]
    """)
    wide = json.dumps(document(leap=True, **{f"extra{i}": [0] * 8784 for i in range(200)}))
    req = json.dumps({"analysis_type": "thermal-comfort-index", "time_period": window(1, 1, 0, 12, 31, 23)})
    assert len(json.loads(qc.weather_model_inputs(wide, req))["wind_speed"]) == 8784
