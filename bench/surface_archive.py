"""decode_surface_archive on surface JSON results (GZIP) of 1, 4 and 16 times a base size, beside
the Python way of getting the same columns: gzip.decompress + json.loads + numpy columns (values
with NaN for null, cell areas rounded through f32, offsets). All sizes and both sides run
interleaved (A B B A order over the runs); the medians per size, the peer ratio, and the growth of
each side's time per 4x input (linear: 4.0) are printed, wall and CPU time of the calling thread's
process. Then the largest result as a schema-2 frame archive (written by encode_surface_archive)
beside gzip.decompress + numpy.frombuffer of its sections. Outputs are compared; median, min and
max printed.

    QL_MODULE_DIR=build/python python3 bench/surface_archive.py [--mb 4] [--runs 5]
"""
import argparse
import gzip
import json
import os
import random
import statistics
import struct
import time

import benchlib  # noqa: F401  (module path)
import numpy as np
import quenlor_core as q

LIMITS = dict(max_total_bytes=1 << 40, max_metadata_bytes=1 << 30, max_cells=1 << 40, max_triangle_values=1 << 40)


def document(target):
    rng = random.Random(11)
    parts, size, i = [], 0, 0
    while size < target:
        nu, nv = rng.randint(20, 80), rng.randint(10, 40)
        values = ",".join("null" if rng.random() < 0.03 else "%.4f" % (rng.random() * 40) for _ in range(nu * nv))
        areas = ",".join("%.3f" % rng.random() for _ in range(nu * nv))
        parts.append('"s%d":{"origin":[%.3f,%.3f,0.0],"u-axis":[1.0,0.0,0.0],"v-axis":[0.0,0.0,1.0],'
                     '"grid-size":1.0,"nu":%d,"nv":%d,"values":[%s],"cell-area":[%s],"area":12.5,"mean":3.25,'
                     '"peak":9.5}' % (i, rng.random() * 100, rng.random() * 100, nu, nv, values, areas))
        size += len(parts[-1])
        i += 1
    return ('{"surfaces":{' + ",".join(parts) + '},"min-legend":0.0,"max-legend":40.0}').encode()


def python_columns(archive):
    doc = json.loads(gzip.decompress(archive))
    values, areas, offsets = [], [], [0]
    for e in doc["surfaces"].values():
        values += e["values"]
        areas += e["cell-area"]
        offsets.append(offsets[-1] + e["nu"] * e["nv"])
    v = np.array([np.nan if x is None else x for x in values], dtype=np.float64)
    a = np.array(areas, dtype=np.float32).astype(np.float64)
    return v.tobytes(), a.tobytes(), np.array(offsets, dtype="<u4").tobytes()


def frame_columns(archive):
    data = gzip.decompress(archive)
    _, _, _, _, meta_len, count, _ = struct.unpack_from("<8sHHIIIQ", data, 0)
    out = {}
    for k in range(count):
        role, dtype, _, _, n, offset, length = struct.unpack_from("<HBBIQQQ", data, 32 + 32 * k)
        out[role] = np.frombuffer(data, dtype=np.uint8, count=length, offset=offset)
    values = out[1].view("<f8").copy()
    bits = np.unpackbits(out[2], bitorder="little")[: len(values)].astype(bool)
    values[~bits] = np.nan
    return values.tobytes()


def timed(runs, *fns):
    times = [[] for _ in fns]
    for _ in range(runs):
        for k, f in enumerate(fns):
            t = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - t)
    return times


def timed_abba(runs, fns):
    """Wall and CPU seconds of each function, the order reversed every other run."""
    wall = [[] for _ in fns]
    cpu = [[] for _ in fns]
    order = list(range(len(fns)))
    for r in range(runs):
        for k in (order if r % 2 == 0 else order[::-1]):
            c, t = time.process_time(), time.perf_counter()
            fns[k]()
            wall[k].append(time.perf_counter() - t)
            cpu[k].append(time.process_time() - c)
    return wall, cpu


def growth(label, sizes, ours, peer):
    med = statistics.median
    print("%s:" % label)
    for k, mb in enumerate(sizes):
        print("  %5.1f MB  ours %7.1f ms  peer %8.1f ms  %.2fx" % (
            mb, 1e3 * med(ours[k]), 1e3 * med(peer[k]), med(peer[k]) / med(ours[k])))
    for k in range(1, len(sizes)):
        print("  %5.1f -> %5.1f MB  ours grows %.2fx  peer grows %.2fx" % (
            sizes[k - 1], sizes[k], med(ours[k]) / med(ours[k - 1]), med(peer[k]) / med(peer[k - 1])))


def show(label, ours, peer):
    mo, mp = statistics.median(ours), statistics.median(peer)
    print("%-34s ours %7.1f ms (%.1f..%.1f)  peer %7.1f ms (%.1f..%.1f)  %.2fx" % (
        label, 1e3 * mo, 1e3 * min(ours), 1e3 * max(ours), 1e3 * mp, 1e3 * min(peer), 1e3 * max(peer), mp / mo))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=4, help="base size; 1, 4 and 16 times it are run")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    print("MIMALLOC_PURGE_DELAY=%s, load average %.2f %.2f %.2f" % (
        (os.environ.get("MIMALLOC_PURGE_DELAY", "default"),) + os.getloadavg()))
    docs = [document(int(args.mb * f * 1e6)) for f in (1, 4, 16)]
    sizes = [len(d) / 1e6 for d in docs]
    archives = [gzip.compress(d, 6) for d in docs]
    del docs
    fns = []
    for archive in archives:
        ours = q.decode_surface_archive(archive, **LIMITS)
        v, a, o = python_columns(archive)
        assert np.array_equal(np.frombuffer(ours["values"]), np.frombuffer(v), equal_nan=True)
        assert ours["cell_area"] == a and ours["value_offsets"] == o
        del ours, v, a, o
        fns.append(lambda archive=archive: q.decode_surface_archive(archive, **LIMITS))
        fns.append(lambda archive=archive: python_columns(archive))
    wall, cpu = timed_abba(args.runs, fns)
    growth("JSON archive -> columns, wall", sizes, wall[0::2], wall[1::2])
    growth("JSON archive -> columns, CPU", sizes, cpu[0::2], cpu[1::2])
    t = timed(args.runs, lambda: gzip.decompress(archives[-1]))
    print("%-34s %7.1f ms (the inflation alone at %.1f MB, in both figures)" % (
        "gzip.decompress", 1e3 * statistics.median(t[0]), sizes[-1]))

    frame_archive = gzip.compress(q.encode_surface_archive(archives[-1]), 6)
    ours = q.decode_surface_archive(frame_archive, **LIMITS)
    assert np.array_equal(np.frombuffer(ours["values"]), np.frombuffer(frame_columns(frame_archive)), equal_nan=True)
    del ours
    t = timed(args.runs, lambda: q.decode_surface_archive(frame_archive, **LIMITS), lambda: frame_columns(frame_archive))
    show("schema-2 archive -> columns", *t)


if __name__ == "__main__":
    main()
