"""Range reads of map-data (FlatGeobuf) files: the header layout and the index search step, on
files written by GDAL (tests/data/fgb, see make_fixtures.py there), with GDAL's own spatial
filter as the oracle of which features a box selects."""
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys

import pytest

import quenlor_core as qc

import growth

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "fgb")


def gdal(script, *args):
    """Runs `script` (which prints JSON) in a fresh interpreter with GDAL's Python bindings: GDAL
    is the oracle, kept out of this process."""
    if importlib.util.find_spec("osgeo") is None:
        pytest.skip("GDAL's Python bindings (python3-gdal) are not installed")
    out = subprocess.run([sys.executable, "-c", "from osgeo import ogr\nogr.UseExceptions()\n" + script] +
                         [json.dumps(a) for a in args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def gdal_select(path, boxes, by_id=False):
    """What GDAL's spatial filter selects for each box: the features' positions in the file, or
    their "id" fields."""
    script = """
import json, sys
ds = ogr.Open(json.loads(sys.argv[1]))
layer = ds.GetLayer(0)
out = []
for box in json.loads(sys.argv[2]):
    layer.SetSpatialFilterRect(*box)
    out.append(sorted(f.GetField("id") if json.loads(sys.argv[3]) else f.GetFID() for f in layer))
print(json.dumps(out))
"""
    return [set(s) for s in gdal(script, path, boxes, by_id)]


def fixture(name):
    with open(os.path.join(DATA, name + ".fgb"), "rb") as f:
        return f.read()


def run_steps(data, bbox, gap=None, prefix=16384):
    """The host's loop with a local fetch: the steps taken and the final feature ranges."""
    lay = qc.fgb_layout(data[:prefix])
    header = data[: lay["required_prefix_len"]]
    fetched, steps = [], []
    while True:
        out = qc.fgb_index_search_step(header, bbox, len(data), fetched, gap)
        steps.append(out)
        if not out["need"]:
            return steps, out["features"]
        assert out["features"] == []
        for off, length in out["need"]:
            fetched.append((off, data[off: off + length]))


def records(data):
    """(start, end) of every feature record, in file order."""
    lay = qc.fgb_layout(data)
    at, out = lay["features_offset"], []
    while at + 4 <= len(data):
        (size,) = struct.unpack_from("<I", data, at)
        out.append((at, at + 4 + size))
        at += 4 + size
    return out


def inside(ranges, recs):
    return {i for i, (s, e) in enumerate(recs) if any(o <= s and e <= o + n for o, n in ranges)}


# --- phase 1 -------------------------------------------------------------------------------------

def test_layout_of_gdal_files():
    for name, count, index_len in [("points1", 1, 80), ("points17", 17, 800), ("points100", 100, 4320),
                                   ("polygons100", 100, 4320), ("points100_noindex", 100, 0)]:
        data = fixture(name)
        lay = qc.fgb_layout(data)
        assert list(lay) == ["header_len", "required_prefix_len", "index_len", "features_offset",
                             "features_count", "index_node_size"]
        assert lay["features_count"] == count
        assert lay["index_len"] == index_len
        assert lay["required_prefix_len"] == lay["header_len"] + 12
        assert lay["features_offset"] == lay["required_prefix_len"] + index_len
        assert lay["index_node_size"] == (16 if index_len else 0)


def test_short_prefix_names_the_length_to_fetch():
    prefix = b"fgb\x03fgb\x01" + struct.pack("<I", 1000)
    assert qc.fgb_layout(prefix) == {"header_len": 1000, "required_prefix_len": 1012, "index_len": None,
                                     "features_offset": None, "features_count": None, "index_node_size": None}
    # Absurd lengths are answered too: the host caps its fetch.
    assert qc.fgb_layout(b"fgb\x00fgb\x00" + b"\xff" * 4)["required_prefix_len"] == 0xFFFFFFFF + 12


@pytest.mark.parametrize("prefix, text", [
    (b"fgb\x03fgb\x01\x00\x00\x00", "flatgeobuf decode: need at least 12 bytes to read the header length, got 11"),
    (b"", "flatgeobuf decode: need at least 12 bytes to read the header length, got 0"),
    (b"fgb\x04fgb\x00" + b"\x00" * 4, "flatgeobuf decode: not a FlatGeobuf file"),
    (b"fgc\x03fgb\x00" + b"\x00" * 4, "flatgeobuf decode: not a FlatGeobuf file"),
    (b"fgb\x03fgb\x00" + b"\x00" * 4, "flatgeobuf decode: Illegal header size: 0"),
    (b"fgb\x03fgb\x00" + struct.pack("<I", 4) + b"\x00" * 4, "flatgeobuf decode: Illegal header size: 4"),
])
def test_layout_refusals(prefix, text):
    with pytest.raises(ValueError) as e:
        qc.fgb_layout(prefix)
    assert str(e.value) == text


def test_layout_argument_types():
    with pytest.raises(TypeError, match="argument 'prefix'"):
        qc.fgb_layout(bytearray(b"fgb\x03fgb\x01" + b"\x00" * 8))
    with pytest.raises(TypeError):
        qc.fgb_layout()


def test_patch_byte_ignored_and_header_verified():
    data = fixture("points17")
    patched = data[:7] + b"\x09" + data[8:]
    assert qc.fgb_layout(patched) == qc.fgb_layout(data)
    # A header table whose root offset points past its end fails verification with a range text.
    lay = qc.fgb_layout(data)
    bad = bytearray(data[: lay["required_prefix_len"]])
    struct.pack_into("<I", bad, 12, 0x7FFFFFF0)
    with pytest.raises(ValueError) as e:
        qc.fgb_layout(bytes(bad))
    assert str(e.value).startswith("flatgeobuf decode: Range [")
    assert "is out of bounds.\n" in str(e.value)


# --- phase 2 -------------------------------------------------------------------------------------

def test_first_step_asks_for_the_whole_small_index():
    data = fixture("points100")
    lay = qc.fgb_layout(data)
    header = data[: lay["required_prefix_len"]]
    out = qc.fgb_index_search_step(header, [0, 0, 1, 1], len(data), [])
    assert out == {"need": [(lay["required_prefix_len"], 4320)], "features": []}
    index = data[lay["required_prefix_len"]: lay["features_offset"]]
    done = qc.fgb_index_search_step(header, [0, 0, 100, 100], len(data), [(lay["required_prefix_len"], index)])
    assert done["need"] == []
    # Every feature selected: one merged range from the first feature to the end of the file.
    assert done["features"] == [(lay["features_offset"], len(data) - lay["features_offset"])]


@pytest.mark.parametrize("name", ["points1", "points17", "points100", "polygons100"])
def test_step_loop_selects_what_gdal_selects(name):
    path = os.path.join(DATA, name + ".fgb")
    data = fixture(name)
    recs = records(data)
    rng = random.Random(7)
    boxes = [[0, 0, 100, 100], [-5, -5, -1, -1], [0.5, 0.25, 0.5, 0.25], [1.5, 0, 2, 1.5]]
    for _ in range(25):
        x, y = rng.uniform(-1, 20), rng.uniform(-1, 20)
        boxes.append([x, y, x + rng.uniform(0, 6), y + rng.uniform(0, 6)])
    for box, expected in zip(boxes, gdal_select(path, boxes)):
        _, ranges = run_steps(data, box, gap=0)
        assert inside(ranges, recs) == expected, box


def test_touching_box_selects_the_leaf():
    data = fixture("points17")
    recs = records(data)
    # The point (0.5, 0.25) is touched by the box's corner only.
    _, ranges = run_steps(data, [0.0, 0.0, 0.5, 0.25], gap=0)
    assert len(inside(ranges, recs)) == 1


def test_missing_and_partial_entries_reappear_in_need():
    data = fixture("points100")
    lay = qc.fgb_layout(data)
    start, header = lay["required_prefix_len"], data[: lay["required_prefix_len"]]
    index = data[start: lay["features_offset"]]
    # Entries without the root: the root's 40 bytes alone.
    out = qc.fgb_index_search_step(header, [0, 0, 1, 1], len(data), [(start + 80, index[80:])])
    assert out == {"need": [(start, 40)], "features": []}
    # An entry covering the second level only in part counts as not fetched.
    out = qc.fgb_index_search_step(header, [0, 0, 100, 100], len(data), [(start, index[:200])], 0)
    assert out["need"] == [(start + 40, 280)]
    assert out["features"] == []


def test_merge_gap_zero_keeps_separate_features_apart():
    data = fixture("points100")
    recs = records(data)
    _, wide = run_steps(data, [0, 0, 10, 10])
    _, apart = run_steps(data, [0, 0, 10, 10], gap=0)
    assert len(wide) == 1
    assert len(apart) >= 1
    # Points (0.5, 0.25) and (9.5, 9.25) are far apart in the file's order.
    _, two = run_steps(data, [0.4, 0.2, 0.6, 0.3], gap=0)
    _, other = run_steps(data, [9.4, 9.2, 9.6, 9.3], gap=0)
    assert len(two) == 1 and len(other) == 1
    assert len(inside(two + other, recs)) == 2


def test_last_leaf_ends_at_file_size():
    data = fixture("points100")
    lay = qc.fgb_layout(data)
    header = data[: lay["required_prefix_len"]]
    index = [(lay["required_prefix_len"], data[lay["required_prefix_len"]: lay["features_offset"]])]
    recs = records(data)
    last_start = recs[-1][0]
    box = None
    # The last leaf's box: the last node of the index.
    node = data[lay["features_offset"] - 40: lay["features_offset"]]
    minx, miny, maxx, maxy, offset = struct.unpack("<ddddQ", node)
    assert lay["features_offset"] + offset == last_start
    box = [minx, miny, maxx, maxy]
    out = qc.fgb_index_search_step(header, box, len(data), index, 0)
    assert (last_start, len(data) - last_start) in out["features"]
    short = qc.fgb_index_search_step(header, box, last_start - 5, index, 0)
    assert (last_start, 0) in short["features"]


def test_search_refusals_and_argument_checks():
    data = fixture("points100_noindex")
    lay = qc.fgb_layout(data)
    header = data[: lay["required_prefix_len"]]
    with pytest.raises(ValueError) as e:
        qc.fgb_index_search_step(header, [0, 0, 1, 1], len(data), [])
    assert str(e.value) == ("flatgeobuf decode: file has no packed R-tree index \u2014 read it whole and use "
                            "decode_features_bbox")
    good = fixture("points17")
    lay = qc.fgb_layout(good)
    with pytest.raises(ValueError) as e:
        qc.fgb_index_search_step(good[:100], [0, 0, 1, 1], len(good), [])
    assert str(e.value) == "flatgeobuf decode: header is truncated: %d bytes needed, 100 given" % (
        lay["required_prefix_len"])
    header = good[: lay["required_prefix_len"]]
    with pytest.raises(ValueError, match="argument 'bbox': expected a sequence of length 4"):
        qc.fgb_index_search_step(header, [0, 0, 1], len(good), [])
    with pytest.raises(TypeError, match="argument 'fetched_nodes'"):
        qc.fgb_index_search_step(header, [0, 0, 1, 1], len(good), "ab")
    with pytest.raises(TypeError, match="argument 'fetched_nodes'"):
        qc.fgb_index_search_step(header, [0, 0, 1, 1], len(good), [(0, "text")])
    with pytest.raises(ValueError, match="argument 'fetched_nodes': expected a tuple of length 2"):
        qc.fgb_index_search_step(header, [0, 0, 1, 1], len(good), [(0, b"", 1)])
    with pytest.raises(OverflowError):
        qc.fgb_index_search_step(header, [0, 0, 1, 1], -1, [])
    with pytest.raises(OverflowError):
        qc.fgb_index_search_step(header, [0, 0, 1, 1], 10, [], -1)
    # Keywords, and a NaN box that keeps everything.
    out = qc.fgb_index_search_step(header=header, bbox=[float("nan")] * 4, file_size=len(good),
                                   fetched_nodes=[(lay["required_prefix_len"], good[lay["required_prefix_len"]:])],
                                   merge_gap_bytes=None)
    assert out["features"] == [(lay["features_offset"], len(good) - lay["features_offset"])]


def test_corrupt_child_offset_is_refused():
    data = bytearray(fixture("points100"))
    lay = qc.fgb_layout(bytes(data))
    start = lay["required_prefix_len"]
    struct.pack_into("<Q", data, start + 32, 5000)  # the root's child offset
    header = bytes(data[:start])
    with pytest.raises(ValueError) as e:
        qc.fgb_index_search_step(header, [0, 0, 100, 100], len(data), [(start, bytes(data[start:]))])
    assert str(e.value) == "flatgeobuf decode: corrupt packed R-tree: child node 5000 outside level [1, 8)"


# --- phase 3 -------------------------------------------------------------------------------------

GDAL_FEATURES = """
import json, sys
import numpy
ds = ogr.Open(json.loads(sys.argv[1]))
layer = ds.GetLayer(0)
defn = layer.GetLayerDefn()
out = []
for f in layer:
    props = {}
    for i in range(defn.GetFieldCount()):
        fd = defn.GetFieldDefn(i)
        if not f.IsFieldSetAndNotNull(i) or fd.GetType() == ogr.OFTBinary:
            continue
        t, st = fd.GetType(), fd.GetSubType()
        if t == ogr.OFTInteger and st == ogr.OFSTBoolean:
            v = bool(f.GetFieldAsInteger(i))
        elif t == ogr.OFTInteger:
            v = f.GetFieldAsInteger(i)
        elif t == ogr.OFTInteger64:
            v = f.GetFieldAsInteger64(i)
        elif t == ogr.OFTReal and st == ogr.OFSTFloat32:
            v = float(repr(numpy.float32(f.GetFieldAsDouble(i))))
        elif t == ogr.OFTReal:
            v = f.GetFieldAsDouble(i)
        elif t == ogr.OFTDateTime:
            v = f.GetFieldAsString(i).replace("/", "-").replace(" ", "T")
        else:
            v = f.GetFieldAsString(i)
        props[fd.GetName()] = v
    out.append({"type": "Feature", "properties": props, "geometry": json.loads(f.GetGeometryRef().ExportToJson())})
print(json.dumps(out))
"""


FEATURE_FILES = ["points1", "points17", "points100", "polygons100", "points100_noindex", "typed"]
_gdal_features = {}


def gdal_features(name):
    """GDAL's reading of a test file, all files read by one interpreter and kept."""
    if not _gdal_features:
        script = GDAL_FEATURES.replace("ds = ogr.Open(json.loads(sys.argv[1]))\nlayer = ds.GetLayer(0)\n", "")
        script = ("import json, sys\nimport numpy\nall_files = {}\nfor name in json.loads(sys.argv[1]):\n"
                  "    ds = ogr.Open(json.loads(sys.argv[2]) + '/' + name + '.fgb')\n    layer = ds.GetLayer(0)\n" +
                  "\n".join("    " + line for line in script.split("\n") if line and not line.startswith("import")
                            and not line.startswith("print")) +
                  "\n    all_files[name] = out\nprint(json.dumps(all_files))\n")
        _gdal_features.update(gdal(script, FEATURE_FILES, DATA))
    return _gdal_features[name]


def same(ours, theirs):
    """Equal values, and floats of the same kind (1.0 stays a float, 2 an integer) in properties."""
    assert ours == theirs
    for a, b in zip(ours, theirs):
        for k in a["properties"]:
            assert type(a["properties"][k]) is type(b["properties"][k]) or (
                isinstance(b["properties"][k], float) and isinstance(a["properties"][k], int) is False), k


def decode_all(data, box=(-1e300, -1e300, 1e300, 1e300)):
    lay = qc.fgb_layout(data)
    return qc.fgb_decode_range_features(data[: lay["required_prefix_len"]], data[lay["features_offset"]:], list(box))


@pytest.mark.parametrize("name", ["points1", "points17", "points100", "polygons100", "typed"])
def test_decoded_features_match_gdal(name):
    data = fixture(name)
    out = decode_all(data)
    assert isinstance(out, bytes)
    doc = json.loads(out)
    assert list(doc) == ["type", "features"] and doc["type"] == "FeatureCollection"
    for f in doc["features"]:
        assert list(f) == ["type", "properties", "geometry"]
    same(doc["features"], gdal_features(name))


def test_typed_values_as_written():
    out = decode_all(fixture("typed")).decode()
    assert '"f32":0.1,"real":1.0,"i64":9007199254740993,"i32":-7' in out
    assert '"text":"caf\u00e9 \\"q\\""' in out
    assert '"blob"' not in out
    assert '"coordinates":[2,3]' in out
    assert '"real":-0.0' in out
    assert '[1e+20,1e-7]' in out


def test_range_loop_then_decode_selects_what_gdal_selects():
    data = fixture("polygons100")
    path = os.path.join(DATA, "polygons100.fgb")
    boxes = [[1.0, 1.0, 3.2, 2.2], [3.5, 3.5, 3.6, 3.6], [-3, -3, -2, -2], [0, 0, 40, 40]]
    lay = qc.fgb_layout(data)
    header = data[: lay["required_prefix_len"]]
    for box, expected in zip(boxes, gdal_select(path, boxes, by_id=True)):
        _, ranges = run_steps(data, box)  # default gap: merged ranges carry features outside the box
        bodies = b"".join(data[o: o + n] for o, n in ranges)
        ids = [f["properties"]["id"] for f in json.loads(qc.fgb_decode_range_features(header, bodies, box))["features"]]
        assert sorted(ids) == sorted(expected), box


def test_decode_errors_and_arguments():
    data = fixture("points17")
    lay = qc.fgb_layout(data)
    header = data[: lay["required_prefix_len"]]
    bodies = data[lay["features_offset"]:]
    assert qc.fgb_decode_range_features(header, b"", [0, 0, 1, 1]) == b'{"type":"FeatureCollection","features":[]}'
    with pytest.raises(ValueError) as e:
        qc.fgb_decode_range_features(header, bodies[:-1], [0, 0, 100, 100])
    assert str(e.value) == "flatgeobuf decode: failed to fill whole buffer"
    assert qc.fgb_decode_range_features(header, bodies + b"\x01\x02", [0, 0, 100, 100]) == decode_all(data)
    with pytest.raises(ValueError) as e:
        qc.fgb_decode_range_features(header[:-1], bodies, [0, 0, 1, 1])
    assert str(e.value) == "flatgeobuf decode: header is truncated: %d bytes needed, %d given" % (
        len(header), len(header) - 1)
    with pytest.raises(TypeError, match="argument 'features_bytes'"):
        qc.fgb_decode_range_features(header, bytearray(bodies), [0, 0, 1, 1])
    with pytest.raises(ValueError, match="argument 'bbox'"):
        qc.fgb_decode_range_features(header, bodies, [0, 0, 1])


def test_huge_declared_record_fails_without_allocating():
    """A record declaring 4 GiB in a 100-byte body fails at once, under an address-space limit of
    256 MiB beyond what the interpreter already holds."""
    data = fixture("points17")
    lay = qc.fgb_layout(data)
    script = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as qc
header = open(sys.argv[2], "rb").read()[: int(sys.argv[3])]
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * resource.getpagesize() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
body = b"\\xff\\xff\\xff\\xff" + bytes(96)
try:
    qc.fgb_decode_range_features(header, body, [0, 0, 1, 1])
except ValueError as e:
    print(e)
"""
    module_dir = os.path.dirname(qc.__file__)
    out = subprocess.run([sys.executable, "-c", script, module_dir, os.path.join(DATA, "points17.fgb"),
                          str(lay["required_prefix_len"])], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "flatgeobuf decode: failed to fill whole buffer", out.stderr


def small_header(count, node_size):
    """Magic and a size-prefixed header table holding only features_count and index_node_size."""
    buf = bytearray(56)
    struct.pack_into("<II", buf, 0, 52, 28)  # size prefix, root table at 4 + 28
    struct.pack_into("<HH", buf, 8, 24, 20)  # vtable: its length, the table's length
    struct.pack_into("<HH", buf, 8 + 4 + 2 * 8, 8, 16)  # fields 8 and 9
    struct.pack_into("<i", buf, 32, 24)  # the table's offset back to its vtable
    struct.pack_into("<QH", buf, 40, count, node_size)
    return b"fgb\x03fgb\x00" + bytes(buf)


def test_index_node_size_one_is_refused():
    header = small_header(17, 1)
    assert qc.fgb_layout(header)["index_len"] == 0
    with pytest.raises(ValueError) as e:
        qc.fgb_decode_range_features(header, b"", [0, 0, 1, 1])
    assert str(e.value) == "flatgeobuf decode: index node size 1 cannot describe a packed R-tree"
    for box in (None, [0, 0, 1, 1]):
        with pytest.raises(ValueError) as e:
            qc.fgb_to_features(header, box)
        assert str(e.value) == "flatgeobuf decode: index node size 1 cannot describe a packed R-tree"
    with pytest.raises(ValueError) as e:
        qc.fgb_index_search_step(header, [0, 0, 1, 1], 100, [])
    assert "no packed R-tree index" in str(e.value)
    assert qc.fgb_layout(small_header(17, 16))["index_len"] == 800


def one_column_file(path, letter, repeats, count):
    """A file of `count` point features with one integer column named by `letter` repeated
    `repeats` times, written by GDAL (the name is built there: it is too long for an argument)."""
    gdal("""
import json, sys
drv = ogr.GetDriverByName("FlatGeobuf")
ds = drv.CreateDataSource(json.loads(sys.argv[1]))
layer = ds.CreateLayer("l", geom_type=ogr.wkbPoint, options=["SPATIAL_INDEX=NO"])
layer.CreateField(ogr.FieldDefn(json.loads(sys.argv[2]) * json.loads(sys.argv[3]), ogr.OFTInteger))
for i in range(json.loads(sys.argv[4])):
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetField(0, i)
    f.SetGeometry(ogr.CreateGeometryFromWkt("POINT (%d 1)" % i))
    layer.CreateFeature(f)
ds = None
print("null")
""", path, letter, repeats, count)


def long_name_file(path):
    """One integer column named by 400 000 letters over 680 point features (about 455 KB): every
    decoded feature repeats the name, so the text is about 272 MB, near the decoding cap."""
    one_column_file(path, "a", 400000, 680)
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("route", ["range", "whole"])
def test_decoding_peak_stays_near_the_text(tmp_path, route):
    """The decoded text is written once, in pieces placed straight into the result: the call's
    peak stays within the text cap plus the input, where growing one text by doubling and
    copying it into the result once took twice the text."""
    path = str(tmp_path / "long_name.fgb")
    data = long_name_file(path)
    script = """
import resource, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[4])
import quenlor_core as qc
from growth import peak
data = open(sys.argv[2], "rb").read()
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
if sys.argv[3] == "range":
    lay = qc.fgb_layout(data)
    header, bodies = data[: lay["required_prefix_len"]], data[lay["features_offset"]:]
    before = resident()
    out = qc.fgb_decode_range_features(header, bodies, [-1e300, -1e300, 1e300, 1e300])
else:
    before = resident()
    out = qc.fgb_to_features(data)
print(len(out), peak() - before, out[-40:].decode() if isinstance(out, bytes) else out[-40:])
"""
    module_dir = os.path.dirname(qc.__file__)
    out = subprocess.run([sys.executable, "-c", script, module_dir, path, route, growth.HERE], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    size, grown, tail = out.stdout.split(" ", 2)
    cap = (256 << 20) + 8 * len(data)
    assert 271_000_000 < int(size) <= cap
    assert tail.rstrip().endswith('"coordinates":[679,1]}}' + ("]}" if route == "range" else "]"))
    print(route, "text", int(size), "peak growth", int(grown))
    # Beyond the text: the pieces being placed (a step per thread) and one piece of slack.
    assert int(grown) <= cap + len(data) + (16 << 20)


@pytest.mark.parametrize("letter", ["\u00e9", "\u20ac", "\U0001F600"])
def test_text_cut_inside_a_character_between_pieces(tmp_path, letter):
    """The whole-file text is decoded piece by piece into one `str`: a character whose bytes
    straddle two pieces comes out whole, and the text equals the range route's bytes."""
    path = tmp_path / "wide.fgb"
    one_column_file(str(path), letter, 50001, 40)
    data = path.read_bytes()
    whole = qc.fgb_to_features(data)
    lay = qc.fgb_layout(data)
    ranged = qc.fgb_decode_range_features(data[: lay["required_prefix_len"]], data[lay["features_offset"]:],
                                          [-1e300, -1e300, 1e300, 1e300])
    assert ranged.decode() == '{"type":"FeatureCollection","features":' + whole + "}"
    features = json.loads(whole)
    assert len(features) == 40 and list(features[39]["properties"]) == [letter * 50001]


def test_text_beyond_the_address_space_is_memory_error(tmp_path):
    """With 150 MiB of address space left and a 272 MB text to write, the whole-file route raises
    MemoryError and the process goes on."""
    path = str(tmp_path / "long_name.fgb")
    long_name_file(path)
    script = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import quenlor_core as qc
data = open(sys.argv[2], "rb").read()
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * resource.getpagesize() + (150 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    qc.fgb_to_features(data)
except MemoryError:
    print("MemoryError")
print("done")
"""
    out = subprocess.run([sys.executable, "-c", script, os.path.dirname(qc.__file__), path], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "done"]
