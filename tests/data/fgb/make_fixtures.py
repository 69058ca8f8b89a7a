#!/usr/bin/python3
"""Writes the map-data (FlatGeobuf) test files of this folder with GDAL (Debian gdal-bin and
python3-gdal). GDAL is the writer and the oracle of these tests, never a dependency of the
module. Run from this folder: python3 make_fixtures.py

The files with a packed R-tree index come from
    ogr2ogr -f FlatGeobuf -lco SPATIAL_INDEX=YES OUT.fgb IN.geojson
the one without from
    ogr2ogr -f FlatGeobuf -lco SPATIAL_INDEX=NO OUT.fgb IN.geojson
from GeoJSON inputs made below with fixed coordinates; the typed-field file is written through
the OGR API, since GeoJSON has no Float32 or Binary fields.
"""
import json
import os
import subprocess
import tempfile

from osgeo import ogr, osr

ogr.UseExceptions()


def ogr2ogr(out, features, index=True):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.geojson")
        with open(src, "w") as f:
            json.dump({"type": "FeatureCollection", "features": features}, f)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["ogr2ogr", "-f", "FlatGeobuf", "-lco", "SPATIAL_INDEX=" + ("YES" if index else "NO"),
                        out, src], check=True)


def points(n):
    # A 10 x ceil(n/10) grid, so that the Hilbert order differs from the input order.
    return [{"type": "Feature", "properties": {"id": i, "name": "p%d" % i},
             "geometry": {"type": "Point", "coordinates": [i % 10 + 0.5, i // 10 + 0.25]}} for i in range(n)]


def squares(n):
    out = []
    for i in range(n):
        x, y = (i % 10) * 2.0, (i // 10) * 2.0
        ring = [[x, y], [x + 1.5, y], [x + 1.5, y + 1.5], [x, y + 1.5], [x, y]]
        out.append({"type": "Feature", "properties": {"id": i},
                    "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return out


def typed(out):
    if os.path.exists(out):
        os.remove(out)
    drv = ogr.GetDriverByName("FlatGeobuf")
    ds = drv.CreateDataSource(out)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    lyr = ds.CreateLayer("typed", srs, ogr.wkbUnknown, options=["SPATIAL_INDEX=YES"])
    f32 = ogr.FieldDefn("f32", ogr.OFTReal)
    f32.SetSubType(ogr.OFSTFloat32)
    lyr.CreateField(f32)
    lyr.CreateField(ogr.FieldDefn("real", ogr.OFTReal))
    lyr.CreateField(ogr.FieldDefn("i64", ogr.OFTInteger64))
    lyr.CreateField(ogr.FieldDefn("i32", ogr.OFTInteger))
    lyr.CreateField(ogr.FieldDefn("text", ogr.OFTString))
    b = ogr.FieldDefn("flag", ogr.OFTInteger)
    b.SetSubType(ogr.OFSTBoolean)
    lyr.CreateField(b)
    j = ogr.FieldDefn("doc", ogr.OFTString)
    j.SetSubType(ogr.OFSTJSON)
    lyr.CreateField(j)
    lyr.CreateField(ogr.FieldDefn("blob", ogr.OFTBinary))
    lyr.CreateField(ogr.FieldDefn("when", ogr.OFTDateTime))
    rows = [
        ("POINT (2 3)", 0.1, 1.0, 9007199254740993, -7, "caf\u00e9 \"q\"", 1, '{"a":1}', b"\x00\x01", "2024/05/06 07:08:09"),
        ("MULTIPOLYGON (((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2)),((20 20,30 20,30 30,20 20)))",
         -2.5, -0.0, -9223372036854775808, 2147483647, "", 0, "not json", None, None),
        ("GEOMETRYCOLLECTION (POINT (1 1),LINESTRING (0 0,1 2.5),POLYGON ((0 0,1 0,1 1,0 0)))",
         None, 1e300, 0, 0, None, None, "[1,2]", b"", None),
        ("MULTILINESTRING ((0 0,1 1),(2 2,3 3,4 5))", 3.4028234663852886e38, 0.5, 1, 1, "x", 1, "{}", None, None),
        ("LINESTRING (-1.5 -2.25,100000000000000000000 1e-7)", 1e-45, 123456.789, 2, 2, "y", 0, "null", None, None),
        ("MULTIPOINT ((5 5),(6 7))", 16777217.0, -1.0, 3, 3, "z", 1, "3", None, None),
    ]
    for wkt, fv, rv, i64, i32, s, flag, doc, blob, when in rows:
        f = ogr.Feature(lyr.GetLayerDefn())
        f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        if fv is not None:
            f.SetField("f32", fv)
        f.SetField("real", rv)
        f.SetField("i64", i64)
        f.SetField("i32", i32)
        if s is not None:
            f.SetField("text", s)
        if flag is not None:
            f.SetField("flag", flag)
        f.SetField("doc", doc)
        if blob is not None:
            f.SetFieldBinaryFromHexString("blob", blob.hex())
        if when is not None:
            f.SetField("when", when)
        lyr.CreateFeature(f)
    ds = None


def main():
    ogr2ogr("points1.fgb", points(1))
    ogr2ogr("points17.fgb", points(17))
    ogr2ogr("points100.fgb", points(100))
    ogr2ogr("polygons100.fgb", squares(100))
    ogr2ogr("points100_noindex.fgb", points(100), index=False)
    typed("typed.fgb")


if __name__ == "__main__":
    main()
