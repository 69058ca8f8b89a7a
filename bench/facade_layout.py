"""synthesize_facade_layout_handle of a four-job request against the same four syntheses made
with synthesize_surfaces_on_terrain (target: at most 10% slower).

Each job holds 50 box buildings on a flat terrain (as-is, so nothing is seated); the peer gets
each job's meshes as a JSON object and the terrain as lists. The layout hashes are checked equal
first. Runs are interleaved; medians printed with min and max.
"""
import json

import benchlib
import quenlor_core as q


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def main():
    buildings = {f"b{k:03d}": box((k % 20) * 30.0, (k // 20) * 30.0, 10 + k % 7, 8 + k % 5, 9 + k % 13)
                 for k in range(200)}
    ids = sorted(buildings)
    jobs = [{"jobId": f"job-{j}", "activeIds": ids[j * 50:(j + 1) * 50]} for j in range(4)]
    ground = {"coordinates": [-10, -10, 0, 620, -10, 0, 620, 320, 0, -10, 320, 0], "indices": [0, 1, 2, 0, 2, 3]}
    request = json.dumps({"buildings": buildings, "ground": {"g": ground}, "terrainAlignment": "as-is",
                          "gridSize": 1.0, "offset": 0.1, "jobs": jobs})
    per_job = [json.dumps({k: buildings[k] for k in job["activeIds"]}) for job in jobs]

    def ours():
        return q.synthesize_facade_layout_handle(request)

    def peer():
        return [q.synthesize_surfaces_on_terrain(g, "facades", 1.0, 0.1, 262144, ground["coordinates"],
                                                 ground["indices"], return_buffers=True, emit_cell_tris=False)
                for g in per_job]

    got = [j["sensor_layout_hash"] for j in ours().fields()["jobs"]]
    assert got == [r["sensor_layout_hash"] for r in peer()], "layouts differ"
    mine, theirs = benchlib.compare(ours, peer, rounds=15)
    print("four-job facade layout request (200 buildings on terrain)")
    print(f"  synthesize_facade_layout_handle:      {mine.text()}")
    print(f"  4 x synthesize_surfaces_on_terrain:   {theirs.text()}")
    print(f"  ratio {mine.median / theirs.median:.3f} (target <= 1.10)")


if __name__ == "__main__":
    main()
