"""config_group_hash("building-attributes", ...) of a ~50 MB attribute document against
json.loads + the same stripping (members starting with "coordinates" or "indices" removed,
non-object buildings as {}) + the Python canonicaliser of bench/config_hash.py + hashlib on the
same text. Target >= 10x. Runs interleaved by benchlib.compare; medians with min and max, and the
machine's load average beside them."""
import hashlib
import json
import os
import random
import struct

from benchlib import compare
import quenlor_core as qc
from config_hash import canonical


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
    a, b = compare(lambda: qc.config_group_hash("sky-view-factors", "building-attributes", text),
                   lambda: py_group_hash(text), rounds=3)
    print(f"config_group_hash('building-attributes'), {len(text) / 1e6:.0f} MB (target >= 10x), "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  python json.loads + strip + canonicaliser + hashlib  {b.text()}")
    print(f"  quenlor_core.config_group_hash                       {a.text()}  {b.median / a.median:5.1f}x")

if __name__ == "__main__":
    main()
