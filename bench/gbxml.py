"""gbXML import: analytical_from_gbxml on a synthetic campus of box zones (about 20 MB) beside
lxml.etree.fromstring and a Python walk that reads the same spaces and units, the same surfaces
with their Newell normals (numpy), and the zone volumes (divergence theorem, numpy). Target >= 2x.

    flock /tmp/bench.lock /usr/bin/python3 bench/gbxml.py [megabytes]
"""
import json
import os
import sys

import numpy as np
from lxml import etree

import benchlib
import quenlor_core as qc

AREA = {"SquareMeters": 1.0, "SquareFeet": 0.3048 ** 2}


def box(i, sp):
    x0 = (i % 100) * 12.0
    y0 = (i // 100) * 12.0
    x1, y1, z1 = x0 + 10, y0 + 10, 3.0
    faces = [
        ("SlabOnGrade", [(x0, y0, 0), (x0, y1, 0), (x1, y1, 0), (x1, y0, 0)]),
        ("Roof", [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]),
        ("ExteriorWall", [(x0, y0, 0), (x1, y0, 0), (x1, y0, z1), (x0, y0, z1)]),
        ("ExteriorWall", [(x1, y0, 0), (x1, y1, 0), (x1, y1, z1), (x1, y0, z1)]),
        ("ExteriorWall", [(x1, y1, 0), (x0, y1, 0), (x0, y1, z1), (x1, y1, z1)]),
        ("ExteriorWall", [(x0, y1, 0), (x0, y0, 0), (x0, y0, z1), (x0, y1, z1)]),
    ]
    out = []
    for k, (t, pts) in enumerate(faces):
        cps = "".join("<CartesianPoint>" + "".join(f"<Coordinate>{c}</Coordinate>" for c in p) + "</CartesianPoint>\n"
                      for p in pts)
        out.append(f'<Surface id="{sp}-{k}" surfaceType="{t}">\n<AdjacentSpaceId spaceIdRef="{sp}"/>\n'
                   f"<PlanarGeometry>\n<PolyLoop>\n{cps}</PolyLoop>\n</PlanarGeometry>\n</Surface>\n")
    return "".join(out)


def campus(megabytes):
    spaces, surfaces = [], []
    size, i = 0, 0
    while size < megabytes * 1_000_000:
        sp = f"sp-{i}"
        s = (f'<Space id="{sp}" conditionType="HeatedAndCooled">\n<Name>Room {i}</Name>\n<Area>100</Area>\n'
             f'<CADObjectId>cad-{i}</CADObjectId>\n</Space>\n')
        b = box(i, sp)
        spaces.append(s)
        surfaces.append(b)
        size += len(s) + len(b)
        i += 1
    text = ('<?xml version="1.0"?>\n<gbXML xmlns="http://www.gbxml.org/schema" lengthUnit="Meters" '
            'areaUnit="SquareMeters" volumeUnit="CubicMeters">\n<Campus id="c">\n<Building id="b">\n' +
            "".join(spaces) + "</Building>\n" + "".join(surfaces) + "</Campus>\n</gbXML>\n")
    return text.encode(), i


def spaces_only(megabytes):
    parts, size, i = [], 0, 0
    while size < megabytes * 1_000_000:
        s = (f'<Space id="sp-{i}" conditionType="HeatedAndCooled">\n<Name>Room {i}</Name>\n'
             f'<Area unit="SquareFeet">{100 + i % 7}</Area>\n<Volume>300</Volume>\n<CADObjectId>cad-{i}</CADObjectId>\n'
             f'<Description>A room of the synthetic campus</Description>\n</Space>\n')
        parts.append(s)
        size += len(s)
        i += 1
    return ('<?xml version="1.0"?>\n<gbXML xmlns="http://www.gbxml.org/schema" lengthUnit="Meters" '
            'areaUnit="SquareMeters" volumeUnit="CubicMeters">\n<Campus id="c">\n<Building id="b">\n' +
            "".join(parts) + "</Building>\n</Campus>\n</gbXML>\n").encode()


def peer_spaces(data):
    """Only the document, its units and the spaces: the reading of the first stage."""
    root = etree.fromstring(data)
    ns = "{http://www.gbxml.org/schema}"
    area_unit = AREA.get(root.get("areaUnit"))
    out = []
    for b in root.find(ns + "Campus").findall(ns + "Building"):
        for s in b.iter(ns + "Space"):
            a = s.find(ns + "Area")
            unit = AREA.get(a.get("unit")) if a is not None and a.get("unit") else area_unit
            out.append((s.get("id"), float(a.text.strip()) * unit if a is not None and unit else None,
                        s.findtext(ns + "Name").strip(), s.findtext(ns + "CADObjectId").strip()))
    return out


def peer(data):
    root = etree.fromstring(data)
    ns = "{http://www.gbxml.org/schema}"
    area_unit = AREA.get(root.get("areaUnit"))
    campus = root.find(ns + "Campus")
    zones = {}
    order = []
    for b in campus.findall(ns + "Building"):
        for s in b.iter(ns + "Space"):
            a = s.find(ns + "Area")
            area = float(a.text.strip()) * area_unit if a is not None and area_unit else None
            zones[s.get("id")] = {"area": area, "name": s.findtext(ns + "Name").strip(), "polys": []}
            order.append(s.get("id"))
    normals = []
    for sf in campus.findall(ns + "Surface"):
        pts = np.array([[float(c.text) for c in cp.findall(ns + "Coordinate")]
                        for cp in sf.find(ns + "PlanarGeometry").find(ns + "PolyLoop").findall(ns + "CartesianPoint")])
        n = np.cross(pts[1:-1] - pts[0], pts[2:] - pts[0]).sum(axis=0)
        length = np.linalg.norm(n)
        normals.append(n / length)
        zones[sf.find(ns + "AdjacentSpaceId").get("spaceIdRef")]["polys"].append(pts)
    volumes = []
    for z in order:
        v = 0.0
        for p in zones[z]["polys"]:
            v += np.einsum("ij,ij->", p[0][None, :], np.cross(p[1:-1], p[2:])) / 6.0
        volumes.append(v)
    return volumes, normals


def main():
    mb = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    data, n = campus(mb)
    ours_model = json.loads(qc.analytical_from_gbxml(data))
    volumes, normals = peer(data)
    assert len(ours_model["zones"]) == n
    assert np.allclose([z["volume"] for z in ours_model["zones"]], volumes)
    assert np.allclose([s["normal"] for s in ours_model["surfaces"]], normals)
    a, b = benchlib.compare(lambda: qc.analytical_from_gbxml(data), lambda: peer(data), rounds=5)
    print(f"gbxml import {len(data) / 1e6:.1f} MB, {n} zones, {6 * n} surfaces "
          f"(load {os.getloadavg()[0]:.1f}, MIMALLOC_PURGE_DELAY={os.environ.get('MIMALLOC_PURGE_DELAY', 'default')})")
    print(f"  analytical_from_gbxml     {a.text()}")
    print(f"  lxml + Python/numpy walk  {b.text()}")
    print(f"  ratio {b.median / a.median:.2f}x (target >= 2x)")
    # The first stage alone: a campus of spaces only, read by both.
    spaces = spaces_only(mb)
    assert [z["floorArea"] for z in json.loads(qc.analytical_from_gbxml(spaces))["zones"]] == \
        [x[1] for x in peer_spaces(spaces)]
    a2, c = benchlib.compare(lambda: qc.analytical_from_gbxml(spaces), lambda: peer_spaces(spaces), rounds=5)
    print(f"spaces only {len(spaces) / 1e6:.1f} MB:")
    print(f"  analytical_from_gbxml     {a2.text()}")
    print(f"  lxml + a walk of the spaces and units  {c.text()}")
    print(f"  ratio {c.median / a2.median:.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
