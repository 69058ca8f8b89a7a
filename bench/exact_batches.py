"""plan_exact_surface_batches of 200 box buildings (facades, grid 1 m) against one count_surfaces of
the same scene. When every seed group verifies at its first count, the plan costs the counts of its
seed groups plus the seed estimates and one weld per building. Target: within 3x of one count.

    /usr/bin/python3 bench/exact_batches.py
"""
import json
import random
import statistics
import time

import benchlib  # noqa: F401  (module path)
import quenlor_core as qc


def box(x, y, w, d, h):
    c = [x, y, 0, x + w, y, 0, x + w, y + d, 0, x, y + d, 0, x, y, h, x + w, y, h, x + w, y + d, h, x, y + d, h]
    i = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    return {"coordinates": c, "indices": i}


def main():
    rng = random.Random(3)
    scene = {}
    for k in range(200):
        r, c = divmod(k, 20)
        scene["bldg-%03d" % k] = box(c * 40.0, r * 40.0, rng.uniform(8, 25), rng.uniform(8, 25), rng.uniform(6, 40))
    text = json.dumps(scene)
    budget = 10 ** 12
    total = qc.count_surfaces(text, "facades", 1.0, 0.0, budget)
    for cap, label in ((None, "default cap"), (max(1, total // 3), "cap = total / 3")):
        plan = json.loads(qc.plan_exact_surface_batches_capped(text, "facades", 1.0, 0.0, budget,
                                                               max_sensors_per_job=cap))
        assert sum(b["sensor_count"] for b in plan) <= total
        seed_budget = 235929.6 if cap is None else (cap / 250000.0) * 235929.6
        seeds = json.loads(qc.batch_buildings_by_sensor_estimate(text, 1.0, seed_budget))
        # Each seed group verified at its first count when the plan has exactly its groups.
        at_once = [b["building_ids"] for b in plan] == seeds
        a, b = [], []
        for _ in range(7):
            t = time.perf_counter(); qc.plan_exact_surface_batches_capped(text, "facades", 1.0, 0.0, budget,
                                                                         max_sensors_per_job=cap)
            a.append(time.perf_counter() - t)
            t = time.perf_counter(); qc.count_surfaces(text, "facades", 1.0, 0.0, budget); b.append(time.perf_counter() - t)
        ma, mb = statistics.median(a), statistics.median(b)
        print(f"{label}: {len(plan)} batch(es) from {len(seeds)} seed group(s), {total} sensors in the scene; "
              f"counts made: {len(seeds) if at_once else 'more than ' + str(len(seeds))}")
        print(f"  plan_exact_surface_batches median {ma * 1e3:7.1f} ms (min {min(a) * 1e3:.1f}, max {max(a) * 1e3:.1f})")
        print(f"  count_surfaces             median {mb * 1e3:7.1f} ms (min {min(b) * 1e3:.1f}, max {max(b) * 1e3:.1f})")
        print(f"  ratio {ma / mb:.2f}x (target <= 3x when every seed group verifies at once)")


if __name__ == "__main__":
    main()
