"""clean_mesh / clean_meshes: argument checks and their order, identity return, batch offsets,
entity-ordered errors, and closed meshes coming back outward (checked from the returned bytes)."""
import math
import os
import random
import struct
import subprocess
import sys

import pytest

import quenlor_core as qc

REPORT_KEYS = ["vertices_welded", "degenerate_faces_removed", "duplicate_faces_removed", "faces_flipped",
               "closed_components", "open_components", "non_manifold_edges"]


class BytesSub(bytes):
    pass


def coords(points, dtype="f32"):
    flat = [c for p in points for c in p]
    return struct.pack("<%d%s" % (len(flat), "f" if dtype == "f32" else "d"), *flat)


def idx(faces):
    flat = [i for f in faces for i in f]
    return struct.pack("<%dI" % len(flat), *flat)


def u32(values):
    return struct.pack("<%dI" % len(values), *values)


def points_of(data, dtype="f32"):
    n = len(data) // (4 if dtype == "f32" else 8)
    flat = struct.unpack("<%d%s" % (n, "f" if dtype == "f32" else "d"), data)
    return [flat[i:i + 3] for i in range(0, n, 3)]


def faces_of(data):
    flat = struct.unpack("<%dI" % (len(data) // 4), data)
    return [flat[i:i + 3] for i in range(0, len(flat), 3)]


def building(rng, n=12, levels=10):
    """A closed prism over a regular-ish polygon, walls split into levels, fan roof and floor,
    wound outward."""
    cx, cy, r, h = rng.uniform(-500, 500), rng.uniform(-500, 500), rng.uniform(5, 30), rng.uniform(3, 60)
    ring = [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]
    pts = [(x, y, h * lv / levels) for lv in range(levels + 1) for (x, y) in ring]
    at = lambda lv, i: lv * n + i % n  # noqa: E731
    faces = []
    for lv in range(levels):
        for i in range(n):
            a, b, c, d = at(lv, i), at(lv, i + 1), at(lv + 1, i + 1), at(lv + 1, i)
            faces += [(a, b, c), (a, c, d)]
    bottom, top = len(pts), len(pts) + 1
    pts += [(cx, cy, 0.0), (cx, cy, h)]
    for i in range(n):
        faces += [(bottom, at(0, i + 1), at(0, i)), (top, at(levels, i), at(levels, i + 1))]
    return pts, faces


def volume6(pts, faces):
    v = 0.0
    for a, b, c in faces:
        (ax, ay, az), (bx, by, bz), (cx, cy, cz) = pts[a], pts[b], pts[c]
        v += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx)
    return v


def flipped(faces):
    return [(a, c, b) for a, b, c in faces]


# --- clean_mesh ---

def test_report_keys_and_identity_return():
    c, i = b"", b""
    out = qc.clean_mesh(c, i)
    assert out[0] is c and out[1] is i
    assert list(out[2].items()) == [(k, 0) for k in REPORT_KEYS]
    assert all(type(v) is int for v in out[2].values())

    pts, faces = building(random.Random(1))
    for dtype in ("f32", "f64"):
        c, i = BytesSub(coords(pts, dtype)), idx(faces)
        out = qc.clean_mesh(c, i, dtype=dtype)
        assert out[0] is c and out[1] is i
        assert out[2]["closed_components"] == 1 and out[2]["faces_flipped"] == 0


def test_one_welded_position_gives_new_bytes():
    pts = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 0, 0)]
    c, i = coords(pts), idx([(0, 1, 2), (0, 3, 2)])
    out = qc.clean_mesh(c, i)
    assert out[0] is not c and out[1] is not i
    assert points_of(out[0]) == [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    assert out[2]["vertices_welded"] == 1 and out[2]["duplicate_faces_removed"] == 1


def test_faces_changed_but_no_weld_copies_positions():
    pts = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    c = coords(pts, "f64")
    out = qc.clean_mesh(c, idx([(0, 1, 2), (1, 2, 0)]), "f64")
    assert out[0] == c and out[0] is not c
    assert faces_of(out[1]) == [(0, 1, 2)]


@pytest.mark.parametrize("args, kw, message", [
    ((b"", b"\0" * 10), {"dtype": "f16"}, "indices must be whole little-endian u32 values"),
    ((b"", b"\0" * 8), {"dtype": "f16"}, "indices must be whole triangles (a multiple of 3)"),
    ((b"\0" * 5, b""), {"dtype": "f16"}, 'dtype must be "f32" or "f64", got "f16"'),
    ((b"", b""), {"dtype": "F32"}, 'dtype must be "f32" or "f64", got "F32"'),
    ((b"", b""), {"dtype": 'f"3\\\n\t\0'}, 'dtype must be "f32" or "f64", got "f\\"3\\\\\\n\\t\\0"'),
    ((b"", b""), {"dtype": "f3\u0301"}, 'dtype must be "f32" or "f64", got "f3\\u{301}"'),
    ((b"\0" * 36, b""), {"dtype": "f64"}, "coordinates must be whole little-endian triples of 8-byte values, got 36 bytes"),
    ((b"\0" * 16, b""), {}, "coordinates must be whole little-endian triples of 4-byte values, got 16 bytes"),
    ((coords([(0, 0, 0)] * 2), idx([(0, 1, 7)])), {}, "index 7 out of range for 2 vertices"),
    ((coords([(0, 0, 0), (math.nan, 0, 0)]), b""), {}, "vertex 1 has a non-finite coordinate"),
])
def test_clean_mesh_value_errors(args, kw, message):
    with pytest.raises(ValueError) as e:
        qc.clean_mesh(*args, **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("args, message", [
    (([0.0], b""), "argument 'coordinates': 'list' object cannot be converted to 'PyBytes'"),
    ((b"", bytearray()), "argument 'indices': 'bytearray' object cannot be converted to 'PyBytes'"),
    ((memoryview(b""), b"\0"), "argument 'coordinates': 'memoryview' object cannot be converted to 'PyBytes'"),
    ((b"", b"\0", b"f32"), "argument 'dtype': 'bytes' object cannot be converted to 'PyString'"),
])
def test_clean_mesh_type_errors_come_before_value_checks(args, message):
    with pytest.raises(TypeError) as e:
        qc.clean_mesh(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("dtype", ["f32", "f64"])
def test_closed_meshes_come_back_outward(dtype):
    rng = random.Random(7)
    for _ in range(5):
        pts, faces = building(rng)
        # All inward.
        out = qc.clean_mesh(coords(pts, dtype), idx(flipped(faces)), dtype)
        assert out[2]["faces_flipped"] == len(faces) and out[2]["closed_components"] == 1
        assert volume6(points_of(out[0], dtype), faces_of(out[1])) > 0
        # Shuffled, rotated, one face reversed.
        shuffled = [f[k:] + f[:k] for f in faces for k in [rng.randrange(3)]]
        rng.shuffle(shuffled)
        shuffled[3] = (shuffled[3][0], shuffled[3][2], shuffled[3][1])
        out = qc.clean_mesh(coords(pts, dtype), idx(shuffled), dtype)
        assert out[2]["faces_flipped"] == 1
        back = faces_of(out[1])
        assert volume6(points_of(out[0], dtype), back) > 0
        assert [i for i, (a, b) in enumerate(zip(shuffled, back)) if a != b] == [3]


# --- clean_meshes ---

def test_zero_entities():
    out = qc.clean_meshes(b"", u32([0]), b"", u32([0]))
    assert out == (b"", u32([0]), b"", u32([0]), [])


def test_empty_middle_entity_and_local_indices():
    rng = random.Random(3)
    a_pts, a_faces = building(rng, n=4, levels=1)
    b_pts, b_faces = building(rng, n=5, levels=2)
    pts = a_pts + b_pts
    faces = flipped(a_faces) + b_faces
    vo = [0, len(a_pts), len(a_pts), len(pts)]
    fo = [0, len(a_faces), len(a_faces), len(faces)]
    c, v, i, f, reports = qc.clean_meshes(coords(pts, "f64"), u32(vo), idx(faces), u32(fo), dtype="f64")
    assert (v, f) == (u32(vo), u32(fo))
    assert c == coords(pts, "f64")
    back = faces_of(i)
    assert back[len(a_faces):] == b_faces  # still local to the third entity
    assert volume6(a_pts, back[:len(a_faces)]) > 0
    assert [r["faces_flipped"] for r in reports] == [len(a_faces), 0, 0]
    assert reports[1] == dict.fromkeys(REPORT_KEYS, 0)


THREE = coords([(0, 0, 0), (1, 0, 0), (0, 1, 0)])


@pytest.mark.parametrize("args, message", [
    ((THREE, b"\0" * 5, b"\0" * 5, b"\0" * 5), "vert_offsets must be whole little-endian u32 values"),
    ((THREE, u32([0, 3]), b"\0" * 5, b"\0" * 5), "face_offsets must be whole little-endian u32 values"),
    ((THREE, u32([0, 3]), b"\0" * 5, u32([0, 1])), "indices must be whole little-endian u32 values"),
    ((THREE, u32([0, 3]), u32([0, 1]), u32([0, 1])), "indices must be whole triangles (a multiple of 3)"),
    ((THREE, u32([0, 3]), idx([(0, 1, 2)]), u32([0, 1]), "f8"), 'dtype must be "f32" or "f64", got "f8"'),
    ((THREE, u32([0, 3]), idx([(0, 1, 2)]), u32([0, 1]), "f64"), "coordinates must be whole little-endian triples of 8-byte values, got 36 bytes"),
    ((THREE, u32([0, 4, 3]), idx([(0, 1, 2)]), u32([0, 1, 1])), "invalid batch offsets: vertex offsets must start at 0, not decrease, and end at 3"),
    ((THREE, u32([0, 3, 3]), idx([(0, 1, 2)]), u32([0, 1])), "invalid batch offsets: vertex and face offsets must have the same length"),
    ((THREE, u32([0, 3]), idx([(0, 1, 2)]), u32([0, 2])), "invalid batch offsets: face offsets must start at 0, not decrease, and end at 1"),
    ((THREE, u32([0, 1, 3]), idx([(0, 1, 2)]), u32([0, 0, 1])), "index 2 out of range for 2 vertices"),
])
def test_clean_meshes_value_errors(args, message):
    with pytest.raises(ValueError) as e:
        qc.clean_meshes(*args)
    assert str(e.value) == message


def test_clean_meshes_type_error_names_the_argument():
    with pytest.raises(TypeError) as e:
        qc.clean_meshes(b"", u32([0]), b"", [0])
    assert str(e.value) == "argument 'face_offsets': 'list' object cannot be converted to 'PyBytes'"


def failing_batch():
    """60 buildings; entities 41 and 13 point past their own positions (by 41 and 13)."""
    rng = random.Random(9)
    pts, faces, vo, fo = [], [], [0], [0]
    for e in range(60):
        p, f = building(rng, n=6, levels=2)
        if e in (41, 13):
            f = f + [(0, 1, len(p) + e)]
        pts += p
        faces += f
        vo.append(len(pts))
        fo.append(len(faces))
    return coords(pts), u32(vo), idx(faces), u32(fo), len(p)


def test_lowest_failing_entity_is_reported():
    c, v, i, f, n = failing_batch()
    with pytest.raises(ValueError) as e:
        qc.clean_meshes(c, v, i, f)
    assert str(e.value) == "index %d out of range for %d vertices" % (n + 13, n)


def test_lowest_failing_entity_on_one_core():
    # The pool sizes itself from the CPU affinity of the process at first use.
    script = (
        "import os, sys; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
        "sys.path[:0] = %r; import test_mesh_clean as t, quenlor_core as qc\n"
        "c, v, i, f, n = t.failing_batch()\n"
        "try:\n qc.clean_meshes(c, v, i, f)\nexcept ValueError as e:\n print(e)\n"
    ) % ([os.path.dirname(qc.__file__), os.path.dirname(__file__)],)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    n = failing_batch()[4]
    assert out.strip() == "index %d out of range for %d vertices" % (n + 13, n)


@pytest.mark.parametrize("weld, drop", [(True, False), (False, True), (True, True), (False, False)])
def test_batch_equals_single_cleans(weld, drop):
    # Which lists shrink decides how the batch writes them (a list every mesh kept whole is
    # returned as written; one that shrank is closed up): each case against single cleans.
    rng = random.Random(4)
    meshes = []
    for e in range(30):
        p, f = building(rng, n=5 + e % 4, levels=1 + e % 3)
        f = [(a, c, b) if rng.random() < 0.2 else (a, b, c) for a, b, c in f]
        if weld and e % 3 != 1:
            p = p + [p[0]]  # an unreferenced duplicate: welded
        if drop and e % 4 != 2:
            f = f + [f[e % len(f)], (0, 0, 1)]  # a repeated face and a degenerate one
        meshes.append((p, f))
    pts = [q for p, _ in meshes for q in p]
    faces = [t for _, f in meshes for t in f]
    vo, fo = [0], [0]
    for p, f in meshes:
        vo.append(vo[-1] + len(p))
        fo.append(fo[-1] + len(f))
    c, v, i, f, reports = qc.clean_meshes(coords(pts), u32(vo), idx(faces), u32(fo))
    assert (len(c) < len(coords(pts)), len(i) < len(idx(faces))) == (weld, drop)
    v, f = struct.unpack("<%dI" % (len(v) // 4), v), struct.unpack("<%dI" % (len(f) // 4), f)
    assert (v[-1], f[-1]) == (len(c) // 12, len(i) // 12)
    for e, (p, fs) in enumerate(meshes):
        sc, si, sr = qc.clean_mesh(coords(p), idx(fs))
        assert sr == reports[e]
        assert si == i[12 * f[e]:12 * f[e + 1]]
        assert sc == c[12 * v[e]:12 * v[e + 1]]
        assert volume6(points_of(sc), faces_of(si)) > 0


_SCRATCH_SCRIPT = r"""
import os, sys, time
import numpy as np
import quenlor_core as qc

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def grid(n, dup):
    # An n x n sheet of quads (2 n^2 faces); the last row of positions given twice, so the weld
    # merges and every output is a new buffer.
    ys, xs = np.mgrid[0:n + 1, 0:n + 1]
    pts = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1).astype(np.float32)
    pts = np.concatenate([pts, pts[-dup:]])
    a = (ys[:-1, :-1] * (n + 1) + xs[:-1, :-1]).ravel().astype(np.uint32)
    faces = np.stack([np.stack([a, a + 1, a + n + 2], 1), np.stack([a, a + n + 2, a + n + 1], 1)], 1)
    return pts.tobytes(), faces.reshape(-1, 3).tobytes(), len(pts), len(faces.reshape(-1, 3))

big = grid(700, 10)          # about a million faces
parts = [grid(350, 5) for _ in range(8)]
coords = b"".join(p[0] for p in parts)
idx = b"".join(p[1] for p in parts)
vo = np.cumsum([0] + [p[2] for p in parts]).astype(np.uint32).tobytes()
fo = np.cumsum([0] + [p[3] for p in parts]).astype(np.uint32).tobytes()
def settled(bound):
    # Freed pages go back once the module has been idle a moment: polled, never timed, so a busy
    # machine only makes the wait longer.
    for _ in range(200):
        if rss() - before < bound:
            break
        time.sleep(0.05)
    return rss()

qc.clean_mesh(*grid(8, 2)[:2])  # the pool and the allocator are warm
before = rss()
out = qc.clean_mesh(big[0], big[1])
assert out[2]["vertices_welded"] == 10
del out
after_one = settled(40 << 20)
out = qc.clean_meshes(coords, vo, idx, fo)
assert [r["vertices_welded"] for r in out[4]] == [5] * 8
del out
after_many = settled((16 * os.cpu_count() + 40) << 20)
print((after_one - before) >> 20, (after_many - before) >> 20)
"""


def test_cleaning_scratch_is_returned_after_the_call():
    # A clean of a million faces used to leave its working memory behind (hundreds of MB, and
    # one such workspace per pool thread for a batch); now at most a small bound per thread stays.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("MIMALLOC_PURGE_DELAY", None)
    out = subprocess.run([sys.executable, "-c", _SCRATCH_SCRIPT], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    one, many = map(int, out.stdout.split())
    assert one < 40, f"{one} MiB kept after clean_mesh"
    assert many < 16 * os.cpu_count() + 40, f"{many} MiB kept after clean_meshes"
