"""What returning freed memory costs the calls: each call beside its hands-off twin.

The module holds freed pages while calls run and gives them back after the last one. This bench
times heavy calls repeated back to back in two fresh interpreters: one with the module's own
setting, and the hands-off twin with MIMALLOC_PURGE_DELAY present (the allocator's own delay
governs, the module neither holds nor gives back). The twins alternate A B B A, one process per
turn; each turn reports the median of its repeated calls, and the figure is the median over
turns. Target: the module's setting at most 1.3 times its twin. Each turn also reads the resident
size after its last call, at once and then until it is back within 16 MiB of where the calls
started (or 3 s have passed). Outputs of the two settings are checked equal.

    QL_MODULE_DIR=build/python /usr/bin/python3 bench/release.py [--turns 4] [--calls 15]
    taskset -c 3 /usr/bin/python3 bench/release.py   # pinned: the twins on one core alike
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402,F401  (sets QL_MODULE_DIR)


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def terrain(n, size):
    """An n x n cell terrain patch of gentle relief, as one mesh."""
    c, idx = [], []
    for j in range(n + 1):
        for i in range(n + 1):
            c += [i * size / n, j * size / n, 0.5 * ((i * 7 + j * 3) % 5)]
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            idx += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return {"coordinates": c, "indices": idx}


def capture_doc():
    meshes = {f"b-{k}": box(20.0 + 40.0 * (k % 5), 30.0 + 60.0 * (k // 5), 12, 10, 9 + k) for k in range(10)}
    return json.dumps({"v": 1, "geometries": meshes, "ground-geometry": {"g": terrain(50, 250.0)},
                       "terrain-alignment": "as-is"}).encode()


def artifact_body(n):
    meshes = {}
    for m in range(n):
        x, y = (m % 50) * 30.0, (m // 50) * 30.0
        b = box(x, y, 10 + m % 7, 8 + m % 5, 9 + m % 13)
        b["height"] = 9 + m % 13
        meshes["building-%05d" % m] = b
    return json.dumps({"geometries": meshes}, separators=(",", ":"))


def calls():
    import quenlor_core as q
    capture = capture_doc()
    body = artifact_body(2500)
    limits = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=16384, max_meshes=2500, max_instances=0)
    return [
        ("synthesize_surfaces_from_capture, 10 boxes on a 50x50 terrain",
         lambda: q.synthesize_surfaces_from_capture(capture, "facades", 1.0, 0.1, 10_000_000, partial_cells=True,
                                                    min_coverage=0.05),
         lambda r: r["points"]),
        ("geometry_artifact, 2500 meshes",
         lambda: q.geometry_artifact(body, **limits),
         lambda r: r["archive"]),
    ]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(n_calls):
    out = []
    for name, call, key in calls():
        digest = hashlib.sha256(bytes(key(call()))).hexdigest()  # warm: pool start, first faults
        time.sleep(1.0)  # whatever the warm call kept is given back before the figure starts
        start = rss()
        times = []
        for _ in range(n_calls):
            t = time.perf_counter()
            call()
            times.append(time.perf_counter() - t)
        after = [rss() - start]
        t0 = time.monotonic()
        while after[-1] > (16 << 20) and time.monotonic() - t0 < 3.0:
            time.sleep(0.05)
            after.append(rss() - start)
        out.append({"name": name, "median": statistics.median(times), "digest": digest,
                    "kept_at_once": after[0], "kept_last": after[-1], "back_after": time.monotonic() - t0})
    print(json.dumps(out))


def turn(hands_off, n_calls):
    env = dict(os.environ)
    env.pop("MIMALLOC_PURGE_DELAY", None)
    if hands_off:
        env["MIMALLOC_PURGE_DELAY"] = "10"
    env["PYTHONPATH"] = env["QL_MODULE_DIR"]
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(n_calls)], env=env,
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--turns", type=int, default=4)
    ap.add_argument("--calls", type=int, default=15)
    ap.add_argument("--child", type=int)
    args = ap.parse_args()
    if args.child is not None:
        child(args.child)
        return
    ours, twin = [], []
    for t in range(args.turns):
        order = (False, True) if t % 2 == 0 else (True, False)  # A B B A
        for hands_off in order:
            (twin if hands_off else ours).append(turn(hands_off, args.calls))
    print(f"release cost: each call beside its hands-off twin (MIMALLOC_PURGE_DELAY=10), {args.turns} turns of "
          f"{args.calls} calls, load {open('/proc/loadavg').read().split()[0]}, "
          f"affinity {sorted(os.sched_getaffinity(0))}")
    for k, first in enumerate(ours[0]):
        assert all(o[k]["digest"] == first["digest"] for o in ours + twin), first["name"]
        a = statistics.median(o[k]["median"] for o in ours)
        b = statistics.median(o[k]["median"] for o in twin)
        kept = max(o[k]["kept_last"] for o in ours) / 2**20
        at_once = statistics.median(o[k]["kept_at_once"] for o in ours) / 2**20
        back = max(o[k]["back_after"] for o in ours)
        print(f"  {first['name']}: module {a * 1e3:.2f} ms, hands-off {b * 1e3:.2f} ms, {a / b:.2f}x (target <= 1.3x); "
              f"kept after the last call {at_once:.1f} MiB at once, {kept:.1f} MiB after {back:.2f} s")


if __name__ == "__main__":
    main()
