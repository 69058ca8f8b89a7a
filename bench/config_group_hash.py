"""config_group_hash("building-attributes", ...) of a ~50 MB attribute document against
json.loads + the same stripping (members starting with "coordinates" or "indices" removed,
non-object buildings as {}) + the Python canonicaliser of bench/config_hash.py + hashlib on the
same text. Target >= 10x. Interleaved runs; medians with min and max."""
import hashlib
import json
import os
import random
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402
from config_hash import canonical  # noqa: E402


def py_group_hash(text):
    doc = json.loads(text)
    stripped = {}
    for k, v in doc.items():
        stripped[k] = {m: x for m, x in v.items() if not (m.startswith("coordinates") or m.startswith("indices"))} \
            if isinstance(v, dict) else {}
    out = []
    canonical({"doc": stripped}, out, {})
    b = "".join(out).encode()
    return hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", len(b)) + b).hexdigest()


def document(target):
    rng = random.Random(8)
    parts, size, i = [], 0, 0
    while size < target:
        b = {"height": round(rng.uniform(3, 80), 2), "floors": rng.randrange(1, 30), "use": rng.choice(["res", "office"]),
             "coordinates": [round(rng.uniform(-500, 500), 3) for _ in range(60)],
             "indices": [rng.randrange(0, 20) for _ in range(36)], "year": rng.randrange(1900, 2024),
             "roof": {"type": "flat", "albedo": round(rng.random(), 3)}}
        part = json.dumps(f"b{i:07d}") + ":" + json.dumps(b)
        parts.append(part)
        size += len(part) + 1
        i += 1
    return "{" + ",".join(parts) + "}"


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    text = document(50_000_000)
    assert qc.config_group_hash("sky-view-factors", "building-attributes", text) == py_group_hash(text)
    ours, peer = [], []
    for _ in range(3):
        t = time.perf_counter(); qc.config_group_hash("sky-view-factors", "building-attributes", text); ours.append(time.perf_counter() - t)
        t = time.perf_counter(); py_group_hash(text); peer.append(time.perf_counter() - t)
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"config_group_hash('building-attributes'), {len(text) / 1e6:.0f} MB (target >= 10x)")
    print(f"  python json.loads + strip + canonicaliser + hashlib  median {p * 1e3:8.1f} ms (min {min(peer) * 1e3:.1f}, max {max(peer) * 1e3:.1f})")
    print(f"  quenlor_core.config_group_hash                       median {o * 1e3:8.1f} ms (min {min(ours) * 1e3:.1f}, max {max(ours) * 1e3:.1f})")
    print(f"  speed-up {p / o:.1f}x")


if __name__ == "__main__":
    main()
