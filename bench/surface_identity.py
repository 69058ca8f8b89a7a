"""decode_surface_identity on a ~200 MB analysis-surfaces response of many surfaces.

Reports throughput and the peak resident memory the call adds on top of the document, measured
with the kernel's resident high-water mark (reset just before the call). The str argument is
encoded to UTF-8 once by the binding (one document-sized copy, the price of a `str` argument under
the 3.9 stable ABI); the reading itself holds no more than one entry's worth at a time.

    QL_MODULE_DIR=build/python python3 bench/surface_identity.py [--mb 200] [--peer]

--peer also times json.loads on the same text (Python's reader building the whole tree).
"""
import argparse
import json
import os
import random
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "python")))
import quenlor_core as q  # noqa: E402


def entry(rng, cells):
    values = ",".join("null" if rng.random() < 0.03 else "%.3f" % (rng.random() * 100) for _ in range(cells))
    tris = ",".join(["[0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0]"] * (cells // 8))
    return ('{"origin":[12.5,-3.25,0.0],"u-axis":[1.0,0.0,0.0],"v-axis":[0.0,0.0,1.0],"grid-size":1.0,'
            '"nu":%d,"nv":1,"values":[%s],"cell-tris":[%s],"mask":"AAAA","area":12.5,"mean":3.25,'
            '"peak":9.5,"total":40.6,"percentiles":[1,2,3,4,5]}' % (cells, values, tris))


def build(target_bytes):
    rng = random.Random(7)
    parts, buildings, size, largest, i = [], [], 0, 0, 0
    while size < target_bytes:
        e = entry(rng, 250000 if i % 997 == 500 else rng.randint(1000, 4000))
        largest = max(largest, len(e))
        parts.append('"surface-%d":%s' % (i, e))
        buildings.append('"b%d":[12.5,3.25,9.5]' % i)
        size += len(parts[-1]) + 1
        i += 1
    synth = ('{"mode":"all","grid-size":1,"offset":0.1,"max-sensors":2000,"partial-cells":true,'
             '"min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7}')
    text = ('{"min-legend":0.0,"max-legend":42.0,"sensor-count":123456,"surfaces":{' + ",".join(parts) +
            '},"aggregates":{"buildings":{' + ",".join(buildings) + '}},"sensor-layout-hash":"0f3a9c",'
            '"geometry-hashes":{"buildings":"b","composed":"c"},"synth-params":' + synth + "}")
    return text, i, largest


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--peer", action="store_true")
    args = ap.parse_args()
    text, surfaces, largest = build(args.mb << 20)
    mb = len(text) / 1e6
    print("document: %.1f MB, %d surfaces, largest entry %.2f MB" % (mb, surfaces, largest / 1e6))

    q.decode_surface_identity('{"surfaces":{},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":0}')
    rss_before = status_kb("VmRSS")
    exact = reset_peak()
    t0 = time.perf_counter()
    out = q.decode_surface_identity(text)
    dt = time.perf_counter() - t0
    added = status_kb("VmHWM") - rss_before
    print("decode_surface_identity: %.3f s, %.0f MB/s, peak RSS added %.1f MB%s" %
          (dt, mb / dt, added * 1024 / 1e6, "" if exact else " (high-water mark not resettable: upper bound)"))
    print("  of which the UTF-8 copy of the str argument: %.1f MB" % mb)
    print("  output:", out)

    if args.peer:
        rss_before = status_kb("VmRSS")
        reset_peak()
        t0 = time.perf_counter()
        doc = json.loads(text)
        echoes = {k: doc.get(k) for k in ("sensor-layout-hash", "geometry-hashes", "synth-params")}
        dt = time.perf_counter() - t0
        added = status_kb("VmHWM") - rss_before
        print("json.loads (peer, whole tree): %.3f s, %.0f MB/s, peak RSS added %.1f MB" % (dt, mb / dt, added * 1024 / 1e6))
        del doc, echoes


if __name__ == "__main__":
    main()
