"""Category maps (build_cat_map, encode_categorical_grid) and the area categorical normalisation
(normalize_area_categorical_dense, _labels, _mixed)."""
import base64
import json
import random
import struct

import numpy as np
import pytest

import quenlor_core as qc

QNAN32 = 0x7FC00000


def grid_cells(text):
    doc = json.loads(text)
    data = base64.b64decode(doc["data_bin"], validate=True)
    return doc["rows"], doc["cols"], np.frombuffer(data, dtype="<u4")


def values_of(result):
    return np.frombuffer(result["values"], dtype="<f8")


@pytest.mark.parametrize("labels, expected", [
    ('["b","a","b",""]', '{"a":0.0,"b":1.0}'),
    ('["Z","a","ab","b","é"]', '{"Z":0.0,"a":1.0,"ab":2.0,"b":3.0,"é":4.0}'),
    ("[]", "{}"),
    ('["", ""]', "{}"),
    ('["\\u0061", "a"]', '{"a":0.0}'),
    # Escapes: control characters, U+007F raw, quote and backslash, "/" unescaped.
    ('["\\u0001", "\\u007f", "\\"q", "\\\\", "\\b\\t\\n\\f\\r", "/"]',
     '{"\\u0001":0.0,"\\b\\t\\n\\f\\r":1.0,"\\"q":2.0,"/":3.0,"\\\\":4.0,"\x7f":5.0}'),
    # Byte order, not UTF-16 order: U+FFFD sorts before U+1F600.
    ('["\\ud83d\\ude00", "\ufffd"]', '{"\ufffd":0.0,"\U0001F600":1.0}'),
    (json.dumps([str(i) for i in range(12)]),
     '{' + ",".join(f'"{s}":{i}.0' for i, s in enumerate(sorted(str(i) for i in range(12)))) + '}'),
])
def test_build_cat_map_golden(labels, expected):
    assert qc.build_cat_map(labels) == expected


def test_build_cat_map_oracle():
    rng = random.Random(7)
    alphabet = ["a", "B", "é", "\U0001F600", " ", "\x7f", "z", "\u4e2d", "\x01"]
    labels = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4))) for _ in range(3000)]
    legend = sorted(set(x for x in labels if x), key=str.encode)
    out = json.loads(qc.build_cat_map(json.dumps(labels, ensure_ascii=rng.random() < 0.5)))
    assert list(out) == legend
    assert list(out.values()) == [float(i) for i in range(len(legend))]


@pytest.mark.parametrize("doc, message", [
    ('["a", null]', "invalid type: null, expected a string at line 1 column 10"),
    ('{"a": 1}', "invalid type: map, expected a sequence at line 1 column 0"),
    ('["a"] x', "trailing characters at line 1 column 7"),
    ('["a"', "EOF while parsing a list at line 1 column 4"),
])
def test_build_cat_map_faults(doc, message):
    with pytest.raises(ValueError) as e:
        qc.build_cat_map(doc)
    assert str(e.value) == message


def test_build_cat_map_types():
    with pytest.raises(TypeError) as e:
        qc.build_cat_map(b'["a"]')
    assert str(e.value) == "argument 'categories_json': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError):
        qc.encode_categorical_grid("[]", b"{}")


def test_encode_categorical_grid_cells():
    cat_map = qc.build_cat_map('["a","b"]')
    grid = json.dumps([["a", None, 1, True], [[], {}, "", "zz"], ["b", "b", "a", 0]])
    rows, cols, bits = grid_cells(qc.encode_categorical_grid(grid, cat_map))
    assert (rows, cols) == (3, 4)
    f = bits.view("<f4")
    assert f[0] == 0.0 and f[8] == 1.0 and f[9] == 1.0 and f[10] == 0.0
    nan_cells = [1, 2, 3, 4, 5, 6, 7, 11]
    assert all(bits[i] == QNAN32 for i in nan_cells)


@pytest.mark.parametrize("cat_map, value_bits", [
    ('{"a": 2.5}', struct.unpack("<I", struct.pack("<f", 2.5))[0]),
    ('{"a": -1}', struct.unpack("<I", struct.pack("<f", -1.0))[0]),
    ('{"a": 1e39}', 0x7F800000),
    ('{"a": 1, "a": 7}', struct.unpack("<I", struct.pack("<f", 7.0))[0]),
    ('{"\\u0061": 0.1}', struct.unpack("<I", struct.pack("<f", 0.1))[0]),
])
def test_encode_map_values(cat_map, value_bits):
    _, _, bits = grid_cells(qc.encode_categorical_grid('[["a"]]', cat_map))
    assert bits[0] == value_bits


@pytest.mark.parametrize("grid, cat_map, message", [
    ("[]", "{}", None),
    ("[[]]", "{}", None),
    ('[["a","b"],["c","d","e"]]', "{}", "categorical grid rows must all have the same length"),
    ('[[],["a"]]', "{}", "categorical grid rows must all have the same length"),
    ('[["a"], 1]', "{}", "invalid type: integer `1`, expected a sequence at line 1 column 9"),
    ('[["a"]] x', "[", "trailing characters at line 1 column 9"),
    ('[["a"],["b","c"]]', '{"a": "1"}', 'invalid type: string "1", expected a number at line 1 column 9'),
    ('[["a"]]', "[]", "invalid type: sequence, expected a map at line 1 column 0"),
    ('[["a"]]', '{"a": 1} 2', "trailing characters at line 1 column 10"),
])
def test_encode_grid_documents(grid, cat_map, message):
    if message is None:
        rows, cols, bits = grid_cells(qc.encode_categorical_grid(grid, cat_map))
        assert (rows, cols, len(bits)) == (json.loads(grid).__len__(), 0, 0)
        assert qc.encode_categorical_grid(grid, cat_map).startswith('{"rows":%d,"cols":0,"data_bin":""' % rows)
        return
    with pytest.raises(ValueError) as e:
        qc.encode_categorical_grid(grid, cat_map)
    assert str(e.value) == message


def test_dense_examples():
    r = qc.normalize_area_categorical_dense(bytes([0, 1, 1, 5]), '[["b","a"]]', 4)
    assert list(r) == ["values", "legend"]
    assert r["legend"] == ["a", "b"]
    assert struct.unpack("<4d", r["values"])[:3] == (1.0, 0.0, 0.0)
    assert r["values"][24:] == struct.pack("<Q", 0x7FF8000000000000)
    # Unused entries, empty entries and repeats across tiles.
    r = qc.normalize_area_categorical_dense(bytes([0, 2, 1, 1]), json.dumps([["a", "unused", ""], ["a", "c"]]).encode(), 2)
    assert r["legend"] == ["a", "c"]
    v = values_of(r)
    assert v[0] == 0.0 and np.isnan(v[1]) and v[2] == 1.0 and v[3] == 1.0
    # Entries from 256 on are never observed.
    legend = [f"L{i:03d}" for i in range(300)]
    r = qc.normalize_area_categorical_dense(bytes([255, 0]), json.dumps([legend]), 2)
    assert r["legend"] == ["L000", "L255"]
    r = qc.normalize_area_categorical_dense(b"", "[]", 3)
    assert r == {"values": b"", "legend": []}


def test_label_example():
    r = qc.normalize_area_categorical_labels('[["x",null],["","w"]]', 2)
    assert r["legend"] == ["w", "x"]
    v = values_of(r)
    assert v[0] == 1.0 and np.isnan(v[1]) and np.isnan(v[2]) and v[3] == 0.0
    r = qc.normalize_area_categorical_labels(b'[[null,""]]', 2)
    assert r["legend"] == [] and np.isnan(values_of(r)).all()


def u32s(*xs):
    return struct.pack("<%dI" % len(xs), *xs)


KERNEL_FAULTS = [
    (dict(dense_values=b"", dense_legends_json="[]", dense_indices=b"", label_tiles_json="[]", label_indices=b"",
          tile_count=0, tile_cells=0), "tile size must be positive"),
    (dict(dense_values=b"", dense_legends_json="[]", dense_indices=b"", label_tiles_json="[]", label_indices=b"",
          tile_count=2 ** 63, tile_cells=4), "tile cell count overflows usize"),
    (dict(dense_values=b"\0" * 10, dense_legends_json='[["a"],["b"]]', dense_indices=u32s(0, 1),
          label_tiles_json="[]", label_indices=b"", tile_count=2, tile_cells=4),
     "tile values length must equal tile count times 4"),
    (dict(dense_values=b"", dense_legends_json="[]", dense_indices=b"", label_tiles_json='[["a"]]',
          label_indices=u32s(0), tile_count=1, tile_cells=64), "tile values length must equal tile count times 64"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"],["b"]]', dense_indices=u32s(0), label_tiles_json="[]",
          label_indices=b"", tile_count=1, tile_cells=1), "categorical legend count must equal tile count"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"]]', dense_indices=u32s(0), label_tiles_json='[["a"],["b"]]',
          label_indices=u32s(0, 1), tile_count=3, tile_cells=1),
     "categorical tile indices must cover each tile exactly once"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"]]', dense_indices=u32s(3), label_tiles_json='[["a"],["b"]]',
          label_indices=u32s(0, 1), tile_count=3, tile_cells=1),
     "categorical tile indices must cover each tile exactly once"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"]]', dense_indices=u32s(0), label_tiles_json="[]",
          label_indices=b"", tile_count=2, tile_cells=1),
     "categorical tile indices must cover each tile exactly once"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"]]', dense_indices=b"\0" * 6, label_tiles_json="[]",
          label_indices=b"", tile_count=1, tile_cells=1),
     "tile positions must contain complete little-endian u32 values"),
    (dict(dense_values=b"\0", dense_legends_json='[["a"]]', dense_indices=u32s(0), label_tiles_json="[]",
          label_indices=b"\0", tile_count=1, tile_cells=1),
     "tile positions must contain complete little-endian u32 values"),
]


@pytest.mark.parametrize("kwargs, message", KERNEL_FAULTS)
def test_mixed_faults(kwargs, message):
    with pytest.raises(ValueError) as e:
        qc.normalize_area_categorical_mixed(**kwargs)
    assert str(e.value) == message


def test_dense_faults():
    with pytest.raises(ValueError, match="^tile size must be positive$"):
        qc.normalize_area_categorical_dense(b"", "[]", 0)
    with pytest.raises(ValueError) as e:
        qc.normalize_area_categorical_dense(b"\0" * 10, '[["a"],["b"]]', 4)
    assert str(e.value) == "tile values length must equal tile count times 4"
    with pytest.raises(ValueError) as e:
        qc.normalize_area_categorical_dense(b"\0", "[]", 4)
    assert str(e.value) == "tile values length must equal tile count times 4"
    with pytest.raises(ValueError) as e:
        qc.normalize_area_categorical_labels('[["a"]]', 2)
    assert str(e.value) == "tile values length must equal tile count times 2"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: qc.normalize_area_categorical_dense(b"", '[["a", null]]', 1), ValueError,
     "legends_json: invalid type: null, expected a string at line 1 column 11"),
    (lambda: qc.normalize_area_categorical_labels('[["a", 1]]', 1), ValueError,
     "tiles_json: invalid type: integer `1`, expected a string or null at line 1 column 8"),
    (lambda: qc.normalize_area_categorical_labels("[[]] x", 1), ValueError,
     "tiles_json: trailing characters at line 1 column 6"),
    (lambda: qc.normalize_area_categorical_mixed(b"", "[]", b"", "[x", b"", 0, 1), ValueError,
     "label_tiles_json: expected value at line 1 column 2"),
    (lambda: qc.normalize_area_categorical_mixed(b"", "[1]", b"", "[x", b"", 0, 1), ValueError,
     "dense_legends_json: invalid type: integer `1`, expected a sequence at line 1 column 2"),
    (lambda: qc.normalize_area_categorical_dense(bytearray(b""), "[]", 1), TypeError, None),
    (lambda: qc.normalize_area_categorical_dense(b"", 5, 1), TypeError, "expected a document as str or bytes"),
    (lambda: qc.normalize_area_categorical_dense(b"", "[]", -1), OverflowError, None),
    (lambda: qc.normalize_area_categorical_dense(b"", "[]", 1.0), TypeError, None),
    (lambda: qc.normalize_area_categorical_mixed(b"", "[]", "x", "[]", b"", 0, 1), TypeError, None),
])
def test_argument_faults(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message:
        assert str(e.value) == message


def test_mixed_places_tiles_by_slot():
    r = qc.normalize_area_categorical_mixed(bytes([0, 1]), '[["q","p"]]', u32s(2), '[["p",null],[null,"r"]]',
                                            u32s(0, 1), 3, 2)
    assert r["legend"] == ["p", "q", "r"]
    v = values_of(r)
    assert v[0] == 0.0 and np.isnan(v[1]) and np.isnan(v[2]) and v[3] == 2.0 and v[4] == 1.0 and v[5] == 0.0


def test_against_numpy_tables():
    rng = np.random.default_rng(3)
    words = ["calm", "breeze", "gust", "", "storm", "é", "Zed"]
    tile_cells, n_dense, n_label = 97, 5, 4
    legends = [list(rng.choice(words, size=rng.integers(1, 7))) for _ in range(n_dense)]
    dense = rng.integers(0, 8, size=n_dense * tile_cells, dtype=np.uint8)
    labels = [[None if rng.random() < 0.2 else str(rng.choice(words)) for _ in range(tile_cells)] for _ in range(n_label)]
    slots = rng.permutation(n_dense + n_label)
    dense_slots, label_slots = slots[:n_dense], slots[n_dense:]
    r = qc.normalize_area_categorical_mixed(dense.tobytes(), json.dumps(legends), u32s(*dense_slots),
                                            json.dumps(labels), u32s(*label_slots), n_dense + n_label, tile_cells)
    observed = set()
    for k in range(n_dense):
        counts = np.bincount(dense[k * tile_cells:(k + 1) * tile_cells], minlength=256)
        observed |= {legends[k][b] for b in range(min(256, len(legends[k]))) if counts[b] and legends[k][b]}
    for tile in labels:
        observed |= {x for x in tile if x}
    legend = sorted(observed, key=str.encode)
    assert r["legend"] == legend
    index = {s: float(i) for i, s in enumerate(legend)}
    want = np.full((n_dense + n_label) * tile_cells, np.nan)
    for k in range(n_dense):
        table = np.full(256, np.nan)
        for b, s in enumerate(legends[k][:256]):
            table[b] = index.get(s, np.nan)
        want[dense_slots[k] * tile_cells:(dense_slots[k] + 1) * tile_cells] = table[dense[k * tile_cells:(k + 1) * tile_cells]]
    for k, tile in enumerate(labels):
        want[label_slots[k] * tile_cells:(label_slots[k] + 1) * tile_cells] = [index.get(x, np.nan) if x else np.nan for x in tile]
    got = values_of(r)
    assert np.array_equal(got, want, equal_nan=True)
    assert (got.view("<u8")[np.isnan(got)] == 0x7FF8000000000000).all()


def test_repeated_labels_stay_small():
    text = "[" + ",".join(['"same"'] * 10 ** 6 + ['"\\u0073ame"'] * 1000) + "]"
    assert qc.build_cat_map(text) == '{"same":0.0}'
    tiles = "[" + ",".join(['["\\u0061", "a", null]'] * 200000) + "]"
    r = qc.normalize_area_categorical_labels(tiles, 3)
    assert r["legend"] == ["a"] and len(r["values"]) == 200000 * 3 * 8
