"""Whole-file map-data (FlatGeobuf) decoding: `fgb_to_features` on 200,000 polygons (about 50 MB,
written by GDAL) beside python3-gdal reading the same file into GeoJSON dicts. Both sides must
give the same features. The module's figure is given for its JSON text and, like for like with
the peer, for that text read into dicts."""
import json
import os
import subprocess
import sys

# GDAL first: the module's allocator library must not be the first to serve GDAL's C++ runtime.
from osgeo import ogr

import benchlib
import quenlor_core as qc

ogr.UseExceptions()
N = 200_000
PATH = "/tmp/ql_bench_fgb_polygons_200k.fgb"

WRITE = """
import math, sys
from osgeo import ogr, osr
ogr.UseExceptions()
ds = ogr.GetDriverByName("FlatGeobuf").CreateDataSource(sys.argv[1])
srs = osr.SpatialReference(); srs.ImportFromEPSG(4326)
lyr = ds.CreateLayer("buildings", srs, ogr.wkbPolygon, options=["SPATIAL_INDEX=YES"])
lyr.CreateField(ogr.FieldDefn("id", ogr.OFTInteger64))
lyr.CreateField(ogr.FieldDefn("name", ogr.OFTString))
lyr.CreateField(ogr.FieldDefn("height", ogr.OFTReal))
defn = lyr.GetLayerDefn()
n = int(sys.argv[2])
side = int(math.sqrt(n)) + 1
for i in range(n):
    cx, cy = 8.5 + (i % side) * 0.0005, 47.3 + (i // side) * 0.0005
    ring = ogr.Geometry(ogr.wkbLinearRing)
    for k in range(13):
        a = 2 * math.pi * k / 12
        ring.AddPoint_2D(cx + 0.0002 * math.cos(a), cy + 0.00015 * math.sin(a))
    poly = ogr.Geometry(ogr.wkbPolygon)
    poly.AddGeometry(ring)
    f = ogr.Feature(defn)
    f.SetGeometry(poly)
    f.SetField("id", i)
    f.SetField("name", "building %d" % i)
    f.SetField("height", 3.0 + (i % 40) * 0.25)
    lyr.CreateFeature(f)
ds = None
"""


def gdal_dicts():
    ds = ogr.Open(PATH)
    layer = ds.GetLayer(0)
    out = []
    for f in layer:
        d = f.ExportToJson(as_object=True)
        out.append({"type": "Feature", "properties": d["properties"], "geometry": d["geometry"]})
    return out


def close(a, b):
    """Equal documents, numbers within 1e-12 relative: GDAL writes coordinates with 15 significant
    digits, the module with the shortest round-trip digits."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(close(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return abs(a - b) <= 1e-12 * max(abs(a), abs(b), 1.0)
    return a == b


def main():
    if not os.path.exists(PATH):
        subprocess.run([sys.executable, "-c", WRITE, PATH, str(N)], check=True)
    with open(PATH, "rb") as f:
        data = f.read()
    ours = json.loads(qc.fgb_to_features(data))
    theirs = gdal_dicts()
    assert close(ours, theirs), "the two readings differ"
    text = benchlib.compare(lambda: qc.fgb_to_features(data), gdal_dicts, rounds=3)
    dicts = benchlib.compare(lambda: json.loads(qc.fgb_to_features(data)), gdal_dicts, rounds=1)
    print(f"fgb_to_features: {N} polygons, {len(data) / 1e6:.0f} MB file, "
          f"{len(qc.fgb_to_features(data)) / 1e6:.0f} MB of JSON")
    print(f"  module (str)           {text[0].text()}")
    print(f"  python3-gdal (dicts)   {text[1].text()}")
    print(f"  ratio                  {text[1].median / text[0].median:.1f}x (target >= 3x)")
    print(f"  module + json.loads    {dicts[0].text()}  ratio {dicts[1].median / dicts[0].median:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
