"""Facade ownership benchmarks, beside the strongest Python peer on the same input, outputs
checked equal before any time is reported; runs interleaved, medians with min and max.

partition_facade_core_context_f64 of 10^6 meshes (8 vertices each) against
1. a numpy route on the same buffers: frombuffer, minimum/maximum.reduceat of the x and y lanes
   per mesh, the comparisons, and the id lists built from the masks (target: at least as fast);
2. the JSON route, partition_facade_core_context, on the same meshes written as JSON (the
   document is written once, outside the timing).

Run once as is and once with MIMALLOC_PURGE_DELAY set to see page-fault cost apart."""
import json
import statistics
import time

import benchlib  # noqa: F401  (module path)
import numpy as np

import quenlor_core as qc

N, V = 1_000_000, 8
CORE, NOMINAL = (400.0, 512.0), (512.0, 512.0)


def compare(title, ours, peer, runs=7, target=None):
    a, b = [], []
    for _ in range(runs):
        t = time.perf_counter()
        ours()
        a.append(time.perf_counter() - t)
        t = time.perf_counter()
        peer()
        b.append(time.perf_counter() - t)
    ma, mb = statistics.median(a), statistics.median(b)
    print(title)
    print(f"  peer          median {mb * 1e3:9.2f} ms (min {min(b) * 1e3:.2f}, max {max(b) * 1e3:.2f})")
    print(f"  quenlor_core  median {ma * 1e3:9.2f} ms (min {min(a) * 1e3:.2f}, max {max(a) * 1e3:.2f})")
    print(f"  speed-up {mb / ma:6.2f}x" + (f"  (target >= {target}x)" if target else ""))


rng = np.random.default_rng(3)
centres = rng.uniform(-100, 700, size=(N, 2))
corners = centres[:, None, :] + rng.uniform(-20, 20, size=(N, V, 2))
coords = np.empty((N, V, 3))
coords[:, :, :2] = corners
coords[:, :, 2] = rng.uniform(0, 50, size=(N, V))
buffer = coords.astype("<f8").tobytes()
offsets = list(range(0, N * V * 3 + 1, V * 3))
ids = [f"b{i}" for i in range(N)]
id_array = np.array(ids, dtype=object)


def ours():
    return qc.partition_facade_core_context_f64(ids, buffer, offsets, *CORE, *NOMINAL)


def numpy_route():
    flat = np.frombuffer(buffer, dtype="<f8")
    off = np.asarray(offsets, dtype=np.int64)
    x, y = flat[0::3], flat[1::3]
    starts = off[:-1] // 3
    cx = (np.minimum.reduceat(x, starts) + np.maximum.reduceat(x, starts)) * 0.5
    cy = (np.minimum.reduceat(y, starts) + np.maximum.reduceat(y, starts)) * 0.5
    finite = np.isfinite(cx) & np.isfinite(cy)
    inside = (cx >= 0) & (cy >= 0) & finite
    core = inside & (cx < CORE[0]) & (cy < CORE[1])
    band = inside & ~core & (cx < NOMINAL[0]) & (cy < NOMINAL[1])
    return {
        "core": id_array[core].tolist(),
        "context": id_array[~core].tolist(),
        "shrink_band": id_array[band].tolist(),
        "packed": [],
    }


document = "{" + ",".join(
    '"%s":{"coordinates":%s}' % (i, json.dumps(c)) for i, c in zip(ids, coords.reshape(N, -1).tolist())
) + "}"


def json_route():
    return qc.partition_facade_core_context(document, *CORE, *NOMINAL)


assert json.loads(ours()) == numpy_route()
assert json.loads(json_route()) == json.loads(ours())
compare("partition_facade_core_context_f64, 10^6 meshes vs numpy reduceat", ours, numpy_route, target=1)
compare("partition_facade_core_context_f64 vs the JSON route", ours, json_route, runs=3)
