"""EPW weather files: weather_parse_epw on an 8760-row year beside the strongest Python route to
the same document (csv + numpy building the arrays and gap masks, json.dumps of the document and
hashlib over the framed identity input). Goal >= 5x.

    /usr/bin/python3 bench/weather.py
"""
import csv
import decimal
import hashlib
import json

import numpy as np

import benchlib
import quenlor_core as qc

CAL = ["year", "month", "day", "hour", "minute"]
RULES = [
    ("dryBulbTemperature", "eq", 99.9), ("dewPointTemperature", "eq", 99.9), ("relativeHumidity", "eq", 999),
    ("atmosphericStationPressure", "eq", 999999), ("extraterrestrialHorizontalRadiation", "eq", 9999),
    ("extraterrestrialDirectNormalRadiation", "eq", 9999), ("horizontalQuenlorRadiationIntensity", "eq", 9999),
    ("globalHorizontalRadiation", "eq", 9999), ("directNormalRadiation", "eq", 9999),
    ("diffuseHorizontalRadiation", "eq", 9999), ("globalHorizontalIlluminance", "ge", 999900),
    ("directNormalIlluminance", "ge", 999900), ("diffuseHorizontalIlluminance", "ge", 999900),
    ("zenithLuminance", "ge", 9999), ("windDirection", "eq", 999), ("windSpeed", "eq", 999),
    ("totalSkyCover", "eq", 99), ("opaqueSkyCover", "eq", 99), ("visibility", "eq", 9999),
    ("ceilingHeight", "eq", 99999), ("presentWeatherObservation", "never", 0), ("presentWeatherCodes", "never", 0),
    ("precipitableWater", "eq", 999), ("aerosolOpticalDepth", "eq", 0.999), ("snowDepth", "eq", 999),
    ("daysSinceLastSnowfall", "eq", 99), ("albedo", "eq", 999), ("liquidPrecipitationDepth", "eq", 999),
    ("liquidPrecipitationQuantity", "eq", 99),
]
NAMES = CAL + [r[0] for r in RULES]
IDENT = ["dryBulbTemperature", "relativeHumidity", "horizontalQuenlorRadiationIntensity", "globalHorizontalRadiation",
         "directNormalRadiation", "diffuseHorizontalRadiation", "windSpeed"]
MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def year_text():
    lines = ["LOCATION,Zurich Kloten,ZH,CHE,TMY,066700,47.48,8.54,1.0,432.0", "DESIGN CONDITIONS,0",
             "DATA PERIODS,1,1,Data,Sunday, 1/ 1,12/31"]
    i = 0
    for m in range(1, 13):
        for d in range(1, MONTH_DAYS[m - 1] + 1):
            for h in range(1, 25):
                i += 1
                vals = [f"{(i * (c + 7)) % 400 / 10 - 5:.1f}" for c in range(29)]
                if i % 97 == 0:
                    vals[0] = "99.9"
                if i % 51 == 0:
                    vals[15] = "999"
                lines.append(",".join([str(1990 + m), str(m), str(d), str(h), "60", "?9?9?9?9E0?9"] + vals))
    return "\n".join(lines) + "\n"


def number_text(x):
    if x == 0:
        x = 0.0
    s = format(decimal.Decimal(repr(float(x))), "f")
    return s.rstrip("0").rstrip(".") if "." in s else s


def peer(text):
    lines = [l for l in text.splitlines() if l]
    loc = [p.strip() for p in next(l for l in lines if l.upper().startswith("LOCATION,")).split(",")]
    rows = [r for r in csv.reader(lines) if r[0].strip().lstrip("+-").isdigit()]
    table = np.array([r[:35] for r in rows], dtype=object)
    values, missing = {}, {}
    for k, n in enumerate(CAL):
        values[n] = table[:, k].astype(np.int64)
    for k, (n, rule, s) in enumerate(RULES):
        col = np.array(table[:, 6 + k], dtype=np.float64)
        gap = ~np.isfinite(col)
        if rule == "eq":
            gap |= np.abs(col - s) <= 1e-6
        elif rule == "ge":
            gap |= col >= s
        values[n] = np.where(gap, np.nan, col)
        if gap.any():
            missing[n] = np.flatnonzero(gap).tolist()
    location = dict(zip(["city", "state", "country", "source", "station_id"], loc[1:6]))
    location.update(zip(["latitude", "longitude", "time_zone", "elevation"], map(float, loc[6:10])))
    m, d, h = values["month"], values["day"], values["hour"]
    before = np.concatenate([[0], np.cumsum([31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])[:-1]])
    leap = bool(((m == 2) & (d == 29)).any())
    hn = h + 24 * (before[m - 1] + np.where((m <= 2) | leap, 0, -1) + d)
    step = np.diff(hn)
    contiguous = bool(((step == 1) | ((hn[:-1] == (8808 if leap else 8784)) & (hn[1:] == 25))).all())
    n = len(rows)
    stamp = lambda i: {k: int(values[k][i]) for k in ["year", "month", "day", "hour"]}
    full = contiguous and n == (8784 if leap else 8760) and (m[0], d[0], h[0]) == (1, 1, 1) and \
        (m[-1], d[-1], h[-1]) == (12, 31, 24)
    out_values = {k: values[k].tolist() for k in CAL}
    for k, _, _ in RULES:
        out_values[k] = [None if v != v else v for v in values[k].tolist()]
    doc = {"schema": "ql.weather/1", "location": location,
           "period": {"rows": n, "records_per_hour": 1, "is_leap_year": leap, "first": stamp(0), "last": stamp(-1),
                      "full_year": bool(full), "contiguous_hourly": contiguous, "data_periods": 1},
           "time": {"hour_basis": "epw-hour-ending-paired-by-index", "epw_hour_range": "1-24"},
           "fields": NAMES, "values": out_values, "missing": missing}
    parts = [b"ql.weather.identity/1"]
    parts += [number_text(location[k]).encode() for k in ["latitude", "longitude", "time_zone", "elevation"]]
    parts += [b"epw-hour-ending-paired-by-index", str(n).encode(), b"true" if leap else b"false", b"1"]
    for k in ["year", "month", "day", "hour"]:
        parts.append(k.encode())
        parts += [str(v).encode() for v in out_values[k]]
    for k in IDENT:
        parts.append(k.encode())
        parts += [b"null" if v is None else number_text(v).encode() for v in out_values[k]]
    buf = b"".join(str(len(p)).encode() + b":" + p for p in parts)
    doc["identity"] = {"version": "ql.weather.identity/1", "value": "sha256:" + hashlib.sha256(buf).hexdigest()}
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def main():
    text = year_text()
    print(f"8760 rows ({len(text) / 1e6:.1f} MB)")
    ours = qc.weather_parse_epw(text, "null")
    theirs = peer(text)
    assert json.loads(ours) == json.loads(theirs), "documents differ"
    a, b = benchlib.compare(lambda: qc.weather_parse_epw(text, "null"), lambda: peer(text), rounds=7)
    print(f"weather_parse_epw        {a.text()}")
    print(f"csv + numpy + json + sha {b.text()}")
    print(f"speed-up {b.median / a.median:.1f}x (goal >= 5x)")


if __name__ == "__main__":
    main()
