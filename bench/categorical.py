"""Categorical normalisation and category maps against their Python peers, outputs checked equal:
- normalize_area_categorical_dense over 60 tiles of 262144 byte cells (legends of 8 labels,
  about 16 MB of input, 126 MB of f64 output) beside numpy: a bincount per tile for the observed
  legend entries, the legend sorted by UTF-8 bytes, then a 256-entry table per tile applied by
  fancy indexing into one preallocated f64 array (target >= 1.5x);
- build_cat_map on 10^6 labels (20000 distinct) beside json.loads + sorted(set(), key=str.encode)
  + json.dumps (target >= 3x).
Medians with min and max over interleaved runs; the run repeats itself with MIMALLOC_PURGE_DELAY
present so that page-fault cost shows apart."""
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import quenlor_core as qc  # noqa: E402

WORDS = ["calm", "pleasant", "tolerable", "uncomfortable", "dangerous", "sitting", "standing", "walking",
         "strolling", "", "é-class", "Z"]


def dense_input(tiles=60, cells=262144, seed=1):
    rng = np.random.default_rng(seed)
    legends = [list(rng.choice(WORDS, size=8, replace=False)) for _ in range(tiles)]
    values = rng.integers(0, 9, size=tiles * cells, dtype=np.uint8)  # 8: beyond every legend
    return values.tobytes(), json.dumps(legends), cells


def numpy_dense(values, legends_json, cells):
    legends = json.loads(legends_json)
    v = np.frombuffer(values, dtype=np.uint8)
    observed = set()
    for k, legend in enumerate(legends):
        counts = np.bincount(v[k * cells:(k + 1) * cells], minlength=256)
        observed.update(legend[b] for b in np.flatnonzero(counts[:len(legend)]) if legend[b])
    area = sorted(observed, key=str.encode)
    index = {s: float(i) for i, s in enumerate(area)}
    out = np.empty(len(legends) * cells, dtype="<f8")
    for k, legend in enumerate(legends):
        table = np.full(256, np.nan)
        table[:len(legend)] = [index.get(s, np.nan) for s in legend[:256]]
        np.take(table, v[k * cells:(k + 1) * cells], out=out[k * cells:(k + 1) * cells])
    return {"values": out.tobytes(), "legend": area}


def python_cat_map(text):
    labels = sorted(set(x for x in json.loads(text) if x), key=str.encode)
    return json.dumps({s: float(i) for i, s in enumerate(labels)}, separators=(",", ":"), ensure_ascii=False)


def main():
    purge = "present (1000)" if "MIMALLOC_PURGE_DELAY" in os.environ else "absent"
    print(f"categorical functions; MIMALLOC_PURGE_DELAY {purge}")
    values, legends_json, cells = dense_input()
    ours = qc.normalize_area_categorical_dense(values, legends_json, cells)
    assert ours == numpy_dense(values, legends_json, cells), "outputs differ"
    a, b = benchlib.compare(lambda: qc.normalize_area_categorical_dense(values, legends_json, cells),
                            lambda: numpy_dense(values, legends_json, cells))
    print(f"  dense 60 x 262144: module {a.text():>24}   numpy {b.text():>24}   ratio {b.median / a.median:5.1f}x"
          " (target 1.5x)")
    rng = np.random.default_rng(2)
    vocab = [f"class-{i:05d}-{w}" for i, w in enumerate(rng.choice(WORDS[:9], size=20000))]
    text = json.dumps([vocab[i] for i in rng.integers(0, len(vocab), size=10 ** 6)])
    assert qc.build_cat_map(text) == python_cat_map(text), "outputs differ"
    a, b = benchlib.compare(lambda: qc.build_cat_map(text), lambda: python_cat_map(text))
    print(f"  build_cat_map 1e6 labels ({len(text) / 1e6:.0f} MB): module {a.text():>24}   python {b.text():>24}"
          f"   ratio {b.median / a.median:5.1f}x (target 3x)")
    if "MIMALLOC_PURGE_DELAY" not in os.environ:
        subprocess.run([sys.executable, __file__], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
