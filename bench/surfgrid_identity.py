"""mask_hash against the same preimages built with struct + hashlib in Python.

100 000 calls over a rotating table of parameter sets (with and without a terrain hash, both
cleaning tags, all three modes), argument conversion included on both sides (target >= 2x).
Both routes must agree; runs are interleaved, medians printed with min and max.
"""
import hashlib
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402

N = 100_000
GEO = [hashlib.sha256(b"g%d" % i).hexdigest() for i in range(16)]
TERRAIN = hashlib.sha256(b"terrain").hexdigest()
VERSIONS = (None, 7, 6, 5)


def py_mask_hash(geo_hash, mode, grid_size, offset, max_sensors, terrain_hash=None, partial_cells=True,
                 min_coverage=0.05, emit_cell_tris=True, mesh_cleaning=None, surfgrid_version=None):
    # The Python peer applies the same checks the kernel does, so both sides do the same work.
    if mode not in ("facades", "roofs", "all"):
        raise ValueError(mode)
    if max_sensors >= 1 << 32:
        raise ValueError(max_sensors)
    cleaning = "auto" if mesh_cleaning is None else mesh_cleaning
    if cleaning not in ("auto", "off"):
        raise ValueError(cleaning)
    version = 7 if surfgrid_version is None else surfgrid_version
    if not 5 <= version <= 7:
        raise ValueError(version)
    h = hashlib.sha256(b"ql-geo/mask/v1")
    h.update(struct.pack("<I", version))
    h.update(geo_hash.encode())
    if terrain_hash is None:
        h.update(b"\x00")
    else:
        h.update(b"\x01" + terrain_hash.encode())
    h.update(struct.pack("<Q", len(mode)) + mode.encode())
    h.update(struct.pack("<dddQBB", grid_size + 0.0, offset + 0.0, min_coverage + 0.0, max_sensors,
                         partial_cells, emit_cell_tris))
    h.update(struct.pack("<Q", len(cleaning)) + cleaning.encode())
    return h.hexdigest()


CASES = []
for i in range(64):
    CASES.append((GEO[i % 16], ("facades", "roofs", "all")[i % 3], 0.5 + i % 5, 0.1 * (i % 3), 1000 + i,
                  TERRAIN if i % 2 else None, bool(i % 4), 0.05, bool(i % 3), ("auto", "off", None)[i % 3],
                  VERSIONS[i % 4]))
CALLS = [CASES[i % len(CASES)] for i in range(N)]


def run(fn):
    return [fn(*c) for c in CALLS]


def main():
    assert run(qc.mask_hash) == run(py_mask_hash)
    ours, peer = [], []
    for _ in range(7):
        t = time.perf_counter(); run(qc.mask_hash); ours.append(time.perf_counter() - t)
        t = time.perf_counter(); run(py_mask_hash); peer.append(time.perf_counter() - t)
    fmt = lambda xs: f"{statistics.median(xs) * 1e3:8.1f} ms (min {min(xs) * 1e3:.1f}, max {max(xs) * 1e3:.1f})"
    print(f"mask_hash x {N}: quenlor_core {fmt(ours)}")
    print(f"mask_hash x {N}: struct+hashlib {fmt(peer)}")
    print(f"speed-up {statistics.median(peer) / statistics.median(ours):.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
