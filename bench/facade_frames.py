"""Site.facade_frames(capture=True) for every one-building job of a 500-building tile, beside
json.dumps(sort_keys=True, separators=(",", ":")) of the same capture objects."""
import json
import struct

import benchlib  # noqa: F401  (module path)
import quenlor_core as qc


def box(x0, y0, w=8.0, d=8.0, h=12.0):
    c = []
    for z in (0.0, h):
        c += [x0 + 0.1, y0 + 0.3, z, x0 + w, y0, z, x0 + w, y0 + d, z, x0, y0 + d, z]
    idx = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return c, idx


def site_of(n=500):
    meshes = {f"b{i:04d}": box(10 + 20 * (i % 25), 10 + 20 * (i // 25)) for i in range(n)}
    ids, coords, offs = [], [], [0]
    for k, (c, _) in meshes.items():
        ids.append(k)
        coords += c
        offs.append(len(coords))
    doc = json.dumps({k: {"coordinates": c, "indices": i, "properties": {"height": 12.0, "name": k}}
                      for k, (c, i) in meshes.items()})
    polygon = json.dumps({"type": "Polygon", "coordinates": [[[8.54, 47.37], [8.55, 47.37], [8.55, 47.38], [8.54, 47.37]]]})
    site = qc.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offs, [], b"", [0], [0], [0], ["T"], 512.0, 768.0,
                   512.0, 8.54, 47.37, doc, None, None, None, None, polygon)
    return site, ids


def main():
    site, ids = site_of()
    jobs = [(0, [i]) for i in ids]
    ours = lambda: site.facade_frames(jobs, capture=True)  # noqa: E731
    objects = [json.loads(r["capture"]) for r in ours()]
    peer = lambda: [json.dumps(o, sort_keys=True, separators=(",", ":")).encode() for o in objects]  # noqa: E731
    assert [json.loads(r["capture"]) for r in ours()] == [json.loads(b) for b in peer()]
    a, b = benchlib.compare(ours, peer, rounds=21)
    print(f"facade_frames(capture=True), 500 one-building jobs: ours {a.text()}  json.dumps {b.text()}  "
          f"ratio {b.median / a.median:.2f}x (target >= 3x)")


if __name__ == "__main__":
    main()
