"""surface_columns_to_bytes and surface_columns_from_bytes on 1 M cells over 2 000 surfaces (or
500 cells per surface over --surfaces; 40 000 gives 20 M cells) beside
numpy.savez and numpy.load of the same columns (in memory). Outputs are compared; runs are
interleaved; median, min and max are printed.

    QL_MODULE_DIR=build/python python3 bench/surface_blob.py [--runs 7] [--surfaces 40000]
"""
import argparse
import io

import benchlib
import numpy as np
import quenlor_core as q

ARGS = ["ids", "origin", "u_axis", "v_axis", "grid_size", "area", "mean", "peak", "nu", "nv", "cell_offsets", "values",
        "cell_area_state", "cell_area"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--surfaces", type=int, default=2000)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    n, per = args.surfaces, 500
    cells = n * per
    c = dict(ids=[f"building-{i // 6}/{i % 6}" for i in range(n)], origin=rng.uniform(-1e4, 1e4, 3 * n),
             u_axis=rng.normal(size=3 * n), v_axis=rng.normal(size=3 * n), grid_size=np.ones(n),
             area=rng.uniform(1, 100, n), mean=rng.normal(size=n), peak=rng.normal(size=n),
             nu=np.full(n, 25, np.uint32), nv=np.full(n, 20, np.uint32),
             cell_offsets=(np.arange(n + 1) * per).astype(np.uint32), values=rng.normal(size=cells).astype(np.float32),
             cell_area_state=np.full(n, 2, np.uint8), cell_area=rng.uniform(0, 1, cells).astype(np.float32))

    def write():
        return q.surface_columns_to_bytes(*[c[k] for k in ARGS], layout_key="bench")

    def savez():
        buf = io.BytesIO()
        np.savez(buf, **{k: (np.array(v) if k == "ids" else v) for k, v in c.items()})
        return buf.getvalue()

    blob, npz = write(), savez()
    back = q.surface_columns_from_bytes(blob)
    assert back["values"] == c["values"].tobytes() and back["ids"] == c["ids"]
    a, b = benchlib.compare(write, savez, rounds=args.runs)
    print(f"write: {cells} cells over {n} surfaces, blob {len(blob) / 2**20:.1f} MB, npz {len(npz) / 2**20:.1f} MB")
    print(f"  ours  {a.text()}   numpy.savez {b.text()}   ratio {b.median / a.median:.2f}x (target >= 1x)")

    def load():
        with np.load(io.BytesIO(npz)) as z:
            return {k: z[k] for k in z.files}

    a, b = benchlib.compare(lambda: q.surface_columns_from_bytes(blob), load, rounds=args.runs)
    print(f"  read: ours {a.text()}   numpy.load {b.text()}   ratio {b.median / a.median:.2f}x (target >= 1x)")


if __name__ == "__main__":
    main()
