"""The centre-crop tile merge on the JSON path: the module's merge_tiles against the same merge in
Python (json.loads, base64.b64decode, numpy centre crops with later non-NaN values on top,
base64.b64encode, json.dumps), on square tile grids of 512 x 512 f32 tiles: 1 x 1 (about 1.4 MB of
JSON), 4 x 4 (22 MB) and 8 x 8 (90 MB), for the wind preset (crop 256) and the edge-to-edge preset
(crop 512). Both outputs are checked equal (the same text) before any time is reported; medians
with min and max over interleaved runs. The run repeats itself with MIMALLOC_PURGE_DELAY present,
so the cost of first-touch page faults shows apart from the code's."""
import base64
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

N = 512
WIND = {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0, "step_m": 256.0,
        "step_cells": 256, "cell_size_m": 1.0}
OTHER = dict(WIND, context_size_m=768.0, step_m=512.0, step_cells=512)


def make_tiles(side, seed=5):
    rng = np.random.default_rng(seed)
    tiles = []
    for r in range(side):
        for c in range(side):
            v = rng.normal(3.0, 1.5, size=N * N).astype("<f4")
            v[rng.random(N * N) < 0.05] = np.nan  # buildings: no data
            tiles.append({"row": r, "col": c, "rows": N, "cols": N, "data_bin": base64.b64encode(v.tobytes()).decode()})
    return json.dumps(tiles)


def python_merge(tiles_json, num_rows, num_cols, config_json):
    cfg = json.loads(config_json)
    n_tile, n = cfg["inference_size_cells"], cfg["step_cells"]
    m = (n_tile - n) // 2
    out = np.full((num_rows * n, num_cols * n), np.nan, dtype="<f4")
    for t in json.loads(tiles_json):
        crop = np.frombuffer(base64.b64decode(t["data_bin"]), dtype="<f4").reshape(n_tile, n_tile)[m:m + n, m:m + n]
        view = out[t["row"] * n:(t["row"] + 1) * n, t["col"] * n:(t["col"] + 1) * n]
        np.copyto(view, crop, where=~np.isnan(crop))
    return json.dumps({"rows": num_rows * n, "cols": num_cols * n, "data_bin": base64.b64encode(out.tobytes()).decode()},
                      separators=(",", ":"))


def main():
    purge = "present (1000)" if "MIMALLOC_PURGE_DELAY" in os.environ else "absent"
    print(f"merge_tiles against json + base64 + numpy; MIMALLOC_PURGE_DELAY {purge}; target >= 3x")
    for side in (1, 4, 8):
        text = make_tiles(side)
        for name, cfg in (("crop 256", WIND), ("crop 512", OTHER)):
            config_json = json.dumps(cfg)
            ours = qc.merge_tiles(text, side, side, config_json)
            assert ours == python_merge(text, side, side, config_json), "outputs differ"
            a, b = benchlib.compare(lambda: qc.merge_tiles(text, side, side, config_json),
                                    lambda: python_merge(text, side, side, config_json), rounds=7 if side < 8 else 5)
            print(f"  {side}x{side} tiles, {len(text) / 1e6:5.1f} MB, {name}: merge_tiles {a.text():>24}   "
                  f"python {b.text():>24}   ratio {b.median / a.median:5.1f}x")
        del text
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        subprocess.run([sys.executable, __file__], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
