"""Sequence arguments whose __len__ claims far more items than they hold: every reader takes the
items one by one and sizes nothing by the claim, so the call answers what reading finds (here the
sequence's own IndexError, naming the argument), never the internal-fault type."""
import json

import pytest

import quenlor_core as q
import test_interior_merge as merge
import test_interior_merge_binary as binary
from test_conform import FLAT


class Claims:
    """The given items, behind a length that may claim more of them."""

    def __init__(self, items, claimed=None):
        self.items = list(items)
        self.claimed = len(self.items) if claimed is None else claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError("no item %d" % i)
        return self.items[i]


def daylight_merge(seq):
    return q.daylight_merge(merge.plan(merge.part("part0", [0], ["0"])), seq)


DAYLIGHT_RESULTS = [merge.result([("0", merge.A)])]

_floor = binary.Floor(4, seed=7)
BINARY_PLAN = binary.plan_of([binary.floor_part("part0", ["F"], (0, 2)), binary.floor_part("part1", ["F"], (2, 4))])
BINARY_PARTS = [binary.frame(binary.result([("F", _floor.chunk(0, 2))])),
                binary.frame(binary.result([("F", _floor.chunk(2, 4))]))]


def conform(points, indices=FLAT[1]):
    return json.loads(q.conform_scene("{}", points, FLAT[0], indices, mode="force"))["report"]


CASES = [
    ("results", daylight_merge, DAYLIGHT_RESULTS),
    ("parts", lambda seq: q.daylight_merge_binary(BINARY_PLAN, seq), BINARY_PARTS),
    ("sensor_points", conform, [(0.0, 0.0, 10.5)]),
    ("terrain_indices", lambda seq: conform([(0.0, 0.0, 10.5)], seq), FLAT[1]),
]


@pytest.mark.parametrize("name, call, items", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("claimed", [2 ** 60, 2 ** 44, 2 ** 62 - 1])
def test_a_claimed_length_is_not_a_size(name, call, items, claimed):
    expected = call(list(items))
    assert call(Claims(items)) == expected
    with pytest.raises(IndexError) as e:
        call(Claims(items, claimed))
    assert type(e.value) is IndexError
    assert str(e.value) == "argument '%s': no item %d" % (name, len(items))
