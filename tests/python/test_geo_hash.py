"""Content identities: compositions, mesh and instances leaves, ground-layer leaves, merged terrain.

Every identity is checked against an independent transcription of its byte format with hashlib
and struct.
"""
import hashlib
import json
import math
import random
import struct

import pytest

import quenlor_core as qc

SUFFIX = (". A content hash that silently accepted a malformed input would partition the cache "
          "instead of failing (geo_hash)")
RANGE = (" is not a finite tile-local value (require |coord| < 1e5): recenter via "
         "frame::recenter_f32 before packing (rule 5)")
PORTABLE = "is out of the portable packed range (require index < 2^31)"


def nh(detail):
    return "not hashable: " + detail + SUFFIX


def raises(exc, fn, *args, **kw):
    with pytest.raises(exc) as info:
        fn(*args, **kw)
    return str(info.value)


def u64(n):
    return struct.pack("<Q", n)


def sha(*parts):
    return hashlib.sha256(b"".join(parts)).hexdigest()


def compose_oracle(children, level="tile"):
    tag = b"ql-geo/tile/v1" if level == "tile" else b"ql-geo/layer/v1"
    ordered = sorted(c.encode() for c in children)
    return sha(tag, u64(len(ordered)), *ordered)


def mesh_oracle(coords, indices):
    c = struct.pack(f"<{len(coords)}f", *coords)
    i = struct.pack(f"<{len(indices)}i", *indices)
    return sha(b"ql-geo/entity/mesh/v1", u64(len(c)), c, u64(len(i)), i)


def instances_oracle(template, values, version):
    t, v = template.encode(), version.encode()
    return sha(b"ql-geo/entity/instances/v1", u64(len(t)), t, u64(len(v)), v, u64(len(values)),
               struct.pack(f"<{len(values)}d", *values))


def ground_oracle(material, collection):
    out = [b"ql-geo/entity/ground-layer/v1"]
    name = material.encode()
    out += [u64(len(name)), name]
    feats = []
    for f in collection["features"]:
        g = f.get("geometry") if isinstance(f, dict) else None
        t = g.get("type") if isinstance(g, dict) else None
        if t in ("Polygon", "MultiPolygon"):
            feats.append((t, g["coordinates"]))
    out.append(u64(len(feats)))
    for t, coords in feats:
        polys = coords if t == "MultiPolygon" else [coords]
        out.append(u64(len(polys)))
        for poly in polys:
            out.append(u64(len(poly)))
            for ring in poly:
                out.append(u64(len(ring)))
                for pos in ring:
                    out.append(u64(len(pos)))
                    out.append(b"".join(struct.pack("<d", float(x) + 0.0) for x in pos))
    return sha(*out)


def hexes(rng, n):
    return ["%064x" % rng.getrandbits(256) for _ in range(n)]


# ---- compositions ----

def test_empty_compositions_are_tag_and_eight_zero_bytes():
    tile = qc.compose_hash([])
    layer = qc.compose_hash([], "layer")
    assert tile == sha(b"ql-geo/tile/v1", bytes(8))
    assert layer == sha(b"ql-geo/layer/v1", bytes(8))
    assert tile != layer
    assert qc.compose_hash((), level="tile") == tile


def test_composition_is_an_order_free_multiset_digest():
    rng = random.Random(7)
    a, b, c = hexes(rng, 3)
    assert qc.compose_hash([a, b, c]) == qc.compose_hash([c, a, b]) == compose_oracle([a, b, c])
    assert qc.compose_hash([a, a, b]) == compose_oracle([a, a, b])
    assert qc.compose_hash([a, a, b]) != qc.compose_hash([a, b])
    assert qc.compose_hash([a]) != a
    assert qc.compose_hash([a, b], "layer") == compose_oracle([a, b], "layer")
    many = hexes(rng, 500)
    shuffled = many[:]
    rng.shuffle(shuffled)
    assert qc.compose_hash(shuffled) == qc.compose_hash(many) == compose_oracle(many)


GOOD = "0" * 64


@pytest.mark.parametrize("child, quoted", [
    ("abc", '"abc"'),
    ("A" * 64, '"' + "A" * 64 + '"'),
    ("0" * 63, '"' + "0" * 63 + '"'),
    ("0" * 65, '"' + "0" * 65 + '"'),
    (" " + "0" * 63, '" ' + "0" * 63 + '"'),
    ("0" * 63 + "\n", '"' + "0" * 63 + '\\n"'),
    ('a"b\\', '"a\\"b\\\\"'),
    ("", '""'),
])
def test_refused_children_are_quoted(child, quoted):
    detail = quoted + " is not a 64-char lowercase-hex hash"
    assert raises(ValueError, qc.compose_hash, [GOOD, child, "bad"]) == nh(detail)


@pytest.mark.parametrize("level", ["Tile", "layer ", "TILE", "", "tiles"])
def test_unknown_levels_are_refused_before_children(level):
    detail = f"invalid compose level '{level}' (expected one of: tile, layer)"
    assert raises(ValueError, qc.compose_hash, ["bad child"], level) == nh(detail)


def test_compose_argument_types():
    assert raises(TypeError, qc.compose_hash, GOOD) == \
        "argument 'child_hashes': 'str' object cannot be converted to 'PySequence'"
    assert raises(TypeError, qc.compose_hash, [GOOD, 5]) == \
        "argument 'child_hashes': 'int' object cannot be converted to 'PyString'"
    # the children are converted before the level
    assert raises(TypeError, qc.compose_hash, [5], 3).startswith("argument 'child_hashes'")
    assert raises(TypeError, qc.compose_hash, [GOOD], 3) == \
        "argument 'level': 'int' object cannot be converted to 'PyString'"


# ---- mesh leaf ----

def test_random_meshes_match_struct_framing_and_f32_rounding_gives_one_leaf():
    rng = random.Random(11)
    for n in (0, 1, 7, 300):
        coords = [rng.uniform(-99999.0, 99999.0) for _ in range(3 * n)]
        indices = [rng.randrange(0, 2**31) for _ in range(rng.randrange(0, 40))]
        leaf = qc.entity_hash_mesh(coords, indices)
        assert leaf == mesh_oracle(coords, indices)
        rounded = list(struct.unpack(f"<{len(coords)}f", struct.pack(f"<{len(coords)}f", *coords)))
        assert qc.entity_hash_mesh(rounded, indices) == leaf
        assert qc.entity_hash_mesh(tuple(coords), tuple(indices)) == leaf


def test_empty_mesh_is_tag_and_sixteen_zero_bytes():
    assert qc.entity_hash_mesh([], []) == sha(b"ql-geo/entity/mesh/v1", bytes(16))


@pytest.mark.parametrize("coords, indices, message", [
    ([0, 0, 99999.99], [], None),
    ([0, 0, -99999.99], [], None),
    ([0, 0, 99999.999], [], "coordinate 99999.999" + RANGE),
    ([0, 0, 100000], [], "coordinate 100000" + RANGE),
    ([1e300, 0, 0], [], "coordinate 1" + "0" * 300 + RANGE),
    ([0, math.nan, 0], [], "coordinate NaN" + RANGE),
    ([0, 0], [], "coordinates length 2 is not a multiple of 3"),
    ([0, 0, 0], [2**31 - 1], None),
    ([0, 0, 0], [0, 1, 2, 3], None),
    ([0, 0, 0], [0, 2**31], "index 2147483648 " + PORTABLE),
    # coordinates are checked whole before any index
    ([0, 0, 1e6], [2**31], "coordinate 1000000" + RANGE),
])
def test_mesh_leaf_cases(coords, indices, message):
    if message is None:
        assert qc.entity_hash_mesh(coords, indices) == mesh_oracle(coords, indices)
    else:
        assert raises(ValueError, qc.entity_hash_mesh, coords, indices).startswith(message)


def test_mesh_argument_conversion():
    assert raises(TypeError, qc.entity_hash_mesh, "abc", []).startswith("argument 'coordinates': ")
    assert raises(TypeError, qc.entity_hash_mesh, [0, "x", 0], []).startswith("argument 'coordinates': ")
    assert raises(TypeError, qc.entity_hash_mesh, [], [1.5]).startswith("argument 'indices': ")
    with pytest.raises(OverflowError):
        qc.entity_hash_mesh([], [2**32])
    with pytest.raises(OverflowError):
        qc.entity_hash_mesh([], [-1])


def test_a_conversion_that_empties_the_list_is_memory_safe():
    victim = [0.0] * 6

    class Evil:
        def __float__(self):
            victim.clear()
            return 1.0

    victim[1] = Evil()
    # the list shrank while it was read: only what was read counts (two values here)
    assert raises(ValueError, qc.entity_hash_mesh, victim, []) == "coordinates length 2 is not a multiple of 3"


# ---- instances leaf ----

def test_instances_match_struct_and_keep_raw_bits():
    rng = random.Random(3)
    values = [rng.uniform(-1e6, 1e6) for _ in range(40)]
    leaf = qc.entity_hash_instances("oak", values, "veg-2")
    assert leaf == instances_oracle("oak", values, "veg-2")
    assert qc.entity_hash_instances("oak", [], "veg-2") == instances_oracle("oak", [], "veg-2")
    assert qc.entity_hash_instances("oak", [0.0] * 4, "v") != qc.entity_hash_instances("oak", [-0.0] + [0.0] * 3, "v")
    assert qc.entity_hash_instances("pine", values, "veg-2") != leaf
    assert qc.entity_hash_instances("oak", values, "veg-3") != leaf
    assert qc.entity_hash_instances("é", [1, 2, 3, 4], "") == instances_oracle("é", [1, 2, 3, 4], "")


@pytest.mark.parametrize("values, detail", [
    ([1.0] * 5, "5 instance values is not a whole number of trees (wire stride is 4 f64: [scale_xy, scale_z, tx, ty])"),
    ([1.0] * 6 + [math.nan, 1.0], "instance value 6 is NaN, which has no canonical byte form"),
    ([math.inf] + [1.0] * 3, "instance value 0 is inf, which has no canonical byte form"),
    ([1.0] * 3 + [-math.inf], "instance value 3 is -inf, which has no canonical byte form"),
    # the stride is judged before any value
    ([math.nan] * 3, "3 instance values is not a whole number of trees (wire stride is 4 f64: [scale_xy, scale_z, tx, ty])"),
])
def test_instances_refusals(values, detail):
    assert raises(ValueError, qc.entity_hash_instances, "t", values, "v") == nh(detail)


def test_instances_argument_order():
    assert raises(TypeError, qc.entity_hash_instances, 1, "x", 2).startswith("argument 'template': ")
    assert raises(TypeError, qc.entity_hash_instances, "t", "x", 2).startswith("argument 'tuples': ")
    assert raises(TypeError, qc.entity_hash_instances, "t", [], 2).startswith("argument 'registry_version': ")


# ---- ground-layer leaves ----

SQUARE = [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]
MIXED = {
    "type": "FeatureCollection",
    "features": [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [5, 5]}},
        {"type": "Feature", "id": 7, "properties": {"a": 1},
         "geometry": {"type": "Polygon", "coordinates": [[[16.25, 48.5, 3], [16.5, 48.5], [16.5, 48.75], [-0.0, 1e300]],
                                                         [[1, 2]], []]}},
        "not a feature",
        {"type": "Feature", "geometry": {"type": "MultiPolygon",
                                         "coordinates": [SQUARE, [[[9007199254740993, -3]], [[]]], []]}},
        {"type": "Feature", "geometry": None},
        {"type": "Feature", "geometry": {"type": "polygon", "coordinates": "ignored"}},
    ],
}


def test_ground_leaf_matches_a_transcription_of_the_byte_format():
    text = json.dumps(MIXED)
    assert qc.entity_hash_ground_layer("asphalt", text) == ground_oracle("asphalt", MIXED)
    assert qc.entity_hash_ground_layer("water", text) != qc.entity_hash_ground_layer("asphalt", text)
    empty = '{"type": "FeatureCollection", "features": []}'
    assert qc.entity_hash_ground_layer("grass", empty) == ground_oracle("grass", {"features": []})
    assert qc.entity_hash_ground_layer("grass", '{"features": []}') == qc.entity_hash_ground_layer("grass", empty)


def leaf_of(geometries, material="m"):
    return qc.entity_hash_ground_layer(material, json.dumps(
        {"features": [{"type": "Feature", "geometry": g} for g in geometries]}))


def test_ground_leaf_invariances():
    poly = {"type": "Polygon", "coordinates": SQUARE}
    base = leaf_of([poly])
    assert leaf_of([{"type": "MultiPolygon", "coordinates": [SQUARE]}]) == base
    assert leaf_of([poly, {"type": "Point", "coordinates": [0, 0]}, {"type": "LineString", "coordinates": []}]) == base
    for zero in ("0", "0.0", "-0", "-0.0"):
        a = qc.entity_hash_ground_layer("m", '{"features":[{"geometry":{"type":"Polygon","coordinates":[[[%s,1]]]}}]}' % zero)
        assert a == leaf_of([{"type": "Polygon", "coordinates": [[[0.0, 1.0]]]}])
    other = {"type": "Polygon", "coordinates": [[[2, 2]]]}
    assert leaf_of([poly, other]) != leaf_of([other, poly])


@pytest.mark.parametrize("collection, detail", [
    ({"type": "FeatureCollection"}, 'ground layer "m\\n": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection'),
    ({"features": {}}, 'ground layer "m\\n": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection'),
    ([], 'ground layer "m\\n": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection'),
    # the presence pass runs before anything is hashed: an earlier malformed feature loses
    ({"features": [{"geometry": {"type": "Polygon", "coordinates": 5}},
                   {"geometry": {"type": "MultiPolygon"}}]},
     'ground layer "m\\n": a polygonal feature has no `geometry.coordinates`'),
    ({"features": [{"geometry": {"type": "Point", "coordinates": 1}},
                   {"geometry": {"type": "Polygon", "coordinates": [5]}}]},
     'ground layer "m\\n" feature 0: a ring is not a position array'),
    ({"features": [{"geometry": {"type": "MultiPolygon", "coordinates": {}}}]},
     'ground layer "m\\n" feature 0: MultiPolygon coordinates are not an array'),
    ({"features": [{"geometry": {"type": "MultiPolygon", "coordinates": [SQUARE, 3]}}]},
     'ground layer "m\\n" feature 0: a polygon part is not a ring array'),
    ({"features": [{"geometry": {"type": "Polygon", "coordinates": SQUARE}},
                   {"geometry": {"type": "Polygon", "coordinates": [[7]]}}]},
     'ground layer "m\\n" feature 1: a position is not an array'),
    ({"features": [{"geometry": {"type": "Polygon", "coordinates": [[[1, "x"]]]}}]},
     'ground layer "m\\n" feature 0: position component "x" is not a number'),
    ({"features": [{"geometry": {"type": "Polygon", "coordinates": [[[None]]]}}]},
     'ground layer "m\\n" feature 0: position component null is not a number'),
    ({"features": [{"geometry": {"type": "Polygon", "coordinates": [[[{"a": [1, True]}]]]}}]},
     'ground layer "m\\n" feature 0: position component {"a":[1,true]} is not a number'),
])
def test_ground_leaf_refusals(collection, detail):
    assert raises(ValueError, qc.entity_hash_ground_layer, "m\n", json.dumps(collection)) == nh(detail)


@pytest.mark.parametrize("fn, args, label", [
    (qc.entity_hash_ground_layer, ("m", "{"), "collection_json"),
    (qc.ground_material_leaves, ("[1] x",), "layers_json"),
    (qc.ground_materials_layer_hash, ("",), "layers_json"),
])
def test_unreadable_json_names_its_label(fn, args, label):
    msg = raises(ValueError, fn, *args)
    assert msg.startswith(label + " is not valid JSON: ")
    assert " at line 1 column " in msg


def test_reader_texts_exactly():
    assert raises(ValueError, qc.ground_materials_layer_hash, "{") == \
        "layers_json is not valid JSON: EOF while parsing an object at line 1 column 1"
    assert raises(ValueError, qc.ground_material_leaves, "{} x") == \
        "layers_json is not valid JSON: trailing characters at line 1 column 4"


def test_materials_object_leaves_and_layer_hash():
    poly = {"features": [{"geometry": {"type": "Polygon", "coordinates": SQUARE}}]}
    layers = {"water": poly, "asphalt": MIXED, "\u00e9t\u00e9": {"features": []}, "asph": poly}
    text = json.dumps(layers)
    names = sorted(layers, key=lambda k: k.encode())
    leaves = [ground_oracle(k, layers[k]) for k in names]
    assert qc.ground_material_leaves(text) == leaves
    assert qc.ground_materials_layer_hash(text) == compose_oracle(leaves)
    reordered = json.dumps(dict(reversed(list(layers.items()))))
    assert qc.ground_materials_layer_hash(reordered) == qc.ground_materials_layer_hash(text)
    assert qc.ground_material_leaves(reordered) == leaves
    assert qc.ground_materials_layer_hash("{}") == qc.compose_hash([])
    assert qc.ground_material_leaves("{}") == []


def test_materials_object_refusals():
    assert raises(ValueError, qc.ground_materials_layer_hash, "[]") == \
        nh("ground-materials is not a JSON object keyed by material name")
    bad = json.dumps({"a": {"features": []}, "b": {"type": "FeatureCollection"}})
    assert raises(ValueError, qc.ground_material_leaves, bad) == \
        nh('ground layer "b": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection')
    assert raises(TypeError, qc.ground_materials_layer_hash, b"{}") == \
        "argument 'layers_json': 'bytes' object cannot be converted to 'PyString'"
    assert raises(TypeError, qc.entity_hash_ground_layer, "m", b"{}").startswith("argument 'collection_json': ")


# ---- merged terrain ----

def merge_oracle(entries):
    def key(e):
        c, i = e
        bits = [struct.unpack("<Q", struct.pack("<d", x))[0] for x in c]
        return (mesh_oracle(c, i).encode(), bits, i)
    out_c, out_i = [], []
    for c, i in sorted(entries, key=key):
        off = len(out_c) // 3
        out_c += c
        out_i += [x + off for x in i]
    return out_c, out_i


def test_merged_terrain_of_three_patches_in_any_order():
    rng = random.Random(5)
    patches = []
    for n in (3, 4, 5):
        c = [float(rng.uniform(-500, 500)) for _ in range(3 * n)]
        i = [rng.randrange(0, n) for _ in range(6)]
        patches.append((c, i))
    expected = merge_oracle(patches)
    leaf = mesh_oracle(*expected)
    for order in ([0, 1, 2], [2, 1, 0], [1, 2, 0]):
        entries = [patches[k] for k in order]
        assert qc.merge_terrain_mesh(entries) == expected
        assert qc.merge_terrain_leaf(entries) == leaf
    # coordinates are copied exactly, never narrowed
    assert qc.merge_terrain_mesh([patches[0]]) == (patches[0][0], patches[0][1])


def test_merge_orders_equal_leaves_by_coordinate_bits():
    a = ([1.0, 2.0, 3.0], [0])
    b = ([1.0 + 2**-40, 2.0, 3.0], [0])  # same f32 leaf, different f64 bits
    c = ([-0.0, 0.0, 0.0], [0])
    d = ([0.0, 0.0, 0.0], [0])          # same leaf as c; +0.0 sorts before -0.0
    for entries in ([a, b], [b, a]):
        assert qc.merge_terrain_mesh(entries) == ([1.0, 2.0, 3.0, 1.0 + 2**-40, 2.0, 3.0], [0, 1])
    merged = qc.merge_terrain_mesh([c, d])
    assert [math.copysign(1, x) for x in merged[0][:3]] == [1, 1, 1]
    assert math.copysign(1, merged[0][3]) == -1
    assert merged == qc.merge_terrain_mesh([d, c])


def test_merge_patch_without_indices_shifts_later_offsets():
    lone = ([5.0, 5.0, 5.0, 6.0, 6.0, 6.0], [])
    tri = ([0.0, 0.0, 0.0], [0, 0, 0])
    c, i = qc.merge_terrain_mesh([lone, tri])
    assert (c, i) == merge_oracle([lone, tri])
    assert i in ([0, 0, 0], [2, 2, 2])


def test_merge_leaf_reapplies_the_packing_rules():
    # indices are not checked against the patch's own vertices, so a rebased index can reach 2^31:
    # the merge accepts it and the leaf of the merge refuses it
    first = ([0.0, 0.0, 0.0], [2**31 - 1])
    for k in range(1, 20):
        other = ([float(k)] * 3, [0])
        coords, indices = qc.merge_terrain_mesh([first, other])
        if 2**31 in indices:
            break
    else:
        pytest.fail("no patch sorted before the first")
    assert raises(ValueError, qc.merge_terrain_leaf, [first, other]).startswith("index 2147483648 " + PORTABLE)


def test_merge_refusals():
    assert raises(ValueError, qc.merge_terrain_mesh, []) == \
        nh("merge_terrain_mesh: no entries \u2014 represent a terrain-less scene as absence")
    assert raises(ValueError, qc.merge_terrain_leaf, []) == \
        nh("merge_terrain_mesh: no entries \u2014 represent a terrain-less scene as absence")
    # the first failing patch in input order, with its own leaf error
    assert raises(ValueError, qc.merge_terrain_mesh, [([0, 0, 0], []), ([0, 0, 1e5], []), ([0], [])]) == \
        "coordinate 100000" + RANGE
    assert raises(ValueError, qc.merge_terrain_mesh, [([0, 0], [])]) == "coordinates length 2 is not a multiple of 3"
    assert raises(TypeError, qc.merge_terrain_mesh, [[[0, 0, 0], [0]]]) == \
        "argument 'entries': 'list' object cannot be converted to 'PyTuple'"
    assert raises(TypeError, qc.merge_terrain_mesh, [([0, 0, 0], [0], [])]) == \
        "argument 'entries': expected tuple of length 2, but got tuple of length 3"
    assert raises(TypeError, qc.merge_terrain_mesh, "ab").startswith("argument 'entries': ")
    with pytest.raises(OverflowError):
        qc.merge_terrain_mesh([([0, 0, 0], [-1])])


# ---- geometry group hash ----

import base64  # noqa: E402

TRI = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0]


def b64f32(values):
    return base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode()


def b64f64(values):
    return base64.b64encode(struct.pack(f"<{len(values)}d", *values)).decode()


def test_group_hash_of_mesh_maps_in_either_wire_form():
    c2 = [0.1, 0.2, 0.3, 1.7, 0.0, 2.5, 3.0, 1.0, 0.0]
    plain = {"a": {"coordinates": TRI, "indices": [0, 1, 2]}, "b": {"coordinates": c2, "indices": [2, 1, 0]}}
    packed = {"x": {"coordinates_bin": b64f32(c2), "indices": [2, 1, 0]},
              "y": {"coordinates_bin": b64f32(TRI), "indices_bin": base64.b64encode(struct.pack("<3i", 0, 1, 2)).decode()}}
    leaves = [mesh_oracle(TRI, [0, 1, 2]), mesh_oracle(c2, [2, 1, 0])]
    want = compose_oracle(leaves)
    for name in ("geometries", "context-geometry", "ground-geometry"):
        assert qc.geometry_group_hash(name, json.dumps(plain)) == want
        assert qc.geometry_group_hash(name, json.dumps(packed)) == want
    # a mesh given twice counts twice
    twice = dict(plain, c={"coordinates": TRI, "indices": [0, 1, 2]})
    assert qc.geometry_group_hash("geometries", json.dumps(twice)) == compose_oracle(leaves + [leaves[0]])
    assert qc.geometry_group_hash("geometries", "{}") == qc.compose_hash([])
    assert qc.geometry_group_hash("ground-materials", "{}") == qc.compose_hash([])


def test_group_hash_of_instances_and_ground_materials():
    g1 = [1.0, 2.0, 3.0, 4.0, 1.5, 2.5, -3.0, -0.0]
    g2 = [0.5, 0.5, 10.0, 20.0]
    doc = {"registry-version": "veg-9", "note": 1, "groups": [
        {"template": "oak", "ids": ["t1", "t2"], "instances_bin": b64f64(g1), "extra": True},
        {"template": "pine", "ids": ["t3"], "instances_bin": b64f64(g2)}]}
    want = compose_oracle([instances_oracle("oak", g1, "veg-9"), instances_oracle("pine", g2, "veg-9")])
    assert qc.geometry_group_hash("vegetation-instances", json.dumps(doc)) == want
    layers = json.dumps({"asphalt": MIXED})
    assert qc.geometry_group_hash("ground-materials", layers) == qc.ground_materials_layer_hash(layers)
    for value in ("5", "[]", "{}", '{"a": 1}', "null"):
        assert qc.geometry_group_hash("vegetation", value) is None


NAN_BLOB = b64f64([1.0] * 6 + [math.nan, 1.0])


@pytest.mark.parametrize("name, value, message", [
    ("Geometries", "{}", nh('unknown geometry group "Geometries"')),
    ("geometries ", "{}", nh('unknown geometry group "geometries "')),
    ("buildings", "{", "group_json is not valid JSON: EOF while parsing an object at line 1 column 1"),
    ("geometries", "{\"a\": {\"coordinates\": [0, 0, 0]}} x", "group_json is not valid JSON: trailing characters at line 1 column 35"),
    ("geometries", "[]", nh("geometries is not a JSON object keyed by mesh id")),
    ("context-geometry", "5", nh("context-geometry is not a JSON object keyed by mesh id")),
    ("geometries", '{"m\\n": 5}', nh('geometries mesh "m\\n": missing coordinates / coordinates_bin')),
    ("geometries", '{"a": {"coordinates": [0, 0, 1e6], "indices": []}}', "coordinate 1000000" + RANGE),
    ("geometries", '{"a": {"coordinates": [0, 0, 0], "indices": [0, 0, 1]}}',
     nh('geometries mesh "a": index 1 out of range: the mesh has 1 vertices')),
    ("vegetation-instances", '{"groups": []}', nh("vegetation-instances has invalid wire shape: missing field `registry-version`")),
    ("vegetation-instances", '{"registry-version": 1, "groups": []}',
     nh("vegetation-instances has invalid wire shape: invalid type: integer `1`, expected a string")),
    ("vegetation-instances", '{"registry-version": "v"}', nh("vegetation-instances has invalid wire shape: missing field `groups`")),
    ("vegetation-instances", '{"registry-version": "v", "groups": [{"template": "t", "ids": ["a"]}]}',
     nh("vegetation-instances has invalid wire shape: missing field `instances_bin`")),
    ("vegetation-instances", json.dumps({"registry-version": "v", "groups": [
        {"template": "t", "ids": ["a", "b"], "instances_bin": base64.b64encode(bytes(96)).decode()}]}),
     "decoded *_bin blob is 96 bytes, above the configured decoded-byte limit of 64 bytes"),
    ("vegetation-instances", json.dumps({"registry-version": "v", "groups": [
        {"template": "t\"", "ids": ["a", "b"], "instances_bin": base64.b64encode(bytes(32)).decode()}]}),
     nh('vegetation-instances template "t\\"": instances_bin length 32 != 32 * 2 ids')),
    ("vegetation-instances", '{"registry-version": "v", "groups": [{"template": "t", "ids": ["a"], "instances_bin": "AAA"}]}',
     "invalid base64 in packed payload: Invalid input length: 3"),
    ("vegetation-instances", '{"registry-version": "v", "groups": [{"template": "t", "ids": ["a"], "instances_bin": "A==="}]}',
     "invalid base64 in packed payload: Invalid padding"),
    ("vegetation-instances", '{"registry-version": "v", "groups": [{"template": "t", "ids": ["a"], "instances_bin": "AA*A"}]}',
     "invalid base64 in packed payload: Invalid symbol 42, offset 2."),
    ("vegetation-instances", json.dumps({"registry-version": "v", "groups": [
        {"template": "t", "ids": ["a", "b"], "instances_bin": NAN_BLOB}]}),
     nh("instance value 6 is NaN, which has no canonical byte form")),
])
def test_group_hash_refusals(name, value, message):
    assert raises(ValueError, qc.geometry_group_hash, name, value) == message


def test_group_hash_argument_types():
    assert raises(TypeError, qc.geometry_group_hash, b"geometries", "{}") == \
        "argument 'group_name': 'bytes' object cannot be converted to 'PyString'"
    assert raises(TypeError, qc.geometry_group_hash, "geometries", b"{}") == \
        "argument 'group_json': 'bytes' object cannot be converted to 'PyString'"


class _LyingStr(str):
    def isascii(self):
        return True


def test_group_hash_text_is_read_alike_whether_ascii_or_not():
    # An ASCII text is read in place, any other through its UTF-8 copy; a str subclass cannot
    # steer which (its own isascii is never asked).
    plain = {"\u00e9": {"coordinates": TRI, "indices": [0, 1, 2]}}
    escaped = json.dumps(plain)
    raw = json.dumps(plain, ensure_ascii=False)
    assert escaped.isascii() and not raw.isascii()
    want = compose_oracle([mesh_oracle(TRI, [0, 1, 2])])
    for text in (escaped, raw, _LyingStr(raw), _LyingStr(escaped)):
        assert qc.geometry_group_hash("geometries", text) == want
    assert qc.config_hash(_LyingStr(raw)) == qc.config_hash(escaped)
    bad = '{"\u00e9": {"coordinates": [0, 0, 1e6], "indices": []}}'
    assert raises(ValueError, qc.geometry_group_hash, "geometries", _LyingStr(bad)) == \
        raises(ValueError, qc.geometry_group_hash, "geometries", bad) == "coordinate 1000000" + RANGE


def test_group_hash_of_a_repeated_mesh_id_keeps_its_first_place_and_last_mesh():
    tri = json.dumps({"coordinates": TRI, "indices": [0, 1, 2]})
    far = '{"coordinates": [0, 0, 1e6], "indices": []}'
    bad_index = '{"coordinates": [0, 0, 0], "indices": [0, 0, 1]}'
    leaf = mesh_oracle(TRI, [0, 1, 2])
    # a failing mesh replaced by a later one of the same id is never looked at
    text = '{"a": %s, "b": %s, "a": %s}' % (far, tri, tri)
    assert qc.geometry_group_hash("geometries", text) == compose_oracle([leaf, leaf])
    # of two failing meshes the one at the earlier place is reported, whatever their source order
    text = '{"a": %s, "b": %s, "a": %s}' % (tri, far, bad_index)
    assert raises(ValueError, qc.geometry_group_hash, "geometries", text) == \
        nh('geometries mesh "a": index 1 out of range: the mesh has 1 vertices')


def test_materials_text_with_a_repeated_name_keeps_the_last_layer():
    poly = {"features": [{"geometry": {"type": "Polygon", "coordinates": SQUARE}}]}
    text = '{"b": %s, "a": {"type": "x"}, "a": %s}' % (json.dumps(poly), json.dumps(MIXED))
    assert qc.ground_material_leaves(text) == [ground_oracle("a", MIXED), ground_oracle("b", poly)]
    # a reading fault anywhere wins over a shape fault in an earlier layer
    assert raises(ValueError, qc.ground_material_leaves, '{"a": {"type": "x"}, "b": [1,]}') == \
        "layers_json is not valid JSON: trailing comma at line 1 column 30"
    # the first failing layer in name order is reported
    bad = '{"z": {"type": "x"}, "y": {"features": 5}}'
    assert raises(ValueError, qc.ground_materials_layer_hash, bad) == \
        nh('ground layer "y": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection')
