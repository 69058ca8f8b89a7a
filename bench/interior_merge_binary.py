"""daylight_merge_binary on the binary route: two whole floors of 250 000 sensors in one part
and a floor of 1 000 000 sensors cut into four range chunks of 250 000 (40 rooms, half the chunk
sensors in the base form), all six results given as frames; beside a numpy peer that reads the
same columns at the offsets decode_daylight_result reports, concatenates them and finishes the
divided floor (df from the base values, the room statistics and means), without writing a frame.

    QL_MODULE_DIR=build/python python3 bench/interior_merge_binary.py

Target: >= 2x the peer. Medians of interleaved runs with min and max; the peer's values are
checked against the merged frame.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import benchlib  # noqa: F401  (module path)
import quenlor_core as q

PER, CHUNKS, ROOMS = 250000, 4, 40


def whole_floor(seed):
    out = ",".join('{"x":%r,"y":%r,"z":0.85,"df":%r}' % (1000.0 + (s % 1000) * 0.5, -250.0 + (s // 1000) * 0.5,
                                                          0.25 * ((s + seed) % 17)) for s in range(PER))
    return '{"output":[%s],"min-legend":0,"max-legend":100}' % out


def chunk(k):
    meta = ",".join('"room-%d":{"name":"Room %d","window-area":4.5,"floor-area":22.0,"irc":0.4}' % (r, r)
                    for r in range(ROOMS))
    sensors = []
    free = 0
    for i in range(PER):
        s = k * PER + i
        room = (s // 500) % (ROOMS + 1)
        room_text = '"room-%d"' % room if room < ROOMS else "null"
        free += room >= ROOMS
        head = '{"x":%r,"y":%r,"z":0.85,"room":%s,"sc":%r' % (1000.0 + (s % 1000) * 0.5, -250.0 + (s // 1000) * 0.5,
                                                            room_text, 0.5 + (s % 97) * 0.01)
        if s % 2:
            sensors.append(head + ',"df-base":%r}' % (100.0 + (s % 991) * 0.37))
        else:
            sensors.append(head + ',"df":%r,"df-raw":%r}' % (0.25 * (s % 17), 0.25 * (s % 17) + 0.001))
    return ('{"output":[%s],"min-legend":0,"max-legend":100,"sensor-range":{"start":%d,"end":%d,"total":%d},'
            '"irc-floor-wide":{"window-area":120.5,"floor-area":900.0,"rho-avg":0.45,"sum-sc":1.0,"count":%d,'
            '"free-count":%d},"room-meta":{%s}}' % (",".join(sensors), k * PER, (k + 1) * PER, CHUNKS * PER, PER, free,
                                                     meta))


def fixture():
    results = [q.daylight_frame_from_json('{"floors":{"W0":%s,"W1":%s}}' % (whole_floor(0), whole_floor(1)))]
    parts = [{"key": "part0", "floors": [0, 1], "floor_keys": ["W0", "W1"], "sensors": 2 * PER}]
    for k in range(CHUNKS):
        results.append(q.daylight_frame_from_json('{"floors":{"F":%s}}' % chunk(k)))
        parts.append({"key": "part%d" % (k + 1), "floors": [2], "floor_keys": ["F"], "sensors": PER,
                      "range": [k * PER, (k + 1) * PER]})
    plan = json.dumps({"tier": "floors", "target": PER, "total_sensors": (2 + CHUNKS) * PER, "parts": parts,
                       "unsplit_reason": None, "notes": []})
    return plan, results


def column(frame, summary, name):
    c = summary["sections"][name]
    dtype = {"f64": np.float64, "f32": np.float32, "u16": np.uint16, "u8": np.uint8}[c["dtype"]]
    return np.frombuffer(frame, dtype=dtype, count=c["count"], offset=c["offset"])


def round_sig4(x):
    out = x.copy()
    nz = (x != 0) & np.isfinite(x)
    a = np.abs(x[nz])
    d = np.floor(np.log10(a))
    s = 10.0 ** (3 - d)
    out[nz] = np.copysign(np.floor(a * s + 0.5), x[nz]) / s
    return out


def peer(results):
    xs, ys, zs, dfs = [], [], [], []
    for frame in results[:1]:
        s = q.decode_daylight_result(frame)
        for name, into in (("x", xs), ("y", ys), ("z", zs)):
            into.append(column(frame, s, name))
        dfs.append(round_sig4(column(frame, s, "df").astype(np.float64)))
    sc, base, raw, df32, valid, codes = [], [], [], [], [], []
    for frame in results[1:]:
        s = q.decode_daylight_result(frame)
        for name, into in (("x", xs), ("y", ys), ("z", zs)):
            into.append(column(frame, s, name))
        n = s["sensor_count"]
        sc.append(column(frame, s, "sc"))
        base.append(column(frame, s, "df_base"))
        raw.append(column(frame, s, "df_raw"))
        df32.append(column(frame, s, "df"))
        valid.append(np.unpackbits(column(frame, s, "df_validity"), bitorder="little")[:n].astype(bool))
        codes.append(column(frame, s, "room"))
        chunk = s["chunk"]
    sc, base, raw = np.concatenate(sc), np.concatenate(base), np.concatenate(raw)
    df32, valid, codes = np.concatenate(df32), np.concatenate(valid), np.concatenate(codes)
    total = len(sc)
    w, a, rho = chunk["window_area"], chunk["floor_area"], chunk["rho_avg"]
    irc = (rho * (w * (np.sum(sc) / total))) / (a * (1 - rho))
    finished = ((base + irc) / 10000) * 100
    stored = round_sig4(df32.astype(np.float64))
    df = np.where(valid, stored, round_sig4(finished))
    v = np.where(valid, np.where(np.isnan(raw), stored, raw), finished)
    dfs.append(df)
    order = np.argsort(codes, kind="stable")
    counts = np.bincount(codes[codes != 0xFFFF], minlength=ROOMS)
    rooms = []
    at = 0
    sorted_v = v[order]
    for r in range(ROOMS):
        vals = np.sort(sorted_v[at:at + counts[r]])
        at += counts[r]
        n = len(vals)
        if n == 0:
            continue
        median = vals[n // 2] if n % 2 else (vals[n // 2 - 1] + vals[n // 2]) * 0.5
        rooms.append((n, vals.sum() / n, median, vals[0], vals[-1], np.count_nonzero(vals >= 2.0) * 100 / n))
    roomed = codes != 0xFFFF
    means = (v[roomed].sum() / np.count_nonzero(roomed), v.sum() / total)
    return np.concatenate(xs), np.concatenate(ys), np.concatenate(zs), np.concatenate(dfs), rooms, means


def check(merged, got):
    s = q.decode_daylight_result(merged)
    x, y, z, df, rooms, means = got
    assert np.array_equal(column(merged, s, "x"), x) and np.array_equal(column(merged, s, "z"), z)
    assert np.allclose(column(merged, s, "df").astype(np.float64), df.astype(np.float32), rtol=1e-6)
    g = s["groups"][2]
    mine = s["rooms"][g["room_start"]:g["room_end"]]
    assert len(mine) == len(rooms)
    for r, p in zip(mine, rooms):
        assert r["sensors"] == p[0]
        for k, name in enumerate(("mean_df", "median_df", "min_df", "max_df", "area_pct_df_ge_2"), 1):
            assert abs(r[name] - p[k]) <= 1e-9 * max(1.0, abs(p[k])), (name, r[name], p[k])
    assert abs(g["mean_df"] - means[0]) < 1e-9 and abs(g["mean_df_all"] - means[1]) < 1e-9


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    plan, results = fixture()
    merged = q.daylight_merge_binary(plan, results)
    check(merged, peer(results))
    ours, theirs = [], []
    for _ in range(5):
        ours.append(timed(lambda: q.daylight_merge_binary(plan, results)))
        theirs.append(timed(lambda: peer(results)))
    mo, mp = statistics.median(ours), statistics.median(theirs)
    print("parts %.1f MB as frames, merged frame %.1f MB, load %.2f, MIMALLOC_PURGE_DELAY=%s" % (
        sum(map(len, results)) / 1e6, len(merged) / 1e6, os.getloadavg()[0], os.environ.get("MIMALLOC_PURGE_DELAY")))
    print("daylight_merge_binary  median %7.1f ms (min %.1f, max %.1f)" % (mo * 1e3, min(ours) * 1e3, max(ours) * 1e3))
    print("  numpy peer           median %7.1f ms (min %.1f, max %.1f)" % (mp * 1e3, min(theirs) * 1e3, max(theirs) * 1e3))
    print("  speed-up %.2fx (target >= 2x)" % (mp / mo))
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        subprocess.run([sys.executable, __file__, "--once"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
