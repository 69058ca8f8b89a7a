"""config_hash_v2 of a sky-view-factors request carrying 1 000, 4 000 and 16 000 inline building
meshes under its "geometries" member (about 1.6, 6.5 and 26 MB of text), beside json.loads of the
same text alone: the peer only reads the request, the module reads it and hashes its fields.
Target >= 3x, peak memory of the call <= the text plus 16 MiB.

Both outputs are checked: the module's hash equals the digest of the schedule document written
here from the loaded request (the registry's sky-view-factors defaults, the request's value
fields, no groups). Runs are interleaved A B B A by benchlib.compare; medians with min and max,
and the load average. Run it once as is and once with MIMALLOC_PURGE_DELAY set.
"""
import hashlib
import json
import os
import random
import struct

from benchlib import compare
import quenlor_core as qc

DEFAULTS = {"mesh-cleaning": "auto", "min-coverage": 0.05, "partial-cells": True, "surface-grid-size": 2,
            "surface-offset": 0.1, "surfgrid-version": 5, "terrain-alignment": "auto-align"}


def request(meshes):
    rng = random.Random(meshes)
    geometries = {}
    for m in range(meshes):
        coords = [round(rng.uniform(-400.0, 400.0), 3) for _ in range(3 * 40)]
        geometries["building-%06d" % m] = {"coordinates": coords,
                                           "indices": [rng.randrange(40) for _ in range(3 * 40)]}
    return json.dumps({"surface-grid-size": 1.5, "geometries": geometries, "surface-offset": 0.25})


def python_hash(control):
    fields = dict(DEFAULTS)
    fields.update({k: v for k, v in control.items() if k in ("surface-grid-size", "surface-offset")})
    doc = {"fields": fields, "groups": {}, "model": "sky-view-factors", "version": "config-hash-v2"}
    b = json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()
    return hashlib.sha256(b"ql-geo/config/v1" + struct.pack("<Q", len(b)) + b).hexdigest()


def peak_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])


def main():
    print(f"MIMALLOC_PURGE_DELAY {'set' if 'MIMALLOC_PURGE_DELAY' in os.environ else 'unset (module default)'}")
    for meshes in (1000, 4000, 16000):
        text = request(meshes)
        ours = qc.config_hash_v2("sky-view-factors", text, "{}")
        assert ours == python_hash(json.loads(text)), "outputs differ"
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = peak_kib()
        qc.config_hash_v2("sky-view-factors", text, "{}")
        grown = (peak_kib() - before) / 1024
        a, b = compare(lambda: qc.config_hash_v2("sky-view-factors", text, "{}"), lambda: json.loads(text),
                       rounds=9)
        print(f"{meshes} meshes, {len(text) / 1e6:.1f} MB (target >= 3x), load average {os.getloadavg()[0]:.1f}")
        print(f"  json.loads of the text        {b.text()}")
        print(f"  quenlor_core.config_hash_v2   {a.text()}  {b.median / a.median:5.1f}x  "
              f"peak +{grown:.1f} MiB over the text")


if __name__ == "__main__":
    main()
