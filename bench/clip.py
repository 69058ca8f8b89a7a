"""clip_to_polygon on a 4096 x 4096 f32 grid (one cell per metre) and a 5-vertex metre polygon,
beside numpy + shapely.vectorized.contains on the cell centres (Base64 decoded and encoded the same
way, NaN outside). No vertex or edge passes through a cell centre, so the two rules agree; both
outputs are checked equal before any time is reported. Medians with min and max over interleaved
runs; the run repeats itself with MIMALLOC_PURGE_DELAY present. Target >= 8x."""
import base64
import json
import os
import subprocess
import sys

import numpy as np
import shapely.geometry
import shapely.vectorized

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

POLY = [[101.37, 40.21], [3950.13, 377.77], [3601.41, 3800.29], [1900.03, 4090.61], [60.19, 2500.47]]


def peer(grid_bin, rows, cols, points, ox, oy, cs):
    cells = np.frombuffer(base64.b64decode(grid_bin), dtype="<f4").reshape(rows, cols).copy()
    xs = ((np.arange(cols) + 0.5) * cs) + ox
    ys = ((np.arange(rows) + 0.5) * cs) + oy
    gx, gy = np.meshgrid(xs, ys)
    inside = shapely.vectorized.contains(shapely.geometry.Polygon(json.loads(points)), gx, gy)
    cells[~inside] = np.nan
    return json.dumps({"rows": rows, "cols": cols, "data_bin": base64.b64encode(cells.tobytes()).decode()},
                      separators=(",", ":"))


def main():
    purge = "present (1000)" if "MIMALLOC_PURGE_DELAY" in os.environ else "absent"
    rows = cols = 4096
    values = np.random.default_rng(4).normal(5.0, 2.0, size=rows * cols).astype("<f4")
    grid_bin = base64.b64encode(values.tobytes()).decode()
    points = json.dumps(POLY)
    args = (grid_bin, rows, cols, points, 0.0, 0.0, 1.0)
    assert qc.clip_to_polygon(*args) == peer(*args), "outputs differ"
    a, b = benchlib.compare(lambda: qc.clip_to_polygon(*args), lambda: peer(*args), rounds=5)
    print(f"clip_to_polygon 4096 x 4096, MIMALLOC_PURGE_DELAY {purge}: module {a.text()}   "
          f"numpy + shapely {b.text()}   ratio {b.median / a.median:.1f}x (target 8x)")
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        subprocess.run([sys.executable, __file__], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
