"""Site.facade_batches under the exact policy over 16 tiles, beside a Python loop that plans each
tile's targets with plan_exact_surface_batches (the same tile-frame meshes, the same parameters).
Target: >= 2x on 8 cores.

    /usr/bin/python3 bench/facade_batches.py

Ours returns freed memory to the system after every call, as the method must; a second run with
MIMALLOC_PURGE_DELAY set shows the figure with the allocator's purges deferred, so the cost of
giving pages back and faulting them in again is seen apart from the planning itself.
"""
import json
import os
import random
import struct
import subprocess
import sys

import benchlib
import quenlor_core as qc

IDX = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]


def box(x, y, w, d, h):
    return [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]


def make_site(per_side=4, per_tile=12, step=256.0):
    rng = random.Random(5)
    meshes = {}
    for tr in range(per_side):
        for tc in range(per_side):
            for k in range(per_tile):
                x = tc * step + 20 + (k % 4) * 55
                y = tr * step + 20 + (k // 4) * 70
                meshes[f"t{tr}{tc}-{k:02d}"] = box(x, y, rng.uniform(8, 25), rng.uniform(8, 25), rng.uniform(6, 30))
    ids, coords, offs = [], [], [0]
    for k, c in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    doc = json.dumps({k: {"coordinates": c, "indices": IDX} for k, c in meshes.items()})
    rows = [r for r in range(per_side) for _ in range(per_side)]
    cols = [c for _ in range(per_side) for c in range(per_side)]
    tiles = [f"T{r}{c}" for r, c in zip(rows, cols)]
    polygon = json.dumps({"type": "Polygon", "coordinates": [[[8.54, 47.37], [8.56, 47.37], [8.56, 47.38], [8.54, 47.37]]]})
    return qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], rows, cols, tiles, step,
                   step * 1.5, step, 8.54, 47.37, doc, None, None, None, None, polygon)


def main():
    site = make_site()
    n = site.tile_count()
    request = json.dumps({"policy_version": 2, "mode": "facades", "grid_size": 2.0, "offset": 0.1})
    # The peer's input: each tile's owned targets in the tile's frame, prepared once.
    texts = []
    for t in range(n):
        info = json.loads(site.tile_ids(t))
        raw, offs = site.tile_coords(t)
        values = struct.unpack(f"<{len(raw) // 8}d", raw)
        offs = struct.unpack(f"<{len(offs) // 4}I", offs)
        core = set(info["core"])
        texts.append(json.dumps({m: {"coordinates": list(values[offs[i]:offs[i + 1]]), "indices": IDX}
                                 for i, m in enumerate(info["members"]) if m in core}))

    ours = lambda: site.facade_batches(0, n, request)  # noqa: E731

    def peer():
        return [qc.plan_exact_surface_batches(t, "facades", 2.0, 0.1, 67108864) for t in texts if t != "{}"]

    mine = [(r["active_ids"], r["sensor_count"]) for r in json.loads(ours())]
    theirs = [(b["building_ids"], b["sensor_count"]) for p in peer() for b in json.loads(p)]
    assert mine == theirs, "plans differ"
    a, b = benchlib.compare(ours, peer, rounds=15)
    print(f"facade_batches policy 2, {n} tiles, {len(mine)} jobs: ours {a.text()}  python loop {b.text()}  "
          f"ratio {b.median / a.median:.2f}x (target >= 2x on 8 cores)  "
          f"MIMALLOC_PURGE_DELAY={os.environ.get('MIMALLOC_PURGE_DELAY')}")
    if "MIMALLOC_PURGE_DELAY" not in os.environ and "--once" not in sys.argv:
        subprocess.run([sys.executable, __file__, "--once"], env=dict(os.environ, MIMALLOC_PURGE_DELAY="1000"), check=True)


if __name__ == "__main__":
    main()
