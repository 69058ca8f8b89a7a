"""Weather selections beside the same work in Python, outputs checked equal first:

- model inputs: weather_model_inputs ("energy-balance" with the irradiance model, the full year)
  on a full-year weather document with every hourly array, against `json.loads`, a numpy window
  mask and `json.dumps`. Target: at least 3 times.
- nearest stations: weather_nearest_stations over a catalogue of 200,000 stations against
  `json.loads`, a numpy haversine and `argsort(kind="stable")`, then `json.dumps`. Target: at
  least 2 times.

    flock /tmp/bench.lock /usr/bin/python3 bench/weather_select.py [inputs|stations ...]
"""
import calendar
import json
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

READINGS = ["dryBulbTemperature", "dewPointTemperature", "relativeHumidity", "atmosphericStationPressure",
            "extraterrestrialHorizontalRadiation", "extraterrestrialDirectNormalRadiation",
            "horizontalQuenlorRadiationIntensity", "globalHorizontalRadiation", "directNormalRadiation",
            "diffuseHorizontalRadiation", "globalHorizontalIlluminance", "directNormalIlluminance",
            "diffuseHorizontalIlluminance", "zenithLuminance", "windDirection", "windSpeed", "totalSkyCover",
            "opaqueSkyCover", "visibility", "ceilingHeight", "presentWeatherObservation", "presentWeatherCodes",
            "precipitableWater", "aerosolOpticalDepth", "snowDepth", "daysSinceLastSnowfall", "albedo",
            "liquidPrecipitationDepth", "liquidPrecipitationQuantity"]
IRRADIANCE = [("diffuseHorizontalRadiation", "diffuse_horizontal_radiation"),
              ("directNormalRadiation", "direct_normal_radiation"), ("dryBulbTemperature", "dry_bulb_temperature"),
              ("globalHorizontalRadiation", "global_horizontal_radiation")]
KEYS = ["start_month", "start_day", "start_hour", "end_month", "end_day", "end_hour"]


def weather_document(seed=110):
    rng = random.Random(seed)
    month, day, hour = [], [], []
    for m in range(1, 13):
        for d in range(1, calendar.monthrange(2023, m)[1] + 1):
            for h in range(1, 25):
                month.append(m), day.append(d), hour.append(h)
    values = {"year": [2023] * 8760, "month": month, "day": day, "hour": hour, "minute": [60] * 8760}
    for name in READINGS:
        values[name] = [round(rng.uniform(-20, 900), 1) for _ in range(8760)]
    return json.dumps({"format": "ql.weather/1", "location": {"city": "X"}, "period": {"is_leap_year": False},
                       "values": values})


def python_inputs(doc_text, req_text):
    doc, req = json.loads(doc_text), json.loads(req_text)
    v = doc["values"]
    w = req["time_period"]
    sm, sd, sh, em, ed, eh = (w[k] for k in KEYS)
    m, d, h = np.asarray(v["month"]), np.asarray(v["day"]), np.asarray(v["hour"]) - 1
    months = ((m >= sm) & (m <= em)) if sm <= em else ((m >= sm) | (m <= em))
    date = months & ~((m == sm) & (d < sd)) & ~((m == em) & (d > ed))
    hours = ((h >= sh) & (h <= eh)) if sh <= eh else ((h >= sh) | (h <= eh))
    idx = np.nonzero(date & hours)[0].tolist()
    out = {}
    for field, name in IRRADIANCE:
        arr = v[field]
        out[name] = [arr[i] for i in idx]
    return json.dumps(out, separators=(",", ":"))


def bench_inputs():
    doc = weather_document()
    req = json.dumps({"analysis_type": "energy-balance", "solar_model": "irradiance",
                      "time_period": dict(zip(KEYS, (1, 1, 0, 12, 31, 23)))})
    ours = qc.weather_model_inputs(doc, req)
    assert json.loads(ours) == json.loads(python_inputs(doc, req))
    a, b = benchlib.compare(lambda: qc.weather_model_inputs(doc, req), lambda: python_inputs(doc, req), rounds=9)
    print(f"weather_model_inputs  full year, {len(doc) / 1e6:.1f} MB in, {len(ours) / 1e6:.2f} MB out; "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"  ours {a.text()}   peer {b.text()}   ratio {b.median / a.median:.1f}x (target >= 3x)")


def catalogue(n=200_000, seed=111):
    rng = random.Random(seed)
    return json.dumps({"stations": [
        {"uuid": f"{rng.getrandbits(64):016x}", "fileName": f"station_{i}.epw", "lat": round(rng.uniform(-60, 70), 4),
         "lon": round(rng.uniform(-180, 180), 4), "elevation": rng.randint(0, 3000),
         "location_data": {"city": f"City {i}", "country": "XX", "wmo": str(100000 + i)}} for i in range(n)]})


def python_stations(text, lat, lon, radius, limit):
    stations = json.loads(text)["stations"]
    k = 0.017453292519943295
    la = np.array([s["lat"] for s in stations], dtype=float)
    lo = np.array([s["lon"] for s in stations], dtype=float)
    s1 = np.sin(((la - lat) * k) * 0.5) ** 2
    cs = np.cos(la * k) * np.cos(lat * k)
    s2 = np.sin(((lo - lon) * k) * 0.5) ** 2
    a = s2 * cs + s1
    d = (2 * np.arctan2(np.sqrt(a), np.sqrt(np.maximum(1 - a, 0)))) * 6378.1
    cand = np.nonzero(d <= radius)[0]
    order = cand[np.argsort(d[cand], kind="stable")][:limit]
    return json.dumps([{"uuid": stations[i].get("uuid"), "fileName": stations[i].get("fileName"),
                        "location_data": stations[i].get("location_data")} for i in order.tolist()],
                      separators=(",", ":"))


def bench_stations():
    text = catalogue()
    args = (47.4, 8.5, 500.0, 10)
    ours = qc.weather_nearest_stations(text, *args)
    assert json.loads(ours) == json.loads(python_stations(text, *args))
    a, b = benchlib.compare(lambda: qc.weather_nearest_stations(text, *args), lambda: python_stations(text, *args),
                            rounds=7)
    print(f"weather_nearest_stations  200000 stations, {len(text) / 1e6:.1f} MB in; load {os.getloadavg()[0]:.1f}")
    print(f"  ours {a.text()}   peer {b.text()}   ratio {b.median / a.median:.1f}x (target >= 2x)")


if __name__ == "__main__":
    which = sys.argv[1:] or ["inputs", "stations"]
    for name in which:
        {"inputs": bench_inputs, "stations": bench_stations}[name]()
