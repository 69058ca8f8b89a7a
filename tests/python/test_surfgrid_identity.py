import hashlib
import math
import struct

import pytest

import quenlor_core as q

GEO = hashlib.sha256(b"geometry").hexdigest()
TERRAIN = hashlib.sha256(b"terrain").hexdigest()
LEAVES = [hashlib.sha256(b"entity %d" % i).hexdigest() for i in range(3)]
TAIL = ("A content hash that silently accepted a malformed input would partition the cache instead of "
        "failing (geo_hash)")
CAP = ("max_sensors 4294967296 exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, "
       "because wasm32 would narrow it to a different value (and therefore a different cache key)")


def framed(text):
    return struct.pack("<Q", len(text)) + text.encode()


def canon(x):
    return struct.pack("<d", 0.0 if x == 0.0 else x)


def params_bytes(mode, grid, offset, cap, terrain, partial, cover, cleaning):
    out = (b"\x01" + terrain.encode()) if terrain is not None else b"\x00"
    out += framed(mode) + canon(grid) + canon(offset) + canon(cover) + struct.pack("<Q", cap)
    return out + bytes([partial])


def mask_preimage(geo, mode, grid, offset, cap, terrain=None, partial=True, cover=0.05, tris=True,
                  cleaning="auto", version=7):
    head = b"ql-geo/mask/v1" + struct.pack("<I", version) + geo.encode()
    body = params_bytes(mode, grid, offset, cap, terrain, partial, cover, cleaning)
    return head + body + bytes([tris]) + framed(cleaning)


def layout_preimage(leaves, mode, grid, offset, cap, terrain=None, partial=True, cover=0.05, cleaning="auto",
                    version=7):
    head = b"ql-geo/sensor-layout/v1" + struct.pack("<IQ", version, len(leaves)) + b"".join(x.encode() for x in leaves)
    return head + params_bytes(mode, grid, offset, cap, terrain, partial, cover, cleaning) + framed(cleaning)


MASK_CASES = [
    dict(mode="facades", grid=1.0, offset=0.1, cap=4000, terrain=TERRAIN),
    dict(mode="facades", grid=2.5, offset=-0.0, cap=0),
    dict(mode="all", grid=0.5, offset=0.2, cap=4294967295, cleaning="off"),
    dict(mode="roofs", grid=3.0, offset=1e300, cap=7, partial=False, cover=1.0, tris=False, version=5),
    dict(mode="roofs", grid=-2.0, offset=0.0, cap=1, terrain=TERRAIN, version=6, cover=-0.0),
]


def call_mask(c):
    kw = {k: v for k, v in dict(terrain_hash=c.get("terrain"), partial_cells=c.get("partial", True),
                                 min_coverage=c.get("cover", 0.05), emit_cell_tris=c.get("tris", True),
                                 mesh_cleaning=c.get("cleaning"), surfgrid_version=c.get("version")).items()}
    return q.mask_hash(GEO, c["mode"], c["grid"], c["offset"], c["cap"], **kw)


@pytest.mark.parametrize("case", MASK_CASES)
def test_mask_hash_equals_the_struct_preimage(case):
    pre = mask_preimage(GEO, **case)
    assert call_mask(case) == hashlib.sha256(pre).hexdigest()


def test_preimage_lengths_of_the_three_cases():
    assert len(mask_preimage(GEO, "facades", 1.0, 0.1, 10, terrain=TERRAIN)) == 208
    assert len(mask_preimage(GEO, "facades", 1.0, 0.1, 10)) == 144
    assert len(mask_preimage(GEO, "all", 1.0, 0.1, 10, cleaning="off")) == 139


@pytest.mark.parametrize("leaves", [[], LEAVES[:1], LEAVES, LEAVES[::-1]])
def test_sensor_layout_hash_equals_the_struct_preimage(leaves):
    got = q.sensor_layout_hash(leaves, "roofs", 1.5, 0.1, 40000, terrain_hash=TERRAIN, mesh_cleaning="off",
                               surfgrid_version=6)
    pre = layout_preimage(leaves, "roofs", 1.5, 0.1, 40000, terrain=TERRAIN, cleaning="off", version=6)
    assert got == hashlib.sha256(pre).hexdigest()
    assert q.sensor_layout_hash(tuple(leaves), "all", 1, 0, 5) == hashlib.sha256(
        layout_preimage(leaves, "all", 1.0, 0.0, 5)).hexdigest()


def test_surfgrid_version():
    assert q.surfgrid_version() == 7
    with pytest.raises(TypeError):
        q.surfgrid_version(7)


def mask(**kw):
    args = dict(geo_hash=GEO, mode="facades", grid_size=1.0, offset=0.1, max_sensors=100)
    args.update(kw)
    return q.mask_hash(**args)


def layout(**kw):
    args = dict(entity_hashes=LEAVES, mode="facades", grid_size=1.0, offset=0.1, max_sensors=100)
    args.update(kw)
    return q.sensor_layout_hash(**args)


def not_hashable(inner):
    return "not hashable: " + inner + ". " + TAIL


@pytest.mark.parametrize("fn", [mask, layout])
def test_check_order_and_refusals(fn):
    with pytest.raises(ValueError, match=r"^invalid mode 'AUTO' \(expected"):
        fn(mode="AUTO", geo_hash="x") if fn is mask else fn(mode="AUTO", entity_hashes=["x"])
    assert fn(max_sensors=4294967295)
    with pytest.raises(ValueError) as e:
        fn(max_sensors=4294967296, mesh_cleaning="AUTO", surfgrid_version=4)
    assert str(e.value) == CAP
    with pytest.raises(OverflowError):
        fn(max_sensors=-1)
    with pytest.raises(ValueError) as e:
        fn(mesh_cleaning="Auto", surfgrid_version=4)
    assert str(e.value) == "invalid mesh-cleaning 'Auto' (expected one of: auto, off)"
    for v in (4, 8):
        with pytest.raises(ValueError) as e:
            fn(surfgrid_version=v)
        assert str(e.value) == "surfgrid-version %d is not supported (expected 5 to 7)" % v
    assert fn(surfgrid_version=None) == fn(surfgrid_version=7) == fn()
    assert len({fn(surfgrid_version=5), fn(surfgrid_version=6), fn()}) == 3
    assert fn(mesh_cleaning=None) == fn(mesh_cleaning="auto") != fn(mesh_cleaning="off")
    assert fn(grid_size=-0.0) == fn(grid_size=0.0)
    assert fn(terrain_hash=None) == fn() != fn(terrain_hash=TERRAIN)
    with pytest.raises(ValueError) as e:
        fn(terrain_hash="")
    assert str(e.value) == not_hashable('"" is not a 64-char lowercase-hex hash')
    with pytest.raises(ValueError) as e:
        fn(offset=math.nan, min_coverage=math.inf)
    assert str(e.value) == not_hashable("offset is NaN, which has no canonical byte form")
    with pytest.raises(ValueError) as e:
        fn(min_coverage=math.inf)
    assert str(e.value) == not_hashable("min_coverage is inf, which has no canonical byte form")
    with pytest.raises(ValueError) as e:
        fn(grid_size=-math.inf)
    assert str(e.value) == not_hashable("grid_size is -inf, which has no canonical byte form")


@pytest.mark.parametrize("bad", [GEO[:63], GEO + "0", GEO[:63].upper() + "A", " " + GEO[1:], "0x" + GEO[2:],
                                 'a"\\\n' + GEO[4:]])
def test_bad_hash_text_is_quoted(bad):
    quoted = '"' + bad.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    expected = not_hashable(quoted + " is not a 64-char lowercase-hex hash")
    for call in (lambda: mask(geo_hash=bad), lambda: mask(terrain_hash=bad),
                 lambda: layout(entity_hashes=[LEAVES[0], bad]), lambda: layout(terrain_hash=bad)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == expected


def test_emit_cell_tris_changes_only_the_mask():
    assert mask(emit_cell_tris=False) != mask()
    with pytest.raises(TypeError):
        layout(emit_cell_tris=True)


def test_argument_types():
    with pytest.raises(TypeError, match="entity_hashes"):
        layout(entity_hashes=LEAVES[0])
    with pytest.raises(TypeError, match="entity_hashes"):
        layout(entity_hashes=[1])
    with pytest.raises(TypeError, match="partial_cells"):
        mask(partial_cells=1)
    with pytest.raises(TypeError, match="emit_cell_tris"):
        mask(emit_cell_tris=None)
    with pytest.raises(TypeError, match="geo_hash"):
        mask(geo_hash=GEO.encode())
    with pytest.raises(TypeError, match="mode"):
        mask(mode=None)
    with pytest.raises(OverflowError):
        mask(surfgrid_version=2 ** 32)
    with pytest.raises(OverflowError):
        mask(max_sensors=2 ** 64)
    with pytest.raises(TypeError):
        q.mask_hash(GEO, "roofs", 1.0, 0.1)
    with pytest.raises(TypeError):
        q.mask_hash(GEO, "roofs", 1.0, 0.1, 1, None, True, 0.05, True, None, None, 7)
    with pytest.raises(TypeError):
        q.sensor_layout_hash(LEAVES, "roofs", 1.0, 0.1, 1, emit_cell_tris=True)
    assert q.mask_hash(GEO, "roofs", 1.0, 0.1, 1, None, True, 0.05, True, None, None) == mask(mode="roofs",
                                                                                         max_sensors=1)
    assert mask(grid_size=1) == mask(grid_size=1.0)
    assert layout(entity_hashes=PlainSequence()) == layout()


class PlainSequence:
    def __len__(self):
        return len(LEAVES)

    def __getitem__(self, i):
        return LEAVES[i]
