"""decode_surfaces_frame on a ~400 MB schema-2 surface frame beside a numpy transcription of the
same checks on the same file (values finite where the bit is set and all-zero bytes where it is
clear, bitmap lengths and trailing bits, cell areas likewise plus surfaces without areas, the
table's offsets, flags, placement and cell bound). Writes the frame to /tmp, runs numpy here and
the kernel through build-bench/bench/bench_surface_frame_bench.

    QL_MODULE_DIR=build/python python3 bench/surface_frame.py [--cells 25000000] [--runs 5]
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import time

import numpy as np

import benchlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SIZES = {1: 1, 2: 4, 5: 8}


def pad8(n):
    return -n % 8


def write_frame(path, cells, surfaces):
    rng = np.random.default_rng(5)
    per = cells // surfaces
    cells = per * surfaces
    values = rng.uniform(0, 40, cells)
    valid = rng.random(cells) < 0.97
    values[~valid] = 0.0
    areas = rng.uniform(0, 1, cells)
    flags = np.zeros(surfaces, dtype=np.uint8)
    flags[::2] = 1
    area_valid = np.repeat(flags == 1, per)
    areas[~area_valid] = 0.0
    ids = b"".join(b"s%d" % i for i in range(surfaces))
    id_offsets = np.cumsum([0] + [len(b"s%d" % i) for i in range(surfaces)]).astype("<u4")
    dims = np.tile(np.array([per, 1], dtype="<u4"), surfaces)
    placement = np.tile(np.array([0, 0, 0, 1, 0, 0, 0, 1, 0], dtype="<f8"), surfaces)
    stats = np.tile(np.array([1, 2, 3, 4], dtype="<f8"), surfaces)
    sections = [(1, 5, values.astype("<f8")), (2, 1, np.packbits(valid, bitorder="little")),
                (3, 5, areas.astype("<f8")), (4, 1, np.packbits(area_valid, bitorder="little")),
                (8, 1, np.frombuffer(ids, dtype=np.uint8)), (9, 2, id_offsets), (10, 2, dims), (11, 1, flags),
                (12, 5, placement), (13, 5, stats), (14, 1, np.zeros(0, np.uint8)),
                (15, 2, np.zeros(1, "<u4")), (16, 5, np.zeros(0, "<f8")), (17, 1, np.zeros(0, np.uint8)),
                (18, 2, np.zeros(1, "<u4"))]
    meta = json.dumps({"aggregates": False, "buildingCount": 0, "schemaVersion": 2, "surfaceCount": surfaces,
                       "warningCount": 0}, separators=(",", ":")).encode()
    start = 32 + 32 * len(sections)
    offset = start + len(meta) + pad8(start + len(meta))
    table = b""
    for role, dtype, arr in sections:
        n = arr.nbytes
        table += struct.pack("<HBBIQQQ", role, dtype, 0, 0, n // SIZES[dtype], offset, n)
        offset += n + pad8(n)
    with open(path, "wb") as f:
        f.write(b"QLBF\r\n\x1a\n" + struct.pack("<HHIIIQ", 1, 4, 0, len(meta), len(sections), offset))
        f.write(table + meta + b"\0" * pad8(start + len(meta)))
        for _, _, arr in sections:
            f.write(arr.tobytes() + b"\0" * pad8(arr.nbytes))
    return offset


def numpy_checks(path):
    data = np.fromfile(path, dtype=np.uint8)
    count = int(data[20:24].view("<u4")[0])
    sec = {}
    for k in range(count):
        e = data[32 + 32 * k: 64 + 32 * k]
        role = int(e[0:2].view("<u2")[0])
        n, off, length = (int(x) for x in e[8:32].view("<u8"))
        sec[role] = (n, data[off:off + length])
    offs = sec[9][1].view("<u4")
    assert offs[0] == 0 and offs[-1] == len(sec[8][1]) and np.all(np.diff(offs.astype(np.int64)) >= 0)
    assert np.all(sec[11][1] < 4)
    assert np.all(np.isfinite(sec[12][1].view("<f8")))
    dims = sec[10][1].view("<u4").astype(np.uint64)
    starts = np.concatenate([[0], np.cumsum(dims[0::2] * dims[1::2])])
    cells = int(starts[-1])
    assert cells < 2 ** 32

    def numeric(role, bitmap_role):
        v = sec[role][1].view("<f8")
        bits = sec[bitmap_role][1]
        assert len(v) == cells and len(bits) == (cells + 7) // 8
        if cells % 8:
            assert bits[-1] >> (cells % 8) == 0
        present = np.unpackbits(bits, bitorder="little")[:cells].astype(bool)
        assert np.all(np.isfinite(v[present]))
        assert not np.any(sec[role][1].view("<u8")[~present])
        return present

    numeric(1, 2)
    area_present = numeric(3, 4)
    without = np.repeat((sec[11][1] & 1) == 0, np.diff(starts).astype(np.int64))
    assert not np.any(area_present[without]) and not np.any(sec[3][1].view("<u8")[without])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=25_000_000)
    ap.add_argument("--surfaces", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--path", default="/tmp/ql_surface_frame.bin")
    args = ap.parse_args()
    size = write_frame(args.path, args.cells, args.surfaces)
    times = []
    for _ in range(args.runs):
        t = time.perf_counter()
        numpy_checks(args.path)
        times.append(time.perf_counter() - t)
    print("frame %.0f MB; numpy checks (file read included): median %.0f ms (%.0f..%.0f)" % (
        size / 1e6, 1e3 * statistics.median(times), 1e3 * min(times), 1e3 * max(times)))
    t = time.perf_counter()
    np.fromfile(args.path, dtype=np.uint8)
    print("numpy file read alone: %.0f ms" % (1e3 * (time.perf_counter() - t)))
    exe = benchlib.cxx_bench("surface_frame_bench")
    out = subprocess.run([exe], env=dict(os.environ, QL_SURFACE_FRAME=args.path), capture_output=True, text=True)
    print(out.stdout.strip().splitlines()[-1] if out.stdout else out.stderr)
    os.remove(args.path)


if __name__ == "__main__":
    main()
