import concurrent.futures
import hashlib
import json
import math
import struct

import pytest

import quenlor_core as q

NO_MATCH = "analysis-surfaces found no matching surfaces in geometries"
TERRAIN_TEXT = "malformed terrain mesh (coordinates/indices not %3 or index OOB)"


def box(x0, y0, z0, x1, y1, z1):
    c, idx = [], []

    def quad(*corners):
        base = len(c) // 3
        for p in corners:
            c.extend(p)
        idx.extend([base, base + 1, base + 2, base, base + 2, base + 3])

    quad((x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0))
    quad((x1, y0, z0), (x1, y1, z0), (x1, y1, z1), (x1, y0, z1))
    quad((x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1))
    quad((x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0))
    quad((x0, y0, z0), (x0, y1, z0), (x1, y1, z0), (x1, y0, z0))
    quad((x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1))
    return {"coordinates": c, "indices": idx}


def wall(width, height):
    return {"coordinates": [0, 0, 0, width, 0, 0, width, 0, height, 0, 0, height], "indices": [0, 1, 2, 0, 2, 3]}


def synth(geoms, mode="facades", g=1.0, offset=0.1, cap=100000, **kw):
    out = q.synthesize_surfaces(json.dumps(geoms), mode, g, offset, cap, **kw)
    return out if kw.get("return_buffers") else json.loads(out)


def leaf(mesh):
    coords = struct.pack("<%df" % len(mesh["coordinates"]), *mesh["coordinates"])
    idx = struct.pack("<%dI" % len(mesh["indices"]), *mesh["indices"])
    pre = b"ql-geo/entity/mesh/v1" + struct.pack("<Q", len(coords)) + coords + struct.pack("<Q", len(idx)) + idx
    return hashlib.sha256(pre).hexdigest()


def test_wall_facing_minus_y():
    out = synth({"b1": wall(10, 3)})
    assert len(out["points"]) == 30
    for k, p in enumerate(out["points"]):
        assert p == pytest.approx([k % 10 + 0.5, -0.1, k // 10 + 0.5], abs=1e-12)
    assert out["normals"][0] == [0.0, -1.0, 0.0]
    (f,) = out["frames"]
    assert (f["key"], f["nu"], f["nv"], f["u_axis"], f["v_axis"], f["cells"]) == (
        "b1/0", 10, 3, [1.0, 0.0, 0.0], [0.0, 0.0, 1.0], list(range(30)))
    assert list(f) == ["key", "origin", "u_axis", "v_axis", "grid_size", "nu", "nv", "cells"]
    assert list(out) == ["points", "normals", "cell_area", "cell_tris", "frames", "warnings", "entity_hashes"]
    assert out["entity_hashes"] == [leaf(wall(10, 3))]


@pytest.mark.parametrize("mode,axes", [
    ("facades", [(0, -1, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0)]),
    ("all", [(0, -1, 0), (1, 0, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0)]),
    ("roofs", [(1, 0, 0)]),
])
def test_unit_cube_frame_order(mode, axes):
    out = synth({"c": box(0, 0, 0, 1, 1, 1)}, mode, 0.5)
    assert [f["key"] for f in out["frames"]] == ["c/%d" % k for k in range(len(axes))]
    assert [tuple(round(x) + 0 for x in f["u_axis"]) for f in out["frames"]] == axes


def test_coarsening():
    out = synth({"b1": wall(10, 3)}, cap=1)
    assert len(out["points"]) == 1
    assert out["frames"][0]["grid_size"] == 16.0
    assert out["warnings"] == ["building b1: coarsened grid 1m \u2192 16m (1 sensors) to fit max_sensors=1"]
    same = synth({"b1": wall(10, 3)}, cap=30)
    assert len(same["points"]) == 30 and same["warnings"] == []
    half = synth({"b1": wall(10, 3)}, g=0.5, cap=100)
    assert half["warnings"] == ["building b1: coarsened grid 0.5m \u2192 1m (30 sensors) to fit max_sensors=100"]


def roof_keys(out, uuid):
    return [f for f in out["frames"] if f["key"].startswith(uuid + "/")]


def test_keep_test_canopy_box_cantilever_slab():
    canopy = {"a": box(0, 0, 0, 10, 10, 5), "canopy": box(-2, -2, 8, 12, 12, 9)}
    assert roof_keys(synth(canopy, "roofs", surfgrid_version=5), "a") == []
    assert len(roof_keys(synth(canopy, "roofs", surfgrid_version=7), "a")) == 1
    inside = {"big": box(0, 0, 0, 20, 20, 10), "small": box(5, 5, 0, 8, 8, 3)}
    assert roof_keys(synth(inside, "roofs"), "small") == []
    lever = {"base": box(0, 0, 0, 4, 4, 6), "arm": box(4, 0, 4, 8, 4, 6)}
    down = [f for f in roof_keys(synth(lever, "facades", surfgrid_version=7), "arm") if f["u_axis"][2] == 0
            and abs(f["v_axis"][2]) < 1e-9]
    assert len(down) == 1
    assert all(abs(f["v_axis"][2]) > 0.5 for f in roof_keys(synth(lever, "facades", surfgrid_version=5), "arm"))
    slab = {"house": box(0, 0, 0, 10, 10, 6), "slab": box(2, 2, 2, 8, 8, 3)}
    assert all(abs(f["v_axis"][2]) > 0.5 for f in roof_keys(synth(slab, "facades"), "slab"))


def test_buffers():
    b = synth({"b1": wall(10, 3)}, return_buffers=True)
    assert list(b) == ["points", "normals", "cell_area", "cell_tris", "cell_tris_offsets", "frames", "entity_hashes",
                       "sensor_layout_hash", "warnings"]
    assert len(b["points"]) == 30 * 24 and len(b["cell_area"]) == 30 * 4
    offsets = struct.unpack("<31I", b["cell_tris_offsets"])
    assert offsets[0] == 0 and offsets[-1] * 4 == len(b["cell_tris"])
    assert all((y - x) % 9 == 0 for x, y in zip(offsets, offsets[1:]))
    assert b["sensor_layout_hash"] == q.sensor_layout_hash(b["entity_hashes"], "facades", 1.0, 0.1, 100000)
    assert synth({"b1": wall(10, 3)}, return_buffers=True, emit_cell_tris=False)["sensor_layout_hash"] == \
        b["sensor_layout_hash"]
    no_partial = synth({"b1": wall(10, 3)}, return_buffers=True, partial_cells=False)
    assert no_partial["cell_area"] is None and no_partial["cell_tris"] == b"" and \
        no_partial["cell_tris_offsets"] == b"\x00\x00\x00\x00"
    legacy = synth({"b1": wall(10, 3)}, partial_cells=False, emit_cell_tris=False)
    assert legacy["cell_area"] is None and legacy["cell_tris"] is None
    compact = synth({"b1": wall(10.04, 1)}, return_buffers=True, compact_cells=True)
    assert compact["cells_missing"] == 2 ** 64 - 1
    cells = struct.unpack("<11Q", compact["frames"][0]["cells_u64_le"])
    assert cells == tuple(range(10)) + (2 ** 64 - 1,)


def test_default_cells_match_compact_cells_and_threads_agree():
    # A scene of many buildings: the default route's cells (Python ints) are the compact route's,
    # and calls from several Python threads at once, failing ones among them, answer as one call
    # alone does.
    geoms = {"b%03d" % i: box(i % 8 * 12, i // 8 * 12, 0, i % 8 * 12 + 5 + i % 3, i // 8 * 12 + 6, 2 + i % 9)
             for i in range(64)}
    geoms["b007"] = box(0, 0, 0, 0.01, 0.01, 0.01)  # keeps no sensor
    text = json.dumps(geoms)
    call = lambda: q.synthesize_surfaces(text, "all", 0.5, 0.1, 100000, return_buffers=True)
    one = call()
    compact = q.synthesize_surfaces(text, "all", 0.5, 0.1, 100000, return_buffers=True, compact_cells=True)
    assert len(one["frames"]) == len(compact["frames"]) > 64
    for f, c in zip(one["frames"], compact["frames"]):
        cells = struct.unpack("<%dQ" % (len(c["cells_u64_le"]) // 8), c["cells_u64_le"])
        assert [2 ** 64 - 1 if x is None else x for x in f["cells"]] == list(cells)
        assert {k: v for k, v in f.items() if k != "cells"} == {k: v for k, v in c.items() if k != "cells_u64_le"}

    def mixed(i):
        if i % 4 == 3:
            with pytest.raises(ValueError, match=NO_MATCH):
                q.synthesize_surfaces(json.dumps({"s": box(0, 0, 0, 0.01, 0.01, 0.01)}), "all", 0.5, 0.1, 100000,
                                      return_buffers=True)
            return one
        return call()

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        assert all(r == one for r in pool.map(mixed, range(16)))


def test_widened_f32_text():
    text = q.synthesize_surfaces(json.dumps({"b1": wall(10.2, 1)}), "facades", 1.0, 0.1, 1000)
    # Coordinates are read through f32 (10.2 becomes 10.199999809...), and the f32 fraction is
    # widened to double before its shortest text is written.
    frac = json.loads(text)["cell_area"][10]
    assert frac == struct.unpack("<f", struct.pack("<f", frac))[0]
    assert "0.19999980926513672" in text


TERRAIN_C = [-5, -5, 0.7, 15, -5, 0.7, 15, 5, 0.7, -5, 5, 0.7]
TERRAIN_I = [0, 1, 2, 0, 2, 3]


def test_terrain():
    out = json.loads(q.synthesize_surfaces_on_terrain(json.dumps({"b1": wall(10, 3)}), "facades", 1.0, 0.1, 1000,
                                                      TERRAIN_C, TERRAIN_I))
    assert out["culled_below_terrain"] == 10 and len(out["points"]) == 20
    assert out["warnings"] == ["10 surface sensors below terrain were culled"]
    assert list(out)[-2:] == ["culled_below_terrain", "entity_hashes"]
    b = q.synthesize_surfaces_on_terrain(json.dumps({"b1": wall(10, 3)}), "facades", 1.0, 0.1, 1000, TERRAIN_C,
                                         TERRAIN_I, return_buffers=True)
    plain = synth({"b1": wall(10, 3)}, cap=1000, return_buffers=True)
    assert b["culled_below_terrain"] == 10 and b["sensor_layout_hash"] != plain["sensor_layout_hash"]
    for c, i in (([], TERRAIN_I), (TERRAIN_C, []), (TERRAIN_C[:-1], TERRAIN_I), (TERRAIN_C, [0, 1, 9])):
        with pytest.raises(ValueError) as e:
            q.synthesize_surfaces_on_terrain(json.dumps({"b1": wall(1, 1)}), "facades", 1.0, 0.1, 10, c, i)
        assert str(e.value) == TERRAIN_TEXT
    with pytest.raises(ValueError, match="^invalid mode"):
        q.synthesize_surfaces_on_terrain("{}", "x", 1.0, 0.1, 10, [], [])
    with pytest.raises(TypeError):
        q.synthesize_surfaces_on_terrain("{}", "facades", 1.0, 0.1, 10, "abc", [])


NOT_CANONICAL = ("not hashable: %s is %s, which has no canonical byte form. A content hash that silently accepted a "
                 "malformed input would partition the cache instead of failing (geo_hash)")


@pytest.mark.parametrize("call,message", [
    (lambda: q.synthesize_surfaces("not json", "facades", 1, 0, 1, compact_cells=True),
     "compact_cells requires return_buffers=true"),
    (lambda: q.synthesize_surfaces("{}", "facades", 1, 0, 2 ** 32),
     "max_sensors 4294967296 exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, because "
     "wasm32 would narrow it to a different value (and therefore a different cache key)"),
    (lambda: q.synthesize_surfaces("{}", "facades", 1, 0, 1, mesh_cleaning="AUTO"),
     "invalid mesh-cleaning 'AUTO' (expected one of: auto, off)"),
    (lambda: q.synthesize_surfaces("{}", "facades", 1, 0, 1, surfgrid_version=8),
     "surfgrid-version 8 is not supported (expected 5 to 7)"),
    (lambda: q.synthesize_surfaces("{}", "facades", 1, 0, 1), NO_MATCH),
    (lambda: q.synthesize_surfaces("[]", "facades", 1, 0, 1), "invalid type: sequence, expected a map at line 1 column 0"),
    (lambda: q.synthesize_surfaces(json.dumps({"a": wall(1, 1), "b": {"coordinates": [0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1],
                                                                      "indices": [0, 1, 9]}}), "facades", 1, 0, 1),
     "mesh b: index 9 out of range: the mesh has 4 vertices"),
    (lambda: q.synthesize_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", 0.0, 0, 1),
     "grid_size must be finite and greater than 0"),
    (lambda: q.synthesize_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", math.nan, 0, 1),
     "grid_size must be finite and greater than 0"),
    (lambda: q.synthesize_surfaces(json.dumps({"b1": wall(100, 100)}), "facades", 1e-3, 0, 1),
     "surfgrid region grid cells 10000000000 exceed work budget 4294967295"),
    (lambda: q.synthesize_surfaces(json.dumps({"b1": wall(1, 1)}), "roofs", 1, 0, 1), NO_MATCH),
    # A parameter the layout identity cannot take is refused before any work, on both routes.
    *[(lambda kw=kw, rb=rb: q.synthesize_surfaces(json.dumps({"b1": wall(10, 3)}), "facades", 1.0, kw.get("o", 0.1), 100,
                                                  min_coverage=kw.get("c", 0.05), return_buffers=rb), text)
      for kw, text in [({"o": math.nan}, NOT_CANONICAL % ("offset", "NaN")),
                       ({"o": -math.inf}, NOT_CANONICAL % ("offset", "-inf")),
                       ({"c": math.nan}, NOT_CANONICAL % ("min_coverage", "NaN")),
                       ({"c": math.inf}, NOT_CANONICAL % ("min_coverage", "inf"))]
      for rb in (False, True)],
    (lambda: q.synthesize_surfaces_on_terrain(json.dumps({"b1": wall(10, 3)}), "facades", 1.0, math.inf, 100,
                                              [-50, -50, -1, 50, -50, -1, 0, 50, -1], [0, 1, 2]),
     NOT_CANONICAL % ("offset", "inf")),
    # A finite offset that would move the sensors beyond single precision (1e308 wrote their cell
    # triangles as null), on both routes and on a terrain.
    *[(lambda o=o, rb=rb: q.synthesize_surfaces(json.dumps({"b1": wall(10, 3)}), "roofs" if o > 0 else "facades",
                                                1.0, o, 100, return_buffers=rb),
       "offset %s moves the sensors beyond single precision (require |offset| < 1e38)" % text)
      for o, text in [(1e308, "1e308"), (-1e308, "-1e308"), (1e38, "1e38"), (-2.5e38, "-2.5e38")]
      for rb in (False, True)],
    (lambda: q.synthesize_surfaces_on_terrain(json.dumps({"b1": wall(10, 3)}), "facades", 1.0, 1e308, 100,
                                              [-50, -50, -1, 50, -50, -1, 0, 50, -1], [0, 1, 2]),
     "offset 1e308 moves the sensors beyond single precision (require |offset| < 1e38)"),
])
def test_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError):
        q.synthesize_surfaces(b"{}", "facades", 1, 0, 1)
    with pytest.raises(OverflowError):
        q.synthesize_surfaces("{}", "facades", 1, 0, -1)
    with pytest.raises(TypeError):
        q.synthesize_surfaces("{}", "facades", 1, 0, 1, partial_cells=1)
    assert synth({"b1": wall(2, 1)}, mesh_cleaning=None) == synth({"b1": wall(2, 1)}, mesh_cleaning="auto")


COUNT_SCENES = [
    ({"b1": wall(10, 3)}, "facades", {}),
    ({"c": box(0, 0, 0, 1, 1, 1)}, "facades", {}),
    ({"c": box(0, 0, 0, 1, 1, 1)}, "roofs", {}),
    ({"c": box(0, 0, 0, 1, 1, 1)}, "all", {}),
    ({"c": box(0, 0, 0, 1, 1, 1)}, "all", {"partial_cells": False}),
    ({"a": box(0, 0, 0, 10, 10, 5), "canopy": box(-2, -2, 8, 12, 12, 9)}, "roofs", {}),
    ({"big": box(0, 0, 0, 20, 20, 10), "small": box(5, 5, 0, 8, 8, 3)}, "all", {}),
    ({"base": box(0, 0, 0, 4, 4, 6), "arm": box(4, 0, 4, 8, 4, 6)}, "facades", {}),
    ({"house": box(0, 0, 0, 10, 10, 6), "slab": box(2, 2, 2, 8, 8, 3)}, "all", {"min_coverage": 0.5}),
]


@pytest.mark.parametrize("geoms,mode,kw", COUNT_SCENES)
def test_count_equals_synthesis(geoms, mode, kw):
    text = json.dumps(geoms)
    points = json.loads(q.synthesize_surfaces(text, mode, 0.7, 0.1, 4294967295, **kw))["points"]
    assert q.count_surfaces(text, mode, 0.7, 0.1, 10 ** 9, **kw) == len(points)


def test_count_on_terrain_equals_synthesis():
    text = json.dumps({"b1": wall(10, 3)})
    out = json.loads(q.synthesize_surfaces_on_terrain(text, "facades", 1.0, 0.1, 1000, TERRAIN_C, TERRAIN_I))
    assert q.count_surfaces(text, "facades", 1.0, 0.1, 1000, TERRAIN_C, TERRAIN_I) == len(out["points"]) == 20


def test_count_budget():
    one = json.dumps({"b1": wall(10, 3)})
    assert q.count_surfaces(one, "facades", 1.0, 0.1, 30) == 30
    with pytest.raises(ValueError) as e:
        q.count_surfaces(one, "facades", 1.0, 0.1, 29)
    assert str(e.value) == "surfgrid region grid cells 30 exceed work budget 29"
    two = dict(b1=wall(10, 3), b2={"coordinates": [0, 5, 0, 10, 5, 0, 10, 5, 3, 0, 5, 3], "indices": [0, 1, 2, 0, 2, 3]})
    for _ in range(5):
        with pytest.raises(ValueError) as e:
            q.count_surfaces(json.dumps(two), "facades", 1.0, 0.1, 45)
        assert str(e.value) == "surfgrid region grid cells 60 exceed work budget 45"
    assert q.count_surfaces(json.dumps({"b1": wall(10, 3)}), "roofs", 1.0, 0.1, 0) == 0
    assert q.count_surfaces("{}", "facades", 1.0, 0.1, 0) == 0
    # Every cell under coverage: synthesis fails, the count is 0.
    assert q.count_surfaces(one, "facades", 1.0, 0.1, 100, min_coverage=1.0) == 0
    with pytest.raises(ValueError, match=NO_MATCH):
        q.synthesize_surfaces(one, "facades", 1.0, 0.1, 100, min_coverage=1.0)
    with pytest.raises(ValueError) as e:
        q.count_surfaces(json.dumps({"b1": wall(100, 100)}), "facades", 1e-9, 0.1, 2 ** 64 - 1)
    assert str(e.value) == "surfgrid region grid cells saturated u64 and are not safe to traverse"


def test_offsets_within_single_precision():
    # Accepted offsets keep every value finite, cell triangles included, however far they reach.
    for o in (99999.99, -2.5e5, 9.9e37, -9.9e37, 0.0, -0.0):
        out = synth({"b1": wall(10, 3)}, offset=o, return_buffers=True)
        tris = struct.unpack("<%df" % (len(out["cell_tris"]) // 4), out["cell_tris"])
        points = struct.unpack("<%dd" % (len(out["points"]) // 8), out["points"])
        assert len(points) == 90 and all(math.isfinite(x) for x in tris + points)
        assert all(p == pytest.approx(-o, rel=1e-12, abs=1e-6) for p in points[1::3])


@pytest.mark.parametrize("g", [0.02, 0.1, 0.5])
@pytest.mark.parametrize("cap", [0, 50, 300, 5000])
def test_coarsening_table(g, cap):
    # The building keeps what the count at the grid it ends with says, and that grid is the first
    # of g, 2g, ... 64g at or under the cap (or 64g). The warning reads "to fit" also for a
    # building still above the cap after six doublings: it keeps that result with that warning.
    text = json.dumps({"b": box(0, 0, 0, 10, 8, 12)})
    out = synth({"b": box(0, 0, 0, 10, 8, 12)}, g=g, cap=cap, return_buffers=True)
    n = len(out["points"]) // 24
    final = out["frames"][0]["grid_size"]
    assert all(f["grid_size"] == final for f in out["frames"])
    doublings = round(math.log2(final / g))
    assert final == g * 2 ** doublings and 0 <= doublings <= 6
    assert q.count_surfaces(text, "facades", final, 0.1, 10 ** 9) == n
    for k in range(doublings):
        assert q.count_surfaces(text, "facades", g * 2 ** k, 0.1, 10 ** 9) > cap
    if doublings == 0:
        assert n <= cap and out["warnings"] == []
        return
    assert doublings == 6 or n <= cap
    assert out["warnings"] == ["building b: coarsened grid %sm \u2192 %sm (%d sensors) to fit max_sensors=%d" % (
        ("%r" % g).rstrip("0").rstrip("."), ("%r" % final).rstrip("0").rstrip("."), n, cap)]


# Runs one synthesis in a fresh interpreter under an address-space limit of `room` bytes beyond
# what it holds after a warm-up call, and prints the growth of its peak resident memory, then
# what the caller compares: the sensor count, the grid sizes, the warnings and a digest of every
# column.
_CHILD = r"""
import hashlib, json, resource, sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as q
args = json.loads(sys.stdin.read())
q.synthesize_surfaces('{"w": {"coordinates": [0,0,0,1,0,0,1,0,1], "indices": [0,1,2]}}', "facades", 0.5, 0.1, 10)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
room = args.pop("room")
limit = status("VmSize") + room
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = status("VmHWM")
try:
    out = q.synthesize_surfaces(*args.pop("call"), return_buffers=True, **args)
except (ValueError, MemoryError) as e:
    print(status("VmHWM") - before)
    print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
    sys.exit(0)
grown = status("VmHWM") - before
digest = hashlib.sha256()
for key in ("points", "normals", "cell_area", "cell_tris", "cell_tris_offsets"):
    digest.update(out[key])
for f in out["frames"]:
    digest.update(json.dumps([f[k] for k in ("key", "origin", "u_axis", "v_axis", "nu", "nv")]).encode())
    digest.update(f["cells_u64_le"] if "cells_u64_le" in f else json.dumps(f["cells"]).encode())
print(grown)
print(json.dumps({"sensors": len(out["points"]) // 24, "grids": sorted({f["grid_size"] for f in out["frames"]}),
                  "warnings": out["warnings"], "digest": digest.hexdigest()}))
"""


def in_child(call, room, **kw):
    import os
    import subprocess
    import sys
    res = subprocess.run([sys.executable, "-c", _CHILD, os.path.dirname(q.__file__)],
                         input=json.dumps(dict(call=call, room=room, **kw)), capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 0, res.stderr
    grown, result = res.stdout.splitlines()
    return int(grown), json.loads(result)


MiB = 1 << 20


def test_fine_box_under_a_cap_builds_only_the_grid_it_keeps():
    # A 12-triangle box at 0.003 m under a cap of 100 000 sensors: 48 008 000 region grid cells at
    # the requested grid. Building each grid and coarsening after it took 82 s and 8.3 GB; the
    # grid is decided by counts first, so the call stays within a few MiB of its result under an
    # address-space limit of 512 MiB.
    text = json.dumps({"b": box(0, 0, 0, 10, 8, 12)})
    grown, out = in_child([text, "facades", 0.003, 0.1, 100000], 512 * MiB, compact_cells=True)
    assert out["grids"] == [0.096] and out["sensors"] <= 100000
    assert out["warnings"] == ["building b: coarsened grid 0.003m \u2192 0.096m (%d sensors) to fit "
                               "max_sensors=100000" % out["sensors"]]
    # The route that builds and then coarsens ends on the first grid of 0.003 x 2^k whose sensors
    # fit: every finer grid keeps more than the cap, and its sensors are those of a synthesis at
    # that grid with no cap, byte for byte.
    for k in range(5):
        assert q.count_surfaces(text, "facades", 0.003 * 2 ** k, 0.1, 2 ** 32) > 100000
    assert q.count_surfaces(text, "facades", 0.096, 0.1, 2 ** 32) == out["sensors"]
    grown_plain, plain = in_child([text, "facades", 0.096, 0.1, 4294967295], 512 * MiB, compact_cells=True)
    assert (plain["sensors"], plain["grids"], plain["warnings"]) == (out["sensors"], [0.096], [])
    assert plain["digest"] == out["digest"]
    assert grown < 64 * MiB and grown < 2 * grown_plain + 16 * MiB, (grown, grown_plain)


def boxes(n):
    return {"b%03d" % i: box(i % 25 * 30, i // 25 * 30, 0, i % 25 * 30 + 20, i // 25 * 30 + 20, 30)
            for i in range(n)}


@pytest.mark.parametrize("cap", [100000, 4294967295])
def test_many_boxes_at_a_metre_are_built_whole(cap):
    # 500 boxes of 20 x 20 x 30 m at 1 m: 1 200 000 facade sensors, with or without a cap that
    # none of them reaches, and nothing coarsened. The result's byte columns are 163 MB; the
    # call's peak stays near twice that (the regions' lists, then the columns copied from them).
    text = json.dumps(boxes(500))
    grown, out = in_child([text, "facades", 1.0, 0.1, cap], 2048 * MiB, compact_cells=True)
    assert out == {"sensors": 1200000, "grids": [1.0], "warnings": [], "digest": out["digest"]}
    assert grown < 512 * MiB, grown
    assert q.count_surfaces(text, "facades", 1.0, 0.1, 1200000) == 1200000


def test_a_scene_over_the_budget_is_refused_before_any_building_is_walked():
    # Two walls of 2.5e9 cells each: either alone is within the budget and would be built; the
    # scene is refused with its total before the first one is walked.
    far = {"coordinates": [0, -50, 0, 50000, -50, 0, 50000, -50, 50000, 0, -50, 50000], "indices": [0, 1, 2, 0, 2, 3]}
    text = json.dumps({"a": wall(50000, 50000), "b": far})
    grown, out = in_child([text, "facades", 1.0, 0.1, 4294967295], 256 * MiB)
    assert out == {"error": "ValueError: surfgrid region grid cells 5000000000 exceed work budget 4294967295"}
    assert grown < 32 * MiB


def test_every_synthesis_route_has_the_same_budget():
    # The terrain, capture and facade-layout routes synthesise through the same budget.
    text = json.dumps({"b": wall(100, 100)})
    refusal = "surfgrid region grid cells 10000000000 exceed work budget 4294967295"
    flat = ([-200, -200, -1, 300, -200, -1, 300, 280, -1, -200, 280, -1], [0, 1, 2, 0, 2, 3])
    calls = [
        lambda: q.synthesize_surfaces_on_terrain(text, "facades", 1e-3, 0.1, 100000, *flat),
        lambda: q.synthesize_surfaces_from_capture(
            json.dumps({"v": 1, "geometries": {"b": wall(100, 100)}, "ground-geometry": None}).encode(),
            "facades", 1e-3, 0.1, 100000, partial_cells=True, min_coverage=0.05),
        lambda: q.synthesize_facade_layout_handle(json.dumps({"buildings": {"b": wall(100, 100)},
                                                              "gridSize": 1e-3, "maxSensors": 100000})),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert refusal in str(e.value)


GRID = "grid_size must be finite and greater than 0"


@pytest.mark.parametrize("call,message", [
    (lambda: q.count_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", 0.0, 0.1, 10), GRID),
    (lambda: q.count_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", -1.0, 0.1, 10), GRID),
    (lambda: q.count_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", math.nan, 0.1, 10), GRID),
    (lambda: q.count_surfaces(json.dumps({"b1": wall(1, 1)}), "facades", math.inf, 0.1, 10), GRID),
    (lambda: q.count_surfaces("{}", "facades", 1.0, 0.1, 10, terrain_indices=[0, 1, 2]),
     "terrain_coordinates and terrain_indices must be provided together"),
    (lambda: q.count_surfaces("{}", "facades", 1.0, 0.1, 10, TERRAIN_C, None),
     "terrain_coordinates and terrain_indices must be provided together"),
    (lambda: q.count_surfaces("{}", "facades", 1.0, 0.1, 10, [], TERRAIN_I), TERRAIN_TEXT),
    (lambda: q.count_surfaces("{}", "facades", 0.0, 0.1, 10, TERRAIN_C[:-1], TERRAIN_I), TERRAIN_TEXT),
    (lambda: q.count_surfaces("{}", "Facades", 1.0, 0.1, 10),
     "invalid mode 'Facades' (expected one of: facades, roofs, all)"),
])
def test_count_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_count_document_errors_come_first():
    with pytest.raises(ValueError, match="^EOF while parsing"):
        q.count_surfaces('{"a": ', "facades", 0.0, 0.1, 10, TERRAIN_C, None)


def test_count_argument_types():
    with pytest.raises(OverflowError):
        q.count_surfaces("{}", "facades", 1.0, 0.1, -1)
    with pytest.raises(OverflowError):
        q.count_surfaces("{}", "facades", 1.0, 0.1, 2 ** 64)
    with pytest.raises(TypeError):
        q.count_surfaces("{}", "facades", 1.0, 0.1, 1, "0,0,0", [0])
    with pytest.raises(TypeError):
        q.count_surfaces("{}", "facades", 1.0, 0.1, 1, emit_cell_tris=True)
