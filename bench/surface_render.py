"""surface_render_buffers on 20 M cells (f4 values) beside the numpy route on the same columns.

The numpy route computes the corners, the anchor, the f32 frames and dims, and the display values
with their validity bitmap and range, as the render buffers define them. Both outputs are compared;
runs are interleaved; median, min and max are printed, then the resident memory after a call
beside its level before.

    QL_MODULE_DIR=build/python python3 bench/surface_render.py [--cells 20000000] [--runs 5]
"""
import argparse
import resource

import benchlib
import numpy as np
import quenlor_core as q


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def numpy_route(c):
    n = len(c["nu"])
    corner = c["origin"].reshape(n, 3) - (c["grid_size"] * 0.5)[:, None] * (c["u_axis"].reshape(n, 3) +
                                                                             c["v_axis"].reshape(n, 3))
    anchor = corner.sum(axis=0) / max(n, 1)
    frames = np.concatenate([(corner - anchor).astype(np.float32),
                             (c["u_axis"].reshape(n, 3) * c["grid_size"][:, None]).astype(np.float32),
                             (c["v_axis"].reshape(n, 3) * c["grid_size"][:, None]).astype(np.float32)], axis=1)
    dims = np.stack([c["nu"], c["nv"], c["cell_offsets"][:-1]], axis=1).reshape(-1)
    v = c["values"]
    ok = np.isfinite(v)
    values = np.where(ok, v, np.float32(0)) + np.float32(0)
    validity = np.packbits(ok, bitorder="little")
    shown = values[ok]
    return frames.reshape(-1), dims, values, validity, float(shown.min()), float(shown.max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20_000_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(5)
    per = 50 * 40
    n = args.cells // per
    c = dict(origin=rng.uniform(-5e6, 5e6, 3 * n), u_axis=rng.normal(size=3 * n), v_axis=rng.normal(size=3 * n),
             grid_size=rng.uniform(0.5, 2, n), nu=np.full(n, 50, np.uint32), nv=np.full(n, 40, np.uint32),
             cell_offsets=(np.arange(n + 1) * per).astype(np.uint32),
             values=rng.normal(size=n * per).astype(np.float32),
             outline=np.tile(np.array([0, 0, 50, 0, 50, 40], np.float32), n),
             outline_offsets=np.arange(n + 1, dtype=np.uint32))
    c["values"][rng.random(n * per) < 0.05] = np.nan

    def ours():
        return q.surface_render_buffers(c["origin"], c["u_axis"], c["v_axis"], c["grid_size"], c["nu"], c["nv"],
                                        c["cell_offsets"], c["values"], c["outline"], c["outline_offsets"])

    r, p = ours(), numpy_route(c)
    assert r["frames"].tobytes() == p[0].tobytes() or np.array_equal(r["frames"], p[0])
    assert r["dims"].tobytes() == p[1].astype(np.uint32).tobytes()
    assert r["values"].tobytes() == p[2].tobytes() and r["validity"].tobytes() == p[3].tobytes()
    assert (r["value_min"], r["value_max"]) == (p[4], p[5])
    del r, p
    a, b = benchlib.compare(ours, lambda: numpy_route(c), rounds=args.runs)
    print(f"surface_render_buffers, {n * per} cells over {n} surfaces")
    print(f"  ours  {a.text()}")
    print(f"  numpy {b.text()}")
    print(f"  ratio {b.median / a.median:.2f}x (target >= 2x)")
    before = rss_mb()
    ours()
    after = rss_mb()
    print(f"  resident memory: {before:.0f} MB before, {after:.0f} MB after ({after - before:+.1f} MB; target within 16)")


if __name__ == "__main__":
    main()
