"""clean_meshes on 20000 building meshes (a few hundred faces each, some faces authored inward,
some positions duplicated): all cores against one core, and the throughput in faces per second.

The one-core figure comes from a child process whose CPU affinity is set to a single core before
the module is imported (the worker pool sizes itself from the affinity at first use), so the
module's own API is not involved."""
import math
import os
import random
import struct
import subprocess
import sys
import time

MODULE_DIR = os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python")


def building(rng):
    n, levels = rng.randrange(8, 17), rng.randrange(6, 13)
    cx, cy, r, h = rng.uniform(-500, 500), rng.uniform(-500, 500), rng.uniform(5, 30), rng.uniform(3, 60)
    ring = [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]
    pts = [(x, y, h * lv / levels) for lv in range(levels + 1) for (x, y) in ring]
    at = lambda lv, i: lv * n + i % n  # noqa: E731
    faces = []
    for lv in range(levels):
        for i in range(n):
            a, b, c, d = at(lv, i), at(lv, i + 1), at(lv + 1, i + 1), at(lv + 1, i)
            faces += [(a, b, c), (a, c, d)]
    bottom, top = len(pts), len(pts) + 1
    pts += [(cx, cy, 0.0), (cx, cy, h)]
    for i in range(n):
        faces += [(bottom, at(0, i + 1), at(0, i)), (top, at(levels, i), at(levels, i + 1))]
    if rng.random() < 0.5:
        faces = [(a, c, b) for a, b, c in faces]  # authored inward
    for k in rng.sample(range(len(faces)), 3):
        a, b, c = faces[k]
        faces[k] = (a, c, b)
    pts.append(pts[0])  # one duplicate position to weld
    return pts, faces


def make_batch(count, seed=1):
    rng = random.Random(seed)
    flat_pts, flat_idx, vo, fo = [], [], [0], [0]
    for _ in range(count):
        pts, faces = building(rng)
        flat_pts += [c for p in pts for c in p]
        flat_idx += [i for f in faces for i in f]
        vo.append(vo[-1] + len(pts))
        fo.append(fo[-1] + len(faces))
    pack = lambda fmt, v: struct.pack("<%d%s" % (len(v), fmt), *v)  # noqa: E731
    return pack("f", flat_pts), pack("I", vo), pack("I", flat_idx), pack("I", fo), fo[-1]


def measure(one_core, repeat):
    if one_core:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.path.insert(0, MODULE_DIR)
    import quenlor_core as qc
    c, v, i, f, faces = make_batch(20000)
    qc.clean_meshes(c, v, i, f)  # warm-up (pool start, page faults)
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        out = qc.clean_meshes(c, v, i, f)
        best = min(best, time.perf_counter() - t)
    flipped = sum(r["faces_flipped"] for r in out[4])
    print("%r %r %r %r" % (best, faces, flipped, len(os.sched_getaffinity(0))))


def child(one_core, repeat):
    cmd = [sys.executable, __file__, "--child", "1" if one_core else "0", str(repeat)]
    best, faces, flipped, cores = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
    return float(best), int(faces), int(flipped), int(cores)


def main():
    repeat = 5
    many, faces, flipped_many, cores = child(False, repeat)
    one, _, flipped_one, _ = child(True, repeat)
    assert flipped_many == flipped_one
    print("clean_meshes, 20000 buildings, %d faces (%d flipped), f32" % (faces, flipped_many))
    print("  1 core : %8.1f ms  %6.2f M faces/s" % (one * 1e3, faces / one / 1e6))
    print("  %d cores: %8.1f ms  %6.2f M faces/s" % (cores, many * 1e3, faces / many / 1e6))
    print("  speed-up: %.2fx" % (one / many))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        measure(sys.argv[2] == "1", int(sys.argv[3]))
    else:
        main()
