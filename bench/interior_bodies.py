"""Part request bodies and the interior binary-route artifact, each beside a Python peer on the
same input in one run.

1. daylight_part_body on a 100 MB request (a floors list, 20 000 barrier meshes, settings) for a
   range part, beside json.loads + dict edit + json.dumps; both must write the same bytes.
   Target: >= 10x the peer.
2. interior_artifact on a 20 MB request of the same shape, beside json.loads + numpy packing of
   every mesh + the attribute JSON + zipfile + hashlib. Target: >= 3x the peer.

    QL_MODULE_DIR=build/python flock /tmp/bench.lock python3 bench/interior_bodies.py

Medians of interleaved runs with min and max.
"""
import hashlib
import io
import json
import os
import random
import zipfile

import numpy as np

import benchlib
import quenlor_core as q

LIMITS = dict(max_total_bytes=(1 << 32) - 1, max_metadata_bytes=(1 << 32) - 1, max_meshes=1 << 30,
              max_instances=1 << 30)


def request(megabytes):
    rng = random.Random(7)
    barriers, size, k = {}, 0, 0
    while size < megabytes * 1e6:
        n = 60
        coords = [round(rng.uniform(-500, 500), 3) for _ in range(3 * n)]
        idx = [rng.randrange(n) for _ in range(3 * (n - 2))]
        barriers["b%d" % k] = {"category": "wall", "name": "wall %d" % k,
                               "geometry": {"kind": "mesh", "payload": {"coordinates": coords, "indices": idx}}}
        size += len(json.dumps(barriers["b%d" % k], separators=(",", ":"))) + 8
        k += 1
    req = {"model": "daylight-factor", "floors": [0, 1, 2], "grid-size": 0.5, "sensor-range": {"floor": 0},
           "barriers": barriers, "analyticalModel": {"reflectance": 0.5}}
    return json.dumps(req, separators=(",", ":"), ensure_ascii=False).encode()


PART = {"key": "part3", "floors": [1], "floor_keys": ["1"], "sensors": 300000, "range": [300000, 600000]}


def peer_body(text):
    req = json.loads(text)
    req["floors"] = PART["floors"]
    req.pop("sensor-range", None)
    req["sensor-range"] = {"floor": PART["floors"][0], "start": PART["range"][0], "end": PART["range"][1]}
    return json.dumps(req, separators=(",", ":"), ensure_ascii=False).encode()


def peer_artifact(text):
    req = json.loads(text)
    control, metas, blobs = {}, [], []
    for key, value in req.items():
        if key in ("barriers", "openings", "spatialVolumes", "sensor-surfaces", "context-geometry", "ground-geometry"):
            for eid, ent in value.items():
                payload = ent["geometry"]["payload"]
                c = np.asarray(payload.pop("coordinates"), dtype=np.float64).astype(np.float32)
                i = np.asarray(payload.pop("indices"), dtype=np.uint32)
                blobs.append(c.tobytes())
                blobs.append(i.tobytes())
                metas.append({"id": eid, "group": key, "vertices": len(c) // 3, "attributes": ent})
        else:
            control[key] = value
    frame = json.dumps(metas, separators=(",", ":")).encode() + b"".join(blobs)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("geometry.qlbf", frame)
    archive = buf.getvalue()
    return hashlib.sha256(archive).hexdigest(), hashlib.sha256(frame).hexdigest(), json.dumps(control).encode()


def main():
    load = os.getloadavg()[0]
    big = request(100)
    part = json.dumps(PART)
    assert q.daylight_part_body(big, part) == peer_body(big)
    a, b = benchlib.compare(lambda: q.daylight_part_body(big, part), lambda: peer_body(big), rounds=3)
    print("request %.1f MB; load %.1f" % (len(big) / 1e6, load))
    print("daylight_part_body           %s" % a.text())
    print("json.loads + edit + dumps    %s" % b.text())
    print("speed-up %.1fx (target >= 10x)" % (b.median / a.median))
    del big

    mid = request(20)
    r = q.interior_artifact(mid, "daylight-factor", **LIMITS)
    print("artifact: request %.1f MB, frame %d bytes, %s" % (len(mid) / 1e6, r["frame_byte_length"], r["encoding"]))
    a, b = benchlib.compare(lambda: q.interior_artifact(mid, "daylight-factor", **LIMITS), lambda: peer_artifact(mid),
                            rounds=5)
    print("interior_artifact            %s" % a.text())
    print("loads + numpy + zip + sha    %s" % b.text())
    print("speed-up %.1fx (target >= 3x); load %.1f" % (b.median / a.median, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
