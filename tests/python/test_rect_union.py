"""Rectangle-union decomposition and its slab tolerance."""
import math
import random

import pytest

import quenlor_core as qc

shapely = pytest.importorskip("shapely")
from shapely.geometry import box  # noqa: E402
from shapely.ops import unary_union  # noqa: E402


@pytest.mark.parametrize("clip, rects, pieces", [
    ([0, 0, 10, 10], [], []),
    ([0, 0, 10, 10], [20, 20, 30, 30], []),
    ([0, 0, 10, 10], [3, 3, 3, 8], []),
    ([0, 0, 10, 10], [0, 0, 5, 10, 5, 0, 10, 10], [0, 0, 10, 10]),
    ([0, 0, 10, 10], [0, 0, 5, 10, 5, 0, 10, 5], [0, 0, 5, 10, 5, 0, 10, 5]),
    ([0, 0, 10, 10], [0, 0, 6, 4, 4, 2, 10, 8], [0, 0, 4, 4, 4, 0, 6, 8, 6, 2, 10, 8]),
    ([0, 0, 10, 10], [1, 1, 3, 3, 5, 1, 7, 3], [1, 1, 3, 3, 5, 1, 7, 3]),
    ([0, 0, 3, 1], [0, 0, 1, 1, 1, 0, 2.00001, 0.5, 1.000001, 0.5, 2, 1], [0, 0, 2.00001, 1]),
    ((0, 0, 10, 10), (math.nan, 2, 4, math.nan), [0, 2, 4, 10]),
])
def test_decompositions(clip, rects, pieces):
    out = qc.rect_union_decompose(clip, rects)
    assert out == pieces and all(type(v) is float for v in out)


def test_tolerance_values():
    assert qc.rect_union_slab_tolerance_deg([]) == 0.0
    assert qc.rect_union_slab_tolerance_deg([0, 0, 1, 1]) == 0.0
    assert qc.rect_union_slab_tolerance_deg([0, 0, 1, 1, 0, 0, 2, 1]) == 0.0001
    assert qc.rect_union_slab_tolerance_deg((math.nan, 0, 1, 1, 0, 0, math.nan, 1)) == -math.inf
    # a rectangle outside any clip still counts
    assert qc.rect_union_slab_tolerance_deg([0, 0, 1, 1, 500, 500, 501.00001, 501]) == pytest.approx(1e-5, rel=1e-6)


def test_length_and_type_errors():
    text = "rectangle buffer length 5 is not a multiple of 4 (west, south, east, north)"
    for call in (lambda: qc.rect_union_decompose([0, 0, 1, 1], [0] * 5),
                 lambda: qc.rect_union_slab_tolerance_deg([0] * 5)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(TypeError, match="argument 'rectangles'"):
        qc.rect_union_decompose([0, 0, 1, 1], "0000")
    with pytest.raises(TypeError, match="argument 'rectangles'"):
        qc.rect_union_decompose([0, 0, 1, 1], [0, 0, "x", 1])
    with pytest.raises(TypeError, match="argument 'clip'"):
        qc.rect_union_decompose(5, [])
    with pytest.raises(ValueError, match="argument 'clip'"):
        qc.rect_union_decompose([0, 0, 1], [])


def test_a_float_that_mutates_the_list_is_read_safely():
    rects = [0.0, 0.0, 1.0, 1.0]

    class Evil:
        def __float__(self):
            rects.clear()
            return 2.0

    rects.append(Evil())
    rects.extend([3.0, 4.0, 5.0])
    try:
        out = qc.rect_union_decompose([0, 0, 10, 10], rects)
    except (IndexError, ValueError):
        pass  # a list that shrank while it was read may be refused, never crash
    else:
        assert len(out) % 4 == 0


def _pieces(flat):
    return [flat[i:i + 4] for i in range(0, len(flat), 4)]


@pytest.mark.parametrize("seed", range(60))
def test_random_sets_against_shapely(seed):
    rng = random.Random(seed)
    clip = [rng.randrange(-2, 3), rng.randrange(-2, 3), rng.randrange(6, 12), rng.randrange(6, 12)]
    rects = []
    for _ in range(rng.randrange(1, 12)):
        w, s = rng.randrange(-3, 12), rng.randrange(-3, 12)
        rects += [w, s, w + rng.randrange(0, 6), s + rng.randrange(0, 6)]
    out = _pieces(qc.rect_union_decompose(clip, rects))
    # integer input: tol is 0 or 1e-4, and no edge lies that close to the clip unless on it
    expected = unary_union([box(*r) for r in _pieces(rects) if r[2] > r[0] and r[3] > r[1]]).intersection(box(*clip))
    assert sum((e - w) * (n - s) for w, s, e, n in out) == pytest.approx(expected.area)
    got = unary_union([box(*p) for p in out]) if out else None
    if out:
        assert got.symmetric_difference(expected).area == pytest.approx(0.0, abs=1e-12)
    for i, a in enumerate(out):
        assert a[2] > a[0] and a[3] > a[1]
        for b in out[i + 1:]:
            assert box(*a).intersection(box(*b)).area == 0.0
    wests = [p[0] for p in out]
    assert wests == sorted(wests)


def test_many_rectangles():
    # 10^5 rectangles of one width (tol 0) and of many widths, spread so that few overlap: the
    # sweep stays linear-logarithmic. (A set whose strips all differ has a decomposition
    # quadratic in size whatever computes it.)
    rng = random.Random(7)
    same, many = [], []
    for _ in range(100000):
        w, s = rng.uniform(0, 1e5), rng.uniform(0, 1e5)
        same += [w, s, w + 1.0, s + rng.uniform(0.1, 2)]
        w, s = rng.uniform(0, 1e5), rng.uniform(0, 1e5)
        many += [w, s, w + rng.uniform(0.01, 3), s + rng.uniform(0.01, 3)]
    assert qc.rect_union_slab_tolerance_deg(same) < 1e-9
    assert qc.rect_union_slab_tolerance_deg(many) == 0.0001
    for rects in (same, many):
        pieces = _pieces(qc.rect_union_decompose([0, 0, 1e5 + 3, 1e5 + 3], rects))
        covered = sum((p[2] - p[0]) * (p[3] - p[1]) for p in pieces)
        total = sum((p[2] - p[0]) * (p[3] - p[1]) for p in _pieces(rects))
        assert 0 < covered <= total * (1 + 1e-9)


_STAIRCASE_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as qc

def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

# Rectangle k spans columns k .. k + n and the strip 2k .. 2k + 1: the slab between columns j and
# j + 1 holds every rectangle that started within the last n columns, so the decomposition has
# about n^2 pieces, none of which fuse.
n = int(sys.argv[2])
rects = []
for k in range(n):
    rects += [float(k), 2.0 * k, float(k + n), 2.0 * k + 1.0]
before = kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
out = qc.rect_union_decompose([0.0, 0.0, 3.0 * n, 3.0 * n], rects)
grown = (kib("VmHWM:") - before) * 1024
# What the list itself takes: its pointer array and a float object per value, which the
# interpreter's small-object pools place in 32-byte slots.
held = sys.getsizeof(out) + len(out) * 32
print(len(out) // 4, out[:4] == [0.0, 0.0, 1.0, 1.0] and out[-4:] == [2.0 * n - 2, 2.0 * n - 2, 2.0 * n - 1, 2.0 * n - 1],
      held, grown)
"""


def test_staircase_peak_stays_near_the_output():
    # 1 200 staircase rectangles give 1.44 million pieces, 5.8 million floats: the pieces were
    # once held twice more (as slabs and as a flat list of doubles) beside the Python list, which
    # took 1.3 times the list's own size on top of it.
    import os
    import subprocess
    import sys
    module_dir = os.path.dirname(qc.__file__)
    n = 1200
    res = subprocess.run([sys.executable, "-c", _STAIRCASE_CHILD, module_dir, str(n)], capture_output=True,
                         text=True, timeout=600)
    assert res.returncode == 0, res.stderr
    pieces, ends_ok, held, grown = res.stdout.split()
    assert int(pieces) == n * n
    assert ends_ok == "True"
    assert int(grown) < 1.1 * int(held) + (16 << 20), (int(grown) >> 20, int(held) >> 20)
