import calendar as pycal
import csv
import decimal
import hashlib
import json
import math
import re

import pytest

import quenlor_core as qc

CAL = ["year", "month", "day", "hour", "minute"]
# (column, name, rule, sentinel)
READINGS = [
    (6, "dryBulbTemperature", "eq", 99.9), (7, "dewPointTemperature", "eq", 99.9),
    (8, "relativeHumidity", "eq", 999), (9, "atmosphericStationPressure", "eq", 999999),
    (10, "extraterrestrialHorizontalRadiation", "eq", 9999), (11, "extraterrestrialDirectNormalRadiation", "eq", 9999),
    (12, "horizontalQuenlorRadiationIntensity", "eq", 9999), (13, "globalHorizontalRadiation", "eq", 9999),
    (14, "directNormalRadiation", "eq", 9999), (15, "diffuseHorizontalRadiation", "eq", 9999),
    (16, "globalHorizontalIlluminance", "ge", 999900), (17, "directNormalIlluminance", "ge", 999900),
    (18, "diffuseHorizontalIlluminance", "ge", 999900), (19, "zenithLuminance", "ge", 9999),
    (20, "windDirection", "eq", 999), (21, "windSpeed", "eq", 999), (22, "totalSkyCover", "eq", 99),
    (23, "opaqueSkyCover", "eq", 99), (24, "visibility", "eq", 9999), (25, "ceilingHeight", "eq", 99999),
    (26, "presentWeatherObservation", "never", 0), (27, "presentWeatherCodes", "never", 0),
    (28, "precipitableWater", "eq", 999), (29, "aerosolOpticalDepth", "eq", 0.999), (30, "snowDepth", "eq", 999),
    (31, "daysSinceLastSnowfall", "eq", 99), (32, "albedo", "eq", 999), (33, "liquidPrecipitationDepth", "eq", 999),
    (34, "liquidPrecipitationQuantity", "eq", 99),
]
NAMES = CAL + [r[1] for r in READINGS]
IDENTITY_READINGS = ["dryBulbTemperature", "relativeHumidity", "horizontalQuenlorRadiationIntensity",
                     "globalHorizontalRadiation", "directNormalRadiation", "diffuseHorizontalRadiation", "windSpeed"]
MONTH_DAYS = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
DAYS_BEFORE = [sum(MONTH_DAYS[:m]) for m in range(12)]

HEADER = [
    "LOCATION,Zurich Kloten,ZH,CHE,TMY,066700,47.48,8.54,1.0,432.0",
    "DESIGN CONDITIONS,0",
    "TYPICAL/EXTREME PERIODS,0",
    "GROUND TEMPERATURES,0",
    "HOLIDAYS/DAYLIGHT SAVINGS,No,0,0,0",
    "COMMENTS 1,generated",
    "COMMENTS 2,",
    "DATA PERIODS,1,1,Data,Sunday, 1/ 1,12/31",
]


def row(year, month, day, hour, minute=60, **cols):
    pieces = [str(year), str(month), str(day), str(hour), str(minute), "?9?9?9?9E0?9"]
    iv = lambda v: v if isinstance(v, int) else 0
    seed = iv(month) * 1000 + iv(day) * 24 + iv(hour)
    for col, name, _, _ in READINGS:
        pieces.append(str(cols.pop(name)) if name in cols else f"{(seed * (col + 3)) % 997 / 10:.1f}")
    assert not cols
    return ",".join(pieces)


def epw(rows, header=HEADER, nl="\n"):
    return nl.join(list(header) + list(rows)) + nl


def year_rows(leap=False, years=None):
    out = []
    for m in range(1, 13):
        days = MONTH_DAYS[m - 1] if (m != 2 or leap) else 28
        for d in range(1, days + 1):
            for h in range(1, 25):
                out.append(row(years[m - 1] if years else 2001, m, d, h))
    return out


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def parse(text, options="null"):
    return qc.weather_parse_epw(text, options)


def parse_doc(text, options="null"):
    return json.loads(parse(text, options))


def err(text, options="null"):
    with pytest.raises(ValueError) as e:
        parse(text, options)
    return str(e.value)


# ---- the independent reading: written from the rules, with csv and hashlib ----

def number_text(x):
    x = float(x)
    if x == 0:
        x = 0.0
    s = format(decimal.Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def frame(buf, item):
    if isinstance(item, str):
        item = item.encode()
    buf += str(len(item)).encode() + b":" + item


def oracle_identity(doc):
    buf = bytearray()
    frame(buf, "ql.weather.identity/1")
    for k in ["latitude", "longitude", "time_zone", "elevation"]:
        frame(buf, number_text(doc["location"][k]))
    frame(buf, doc["time"]["hour_basis"])
    frame(buf, str(doc["period"]["rows"]))
    frame(buf, "true" if doc["period"]["is_leap_year"] else "false")
    frame(buf, str(doc["period"]["records_per_hour"]))
    for name in ["year", "month", "day", "hour"]:
        frame(buf, name)
        for v in doc["values"][name]:
            frame(buf, str(v))
    for name in IDENTITY_READINGS:
        frame(buf, name)
        for v in doc["values"][name]:
            frame(buf, "null" if v is None else number_text(v))
    return "sha256:" + hashlib.sha256(bytes(buf)).hexdigest()


def oracle_run_identity(inputs):
    buf = bytearray()
    frame(buf, "ql.weather.run-identity/1")
    frame(buf, number_text(inputs["latitude"]))
    frame(buf, number_text(inputs["longitude"]))
    for k in ["start_month", "start_day", "start_hour", "end_month", "end_day", "end_hour"]:
        frame(buf, str(inputs["window"][k]))
    cols = inputs["columns"]
    frame(buf, str(len(cols)))
    for name in sorted(cols, key=lambda n: n.encode()):
        frame(buf, name)
        frame(buf, str(len(cols[name])))
        for v in cols[name]:
            frame(buf, number_text(v))
    return "sha256:" + hashlib.sha256(bytes(buf)).hexdigest()


def oracle_parse(data):
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("latin-1")
    lines = [l for l in re.split(r"[\r\n]", text) if l]
    loc = next(l for l in lines if l.lstrip().upper().startswith("LOCATION,"))
    lp = [p.strip() for p in next(csv.reader([loc], quoting=csv.QUOTE_NONE))]
    lp += [""] * 10
    location = {k: lp[i + 1] for i, k in enumerate(["city", "state", "country", "source", "station_id"])}
    for i, k in enumerate(["latitude", "longitude", "time_zone", "elevation"]):
        location[k] = float(lp[6 + i])
    dp = next((l for l in lines if l.lstrip().upper().startswith("DATA PERIODS,")), None)
    data_periods = None
    if dp is not None:
        parts = [p.strip() for p in dp.split(",")]
        if len(parts) > 1 and re.fullmatch(r"[+-]?[0-9]+", parts[1]):
            data_periods = int(parts[1])
    rows = [r for r in csv.reader(lines, quoting=csv.QUOTE_NONE) if re.fullmatch(r"[+-]?[0-9]+", r[0].strip())]
    values = {n: [] for n in NAMES}
    missing = {}
    for i, r in enumerate(rows):
        for k, n in enumerate(CAL):
            values[n].append(int(r[k]))
        for col, name, rule, s in READINGS:
            try:
                x = float(r[col].strip()) if col < len(r) else None
            except ValueError:
                x = None
            if x is not None and (not math.isfinite(x) or (rule == "eq" and abs(x - s) <= 1e-6)
                                  or (rule == "ge" and x >= s)):
                x = None
            values[name].append(x)
            if x is None:
                missing.setdefault(name, []).append(i)
    missing = {name: missing[name] for _, name, _, _ in READINGS if name in missing}
    leap = any(m == 2 and d == 29 for m, d in zip(values["month"], values["day"]))

    def hn(i):
        m = values["month"][i]
        a = 0 if (m <= 2 or leap) else -1
        return values["hour"][i] + 24 * (DAYS_BEFORE[m - 1] + a + values["day"][i])

    last_h = 8808 if leap else 8784
    contiguous = all(hn(i + 1) == hn(i) + 1 or (hn(i) == last_h and hn(i + 1) == 25) for i in range(len(rows) - 1))
    stamp = lambda i: {n: values[n][i] for n in ["year", "month", "day", "hour"]}
    n = len(rows)
    full = (contiguous and n == (8784 if leap else 8760) and stamp(0)["month"] == 1 and stamp(0)["day"] == 1
            and stamp(0)["hour"] == 1 and stamp(n - 1)["month"] == 12 and stamp(n - 1)["day"] == 31
            and stamp(n - 1)["hour"] == 24)
    doc = {
        "schema": "ql.weather/1",
        "location": location,
        "period": {"rows": n, "records_per_hour": 1, "is_leap_year": leap, "first": stamp(0), "last": stamp(n - 1),
                   "full_year": full, "contiguous_hourly": contiguous, "data_periods": data_periods},
        "time": {"hour_basis": "epw-hour-ending-paired-by-index", "epw_hour_range": "1-24"},
        "fields": NAMES,
        "values": {k: [float(v) if v is not None and k not in CAL else v for v in values[k]] for k in NAMES},
        "missing": missing,
    }
    doc["identity"] = {"version": "ql.weather.identity/1", "value": oracle_identity(doc)}
    return dumps(doc).encode()


def check(text):
    data = text.encode() if isinstance(text, str) else text
    out = parse(data)
    assert out == oracle_parse(data)
    return json.loads(out)


# ---- documents ----

def test_document_matches_independent_reading_and_line_endings_agree():
    rows = [row(2001, 1, 1, h) for h in range(1, 25)]
    rows[3] = row(2001, 1, 1, 4, dryBulbTemperature="", windSpeed="abc", relativeHumidity="nan")
    doc = check(epw(rows))
    assert doc["location"]["elevation"] == 432.0 and '"elevation":432.0' in parse(epw(rows)).decode()
    assert doc["period"]["data_periods"] == 1 and doc["period"]["contiguous_hourly"]
    assert doc["missing"]["dryBulbTemperature"] == [3] and doc["missing"]["windSpeed"] == [3]
    base = parse(epw(rows))
    assert parse(epw(rows, nl="\r\n")) == base
    assert parse(epw(rows, nl="\r")) == base
    assert parse(epw(rows, nl="\n\n \n").replace("\n \n", "\n")) == base
    assert parse(b"\xef\xbb\xbf" + epw(rows).encode()) == base
    assert parse(epw(rows).encode()) == base  # bytes and str alike


def test_latin1_station_name_comes_out_as_utf8():
    header = ["LOCATION,Z\xfcrich,ZH,CHE,TMY,066700,47.48,8.54,1.0,432.0"]
    data = epw([row(2001, 1, 1, 1)], header=header).encode("latin-1")
    doc = check(data)
    assert doc["location"]["city"] == "Zürich"


def test_lowercase_indented_location_and_missing_parts():
    doc = check(epw([row(2001, 1, 1, 1)], header=["   location,A,B,C,D,E,1,2,3,9999.9"]))
    assert doc["location"]["elevation"] == 9999.9 and doc["period"]["data_periods"] is None


@pytest.mark.parametrize("name,text,gap", [
    ("dryBulbTemperature", "99.9", True), ("dryBulbTemperature", "99.9000005", True),
    ("dryBulbTemperature", "100", False), ("relativeHumidity", "999", True), ("relativeHumidity", "1000", False),
    ("globalHorizontalIlluminance", "999899", False), ("globalHorizontalIlluminance", "999900", True),
    ("globalHorizontalIlluminance", "1000000", True), ("presentWeatherObservation", "9", False),
    ("windSpeed", "1e999", True), ("windSpeed", "inf", True), ("windSpeed", " 3.5 ", False),
])
def test_missing_rules(name, text, gap):
    doc = check(epw([row(2001, 1, 1, 1, **{name: text})]))
    value = doc["values"][name][0]
    assert (value is None) == gap
    assert (name in doc["missing"]) == gap
    if name == "presentWeatherObservation":
        assert b'"presentWeatherObservation":[9.0]' in parse(epw([row(2001, 1, 1, 1, **{name: text})]))


def test_twenty_two_pieces_accepted_twenty_one_refused():
    full = row(2001, 1, 1, 1).split(",")
    doc = check(epw([",".join(full[:22])]))
    assert all(doc["values"][n] == [None] for _, n, _, _ in READINGS[16:])
    assert doc["values"]["windSpeed"] != [None]
    assert err(epw([",".join(full[:21])])) == "EPW data row 0 has 21 columns, fewer than the required 22"


def test_typical_year_from_mixed_years_is_a_full_year():
    years = [1995 + (m * 7) % 13 for m in range(12)]
    rows = year_rows(years=years)
    doc = check(epw(rows))
    assert doc["period"]["rows"] == 8760 and doc["period"]["contiguous_hourly"] and doc["period"]["full_year"]
    doc = check(epw(rows[:100] + rows[101:]))
    assert not doc["period"]["full_year"] and not doc["period"]["contiguous_hourly"]
    doc = check(epw(rows[-2:] + rows[:2]))
    assert doc["period"]["contiguous_hourly"] and not doc["period"]["full_year"]


def test_leap_year_flag_and_leap_year_bound():
    rows = year_rows(leap=True)
    doc = check(epw(rows))
    assert doc["period"]["is_leap_year"] and doc["period"]["full_year"] and doc["period"]["rows"] == 8784
    assert err(epw(rows + [row(2001, 1, 1, 1)])) == "EPW file has more than 8784 data rows"
    assert parse_doc(epw(rows), '{"max_rows":8784}')["period"]["rows"] == 8784
    assert err(epw(year_rows()), '{"max_rows":8759}') == "EPW file has more than 8759 data rows"


# ---- errors ----

def test_error_table_from_real_inputs():
    good = [row(2001, 1, 1, 1), row(2001, 1, 1, 2)]
    cases = [
        (epw(good, header=["COMMENTS 1,x"]), "EPW file has no LOCATION header line"),
        (epw(good, header=["LOCATION,A,B,C,D,E"]), 'LOCATION field "latitude" is malformed or out of range: '),
        (epw(good, header=["LOCATION,A,B,C,D,E,1,2,13,0"]), 'LOCATION field "time_zone" is malformed or out of range: 13'),
        (epw(good, header=["LOCATION,A,B,C,D,E,1,2,3, 10000 "]), 'LOCATION field "elevation" is malformed or out of range: 10000'),
        (epw(good, header=["LOCATION,A,B,C,D,E,1,nan,3,0"]), 'LOCATION field "longitude" is malformed or out of range: nan'),
        (epw(good, header=["LOCATION,A,B,C,D,E,1,2,3,0", "DATA PERIODS,1,4,Data"]),
         "sub-hourly EPW data is not supported: DATA PERIODS declares 4 records per hour"),
        (epw(good + [row(2002, 1, 1, 2, minute=30)]), "sub-hourly EPW data is not supported: row 2 repeats the hour of row 1"),
        (epw([], header=HEADER), "EPW file has no data rows"),
        (epw(["1,2,3"]), "EPW data row 0 has 3 columns, fewer than the required 22"),
        (epw([row(2001, 1, 1, 1), row(2001, "x", 1, 2)]), 'EPW row 1: calendar field "month" is not an integer: x'),
        (epw([row(2001, 1, 1, 1, minute="1.0")]), 'EPW row 0: calendar field "minute" is not an integer: 1.0'),
        (epw([row(2001, 1, 1, 0)]), "EPW row 0: hour 0 is outside the EPW range 1..24"),
        (epw([row(2001, 13, 1, 25)]), "EPW row 0: hour 25 is outside the EPW range 1..24"),
        (epw([row(2001, 2, 30, 1)]), "EPW row 0: 2/30 is not a calendar date"),
        (epw([row(2001, -1, 0, 1)]), "EPW row 0: -1/0 is not a calendar date"),
        (epw(good), None),
    ]
    for text, message in cases:
        if message is None:
            check(text)
        else:
            assert err(text) == message, text
    # the location is reported before a short row
    assert err(epw(["1,2"], header=["LOCATION,A,B,C,D,E,91,0,0,0"])).startswith('LOCATION field "latitude"')
    assert err("x" * 11, '{"max_bytes":10}') == "EPW input is larger than 10 bytes"
    assert err(epw(good), '{"max_rows":1}') == "EPW file has more than 1 data rows"


@pytest.mark.parametrize("options,message", [
    ('{"max_rows":9000}', 'parse option "max_rows" is invalid: 9000 is above the kernel bound 8784'),
    ('{"max_bytes":16777217}', 'parse option "max_bytes" is invalid: 16777217 is above the kernel bound 16777216'),
    ('{"max_rows":0}', 'parse option "max_rows" is invalid: expected a positive integer'),
    ('{"max_rows":1.0}', 'parse option "max_rows" is invalid: expected a positive integer'),
    ('{"max_rows":"x"}', 'parse option "max_rows" is invalid: expected a positive integer'),
    ('{"max_rows":-1}', 'parse option "max_rows" is invalid: expected a positive integer'),
    ("[1]", 'parse option "options" is invalid: expected a JSON object or null'),
    ('{"max_rows":10,"other":1}', 'parse option "other" is invalid: unknown option'),
])
def test_options_refused_before_the_text(options, message):
    assert err("not a weather file", options) == message


def test_options_accepted_and_bad_json():
    text = epw([row(2001, 1, 1, 1)])
    assert parse(text, "{}") == parse(text, "null") == parse(text, '{"max_rows":8784,"max_bytes":16777216}')
    with pytest.raises(ValueError, match=r" at line 1 column \d+$"):
        parse(text, "{")
    with pytest.raises(TypeError):
        parse(1, "null")


def test_hostile_inputs():
    big = b"x" * (16 * 1024 * 1024 + 1)
    assert err(big) == "EPW input is larger than 16777216 bytes"
    # too many rows refused before any row is parsed: the bad rows never report
    rows = ["1,bad"] * 8785
    assert err(epw(rows)) == "EPW file has more than 8784 data rows"
    commas = epw([row(2001, 1, 1, 1) + "," * 1_000_000])
    assert parse_doc(commas)["period"]["rows"] == 1
    assert err(epw(["1" + "," * 1_000_000])) == 'EPW row 0: calendar field "month" is not an integer: '


# ---- identities ----

def small_doc():
    return parse_doc(epw([row(2001, 1, 1, h) for h in range(1, 4)]))


def wid(doc):
    return qc.weather_identity(dumps(doc))


def test_embedded_identity_matches_and_oracle():
    doc = small_doc()
    assert doc["identity"]["value"] == wid(doc) == oracle_identity(doc)
    assert isinstance(wid(doc), str) and len(wid(doc)) == 71


def test_identity_ignores_texts_and_follows_readings():
    doc = small_doc()
    base = wid(doc)
    for change in [lambda d: d["location"].update(city="Other", station_id="1"), lambda d: d.update(missing={}),
                   lambda d: d.update(fields=[]), lambda d: d["values"]["minute"].__setitem__(0, 0),
                   lambda d: d.pop("identity")]:
        d = json.loads(dumps(doc))
        change(d)
        assert wid(d) == base
    d = json.loads(dumps(doc))
    d["values"]["windSpeed"][1] = 1.25
    assert wid(d) != base and wid(d) == oracle_identity(d)
    # spacing and header comments do not matter
    a = epw([row(2001, 1, 1, 1)])
    b = epw([row(2001, 1, 1, 1).replace(",", " , ")], header=HEADER + ["COMMENTS 3,more"])
    assert json.loads(parse(a))["identity"] == json.loads(parse(b))["identity"]


@pytest.mark.parametrize("x,y", [("52", "52.0"), ("-0.0", "0"), ("1e21", "1000000000000000000000"), ("1e-7", "0.0000001")])
def test_identity_number_texts(x, y):
    doc = small_doc()
    text = dumps(doc)
    a = text.replace('"latitude":47.48', '"latitude":' + x)
    b = text.replace('"latitude":47.48', '"latitude":' + y)
    assert qc.weather_identity(a) == qc.weather_identity(b) == oracle_identity(json.loads(a))


def test_identity_failures():
    doc = small_doc()

    def fails(mutate):
        d = json.loads(dumps(doc))
        mutate(d)
        with pytest.raises(ValueError) as e:
            wid(d)
        return str(e.value)

    p = "this document has no provable weather identity: "
    assert fails(lambda d: (d.pop("period"), d.pop("values"))) == p + 'no "period"'
    assert fails(lambda d: d["period"].update(rows=-1)) == p + "period.rows is not an integer"
    assert fails(lambda d: d["period"].update(rows=1.5)) == p + "period.rows is not an integer"
    assert fails(lambda d: d["period"].pop("rows")) == p + 'no "period.rows"'
    assert fails(lambda d: d["location"].update(latitude="1")) == p + '"latitude" is not a finite number'
    assert fails(lambda d: d["time"].update(hour_basis=1)) == p + "time.hour_basis is not a string"
    assert fails(lambda d: d["period"].update(is_leap_year=0)) == p + "period.is_leap_year is not a boolean"
    assert fails(lambda d: d["period"].update(records_per_hour=1.0)) == p + "period.records_per_hour is not an integer"
    assert fails(lambda d: d["values"].update(day={})) == p + "values.day is not an array"
    assert fails(lambda d: d["values"].pop("day")) == p + 'no "values.day"'
    assert fails(lambda d: d["values"]["hour"].__setitem__(1, "2")) == "weatherData.hour contains a non-integer value"
    assert fails(lambda d: d["values"]["windSpeed"].extend([None, "x"])) == 'field "windSpeed" holds a non-finite value at row 4'
    assert fails(lambda d: d["values"]["windSpeed"].__setitem__(3 if len(d["values"]["windSpeed"]) > 3 else 2, "x")) \
        == 'field "windSpeed" holds a non-finite value at row 2'
    with pytest.raises(ValueError, match=" at line 1 column"):
        qc.weather_identity("{")
    with pytest.raises(TypeError):
        qc.weather_identity(None)


def test_windspeed_string_at_index_three_and_null_frames():
    doc = small_doc()
    doc["values"]["windSpeed"] = [1.0, None, 2.0, "x"]
    with pytest.raises(ValueError, match=r'^field "windSpeed" holds a non-finite value at row 3$'):
        wid(doc)
    doc["values"]["windSpeed"] = [1.0, None, 2.0]
    assert wid(doc) == oracle_identity(doc)


RUN = {"latitude": 47.5, "longitude": 8.5,
       "window": {"start_month": 1, "start_day": 1, "start_hour": 1, "end_month": 12, "end_day": 31, "end_hour": 24},
       "columns": {"wind_speed": [1, 2.5, -0.0], "dry_bulb": [20.0, 1e21], "dry": [], "é": [3]}}


def test_run_identity():
    base = qc.weather_run_identity(dumps(RUN))
    assert base == oracle_run_identity(RUN)
    reordered = dict(RUN, columns=dict(reversed(list(RUN["columns"].items()))))
    assert qc.weather_run_identity(dumps(reordered)) == base
    # the empty column "dry" frames its name and 0 only, and sorts before "dry_bulb" (oracle above);
    # dropping it changes the count and the identity
    assert qc.weather_run_identity(dumps(dict(RUN, columns={"dry_bulb": [20.0, 1e21]}))) != base
    p = "this document has no provable weather identity: "
    for mutate, message in [
        (lambda r: r["columns"]["dry"].append(None), 'field "dry" holds a non-finite value at row 0'),
        (lambda r: r.update(window=[1, 1, 1, 12, 31, 24]), p + 'no "window.start_month"'),
        (lambda r: r.update(columns=[]), p + '"columns" is not an object'),
        (lambda r: r["columns"].update(dry=1), p + "columns.dry is not an array"),
        (lambda r: r["window"].update(end_hour=24.0), p + "window.end_hour is not an integer"),
        (lambda r: r.pop("latitude"), p + 'no "latitude"'),
        (lambda r: r.pop("columns"), p + 'no "columns"'),
    ]:
        r = json.loads(dumps(RUN))
        mutate(r)
        with pytest.raises(ValueError) as e:
            qc.weather_run_identity(dumps(r))
        assert str(e.value) == message
