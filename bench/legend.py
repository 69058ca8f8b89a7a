"""legend_range on 20 M f4 cells beside numpy on the same bytes.

trimmed: numpy.percentile(v[isfinite(v)], [2, 98]) over the cells widened to f64 (the values the
module measures); exact: v[isfinite(v)].min() and .max(). Both results are compared. Runs are
interleaved; median (min-max) of each, with the allocator's purge delay as set in the environment
(run once more with MIMALLOC_PURGE_DELAY=1000 to see page-fault cost apart).

    QL_MODULE_DIR=build/python /usr/bin/python3 bench/legend.py [--cells 20000000] [--runs 7]
"""
import argparse
import os

import benchlib
import numpy as np
import quenlor_core as q


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20_000_000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    n = args.cells
    rng = np.random.default_rng(5)
    v = (rng.normal(20.0, 6.0, n)).astype("<f4")
    v[rng.random(n) < 0.02] = np.nan
    v[rng.random(n) < 0.001] = np.inf
    grid = v.tobytes()

    def np_trimmed():
        a = np.frombuffer(grid, dtype="<f4")
        fin = a[np.isfinite(a)].astype(np.float64)
        lo, hi = np.percentile(fin, [2, 98])
        return float(lo), float(hi)

    def np_exact():
        a = np.frombuffer(grid, dtype="<f4")
        fin = a[np.isfinite(a)]
        return float(fin.min()), float(fin.max())

    def ours_trimmed():
        return q.legend_range(grid, "trimmed", dtype="f4")

    def ours_exact():
        return q.legend_range(grid, "exact", dtype="f4")

    assert ours_trimmed() == np_trimmed(), (ours_trimmed(), np_trimmed())
    assert ours_exact() == np_exact()
    print("legend_range, %d f4 cells, MIMALLOC_PURGE_DELAY=%s, %d workers" % (
        n, os.environ.get("MIMALLOC_PURGE_DELAY", "default"), os.cpu_count()))
    for name, ours, peer, target in (("trimmed", ours_trimmed, np_trimmed, 1.5), ("exact", ours_exact, np_exact, 2.0)):
        so, sp = benchlib.compare(ours, peer, rounds=args.runs)
        print("%-8s ours %-28s numpy %-28s %.2fx (target %.1fx)" % (name, so.text(), sp.text(), sp.median / so.median,
                                                                     target))


if __name__ == "__main__":
    main()
