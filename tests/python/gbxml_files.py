"""Small gbXML texts built by the gbXML tests."""


def doc(body="", root_attrs=' lengthUnit="Meters" areaUnit="SquareMeters" volumeUnit="CubicMeters"',
        campus_extra="", outside=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<gbXML xmlns="http://www.gbxml.org/schema"{root_attrs}>{outside}'
            f'<Campus id="c">{campus_extra}<Building id="b">{body}</Building></Campus></gbXML>')


def space(sid, inner="", attrs=""):
    return f'<Space id="{sid}"{attrs}>{inner}</Space>'


def loop(points):
    pts = "".join("<CartesianPoint>" + "".join(f"<Coordinate>{c!r}</Coordinate>" for c in p) + "</CartesianPoint>"
                  for p in points)
    return f"<PolyLoop>{pts}</PolyLoop>"


def surface(sid, stype, spaces, points, attrs="", inner=""):
    adj = "".join(s if s.startswith("<") else f'<AdjacentSpaceId spaceIdRef="{s}"/>' for s in spaces)
    return (f'<Surface id="{sid}" surfaceType="{stype}"{attrs}>{adj}'
            f'<PlanarGeometry>{loop(points)}</PlanarGeometry>{inner}</Surface>')


def box_surfaces(space_id, x0=0.0, y0=0.0, z0=0.0, dx=10.0, dy=10.0, dz=3.0, inward=False, prefix="S",
                 kinds=None):
    """The six faces of an axis-aligned box, wound outward (or inward)."""
    x1, y1, z1 = x0 + dx, y0 + dy, z0 + dz
    faces = {
        "floor": ("SlabOnGrade", [(x0, y0, z0), (x0, y1, z0), (x1, y1, z0), (x1, y0, z0)]),
        "roof": ("Roof", [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]),
        "south": ("ExteriorWall", [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)]),
        "east": ("ExteriorWall", [(x1, y0, z0), (x1, y1, z0), (x1, y1, z1), (x1, y0, z1)]),
        "north": ("ExteriorWall", [(x1, y1, z0), (x0, y1, z0), (x0, y1, z1), (x1, y1, z1)]),
        "west": ("ExteriorWall", [(x0, y1, z0), (x0, y0, z0), (x0, y0, z1), (x0, y1, z1)]),
    }
    out = []
    for name, (stype, pts) in faces.items():
        if kinds and name in kinds:
            stype = kinds[name]
        if inward:
            pts = list(reversed(pts))
        out.append(surface(f"{prefix}-{name}", stype, [space_id], pts))
    return "".join(out)
