"""instances_from_points / expand_instances: trees as four exact doubles each, expanded to the meshes
that direct meshing computes."""
import base64
import json
import math
import random
import re
import struct

import pytest

import quenlor_core as qc

TEMPLATE = {"mesh_id": 41, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 2.5], "indices": [0, 1, 2]}
LEGACY = {"height": 12.0, "crownDiameter": 8.0, "mesh": TEMPLATE}
ARCH = {"height": 10.0, "crownDiameter": 5.0, "archetype": "broadleaf",
        "mesh": {"mesh_id": -7, "coordinates": [-1, 0, 0, 1, 0, 0, 0, 0, 10], "indices": [0, 1, 2]}}
BROKEN = {"height": 1.0, "crownDiameter": 1.0, "mesh": dict(TEMPLATE, indices=[0, 1, 9])}
REGISTRY = json.dumps({"clientModels": {"legacy": LEGACY, "arch": ARCH, "broken": BROKEN}})


def point(lon, lat, id_=None, **props):
    f = {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": props}
    if id_ is not None:
        f["id"] = id_
    return f


def make(features, version="1.2.0", registry=REGISTRY):
    return json.loads(qc.instances_from_points(json.dumps(features), 13.4, 52.5, registry, version))


def tuples(group):
    raw = base64.b64decode(group["instances_bin"])
    return [struct.unpack_from("<4d", raw, 32 * k) for k in range(len(raw) // 32)]


def expand(doc, version="1.2.0", registry=REGISTRY):
    return json.loads(qc.expand_instances(doc if isinstance(doc, str) else json.dumps(doc), registry, version))


def test_empty_features():
    doc = make([])
    assert doc == {"registry-version": "1.2.0", "groups": []}
    assert expand(doc) == {}
    with pytest.raises(ValueError) as e:
        expand(doc, "1.3.0")
    assert str(e.value) == "instances registry-version 1.2.0 != decoder 1.3.0 \u2014 refusing to place wrong-sized trees"


def test_groups_ids_and_scales():
    doc = make([point(13.4, 52.5, "a7", modelId="arch"), point(13.4, 52.5, 5), point(13.4, 52.5, modelId="arch"),
                point(13.41, 52.5)])
    assert [g["template"] for g in doc["groups"]] == ["arch", "legacy"]
    arch, legacy = doc["groups"]
    assert arch["ids"] == ["a7", "tree-2"] and legacy["ids"] == ["tree-1", "tree-3"]
    assert len(base64.b64decode(arch["instances_bin"])) == 64
    assert tuples(arch)[0] == (1.0, 1.0, 0.0, 0.0)
    assert tuples(legacy)[0] == (4.0 / 8.0, 6.0 / 12.0, 0.0, 0.0)
    assert tuples(legacy)[1][2] == (((13.41 - 13.4) * 0.017453292519943295) * 6371000.0) * math.cos(52.5 * 0.017453292519943295)


def doc_with(bin_text, ids, template="legacy"):
    return {"registry-version": "1.2.0", "groups": [{"template": template, "ids": ids, "instances_bin": bin_text}]}


@pytest.mark.parametrize("bin_text,ids,message", [
    (base64.b64encode(b"\0" * 31).decode(), ["a"], "instances_bin length 31 != 32 * 1 ids"),
    ("AAAA!AAA", ["a"], "bad instances_bin: Invalid symbol 33, offset 4."),
    ("!" * 4 + "A" * 40, ["a"], "bad instances_bin: Invalid symbol 33, offset 0."),
    (base64.b64encode(b"\0" * 32).decode().rstrip("="), ["a"], "bad instances_bin: Invalid input length: 43"),
    ("AAB=", ["a"], "bad instances_bin: Invalid last symbol 66, offset 2."),
    ("A===", [], "bad instances_bin: Invalid padding"),
])
def test_bad_instances_bin(bin_text, ids, message):
    with pytest.raises(ValueError) as e:
        expand(doc_with(bin_text, ids))
    assert str(e.value) == f"corrupt instances payload: {message}"


def test_missing_template_and_faulty_template():
    with pytest.raises(ValueError, match="^vegetation model not found: gone$"):
        expand(doc_with("", [], "gone"))
    doc = make([point(13.4, 52.5, modelId="broken")])
    with pytest.raises(ValueError, match=r"^corrupt instances payload: template index 9 out of range$"):
        expand(doc)
    with pytest.raises(ValueError, match=r"^corrupt instances payload: template index 9 out of range$"):
        expand(doc_with("", [], "broken"))


def test_one_id_in_two_groups_and_non_finite_tuples():
    two = base64.b64encode(struct.pack("<4d", 1.0, 1.0, 0.0, 0.0) * 2).decode()
    odd = base64.b64encode(struct.pack("<4d", math.inf, math.nan, 1.0, 2.0)).decode()
    doc = {"registry-version": "1.2.0", "groups": [
        {"template": "legacy", "ids": ["x", "y"], "instances_bin": two},
        {"template": "arch", "ids": ["x"], "instances_bin": odd}]}
    out = expand(doc)
    assert list(out) == ["x", "y"]
    assert out["x"]["mesh_id"] == -7
    assert out["x"]["coordinates"][0] is None and out["x"]["coordinates"][2] is None
    assert out["y"]["mesh_id"] == 41 and "transmissivity" not in out["y"]


@pytest.mark.parametrize("text,message", [
    ('{"groups": []}', "missing field `registry-version` at line 1 column 14"),
    ('{"registry-version": "1.2.0", "groups": [], "groups": []}', "duplicate field `groups` at line 1 column 52"),
    ('{"registry-version": 1, "groups": []}', "invalid type: integer `1`, expected a string at line 1 column 22"),
    ('{"registry-version": "1.2.0", "groups": [{"template": "legacy", "ids": []}]}',
     "missing field `instances_bin` at line 1 column 74"),
])
def test_document_faults_with_position(text, message):
    with pytest.raises(ValueError) as e:
        qc.expand_instances(text, REGISTRY, "1.2.0")
    assert str(e.value) == message


def test_positional_form_and_unknown_members():
    one = base64.b64encode(struct.pack("<4d", 1.0, 1.0, 0.0, 0.0)).decode()
    text = json.dumps(["1.2.0", [["legacy", ["p"], one], {"extra": 1, "template": "arch", "ids": [], "instances_bin": ""}]])
    assert list(expand(text)) == ["p"]


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'features_json'"):
        qc.instances_from_points(b"[]", 1, 1, REGISTRY, "v")
    with pytest.raises(TypeError, match="argument 'registry_version'"):
        qc.instances_from_points("[]", 1, 1, REGISTRY, None)
    with pytest.raises(TypeError, match="argument 'expected_registry_version'"):
        qc.expand_instances("{}", REGISTRY, 1)


def test_expansion_equals_direct_meshes_bit_for_bit():
    rng = random.Random(104)
    feats = []
    for i in range(5000):
        props = {"modelId": rng.choice(["legacy", "arch", None])}
        if rng.random() < 0.7:
            props["height"] = rng.choice([rng.uniform(2, 30), f"{rng.uniform(2, 30):.2f} m"])
        if rng.random() < 0.7:
            props["diameter_crown"] = rng.uniform(1, 15)
        feats.append(point(13.4 + rng.uniform(-0.05, 0.05), 52.5 + rng.uniform(-0.05, 0.05), f"t{i}", **props))
    direct = json.loads(qc.vegetation_points_to_meshes(json.dumps(feats), 13.41, 52.49, REGISTRY))
    doc = qc.instances_from_points(json.dumps(feats), 13.41, 52.49, REGISTRY, "1.2.0")
    expanded = json.loads(qc.expand_instances(doc, REGISTRY, "1.2.0"))
    for i, mesh in enumerate(direct):
        got = expanded[f"t{i}"]
        assert got["mesh_id"] == mesh["mesh_id"] and got["indices"] == mesh["indices"]
        assert [struct.pack("<d", x) for x in got["coordinates"]] == [struct.pack("<d", x) for x in mesh["coordinates"]]


# ---- built-in archetypes and baked registries ----

ARCHETYPE_IDS = ["archetype-broadleaf", "archetype-conifer", "archetype-columnar", "archetype-palm"]
STONE_PINE = "3795bb49-f62b-509f-9aa8-66765647c586"


def test_archetype_meshes_shape_and_counts():
    text = qc.archetype_meshes()
    assert isinstance(text, str) and text == qc.archetype_meshes() and " " not in text
    meshes = json.loads(text)
    assert list(meshes) == ARCHETYPE_IDS
    assert [len(meshes[k]["coordinates"]) for k in ARCHETYPE_IDS] == [117, 111, 117, 75]
    assert [len(meshes[k]["indices"]) for k in ARCHETYPE_IDS] == [198, 189, 198, 114]
    for k in ARCHETYPE_IDS:
        m = meshes[k]
        assert list(m) == ["coordinates", "indices", "height", "crown_diameter", "crown_base_fraction"]
        assert all(0 <= i < len(m["coordinates"]) // 3 for i in m["indices"])
        assert all(abs(round(c, 6) - c) == 0 for c in m["coordinates"])
    assert [(meshes[k]["height"], meshes[k]["crown_diameter"], meshes[k]["crown_base_fraction"])
            for k in ARCHETYPE_IDS] == [(12.0, 10.0, 0.4), (16.0, 6.0, 0.15), (14.0, 4.0, 0.2), (10.0, 6.0, 0.8)]
    assert text.startswith('{"archetype-broadleaf":{"coordinates":[0.6,0.0,0.0,')
    # every written number has at most six decimals and no exponent
    for num in re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", text):
        assert "e" not in num and len(num.split(".")[1]) <= 6


def vertex(mesh, i):
    return tuple(mesh["coordinates"][3 * i:3 * i + 3])


def test_archetype_vertices():
    meshes = json.loads(qc.archetype_meshes())
    b = meshes["archetype-broadleaf"]
    assert {vertex(b, i)[2] for i in range(6)} == {0.0} and {vertex(b, i)[2] for i in range(6, 12)} == {4.8}
    assert vertex(b, 12) == (0.0, 0.0, 0.0)
    assert vertex(b, 13 + 24) == (0.0, 0.0, 12.0) and vertex(b, 13 + 25) == (0.0, 0.0, 4.8)
    text = qc.archetype_meshes()
    segments = re.findall(r'"(archetype-[a-z]+)":\{"coordinates":\[([^\]]*)\]', text)
    raw = {k: v.split(",") for k, v in segments}
    for k, idx in [("archetype-broadleaf", [19, 27, 35]), ("archetype-columnar", [19, 27, 35]),
                   ("archetype-conifer", [20, 32])]:
        for i in idx:
            assert raw[k][3 * i] == "-0.0", (k, i)
    assert all(x != "-0.0" for x in raw["archetype-palm"])
    c = meshes["archetype-conifer"]
    assert math.hypot(*vertex(c, 11 + 12)[:2]) == pytest.approx(1.664354, abs=1e-6)
    assert vertex(c, 11 + 12)[0] == 1.664354
    # faces: every trunk triangle index is within its part
    assert meshes["archetype-palm"]["indices"][-3:] == [13 + 11, 13 + 1, 13 + 10]


def test_legacy_registry_text():
    assert qc.vegetation_registry_version() == "1.2.0"
    text = qc.vegetation_registry()
    assert text == qc.vegetation_registry() and not text.endswith("\n")
    models = json.loads(text)
    assert len(models) == 8 and next(iter(models)) == STONE_PINE
    assert text == json.dumps(models, indent=1)  # one blank per level, shortest float digits
    fields = ["category", "climate", "crownDiameter", "crownDiameterRange", "displayName", "height", "heightRange",
              "latinName", "leafType", "mesh", "leafCycles", "genusCode"]
    counts = [188, 170, 184, 182, 240, 180, 190, 182]
    for (key, m), n in zip(models.items(), counts):
        assert list(m) == fields and list(m["mesh"]) == ["mesh_id", "coordinates", "indices"]
        assert m["mesh"]["mesh_id"] == 0 and len(m["mesh"]["coordinates"]) == 3 * n
        assert len(m["mesh"]["indices"]) == 900 and max(m["mesh"]["indices"]) < n
        assert m["genusCode"] == m["latinName"].lower().replace(" ", "-")
        xyz = m["mesh"]["coordinates"]
        assert min(xyz[2::3]) >= 0 and max(xyz[2::3]) <= m["height"]
        assert max(math.hypot(x, y) for x, y in zip(xyz[0::3], xyz[1::3])) <= m["crownDiameter"] / 2
        assert all(isinstance(v, float) for v in xyz)
    larch = models["d03f7bfd-c384-54ea-8a99-cc8d8362f63c"]
    assert larch["crownDiameter"] == 30.0 and larch["crownDiameterRange"] == [15.0, 25.0]


def test_composite_document():
    text = qc.vegetation_registry_document()
    assert text == qc.vegetation_registry_document()
    doc = json.loads(text)
    assert list(doc) == ["version", "clientModels"] and doc["version"] == "1.3.0"
    keys = list(doc["clientModels"])
    assert len(keys) == 12 and keys[:4] == ARCHETYPE_IDS and keys[4] == STONE_PINE
    meshes = json.loads(qc.archetype_meshes())
    for k in ARCHETYPE_IDS:
        assert doc["clientModels"][k]["mesh"]["coordinates"] == meshes[k]["coordinates"]
        assert doc["clientModels"][k]["mesh"]["indices"] == meshes[k]["indices"]
    assert doc["clientModels"][STONE_PINE] == json.loads(qc.vegetation_registry())[STONE_PINE]
    broad = doc["clientModels"]["archetype-broadleaf"]
    assert list(broad) == ["category", "displayName", "height", "crownDiameter", "archetype", "transmissivity",
                           "crown-base-fraction", "evergreen", "mesh", "transmissivity-leaf-off"]
    assert "registry-version" not in text


def test_archetype_registry_is_the_builders():
    import importlib.util
    import os
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    spec = importlib.util.spec_from_file_location("gen", os.path.join(root, "scripts", "gen_baked_registries.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    for name, text in gen.texts().items():
        with open(os.path.join(root, "src", "ql_simprep", "registry_baked", name), encoding="ascii") as f:
            assert gen.unliteral(f.read()) == text, name
    assert len(gen.archetype_text(qc)) == 18512


def test_baked_functions_take_no_arguments():
    for fn in (qc.archetype_meshes, qc.vegetation_registry, qc.vegetation_registry_version,
               qc.vegetation_registry_document):
        with pytest.raises(TypeError):
            fn(1)
        with pytest.raises(TypeError):
            fn(x=1)


def test_instances_over_the_composite_registry():
    registry = qc.vegetation_registry_document()
    feats = json.dumps([point(13.4, 52.5, "a"), point(13.41, 52.5, "b", modelId=STONE_PINE),
                        point(13.4, 52.51, "c", modelId="archetype-palm", height=5.0)])
    doc = qc.instances_from_points(feats, 13.4, 52.5, registry, qc.vegetation_registry_version())
    expanded = json.loads(qc.expand_instances(doc, registry, "1.2.0"))
    direct = json.loads(qc.vegetation_points_to_meshes(feats, 13.4, 52.5, registry))
    assert [expanded[k]["coordinates"] for k in "abc"] == [d["coordinates"] for d in direct]


def test_streamed_features_read_as_the_tree_reads_them():
    # repeated keys keep their last value; coordinates may be number texts; odd shapes fall back
    feats = ('[{"id": "x", "id": 5, "geometry": {"coordinates": [1, 2]}, "geometry": {"coordinates": [" 13.41 ", 52.5]},'
             ' "properties": {"height": 3}, "properties": {"height": 9, "height": 7}},'
             ' {"id": 1, "id": "k", "geometry": {"coordinates": [13.4, 52.5], "coordinates": [13.4]}},'
             ' {"geometry": [13.4, 52.5], "properties": [1]}, 5, "s", null,'
             ' {"geometry": {"coordinates": [13.40001, "x", 3]}, "properties": {"modelId": "arch", "modelId": null}}]')
    doc = qc.instances_from_points(feats, 13.4, 52.5, REGISTRY, "1.2.0")
    groups = json.loads(doc)["groups"]
    assert [g["ids"] for g in groups] == [["tree-0", "k", "tree-2", "tree-3", "tree-4", "tree-5", "tree-6"]]
    expanded = json.loads(qc.expand_instances(doc, REGISTRY, "1.2.0"))
    direct = json.loads(qc.vegetation_points_to_meshes(feats, 13.4, 52.5, REGISTRY))
    assert [expanded[k]["coordinates"] for k in groups[0]["ids"]] == [d["coordinates"] for d in direct]
    with pytest.raises(ValueError, match="at line 1 column"):
        qc.instances_from_points('[{"properties": {"modelId": "nope"}}, {]', 13.4, 52.5, REGISTRY, "1.2.0")
    with pytest.raises(ValueError, match="invalid type"):
        qc.instances_from_points('{"a": 1}', 13.4, 52.5, REGISTRY, "1.2.0")
