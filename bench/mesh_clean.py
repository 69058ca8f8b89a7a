"""clean_meshes on building meshes (a few hundred faces each, some faces authored inward, some
positions duplicated).

1. Against its Python peer, a loop of clean_mesh over the same meshes (one core), at 4000 and
   20000 buildings: same outputs checked, timed interleaved (benchlib.compare), target
   >= 0.6 x cores.
2. Its own scaling at 20000 buildings: all cores against one core, and the throughput in faces
   per second. The one-core figure comes from a child process whose CPU affinity is set to a
   single core before the module is imported (the worker pool sizes itself from the affinity at
   first use), so the module's own API is not involved."""
import math
import os
import random
import struct
import subprocess
import sys
import time

MODULE_DIR = os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python")
sys.path.insert(0, MODULE_DIR)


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


def against_loop(count):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from benchlib import compare
    import quenlor_core as qc
    c, v, i, f, _ = make_batch(count)
    vo = struct.unpack("<%dI" % (len(v) // 4), v)
    fo = struct.unpack("<%dI" % (len(f) // 4), f)
    parts = [(c[12 * vo[e]:12 * vo[e + 1]], i[12 * fo[e]:12 * fo[e + 1]]) for e in range(count)]
    ours = lambda: qc.clean_meshes(c, v, i, f)  # noqa: E731
    peer = lambda: [qc.clean_mesh(pc, pi) for pc, pi in parts]  # noqa: E731
    a, b = ours(), peer()
    assert a[0] == b"".join(x[0] for x in b) and a[2] == b"".join(x[1] for x in b)
    assert a[4] == [x[2] for x in b]
    del a, b
    ours_t, peer_t = compare(ours, peer, rounds=7)
    cores = len(os.sched_getaffinity(0))
    print("  %5d buildings: clean_meshes %s, loop of clean_mesh %s: %.2fx (target >= %.1f), load %.1f"
          % (count, ours_t.text(), peer_t.text(), peer_t.median / ours_t.median, 0.6 * cores, os.getloadavg()[0]))


def main():
    print("clean_meshes (all cores) against a loop of clean_mesh (one core), interleaved, median (min-max)")
    for count in (4000, 20000):
        against_loop(count)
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
