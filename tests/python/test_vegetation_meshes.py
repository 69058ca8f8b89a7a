"""vegetation_points_to_meshes: tree templates scaled and placed per tree, from a client registry."""
import json
import math
import random
import struct

import pytest

import quenlor_core as qc

K = 0.017453292519943295
R = 6371000.0

TEMPLATE = {"mesh_id": 41, "coordinates": [0, 0, 0, 1, 0, 0, 0, 1, 2.5], "indices": [0, 1, 2]}
LEGACY = {"height": 12.0, "crownDiameter": 8.0, "mesh": TEMPLATE, "transmissivity": 0.3}
ARCH = {"height": 10.0, "crownDiameter": 5.0, "archetype": None,
        "mesh": {"mesh_id": -7, "coordinates": [-1, 0, 0, 1, 0, 0, 0, 0, 10], "indices": [0, 1, 2]}}
REGISTRY = json.dumps({"clientModels": {"legacy": LEGACY, "arch": ARCH}})


def meshes(features, lon=13.4, lat=52.5, registry=REGISTRY):
    return json.loads(qc.vegetation_points_to_meshes(json.dumps(features), lon, lat, registry))


def point(lon, lat, **props):
    return {"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]}, "properties": props}


def place(template, sxy, sz, lon, lat, rlon=13.4, rlat=52.5):
    """Steps 4-6 written out: the same operations in the same order."""
    c0 = math.cos(rlat * K)
    tx = (((lon - rlon) * K) * R) * c0 if lon is not None else 0.0
    ty = ((lat - rlat) * K) * R if lat is not None else 0.0
    out = []
    c = template
    for i in range(0, len(c), 3):
        out += [c[i] * sxy + tx, c[i + 1] * sxy + ty, c[i + 2] * sz + 0.0]
    return out


def bits(xs):
    return [struct.pack("<d", x) if x is not None else None for x in xs]


def test_dimension_keys():
    assert qc.vegetation_dimension_keys() == '["height","height_m","crownDiameter","diameter_crown","diameter_m","crown_m"]'
    with pytest.raises(TypeError):
        qc.vegetation_dimension_keys(1)


def test_empty_features():
    assert qc.vegetation_points_to_meshes("[]", 0, 0, REGISTRY) == "[]"
    with pytest.raises(ValueError, match="^empty vegetation registry$"):
        qc.vegetation_points_to_meshes("[]", 0, 0, "[]")
    with pytest.raises(ValueError, match="^empty vegetation registry$"):
        qc.vegetation_points_to_meshes("[]", 0, 0, json.dumps({"clientModels": [LEGACY]}))


def test_registry_reading():
    # A bare map; a first entry with a text height is skipped and the next is the default.
    reg = json.dumps({"bad": dict(LEGACY, height="12"), "arch": ARCH})
    [m] = meshes([point(13.4, 52.5)], registry=reg)
    assert m["mesh_id"] == -7
    assert m["coordinates"] == [-1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 10.0]
    # mesh_id written with a fraction is refused, so the entry is skipped.
    reg = json.dumps({"a": dict(LEGACY, mesh=dict(TEMPLATE, mesh_id=1.0)), "b": LEGACY})
    assert meshes([point(13.4, 52.5)], registry=reg)[0]["mesh_id"] == 41
    # An entry whose indices are not an array is not a model at all.
    reg = json.dumps({"a": dict(LEGACY, mesh=dict(TEMPLATE, indices={"a": 1})), "b": ARCH})
    with pytest.raises(ValueError, match="^vegetation model not found: a$"):
        meshes([point(13.4, 52.5, modelId="a")], registry=reg)


@pytest.mark.parametrize("props,message", [
    ({"modelId": 7}, "vegetation model not found: 7"),
    ({"modelId": "nope"}, "vegetation model not found: nope"),
    ({"modelId": [1, "a"]}, 'vegetation model not found: [1,"a"]'),
])
def test_model_not_found(props, message):
    with pytest.raises(ValueError) as e:
        meshes([point(13.4, 52.5), point(13.4, 52.5, **props)])
    assert str(e.value) == message


def test_model_choice_and_dimensions():
    feats = [
        {"type": "Feature"},                                        # default model, legacy fallbacks 6 x 4
        point(13.4, 52.5, modelId=None, height=" 12,5 M ", diameter_m="8m"),
        point(13.4, 52.5, modelId="legacy", height=-1, height_m=8, crown_m=0),
        point(13.4, 52.5, modelId="arch"),                          # archetype keeps its size
        point(13.4, 52.5, modelId="arch", height=0),
        point(13.4, 52.5, height="5mm", crownDiameter="12 ft"),
    ]
    out = meshes(feats)
    t = TEMPLATE["coordinates"]
    assert out[0]["coordinates"] == place(t, 4.0 / 8.0, 6.0 / 12.0, None, None)
    assert out[1]["coordinates"] == place(t, 8.0 / 8.0, 12.5 / 12.0, 13.4, 52.5)
    assert out[2]["coordinates"] == place(t, 4.0 / 8.0, 8.0 / 12.0, 13.4, 52.5)
    assert out[3]["coordinates"] == ARCH["mesh"]["coordinates"]
    assert out[4]["coordinates"] == ARCH["mesh"]["coordinates"]
    assert out[5]["coordinates"] == place(t, 0.5, 0.5, 13.4, 52.5)
    assert [m["mesh_id"] for m in out] == [41, 41, 41, -7, -7, 41]


def test_positions_as_strings():
    out = meshes([point(" 13.41 ", "52.5"), point("13,41", 52.5), {"geometry": {"coordinates": [13.41]}},
                  {"geometry": {"coordinates": [[13.41, 52.5]]}}])
    t = TEMPLATE["coordinates"]
    assert out[0]["coordinates"] == place(t, 0.5, 0.5, 13.41, 52.5)
    for m in out[1:]:
        assert m["coordinates"] == place(t, 0.5, 0.5, None, None)


@pytest.mark.parametrize("mesh,message", [
    (dict(TEMPLATE, coordinates=list(range(10))), "template coordinates length is not a multiple of 3"),
    (dict(TEMPLATE, indices=[0, 1]), "template indices length is not a multiple of 3"),
    (dict(TEMPLATE, indices=[0, 1.0, 2]), "template index is not u32"),
    (dict(TEMPLATE, indices=[0, -1, 2]), "template index is not u32"),
    (dict(TEMPLATE, indices=[0, 4294967296, 2]), "template index is not u32"),
    (dict(TEMPLATE, indices=[0, 3, 2]), "template index 3 out of range"),
])
def test_template_checks(mesh, message):
    reg = json.dumps({"ok": ARCH, "bad": dict(LEGACY, mesh=mesh)})
    assert len(meshes([point(13.4, 52.5)], registry=reg)) == 1  # the default model is fine
    with pytest.raises(ValueError) as e:
        meshes([point(13.4, 52.5), point(13.4, 52.5, modelId="bad")], registry=reg)
    assert str(e.value) == f"corrupt instances payload: {message}"


def test_transmissivity_and_infinite_dimension():
    out = meshes([point(13.4, 52.5, transmissivity=0.2), point(13.4, 52.5, transmissivity=None),
                  point(13.4, 52.5), point(13.4, 52.5, height="inf")])
    assert list(out[0]) == ["mesh_id", "coordinates", "indices", "transmissivity"]
    assert out[0]["transmissivity"] == 0.2 and out[1]["transmissivity"] is None
    assert "transmissivity" not in out[2]
    assert out[3]["coordinates"][8] is None  # z of the top vertex: infinite
    text = qc.vegetation_points_to_meshes(json.dumps([point(13.4, 52.5, height="inf")]), 13.4, 52.5, REGISTRY)
    assert ",null]" in text


def test_bytes_variant_and_argument_errors():
    feats = json.dumps([point(13.41, 52.51)])
    assert qc.vegetation_points_to_meshes_bytes(feats, 13.4, 52.5, REGISTRY) == \
        qc.vegetation_points_to_meshes(feats, 13.4, 52.5, REGISTRY).encode()
    with pytest.raises(TypeError, match="argument 'reference_lon'"):
        qc.vegetation_points_to_meshes(1, "x", "y", 1)
    with pytest.raises(TypeError, match="argument 'reference_lat'"):
        qc.vegetation_points_to_meshes(1, 1, "y", 1)
    with pytest.raises(TypeError, match="expected a document as str or bytes"):
        qc.vegetation_points_to_meshes(1, 1, 1, REGISTRY)
    with pytest.raises(ValueError, match="invalid type: map, expected a sequence at line 1 column 0"):
        qc.vegetation_points_to_meshes('{"features": []}', 1, 1, "{")
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        qc.vegetation_points_to_meshes("[" * 200 + "]" * 200, 1, 1, REGISTRY)


def test_repeated_registry_keys_stay_linear():
    reg = "{" + ",".join(f'"m":{json.dumps(LEGACY)}' for _ in range(100_000)) + "}"
    assert len(meshes([point(13.4, 52.5)], registry=reg)) == 1


def test_random_trees_bit_for_bit_and_parallel_equals_serial():
    rng = random.Random(103)
    feats = []
    for _ in range(2048):
        lon, lat = 13.4 + rng.uniform(-0.05, 0.05), 52.5 + rng.uniform(-0.05, 0.05)
        props = {"modelId": rng.choice(["legacy", "arch", None])}
        if rng.random() < 0.7:
            props["height"] = rng.uniform(2, 30)
        if rng.random() < 0.7:
            props["diameter_crown"] = rng.uniform(1, 15)
        feats.append(point(lon, lat, **props))
    out = meshes(feats, 13.41, 52.49)
    for f, m in zip(feats, out):
        p = f["properties"]
        model = ARCH if p["modelId"] == "arch" else LEGACY
        h = p.get("height", model["height"] if model is ARCH else 6.0)
        c = p.get("diameter_crown", model["crownDiameter"] if model is ARCH else 4.0)
        lon, lat = f["geometry"]["coordinates"]
        expected = place(model["mesh"]["coordinates"], c / model["crownDiameter"], h / model["height"], lon, lat,
                         13.41, 52.49)
        assert bits(m["coordinates"]) == bits(expected)
    alone = qc.vegetation_points_to_meshes(json.dumps(feats[:2047]), 13.41, 52.49, REGISTRY)
    together = qc.vegetation_points_to_meshes(json.dumps(feats), 13.41, 52.49, REGISTRY)
    assert together.startswith(alone[:-1] + ",")


_MESH_PEAK = r"""
import hashlib, json, random, sys
import quenlor_core as q
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
trees, route = int(sys.argv[1]), sys.argv[2]
rng = random.Random(7)
coords = [rng.uniform(-2, 2) for _ in range(1200)]
template = {"mesh_id": 3, "coordinates": coords, "indices": [i % 400 for i in range(1200)]}
registry = json.dumps({"clientModels": {"m": {"height": 6.0, "crownDiameter": 4.0, "mesh": template}}})
features = "[" + ",".join(["{}"] * trees) + "]"
call = q.vegetation_points_to_meshes if route == "str" else q.vegetation_points_to_meshes_bytes
with open("/proc/self/clear_refs", "w") as f:  # the peak starts afresh here
    f.write("5")
base = status("VmRSS:")
out = call(features, 13.4, 52.5, registry)
grown = status("VmHWM:") - base
data = out.encode() if route == "str" else out
print(len(data), grown, hashlib.sha256(data).hexdigest(), data.count(b'{"mesh_id":3,'))
"""


@pytest.mark.parametrize("route", ["str", "bytes"])
def test_many_empty_features_written_once(route):
    # One mesh per feature, so 20 KB of empty features give a 150 MB text; it is written once,
    # in pieces placed straight into the result, and the call's peak stays within 1.3 x the text
    # (it was over three times). Both routes give the same text.
    import hashlib
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _MESH_PEAK, "6500", route], capture_output=True, text=True, env=env,
                         check=True).stdout.split()
    size, grown, digest, count = int(out[0]), int(out[1]), out[2], int(out[3])
    assert count == 6500
    assert size > 100_000_000
    assert grown <= 1.3 * size, (grown, size)
    # The same text as the trees meshed a few at a time (each mesh is the template as given).
    one = qc.vegetation_points_to_meshes("[{}]", 13.4, 52.5, _mesh_registry())[1:-1]
    text = "[" + ",".join([one] * 6500) + "]"
    assert hashlib.sha256(text.encode()).hexdigest() == digest


def _mesh_registry():
    rng = random.Random(7)
    coords = [rng.uniform(-2, 2) for _ in range(1200)]
    template = {"mesh_id": 3, "coordinates": coords, "indices": [i % 400 for i in range(1200)]}
    return json.dumps({"clientModels": {"m": {"height": 6.0, "crownDiameter": 4.0, "mesh": template}}})
