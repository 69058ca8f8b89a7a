"""validate_mesh_indices on 1.8 million random indices (about 14 MB of JSON text) and on the index
array of a triangulated grid sheet of the same length, beside json.loads + a Python range check.
The result is a list of Python ints, so making that list bounds any ratio: the bound printed is
the peer's time over numpy's `tolist` of the same indices (one int object per index, nothing
read or checked). Outputs are compared; ours, the peer and the bare list run interleaved
(A B C C B A); medians printed.

    QL_MODULE_DIR=build/python python3 bench/validate_indices.py [--count 1800000] [--runs 7]
"""
import argparse
import json
import os
import statistics
import time

import benchlib  # noqa: F401  (module path)
import numpy as np
import quenlor_core as q


def peer_of(text, nv):
    def peer():
        values = json.loads(text)
        if not isinstance(values, list) or len(values) % 3:
            raise ValueError("malformed")
        for v in values:
            if type(v) is not int or v < 0 or v >= nv:
                raise ValueError("bad index")
        return values
    return peer


def row(label, indices, nv, runs):
    text = json.dumps(indices.tolist())
    peer = peer_of(text, nv)
    ours = lambda: q.validate_mesh_indices(text, nv)  # noqa: E731
    bare = lambda: indices.tolist()  # noqa: E731
    assert ours() == peer()
    fns = [ours, peer, bare]
    times = [[] for _ in fns]
    for r in range(runs):
        for k in (range(3) if r % 2 == 0 else range(2, -1, -1)):
            t = time.perf_counter()
            out = fns[k]()
            times[k].append(time.perf_counter() - t)
            del out
    mo, mp, ml = (statistics.median(t) for t in times)
    print("%-8s %5.1f MB  ours %6.1f ms  peer %6.1f ms  %.2fx   list alone %6.1f ms: bound %.2fx" % (
        label, len(text) / 1e6, 1e3 * mo, 1e3 * mp, mp / mo, 1e3 * ml, mp / ml))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1_800_000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    print("MIMALLOC_PURGE_DELAY=%s, load average %.2f %.2f %.2f" % (
        (os.environ.get("MIMALLOC_PURGE_DELAY", "default"),) + os.getloadavg()))
    n = args.count // 3 * 3
    nv = n * 5 // 9  # random indices over as many vertices as a mesh of that many indices has
    row("random", np.random.default_rng(5).integers(0, nv, n, dtype=np.uint32), nv, args.runs)
    w = 1000
    quads = n // 6
    a = np.arange(quads) // (w - 1) * w + np.arange(quads) % (w - 1)
    sheet = np.stack([a, a + 1, a + w + 1, a, a + w + 1, a + w], 1).ravel().astype(np.uint32)
    row("sheet", sheet, int(sheet.max()) + 1, args.runs)


if __name__ == "__main__":
    main()
