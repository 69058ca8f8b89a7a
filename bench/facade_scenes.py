"""Site.facade_scenes against Site.facade_frames(artifact=True) on the same 200 one-building jobs over
20 tiles: one frame per tile instead of one per job. Target: >= 2x.

    /usr/bin/python3 bench/facade_scenes.py
"""
import json
import struct

import benchlib
import quenlor_core as qc

IDX = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
LIMITS = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=1 << 26, max_meshes=1 << 20, max_instances=1 << 20)


def box(x, y, w=10.0, d=10.0, h=12.0):
    return [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]


def make_site(rows=4, cols=5, per_tile=10, step=256.0):
    meshes = {}
    for r in range(rows):
        for c in range(cols):
            for k in range(per_tile):
                meshes[f"t{r}{c}-{k}"] = box(c * step + 20 + 40 * (k % 5), r * step + 20 + 60 * (k // 5))
    ids, coords, offs = [], [], [0]
    for k, v in meshes.items():
        ids.append(k)
        coords += v
        offs.append(len(coords))
    doc = json.dumps({k: {"coordinates": v, "indices": IDX, "properties": {"h": 12}} for k, v in meshes.items()})
    rr = [r for r in range(rows) for _ in range(cols)]
    cc = [c for _ in range(rows) for c in range(cols)]
    polygon = json.dumps({"type": "Polygon", "coordinates": [[[8.54, 47.37], [8.56, 47.37], [8.56, 47.38], [8.54, 47.37]]]})
    return qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], rr, cc,
                   [f"T{r}{c}" for r, c in zip(rr, cc)], step, step * 1.5, step, 8.54, 47.37, doc, None, None, None,
                   None, polygon)


def main():
    site = make_site()
    jobs = [(t, [m]) for t in range(site.tile_count()) for m in json.loads(site.tile_ids(t))["core"]]
    assert len(jobs) == 200
    ours = lambda: site.facade_scenes(jobs, **LIMITS)  # noqa: E731
    peer = lambda: site.facade_frames(jobs, artifact=True, **LIMITS)  # noqa: E731
    scenes, answers = ours()
    frames = peer()
    assert [a["target_ids"] for a in answers] == [f["artifact"]["target_ids"] for f in frames]
    a, b = benchlib.compare(ours, peer, rounds=7)
    print(f"facade_scenes, {len(jobs)} jobs over {len(scenes)} tiles: ours {a.text()}  facade_frames(artifact) "
          f"{b.text()}  ratio {b.median / a.median:.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
