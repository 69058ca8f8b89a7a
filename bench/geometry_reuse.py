"""plan_geometry_reuse with a 10 000-document reuse state against json.loads of the same state
text alone (the least a Python planner would do). Target: the whole plan no slower than that
parse. Interleaved runs; medians with min and max."""
import json
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402

NAMES = ["geometries", "context-geometry", "ground-geometry", "vegetation-instances"]


def main():
    rng = random.Random(1)
    hashes = ["%064x" % rng.getrandbits(256) for _ in range(50)]
    docs = []
    for i in range(10_000):
        groups = {n: rng.choice(hashes) for n in rng.sample(NAMES, rng.randrange(1, 4))}
        docs.append({"key": f"doc-{i:05d}", "groups": groups, "acknowledged_at": 1.7e9 + rng.random() * 1e6,
                     "expires_at": 1.7e9 + rng.random() * 2e6})
    state = json.dumps({"schema_version": 1, "last_hashes": {n: rng.choice(hashes) for n in NAMES}, "documents": docs})
    current = json.dumps({n: rng.choice(hashes) for n in NAMES + ["vegetation", "ground-materials"]})
    now = 1.7e9 + 1e6
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    print(f"plan_geometry_reuse, state of {len(docs)} documents ({len(state) / 1e6:.2f} MB); "
          f"plan: {qc.plan_geometry_reuse(current, state, now)[:80]}...")
    ours, peer = [], []
    for _ in range(15):
        t = time.perf_counter(); qc.plan_geometry_reuse(current, state, now); ours.append(time.perf_counter() - t)
        t = time.perf_counter(); json.loads(state); peer.append(time.perf_counter() - t)
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"  python json.loads(state) alone   median {p * 1e3:7.2f} ms (min {min(peer) * 1e3:.2f}, max {max(peer) * 1e3:.2f})")
    print(f"  quenlor_core.plan_geometry_reuse median {o * 1e3:7.2f} ms (min {min(ours) * 1e3:.2f}, max {max(ours) * 1e3:.2f})")
    print(f"  ratio {p / o:.2f}x (target >= 1x)")


if __name__ == "__main__":
    main()
