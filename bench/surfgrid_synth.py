"""Surface synthesis benchmarks, each beside its peer on the same input in one run.

1. Partial-cell walk of a 2 000-building scene (walls only, version 5, so no occluder is built):
   count_surfaces against shapely 1.8 intersection areas of the same cell squares with the same
   region triangles. Shapely is timed on a prefix of the buildings and compared per wall cell
   (target >= 20x). The covered fractions of both routes are checked equal on that prefix.
2. A 400-building scene with canopies (mode "all"): synthesize_surfaces(return_buffers=True) on
   every core against the same call pinned to one core with `taskset -c 0` (the pool follows the
   affinity mask; target speed-up >= 0.7 x cores), interleaved, with the cores the all-core calls kept
   busy (CPU time / wall); 2b. the same with compact_cells (no per-cell Python ints). `--scaling`
   runs this section alone.
3. The legacy JSON text against json.dumps of the same result (the text's share of a legacy call,
   measured as legacy minus buffers; target >= 3x).
4. count_surfaces against synthesize_surfaces(return_buffers=True) on the 400-building scene
   (target >= 1.5x).
Medians of interleaved runs, with min and max.
"""
import json
import math
import os
import random
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402


def rotated_box(cx, cy, w, d, h, angle, z0=0.0):
    c, s = math.cos(angle), math.sin(angle)
    corners = [(-w / 2, -d / 2), (w / 2, -d / 2), (w / 2, d / 2), (-w / 2, d / 2)]
    ring = [(cx + x * c - y * s, cy + x * s + y * c) for x, y in corners]
    coords, idx = [], []
    for x, y in ring:
        coords += [x, y, z0]
    for x, y in ring:
        coords += [x, y, z0 + h]
    for k in range(4):  # walls, counter-clockwise from outside
        a, b = k, (k + 1) % 4
        idx += [a, b, 4 + b, a, 4 + b, 4 + a]
    idx += [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7]  # floor (down), roof (up)
    return {"coordinates": coords, "indices": idx}, ring


def scene(n, seed, canopies=False):
    rng = random.Random(seed)
    side = int(math.ceil(math.sqrt(n)))
    geoms, walls = {}, []
    for i in range(n):
        cx, cy = (i % side) * 30.0 - side * 15.0, (i // side) * 30.0 - side * 15.0
        w, d, h = rng.uniform(8, 20), rng.uniform(8, 20), rng.uniform(6, 30)
        mesh, ring = rotated_box(cx, cy, w, d, h, rng.uniform(0, math.pi))
        geoms["b%05d" % i] = mesh
        for k in range(4):
            (x0, y0), (x1, y1) = ring[k], ring[(k + 1) % 4]
            walls.append((math.hypot(x1 - x0, y1 - y0), h))
        if canopies and i % 4 == 0:
            geoms["c%05d" % i], _ = rotated_box(cx, cy, w + 4, d + 4, 1.0, 0.0, z0=h + 3)
    return geoms, walls


def shapely_fractions(walls, g):
    from shapely.geometry import Polygon, box
    out = []
    for w, h in walls:
        tris = [Polygon([(0, 0), (w, 0), (w, h)]), Polygon([(0, 0), (w, h), (0, h)])]
        nu, nv = max(1, math.ceil(w / g)), max(1, math.ceil(h / g))
        for j in range(nv):
            for i in range(nu):
                cell = box(i * g, j * g, (i + 1) * g, (j + 1) * g)
                out.append(min(sum(cell.intersection(t).area for t in tris) / (g * g), 1.0))
    return out


def fmt(xs):
    return f"{statistics.median(xs) * 1e3:9.1f} ms (min {min(xs) * 1e3:.1f}, max {max(xs) * 1e3:.1f})"


def timed(f, runs):
    xs = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        xs.append(time.perf_counter() - t)
    return xs


def walk_benchmark():
    g = 0.7
    geoms, walls = scene(2000, 1)
    text = json.dumps(geoms)
    cells = sum(max(1, math.ceil(w / g)) * max(1, math.ceil(h / g)) for w, h in walls)
    count = lambda: qc.count_surfaces(text, "facades", g, 0.1, 2 ** 63, partial_cells=True)
    ours = timed(lambda: qc.count_surfaces(text, "facades", g, 0.1, 2 ** 63), 5)
    # Shapely on a prefix: 25 buildings (100 walls); checked against our cell areas.
    prefix = dict(list(geoms.items())[:25])
    frac = shapely_fractions(walls[:100], g)
    peer = timed(lambda: shapely_fractions(walls[:100], g), 3)
    prefix_cells = len(frac)
    b = qc.synthesize_surfaces(json.dumps(prefix), "facades", g, 0.1, 2 ** 32 - 1, return_buffers=True,
                               emit_cell_tris=False, surfgrid_version=5)
    ours_area = sorted(struct.unpack("<%df" % (len(b["cell_area"]) // 4), b["cell_area"]))
    theirs = sorted(struct.unpack("<%df" % len(frac), struct.pack("<%df" % len(frac), *frac)))
    theirs = [x for x in theirs if x > 0.05]
    assert len(ours_area) == len(theirs), (len(ours_area), len(theirs))
    # Coordinates travel as f32 (up to ~700 m from the origin here), so edge fractions agree to ~1e-3.
    assert max(abs(a - t) for a, t in zip(ours_area, theirs)) < 2e-3
    assert count() > 0
    per_ours = statistics.median(ours) / cells
    per_peer = statistics.median(peer) / prefix_cells
    print(f"1. partial-cell walk, 2000 buildings, {cells} wall cells at g={g}:")
    print(f"   count_surfaces  {fmt(ours)}  = {per_ours * 1e9:7.1f} ns/cell")
    print(f"   shapely 1.8     {fmt(peer)} on {prefix_cells} cells = {per_peer * 1e9:7.1f} ns/cell")
    print(f"   speed-up {per_peer / per_ours:.1f}x (target >= 20x)")


def pinned(cmd_code):
    t = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", cmd_code], capture_output=True, text=True,
                       env=dict(os.environ, QL_MODULE_DIR=os.path.dirname(qc.__file__)))
    return float(t.stdout.strip())


def scaling(text, path, n, compact=False):
    """All cores against one core (taskset -c 0), interleaved round by round, with the CPU time
    the all-core calls used: CPU / wall is how many cores they kept busy. With `compact` the
    frames' cells come back as one u64 column each instead of lists of Python ints, whose making
    (and freeing) on the calling thread is the part of the call no core count shortens."""
    synth = lambda: qc.synthesize_surfaces(text, "all", 1.0, 0.1, 4294967295, return_buffers=True,
                                           compact_cells=compact)
    code = ("import sys,time,os; sys.path.insert(0, os.environ['QL_MODULE_DIR']); import quenlor_core as q; "
            f"t=open('{path}').read(); ts=[]\n"
            "for _ in range(3):\n"
            "  s=time.perf_counter(); q.synthesize_surfaces(t,'all',1.0,0.1,4294967295,return_buffers=True,"
            f"compact_cells={compact}); "
            "ts.append(time.perf_counter()-s)\n"
            "print(sorted(ts)[1])")
    synth()
    all_cores, one, cpu = [], [], []
    for _ in range(3):
        for _ in range(3):
            c, t = time.process_time(), time.perf_counter()
            synth()
            all_cores.append(time.perf_counter() - t)
            cpu.append(time.process_time() - c)
        one.append(pinned(code))
    cores = len(os.sched_getaffinity(0))
    speed = statistics.median(one) / statistics.median(all_cores)
    busy = sum(cpu) / sum(all_cores)
    label = "return_buffers, compact_cells" if compact else "return_buffers, cells as Python ints (default)"
    print(f"{'2b' if compact else '2'}. 400 buildings with canopies, mode all, {n} sensors, {label} "
          f"(load average {os.getloadavg()[0]:.1f}):")
    print(f"   all cores ({cores}) {fmt(all_cores)}, CPU/wall {busy:.2f} cores busy")
    print(f"   taskset -c 0    {fmt(one)}")
    print(f"   speed-up {speed:.2f}x = {speed / cores:.2f} x cores (target >= 0.7 x cores)")
    return synth


def scene_benchmarks(only_scaling=False):
    geoms, _ = scene(400, 2, canopies=True)
    text = json.dumps(geoms)
    path = "/tmp/surfgrid_bench_scene.json"
    with open(path, "w") as f:
        f.write(text)
    g = 1.0
    synth = lambda: qc.synthesize_surfaces(text, "all", g, 0.1, 4294967295, return_buffers=True)
    legacy = lambda: qc.synthesize_surfaces(text, "all", g, 0.1, 4294967295)
    count = lambda: qc.count_surfaces(text, "all", g, 0.1, 2 ** 63)
    n = len(synth()["points"]) // 24
    assert count() == n
    scaling(text, path, n)
    scaling(text, path, n, compact=True)
    if only_scaling:
        return

    leg = timed(legacy, 3)
    buf = timed(synth, 5)
    obj = json.loads(legacy())
    dumps = timed(lambda: json.dumps(obj, separators=(",", ":")), 3)
    text_cost = max(statistics.median(leg) - statistics.median(buf), 1e-9)
    print("3. legacy JSON text:")
    print(f"   legacy call {fmt(leg)}, buffers call {fmt(buf)}: text share {text_cost * 1e3:.1f} ms")
    print(f"   json.dumps of the same result {fmt(dumps)}")
    print(f"   speed-up {statistics.median(dumps) / text_cost:.1f}x (target >= 3x)")

    cnt = timed(count, 5)
    print("4. count against synthesis (buffers):")
    print(f"   count_surfaces {fmt(cnt)}; synthesize_surfaces {fmt(buf)}")
    print(f"   speed-up {statistics.median(buf) / statistics.median(cnt):.2f}x (target >= 1.5x)")


if __name__ == "__main__":
    if "--scaling" in sys.argv:  # section 2 alone
        scene_benchmarks(only_scaling=True)
    else:
        walk_benchmark()
        scene_benchmarks()
