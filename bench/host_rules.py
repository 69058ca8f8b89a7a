"""The host rules beside the peers a Python host would use otherwise, on the same input, outputs
checked equal:

- plan_area_retry on 100 000 keys (80 000 distinct) against json.loads + a Python planner +
  hashlib (target >= 5x);
- bbox_meets_rows on 1 M rows (32 MB) against a numpy vectorised test (target >= 2x);
- rect_union_decompose on 5 000 rectangles against shapely's unary_union of boxes (target >= 3x);
- estimate_sun_context_loss over a full year against a Python implementation (target >= 20x).

Interleaved runs; medians with min and max; ratio = peer / ours."""
import json
import math
import os
import random
import sys

import benchlib  # noqa: F401  (module path)
from benchlib import compare

sys.path.insert(0, os.path.join(benchlib.ROOT, "tests", "python"))
import quenlor_core as qc  # noqa: E402
import host_rules_ref as ref  # noqa: E402


def report(name, ours, peer, target):
    ratio = peer.median / ours.median
    print(f"{name}\n  ours {ours.text()}   peer {peer.text()}   ratio {ratio:.1f}x (target >= {target}x)")


def retry_plan():
    rng = random.Random(84)
    distinct = [f"tile-{i // 300}-{i % 300}" for i in range(80_000)]
    keys = []
    for i in range(100_000):
        key = distinct[i] if i < 80_000 else rng.choice(distinct)
        entry = {"key": key, "submit": rng.choice(["accepted"] * 6 + ["failed", "uncertain"]),
                 "attempt": rng.choice([None, 1, 1, 2, 3])}
        if rng.random() < 0.5:
            entry["jobStatus"] = rng.choice(["completed"] * 4 + ["failed"])
        keys.append(entry)
    text = json.dumps({"runId": "run-2026-12-16", "keys": keys})
    assert qc.plan_area_retry(text) == ref.plan_area_retry(text)
    ours, peer = compare(lambda: qc.plan_area_retry(text), lambda: ref.plan_area_retry(text), rounds=7)
    report(f"plan_area_retry, 100 000 keys ({len(text) / 1e6:.1f} MB)", ours, peer, 5)


def bbox_rows():
    import numpy as np
    rng = np.random.default_rng(85)
    w = rng.uniform(-180, 179, 1_000_000)
    s = rng.uniform(-90, 89, 1_000_000)
    a = np.stack([w, s, w + rng.uniform(0, 1, w.size), s + rng.uniform(0, 1, w.size)], axis=1)
    a[rng.random(a.shape) < 0.001] = np.nan
    rows = a.astype("<f8").tobytes()
    q = [10.0, 40.0, 20.0, 50.0]

    def peer():
        b = np.frombuffer(rows, dtype="<f8").reshape(-1, 4)
        unknown = np.isnan(b).any(axis=1)
        return (unknown | ((q[0] <= b[:, 2]) & (b[:, 0] <= q[2]) & (q[1] <= b[:, 3]) & (b[:, 1] <= q[3]))) \
            .astype(np.uint8).tobytes()

    assert qc.bbox_meets_rows(rows, q) == peer()
    ours, theirs = compare(lambda: qc.bbox_meets_rows(rows, q), peer, rounds=11)
    report("bbox_meets_rows, 1 M rows (32 MB)", ours, theirs, 2)


def rect_union():
    from shapely.geometry import box
    from shapely.ops import unary_union
    rng = random.Random(103)
    rects = []
    for _ in range(5000):
        w, s = rng.uniform(0, 2), rng.uniform(0, 2)
        rects += [w, s, w + 0.02, s + rng.uniform(0.005, 0.05)]  # one width: no tolerance fusing
    clip = [0.0, 0.0, 2.0, 2.0]

    def peer():
        return unary_union([box(*rects[i:i + 4]) for i in range(0, len(rects), 4)]).intersection(box(*clip))

    out = qc.rect_union_decompose(clip, rects)
    area = sum((out[i + 2] - out[i]) * (out[i + 3] - out[i + 1]) for i in range(0, len(out), 4))
    assert math.isclose(area, peer().area, rel_tol=1e-9)
    ours, theirs = compare(lambda: qc.rect_union_decompose(clip, rects), peer, rounds=7)
    report(f"rect_union_decompose, 5 000 rectangles ({len(out) // 4} pieces; equal area)", ours, theirs, 3)


def sun_context():
    args = (52.5, 1, 1, 0, 12, 31, 23)
    kw = dict(lon=13.4, max_building_height_m=60.0)
    assert qc.estimate_sun_context_loss(*args, **kw) == ref.sun_context(*args, **kw)
    ours, peer = compare(lambda: qc.estimate_sun_context_loss(*args, **kw), lambda: ref.sun_context(*args, **kw),
                         rounds=9)
    report("estimate_sun_context_loss, a full year (8 760 samples)", ours, peer, 20)


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for name in sys.argv[1:] or ["retry_plan", "bbox_rows", "rect_union", "sun_context"]:
        globals()[name]()


if __name__ == "__main__":
    main()
