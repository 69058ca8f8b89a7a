"""geometry_group_hash("geometries", ...) of a ~100 MB mesh map (JSON number arrays) against
json.loads + struct + hashlib on the same text (the Python route: per mesh, f32/i32 packing and
the mesh leaf, then the sorted composition). Target >= 10x. Interleaved runs; medians with min
and max."""
import hashlib
import json
import os
import random
import struct

from benchlib import compare
import quenlor_core as qc


def u64(n):
    return struct.pack("<Q", n)


def py_group_hash(text):
    leaves = []
    for mesh in json.loads(text).values():
        c, i = mesh["coordinates"], mesh["indices"]
        cb = struct.pack(f"<{len(c)}f", *c)
        ib = struct.pack(f"<{len(i)}i", *i)
        leaves.append(hashlib.sha256(b"ql-geo/entity/mesh/v1" + u64(len(cb)) + cb + u64(len(ib)) + ib).hexdigest())
    leaves.sort()
    return hashlib.sha256(b"ql-geo/tile/v1" + u64(len(leaves)) + "".join(leaves).encode()).hexdigest()


def mesh_map(target):
    rng = random.Random(5)
    meshes = []
    for k in range(200):
        n = 300
        coords = [round(rng.uniform(-500, 500), 3) for _ in range(3 * n)]
        idx = [rng.randrange(0, n) for _ in range(3 * 2 * n)]
        meshes.append(json.dumps({"coordinates": coords, "indices": idx}))
    parts, size, i = [], 0, 0
    while size < target:
        part = json.dumps(f"b-{i:06d}") + ":" + meshes[i % len(meshes)]
        parts.append(part)
        size += len(part) + 1
        i += 1
    return "{" + ",".join(parts) + "}"


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    for target in (20_000_000, 100_000_000):
        text = mesh_map(target)
        assert qc.geometry_group_hash("geometries", text) == py_group_hash(text)
        a, b = compare(lambda: qc.geometry_group_hash("geometries", text), lambda: py_group_hash(text), rounds=3)
        print(f"geometry_group_hash('geometries'), {len(text) / 1e6:.0f} MB (target >= 10x), "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"  python json.loads + struct + hashlib  {b.text()}")
        print(f"  quenlor_core.geometry_group_hash      {a.text()}  {b.median / a.median:5.1f}x")

if __name__ == "__main__":
    main()
