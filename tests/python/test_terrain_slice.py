import json
import math
import random
import struct

import pytest

import quenlor_core as qc

R = 6371000.0
D = 0.017453292519943295
RD = 57.29577951308232


def f64(values):
    return struct.pack(f"<{len(values)}d", *values)


def u32(values):
    return struct.pack(f"<{len(values)}I", *values)


def slicer(entries):
    """entries: list of (key, coords, indices, siblings, verbatim)."""
    keys, cs, ix, co, io, sib, verb = [], [], [], [0], [0], [], []
    for key, c, i, s, v in entries:
        keys.append(key)
        cs += c
        ix += i
        co.append(len(cs))
        io.append(len(ix))
        sib.append(s)
        verb.append(v)
    return qc.TerrainSlicer(keys, f64(cs), co, u32(ix), io, json.dumps(sib), json.dumps(verb))


def tiles_doc(tiles):
    return json.dumps([{"row": r, "col": c, "tileId": t} for r, c, t in tiles])


# ---------------------------------------------------------------- the worked example


def test_worked_example():
    a = [0, 0, 0, 10, 0, 0, 0, 10, 0]
    b = []
    for v in range(8):
        b += [1300.0 + v, 10.0 + v, 1.0] if v in (2, 5, 7) else [5000.0 + v, 0.0, 0.0]
    s = slicer([("a", a, [0, 1, 2], {}, None), ("b", b, [5, 2, 7, 0, 1, 3], {"m": 1}, {"v": 2})])
    doc, coords, idx = s.slice(tiles_doc([(0, 0, "t0"), (0, 5, "t5")]), "[null, null]", 512, 512, 256)
    d = json.loads(doc)
    assert d["tiles"][1] == [{"key": "b", "coordinates": [9, 18], "indices": [3, 6], "siblings": {"m": 1}, "verbatim": None, "whole": False}]
    assert d["tiles"][0][0]["whole"] is True
    assert struct.unpack("<6I", idx) == (0, 1, 2, 1, 0, 2)
    kept = struct.unpack("<18d", coords)[9:]
    # kept vertices 2, 5, 7 in that order, moved by the tile's south-west corner (1152, -128)
    assert kept == (1302.0 - 1152, 12.0 + 128, 1.0, 1305.0 - 1152, 15.0 + 128, 1.0, 1307.0 - 1152, 17.0 + 128, 1.0)
    assert d["tile_ids"] == ["t0", "t5"] and d["fallback_tile_ids"] == []


def test_empty():
    s = qc.TerrainSlicer([], b"", [0], b"", [0], "[]", "[]")
    assert s.slice("[]", "[]", 512, 512, 256) == ('{"tiles":[],"tile_ids":[],"fallback_tile_ids":[]}', b"", b"")
    # with no tiles neither the margin nor the site origin is checked
    assert s.slice("[]", "[]", 512, 512, 256, -1.0, (10.0, 91.0))[0] == '{"tiles":[],"tile_ids":[],"fallback_tile_ids":[]}'


# ---------------------------------------------------------------- refusals

TRI = [0, 0, 0, 1, 0, 0, 0, 1, 0]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], b"", [], b"", [], "[]", "[]"), ValueError, "terrain: keys, offsets and siblings must describe the same entries"),
        ((["a"], f64(TRI), [0, 9], u32([0, 1, 2]), [0, 3], "[{}]", "[]"), ValueError,
         "terrain: keys, offsets and siblings must describe the same entries"),
        ((["a"], b"\0" * 12, [0, 1], b"", [0, 0], "[{}]", "[null]"), ValueError,
         "terrain: the buffers must be whole little-endian f64 / u32 values"),
        ((["a"], b"", [0, 0], b"\0" * 6, [0, 0], "[{}]", "[null]"), ValueError,
         "terrain: the buffers must be whole little-endian f64 / u32 values"),
        ((['a"\n'], f64(TRI), [0, 12], b"", [0, 0], "[{}]", "[null]"), ValueError,
         'terrain: entry "a\\"\\n" names a range outside its buffer'),
        ((["a"], f64(TRI), [5, 3], b"", [0, 0], "[{}]", "[null]"), ValueError,
         'terrain: entry "a" names a range outside its buffer'),
        ((["a"], f64(TRI), [0, 9], u32([0, 1, 2]), [0, 4], "[{}]", "[null]"), ValueError,
         'terrain: entry "a" names a range outside its buffer'),
        ((["a"], f64(TRI), [0, 9], u32([0, 1, 2]), [0, 3], "[1]", "[null]"), ValueError,
         "invalid type: integer `1`, expected a map at line 1 column 2"),
        ((["a"], f64(TRI), [0, 9], u32([0, 1, 2]), [0, 3], "[{}] x", "[null]"), ValueError,
         "trailing characters at line 1 column 6"),
        ((["a"], f64(TRI), [0, 9], u32([0, 1, 2]), [0, 3], "[{}]", "{}"), ValueError,
         "invalid type: map, expected a sequence at line 1 column 0"),
        (("a", b"", [0], b"", [0], "[]", "[]"), TypeError, "keys"),
        (([], bytearray(), [0], b"", [0], "[]", "[]"), TypeError, "coordinates"),
        (([], b"", [-1], b"", [0], "[]", "[]"), OverflowError, None),
        (([], b"", [0], b"", [2**32], "[]", "[]"), OverflowError, None),
        (([], b"", [0], b"", [0], b"[]", "[]"), TypeError, "siblings_json"),
    ],
)
def test_constructor_refusals(args, error, message):
    with pytest.raises(error) as e:
        qc.TerrainSlicer(*args)
    if message and error is ValueError:
        assert str(e.value) == message
    elif message:
        assert message in str(e.value)


def test_pass_through_entries_raise_nothing():
    s = slicer([("four", [1, 2, 3, 4], [0, 1, 2], {"k": 1, "coordinates": "x"}, None),
                ("oob", TRI, [0, 1, 3], {}, None)])
    doc, c, i = s.slice(tiles_doc([(0, 0, "t")]), "[null]", 512, 512, 256)
    d = json.loads(doc)
    four, oob = d["tiles"][0]
    assert four == {"key": "four", "coordinates": [0, 0], "indices": [0, 0], "siblings": {},
                    "verbatim": {"k": 1, "coordinates": [1.0, 2.0, 3.0, 4.0], "indices": [0, 1, 2]}, "whole": False}
    assert oob["verbatim"] == {"coordinates": [128.0, 128.0, 0.0, 129.0, 128.0, 0.0, 128.0, 129.0, 0.0], "indices": [0, 1, 3]}
    assert d["fallback_tile_ids"] == [] and c == b"" and i == b""


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(tiles=[(0, 0, "a"), (0, 1, "b")], solids="[null]"),
         "Terrain 'solids_bbox': one entry per tile is required (2 tiles, 1 entries)"),
        (dict(tiles=[(0, 0, "a"), (0, 1, "b")], solids="[null]", margin=-1.0),
         "Terrain 'solids_bbox': one entry per tile is required (2 tiles, 1 entries)"),
        (dict(margin=-1.0), "Terrain 'terrain_context_margin_m': must be a finite, non-negative number of metres, got -1. "
         "Use 0 (or omit it) for the default seating-only reach; `inf` is not a way to disable slicing."),
        (dict(margin=float("inf")), "Terrain 'terrain_context_margin_m': must be a finite, non-negative number of metres, got inf. "
         "Use 0 (or omit it) for the default seating-only reach; `inf` is not a way to disable slicing."),
        (dict(margin=float("nan")), "Terrain 'terrain_context_margin_m': must be a finite, non-negative number of metres, got NaN. "
         "Use 0 (or omit it) for the default seating-only reach; `inf` is not a way to disable slicing."),
        (dict(origin=(10.0, 91.0)), "Terrain 'site_origin': frame origin must be a finite lon/lat pair with |lat| <= 90, got (10, 91)"),
        (dict(origin=(10.0, 90.0)), "Terrain 'site_origin': frame origin latitude 90 is polar: the east-west scale vanishes there"),
        (dict(inference=0.5), "inference_size_cells must be > 0"),
        (dict(inference=float("nan")), "inference_size_cells must be > 0"),
        (dict(step=600.0), "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=600 > inference_size_cells=512"),
        (dict(step=0.9), "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=0 > inference_size_cells=512"),
        (dict(tiles_json='[{"row": 0, "col": 0}]'), "missing field `tileId` at line 1 column 21"),
        (dict(tiles_json='[{"row": 0, "col": 0, "tileId": "a", "row": 1}]'), "duplicate field `row` at line 1 column 42"),
        (dict(tiles_json='[[0, 0]]'), "invalid length 2, expected struct Tile with 3 elements at line 1 column 7"),
        (dict(tiles_json='[5]'), "invalid type: integer `5`, expected struct Tile at line 1 column 2"),
        (dict(tiles_json='[{"row": -1, "col": 0, "tileId": "a"}]'), "invalid value: integer `-1`, expected u64 at line 1 column 11"),
        (dict(solids="[[1, 2, 3]]"), "invalid length 3, expected an array of length 4 at line 1 column 10"),
        (dict(solids='["x"]'), 'invalid type: string "x", expected an array of length 4 at line 1 column 4'),
    ],
)
def test_slice_refusals(call, message):
    s = slicer([("a", TRI, [0, 1, 2], {}, None)])
    tiles = call.get("tiles", [(0, 0, "a")])
    with pytest.raises(ValueError) as e:
        s.slice(call.get("tiles_json", tiles_doc(tiles)), call.get("solids", "[null]"), call.get("inference", 512.0), 512.0,
                call.get("step", 256.0), call.get("margin"), call.get("origin"))
    assert str(e.value) == message


def test_slice_arguments():
    s = slicer([("a", TRI, [0, 1, 2], {}, None)])
    t = tiles_doc([(0, 0, "a")])
    assert json.loads(s.slice('[[0, 0, "a"]]', "[null]", 512, 512, 256, -0.0)[0])["tile_ids"] == ["a"]
    with pytest.raises(TypeError, match="site_origin"):
        s.slice(t, "[null]", 512, 512, 256, None, [10.0, 47.0])
    with pytest.raises(TypeError, match="tiles_json"):
        s.slice(t.encode(), "[null]", 512, 512, 256)
    with pytest.raises(TypeError, match="margin_m"):
        s.slice(t, "[null]", 512, 512, 256, "1")


# ---------------------------------------------------------------- oracle


def transform_xyz(x, y, z, t):
    scale, dx, dy = t
    if scale != 1.0:
        x = x * scale
    if dx != 0.0:
        x = x + dx
    if dy != 0.0:
        y = y + dy
    return x, y, z


def tile_affine(olon, olat, x_sw, y_sw):
    # LocalFrame unproject of the corner, then the re-anchoring affine.
    lon0r, lat0r, c = olon * D, olat * D, math.cos(olat * D)
    lon = (lon0r + x_sw / (c * R)) * RD
    lat = (lat0r + y_sw / R) * RD
    c0, c1 = math.cos(olat * D), math.cos(lat * D)
    return c1 / c0, ((olon * D - lon * D) * R) * c1, (olat * D - lat * D) * R


def maxn(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else (b if b > a else a)


def minn(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else (b if b < a else a)


def oracle(entries, tiles, solids, size, ctx, step, margin, origin):
    reach = maxn(margin or 0.0, (ctx - size) * 0.5) + 20
    boxes, trans = [], []
    for r, c, _ in tiles:
        x_sw = (c + 0.5) * step - size * 0.5
        y_sw = (r + 0.5) * step - size * 0.5
        b = [x_sw - reach, y_sw - reach, (size + x_sw) + reach, (size + y_sw) + reach]
        s = solids[len(boxes)]
        if s is not None:
            b = [minn(b[0], s[0] - 20), minn(b[1], s[1] - 20), maxn(b[2], s[2] + 20), maxn(b[3], s[3] + 20)]
        boxes.append(b)
        trans.append(tile_affine(origin[0], origin[1], x_sw, y_sw) if origin else (1.0, -x_sw, -y_sw))
    last = {}
    for k, (r, c, _) in enumerate(tiles):
        last[(r, c)] = k
    offered = set(last.values())
    out = [[] for _ in tiles]

    def rebuild(key, sib, coords, verts, idx, whole, t):
        xyz = []
        for v in verts:
            xyz += transform_xyz(coords[3 * v], coords[3 * v + 1], coords[3 * v + 2], t)
        return dict(key=key, siblings=sib, coordinates=xyz, indices=list(idx), verbatim=None, whole=whole)

    def passthrough(key, sib, coords, idx, t):
        v = dict(sib)
        if len(coords) % 3 == 0:
            moved = []
            for k in range(0, len(coords), 3):
                moved += transform_xyz(coords[k], coords[k + 1], coords[k + 2], t)
        else:
            moved = list(coords)
        v["coordinates"] = [x if math.isfinite(x) else None for x in moved]
        v["indices"] = list(idx)
        return dict(key=key, siblings={}, coordinates=[], indices=[], verbatim=v, whole=False)

    def sliceable(coords, idx):
        return len(coords) >= 3 and len(coords) % 3 == 0 and len(idx) >= 3 and len(idx) % 3 == 0 and all(i < len(coords) // 3 for i in idx)

    any_sliceable = False
    for key, coords, idx, sib, _ in entries:
        if not sliceable(coords, idx):
            for k in range(len(tiles)):
                out[k].append(passthrough(key, sib, coords, idx, trans[k]))
            continue
        any_sliceable = True
        tri = []
        for t in range(len(idx) // 3):
            xs = [coords[3 * idx[3 * t + j]] for j in range(3)]
            ys = [coords[3 * idx[3 * t + j] + 1] for j in range(3)]
            tri.append((float("nan") if any(map(math.isnan, xs)) else min(xs), float("nan") if any(map(math.isnan, ys)) else min(ys),
                        float("nan") if any(map(math.isnan, xs)) else max(xs), float("nan") if any(map(math.isnan, ys)) else max(ys)))
        for k in range(len(tiles)):
            if k not in offered:
                continue
            b = boxes[k]
            kept = [t for t, (x0, y0, x1, y1) in enumerate(tri) if x0 <= b[2] and y0 <= b[3] and b[0] <= x1 and b[1] <= y1]
            if not kept:
                continue
            if len(kept) == len(tri):
                out[k].append(rebuild(key, sib, coords, range(len(coords) // 3), idx, True, trans[k]))
                continue
            verts = sorted({idx[3 * t + j] for t in kept for j in range(3)})
            num = {v: n for n, v in enumerate(verts)}
            new = [num[idx[3 * t + j]] for t in kept for j in range(3)]
            out[k].append(rebuild(key, sib, coords, verts, new, False, trans[k]))
    fallback = []
    if any_sliceable:
        for k in range(len(tiles)):
            has = any(m["indices"] or (isinstance(m["siblings"].get("indices"), list) and len(m["siblings"]["indices"]) > 2) for m in out[k])
            if has:
                continue
            fallback.append(tiles[k][2])
            out[k] = [rebuild(key, sib, c, range(len(c) // 3), i, True, trans[k]) if sliceable(c, i) else passthrough(key, sib, c, i, trans[k])
                      for key, c, i, sib, _ in entries]
    doc, cs, ix = {"tiles": [], "tile_ids": [t[2] for t in tiles], "fallback_tile_ids": fallback}, [], []
    for k in range(len(tiles)):
        row = []
        for m in out[k]:
            row.append({"key": m["key"], "coordinates": [len(cs), len(cs) + len(m["coordinates"])],
                        "indices": [len(ix), len(ix) + len(m["indices"])], "siblings": m["siblings"],
                        "verbatim": m["verbatim"], "whole": m["whole"]})
            cs += m["coordinates"]
            ix += m["indices"]
        doc["tiles"].append(row)
    return doc, f64(cs), u32(ix)


def random_entries(rng, extent):
    entries = []
    for e in range(rng.randint(1, 5)):
        kind = rng.random()
        nv = rng.randint(3, 40)
        coords = []
        for _ in range(nv):
            coords += [rng.uniform(-400, extent), rng.uniform(-400, extent), rng.uniform(-5, 50)]
        if rng.random() < 0.2:
            coords[3 * rng.randrange(nv) + rng.randrange(2)] = float("nan")
        idx = [rng.randrange(nv) for _ in range(3 * rng.randint(1, 30))]
        if kind < 0.1:
            coords = coords[:-1]  # not whole vertices: pass-through
        elif kind < 0.2:
            idx[0] = nv  # out of range: pass-through
        elif kind < 0.25:
            coords = []
        sib = {"name": f"e{e}", "layer": rng.randint(0, 3)}
        if rng.random() < 0.3:
            sib["indices"] = list(range(rng.randint(0, 4)))
        entries.append((f"k{e}", coords, idx, sib, {"v": e}))
    return entries


@pytest.mark.parametrize("seed", range(40))
def test_oracle(seed):
    rng = random.Random(seed)
    wind = seed % 2 == 0
    size, ctx, step = (512.0, 512.0, 256.0) if wind else (512.0, 768.0, 512.0)
    extent = 2500.0
    cells = [(r, c) for r in range(5) for c in range(5)]
    rng.shuffle(cells)
    tiles = [(r, c, f"t{r}_{c}") for r, c in cells[: rng.randint(1, 10)]]
    if rng.random() < 0.2:
        tiles.append((tiles[0][0], tiles[0][1], "again"))
    tiles.append((20, 20, "far"))  # no triangle reaches it: fallback when some entry is sliceable
    solids = [None if rng.random() < 0.5 else [rng.uniform(-300, 2000), rng.uniform(-300, 2000), rng.uniform(2000, 2600), rng.uniform(2000, 2600)]
              for _ in tiles]
    margin = rng.choice([None, 0.0, 50.0, 200.0])
    origin = rng.choice([None, (8.54, 47.37), (-70.6, -33.4)])
    entries = random_entries(rng, extent)
    s = slicer(entries)
    got = s.slice(tiles_doc(tiles), json.dumps(solids), size, ctx, step, margin, origin)
    want = oracle(entries, tiles, solids, size, ctx, step, margin, origin)
    assert json.loads(got[0]) == want[0]
    assert got[1] == want[1]
    assert got[2] == want[2]
