"""geometry_document_json on a schema-2 document of 200,000 vegetation Point sources against
json.loads of the same sources as GeoJSON text ({id: Feature}).

The frame is built with struct (tests/python/geometry_frames.py); each source keeps its
properties in the skeleton text and its two coordinates in the source columns. Both figures are
given in MB/s of the GeoJSON text, the content both routes deliver.
"""
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from benchlib import best  # noqa: E402
import quenlor_core as qc  # noqa: E402
from geometry_frames import f64, schema2, schema2_metadata, text_table, u32  # noqa: E402

COUNT = 200_000


def build():
    rng = random.Random(3)
    species = ["oak", "plane", "lime", "birch", "maple"]
    features, keys, skeletons, coords = {}, [], [], []
    for i in range(COUNT):
        lon, lat = rng.uniform(12.4, 12.6), rng.uniform(41.8, 42.0)
        props = {"height": round(rng.uniform(3, 25), 1), "species": species[i % 5]}
        key = "t%d" % i
        features[key] = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": props}
        keys.append(key)
        skeletons.append(json.dumps({"geometry": {"coordinates": None, "type": "Point"}, "properties": props,
                                     "type": "Feature"}, separators=(",", ":"), sort_keys=True))
        coords += [lon, lat]
    key_bytes, key_off = text_table(keys)
    sk_bytes, sk_off = text_table(skeletons)
    sections = {16: bytes(COUNT), 17: key_bytes, 18: key_off, 19: sk_bytes, 20: sk_off,
                21: u32(*([1, 2] * COUNT)), 22: f64(*coords), 23: bytes((2 * COUNT + 7) // 8)}
    frame = schema2(schema2_metadata(source_groups=["vegetation"], source_count=COUNT), sections)
    return frame, json.dumps(features, separators=(",", ":")), features


def main():
    frame, text, features = build()
    assert json.loads(qc.geometry_document_json(frame))["metadata"]["sources"]["vegetation"] == features
    mb = len(text) / 1e6
    print(f"geometry_document_json, schema 2, {COUNT} vegetation points ({len(frame) / 1e6:.1f} MB frame, "
          f"{mb:.1f} MB as GeoJSON text)")
    rounds = [(best(lambda: json.loads(text), 3), best(lambda: qc.geometry_document_json(frame), 3)) for _ in range(3)]
    py = min(r[0] for r in rounds)
    ours = min(r[1] for r in rounds)
    print(f"  json.loads of the GeoJSON text          {py * 1e3:8.1f} ms  {mb / py:7.1f} MB/s")
    print(f"  quenlor_core.geometry_document_json     {ours * 1e3:8.1f} ms  {mb / ours:7.1f} MB/s  {py / ours:5.2f}x")


if __name__ == "__main__":
    main()
