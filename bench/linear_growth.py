"""How the time of a hostile input grows with its size: each case at scale 1 and at scale k
(10 or 16), timed interleaved (A B B A ...) in one process, medians with min and max, the ratio of
the medians beside k. Linear work gives a ratio near k; work that grows with the square of the
input would give about k^2. The tests assert these calls' results and peak memory only (no clock);
the figures live here.

    flock /tmp/bench.lock /usr/bin/python3 bench/linear_growth.py [--rounds 5] [--only NAME]
"""
import argparse
import gzip
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import compare  # noqa: E402

import quenlor_core as qc  # noqa: E402

K = 0.017453292519943295
R = 6371000.0
M = 1.0 / (R * K)  # 1 m in degrees at the equator


def fc(features):
    return {"type": "FeatureCollection", "features": list(features)}


def point(cid, lon, lat):
    return {"type": "Feature", "id": cid, "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": {}}


def segment(coords, connectors, cls="footway"):
    return {"type": "Feature", "geometry": {"type": "LineString", "coordinates": coords},
            "properties": {"class": cls, "connectors": connectors}}


def tree(lon, lat, source):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]},
            "properties": {"source": source}}


def weather(k):
    text = json.dumps({"stations": [{"uuid": f"s{i}", "fileName": f"s{i}.epw", "lat": 47.0, "lon": 8.0,
                                     "location_data": {"c": "x"}} for i in range(100_000 * k)]})
    return lambda: qc.weather_nearest_stations(text, 47, 8, 10, 5)


CONS = json.dumps(fc([point(f"c{i}", 8.5 + i * 1e-4, 47.4) for i in range(10)]))
AB = json.dumps(fc([point("A", 8.5, 47.4), point("B", 8.501, 47.4)]))
LINE = [[8.5, 47.4], [8.51, 47.4]]


def walk_refs(k):
    text = json.dumps(fc([segment(LINE, [[f"c{i % 10}", i / (20000 * k)] for i in range(20000 * k)])]))
    return lambda: qc.walk_graph_build(text, CONS, 8.5, 47.4, 5)


def walk_repeated(k):
    text = json.dumps(fc([segment(LINE, [["c0", 0], ["c1", 1]])] * (10000 * k)))
    return lambda: qc.walk_graph_build(text, CONS, 8.5, 47.4, 5)


def landuse_unknown(k):
    text = json.dumps(fc([{"geometry": {"type": "Point"}, "properties": {"class": "zzz"}}] * (10000 * k)))
    return lambda: qc.landuse_classify(text)


def walk_cuts(k):
    text = json.dumps(fc([segment([[8.5 + i * 1e-6, 47.4] for i in range(2000 * k)],
                                  [["AB"[i % 2], i / (2000 * k)] for i in range(2000 * k)])]))
    return lambda: qc.walk_graph_build(text, AB, 8.5, 47.4, 5)


def trees_heap(k):
    n = 10_000 * k
    feats = [tree(16.0, 48.0, "city") for _ in range(n)] + [tree(16.0 + 2.5 * M * 1.5, 48.0, "osm") for _ in range(n)]
    text = json.dumps(feats)
    return lambda: qc.dedup_trees(text, 2.5, ["city"], False)


def merge_repeated_keys(k):
    cfg = json.dumps({"inference_size_m": 512.0, "inference_size_cells": 1, "context_size_m": 512.0, "step_m": 256.0,
                      "step_cells": 1, "cell_size_m": 1.0})
    rec = '{"row":0,"col":0,"rows":1,"cols":1,' + '"data_bin":"AAAAAA==",' * (10_000 * k) + '"data_bin":"AACAPw=="}'
    text = "[" + ",".join([rec] * 4) + "]"
    return lambda: qc.merge_tiles(text, 1, 1, cfg)


def parts_late_repeat(k):
    n = 10_000 * k
    tiny = {"category": "floor", "geometry": {"payload": {"coordinates": [0, 0, 0], "indices": []}}}
    text = json.dumps({"floors": ["f%d" % i for i in range(n)] + ["f0"], "barriers": {"f%d" % i: tiny for i in range(n)}})
    return lambda: qc.daylight_parts(text)


ENTRY = {"origin": [0, 0, 0], "u-axis": [1, 0, 0], "v-axis": [0, 1, 0], "grid-size": 1, "nu": 1, "nv": 1, "area": 1,
         "mean": 1, "peak": 1, "values": [1.0]}
BIG = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)
SURFACE_UNITS = [
    ('"a": ' + json.dumps(ENTRY), '{"surfaces": {', "}}"),
    ('"surfaces": {"a": ' + json.dumps(ENTRY) + "}", "{", "}"),
    ('"values": [1]', '{"surfaces": {"a": {"origin": [0,0,0], "u-axis": [1,0,0], "v-axis": [0,1,0], '
                      '"grid-size": 1, "nu": 1, "nv": 1, "area": 1, "mean": 1, "peak": 1, ', "}}}"),
    ('"k": [1, 2]', '{"surfaces": {}, ', "}"),
]


def surface_repeats(which):
    unit, head, tail = SURFACE_UNITS[which]

    def make(k):
        archive = gzip.compress((head + ",".join([unit] * (4000 * k)) + tail).encode())
        return lambda: qc.decode_surface_archive(archive, **BIG)
    return make


CASES = [
    ("weather_nearest_stations, stations on the site", weather, 10),
    ("walk_graph_build, connector references", walk_refs, 10),
    ("walk_graph_build, one segment repeated", walk_repeated, 10),
    ("landuse_classify, unknown classes", landuse_unknown, 10),
    ("walk_graph_build, one segment cut at many connectors", walk_cuts, 10),
    ("dedup_trees, preferred heap on one spot", trees_heap, 16),
    ("merge_tiles, a key repeated in every record", merge_repeated_keys, 10),
    ("daylight_parts, many floors and a late repeat", parts_late_repeat, 10),
] + [(f"decode_surface_archive, repeated members ({i})", surface_repeats(i), 16) for i in range(4)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':<56} {'scale 1':>24} {'scale k':>24} {'k':>3} {'ratio':>6}")
    for name, make, k in CASES:
        if args.only and args.only not in name:
            continue
        small, big = make(1), make(k)
        a, b = compare(small, big, rounds=args.rounds)
        print(f"{name:<56} {a.text():>24} {b.text():>24} {k:>3} {b.median / a.median:>6.1f}  "
              f"(load {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
