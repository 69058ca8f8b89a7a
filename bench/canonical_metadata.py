"""Canonical writing of a ~20 MB JSON document: the module's canonical_metadata_json (which reads
the text and writes the canonical bytes) against json.dumps(sort_keys=True, separators=(",", ":"))
of the same data, already parsed, and against json.loads + json.dumps (the same work as the module)."""
import json
import os
import random
import sys
import time

sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(os.path.dirname(__file__), "..", "build", "python"))
import quenlor_core as qc  # noqa: E402
from benchlib import compare  # noqa: E402


def make_document(target_bytes):
    rng = random.Random(5)
    words = ["north", "south", "roof", "facade", "ground", "tree", "sensor", "grid", "mesh", "tile"]
    features = []
    size = 0
    while size < target_bytes:
        f = {
            "id": "f%07d" % len(features),
            "kind": rng.choice(words),
            "height": round(rng.uniform(0, 80), 3),
            "levels": rng.randrange(1, 30),
            "origin": [rng.uniform(-1e5, 1e5), rng.uniform(-1e5, 1e5), rng.uniform(-10, 400)],
            "ring": [[round(rng.uniform(-500, 500), 6), round(rng.uniform(-500, 500), 6)] for _ in range(6)],
            "tags": {rng.choice(words) + str(k): rng.choice(words) for k in range(3)},
            "flags": [rng.random() < 0.5, None],
        }
        features.append(f)
        size += len(json.dumps(f)) + 1
    return {"type": "collection", "schema": 2, "features": features}



def main():
    doc = make_document(20 * 1024 * 1024)
    text = json.dumps(doc)
    mb = len(text) / 1e6
    limit = 2**32 - 1
    ours = qc.canonical_metadata_json(text, max_bytes=limit, max_depth=64)
    dumps = lambda: json.dumps(doc, sort_keys=True, separators=(",", ":"))
    a, b = compare(lambda: qc.canonical_metadata_json(text, max_bytes=limit, max_depth=64), dumps)
    t_ours, t_dumps = a.median, b.median
    a, b = compare(lambda: qc.canonical_metadata_json(text, max_bytes=limit, max_depth=64),
                   lambda: json.dumps(json.loads(text), sort_keys=True, separators=(",", ":")))
    t_both = b.median * t_ours / a.median
    print(f"document: {mb:.1f} MB, canonical output {len(ours) / 1e6:.1f} MB")
    print(f"canonical_metadata_json (read + write): {t_ours * 1e3:8.1f} ms  {mb / t_ours:7.1f} MB/s")
    print(f"json.dumps(sort_keys) of parsed data:   {t_dumps * 1e3:8.1f} ms  ratio {t_dumps / t_ours:5.2f}x")
    print(f"json.loads + json.dumps(sort_keys):     {t_both * 1e3:8.1f} ms  ratio {t_both / t_ours:5.2f}x")


if __name__ == "__main__":
    main()
