"""synthesize_surfaces_from_capture against synthesize_surfaces_on_terrain of the same scene.

A capture of 200 box buildings (varied sizes, on a 20 x 20 grid) with a flat terrain patch
under "as-is": our call reads the capture document, merges and hashes the terrain, synthesises
and packs the buffers; the peer gets the same meshes as a JSON object and the terrain as lists
(target: at most 10% slower). Both outputs are checked equal first. Runs are interleaved;
medians printed with min and max.
"""
import json

import benchlib
import quenlor_core as q

ARGS = ("facades", 1.0, 0.1, 10_000_000)
KW = dict(partial_cells=True, min_coverage=0.05)


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def scene(n=200):
    meshes = {}
    for k in range(n):
        gx, gy = k % 20, k // 20
        meshes[f"b-{k:03d}"] = box(gx * 30.0, gy * 30.0, 10 + k % 7, 8 + k % 5, 9 + k % 13)
    size = 620.0
    terrain = {"coordinates": [-10, -10, 0, size, -10, 0, size, size, 0, -10, size, 0], "indices": [0, 1, 2, 0, 2, 3]}
    return meshes, terrain


def main():
    meshes, terrain = scene()
    capture = json.dumps({"v": 1, "geometries": meshes, "ground-geometry": {"g": terrain},
                          "terrain-alignment": "as-is"}).encode()
    geometries = json.dumps(meshes)

    def ours():
        return q.synthesize_surfaces_from_capture(capture, *ARGS, **KW)

    def peer():
        return q.synthesize_surfaces_on_terrain(geometries, *ARGS, terrain["coordinates"], terrain["indices"],
                                                return_buffers=True, **KW)

    a, b = ours(), peer()
    assert a == b, "outputs differ"
    sensors = len(a["points"]) // 24
    mine, theirs = benchlib.compare(ours, peer, rounds=21)
    print(f"200-building capture with terrain, {sensors} sensors, {len(capture)} bytes")
    print(f"  synthesize_surfaces_from_capture: {mine.text()}")
    print(f"  synthesize_surfaces_on_terrain:   {theirs.text()}")
    print(f"  ratio {mine.median / theirs.median:.3f} (target <= 1.10)")


if __name__ == "__main__":
    main()
