#!/usr/bin/env python3
"""Writes the two registries compiled into the module, as C++ raw string literals:

- src/ql_simprep/registry_baked/archetype_registry.inc: the four archetype templates, their meshes
  taken from the built module's archetype_meshes() (the builder in ql_simprep/archetypes), in the
  stored layout (two blanks per level, a final line feed);
- src/ql_simprep/registry_baked/legacy_registry.inc: the eight legacy species with deterministic
  stand-in meshes (each its listed vertex count and 300 triangles, the foot at the origin, inside
  the species' height and crown diameter), one blank per level, no final line feed. To be replaced
  by the owners' snapshot when it arrives.

    PYTHONPATH=build/python python3 scripts/gen_baked_registries.py          # write both
    PYTHONPATH=build/python python3 scripts/gen_baked_registries.py --check  # compare, exit 1 on change
"""
import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "src", "ql_simprep", "registry_baked")
DELIM = "ql"

ARCHETYPES = [
    # id, archetype, display name, transmissivity, evergreen, leaf-off transmissivity
    ("archetype-broadleaf", "broadleaf", "Broadleaf (archetype)", 0.03, False, 0.45),
    ("archetype-conifer", "conifer", "Conifer (archetype)", 0.03, True, None),
    ("archetype-columnar", "columnar", "Columnar (archetype)", 0.03, False, 0.45),
    ("archetype-palm", "palm", "Palm (archetype)", 0.3, True, None),
]

LEGACY = [
    # key, displayName, latinName, climate, leafType, leafCycles, height, heightRange, crown, crownRange, vertices
    ("3795bb49-f62b-509f-9aa8-66765647c586", "Stone Pine", "Pinus Pinea", "mediterranean", "needleleaved",
     ["evergreen"], 30.0, [12.0, 35.0], 33.2, [15.0, 35.0], 188),
    ("f9ca8f8f-116b-55cf-9fd0-2bda248c5fa4", "Pencil Tree", "Euphorbia Tirucallidis", "mediterranean", "leafless",
     ["evergreen", "semiDeciduous", "deciduous"], 9.0, [3.0, 15.0], 11.0, [5.0, 15.0], 170),
    ("a755836f-5629-581e-a9a4-ab98bb583a80", "Mediterranean Cypress", "Cupressus Sempervirens", "mediterranean",
     "needleleaved", ["semiEvergreen"], 30.0, [20.0, 35.0], 7.5, [3.0, 12.0], 184),
    ("5b27aa70-595f-5891-ba03-1c7955195e4f", "Holm Oak", "Quercus Ilex", "mediterranean", "broadleaved",
     ["evergreen"], 15.0, [15.0, 25.0], 20.0, [15.0, 25.0], 182),
    ("d03f7bfd-c384-54ea-8a99-cc8d8362f63c", "European Larch", "Larix Decidua", "humidContinental", "needleleaved",
     ["deciduous"], 40.0, [25.0, 45.0], 30.0, [15.0, 25.0], 240),
    ("588e9740-4128-5397-b634-02d4c6ae42d1", "English Oak", "Quercus Robur", "oceanic", "broadleaved",
     ["deciduous"], 30.0, [20.0, 40.0], 27.0, [8.0, 30.0], 180),
    ("25cf7c1b-dd52-579b-a9a5-0443eac1a22a", "Bushwillow", "Combretum Collinum", "humidContinental", "broadleaved",
     ["semiDeciduous", "semiEvergreen"], 12.0, [4.0, 18.0], 9.7, [8.0, 15.0], 190),
    ("628c5a69-0d26-5a92-9a63-22af8d3ed634", "Bald Cypress", "Taxodium Distichum", "humidContinental",
     "needleleaved", ["semiDeciduous"], 40.0, [25.0, 50.0], 22.2, [15.0, 25.0], 182),
]
TRIANGLES = 300
TRUNK = 6


def archetype_text(qc):
    meshes = json.loads(qc.archetype_meshes())
    models = {}
    for mesh_id, (key, kind, name, trans, evergreen, leaf_off) in enumerate(ARCHETYPES):
        m = meshes[key]
        entry = {"category": "tree", "displayName": name, "height": m["height"], "crownDiameter": m["crown_diameter"],
                 "archetype": kind, "transmissivity": trans, "crown-base-fraction": m["crown_base_fraction"],
                 "evergreen": evergreen,
                 "mesh": {"mesh_id": mesh_id, "coordinates": m["coordinates"], "indices": m["indices"]}}
        if leaf_off is not None:
            entry["transmissivity-leaf-off"] = leaf_off
        models[key] = entry
    return json.dumps({"registry-version": "archetypes-2026-06-13", "clientModels": models}, indent=2) + "\n"


def stand_in_mesh(height, crown, vertices):
    """A trunk of two six-point rings under a crown of points on a spheroid (a golden-angle
    spiral); 12 trunk triangles and 288 crown triangles over the spiral's neighbours."""
    trunk_top = round(0.3 * height, 6)
    trunk_r = round(min(0.05 * crown, 0.6), 6)
    coords = []
    for z in (0.0, trunk_top):
        for k in range(TRUNK):
            a = k * 2 * math.pi / TRUNK
            coords += [round(trunk_r * math.cos(a), 6), round(trunk_r * math.sin(a), 6), z]
    n = vertices - 2 * TRUNK
    rxy, rz = 0.95 * crown / 2, 0.95 * (height - trunk_top) / 2
    cz = trunk_top + (height - trunk_top) / 2
    for i in range(n):
        t = (i + 0.5) / n
        cos_p = 1 - 2 * t
        sin_p = math.sqrt(max(0.0, 1 - cos_p * cos_p))
        a = i * 2.399963229728653
        coords += [round(rxy * sin_p * math.cos(a), 6), round(rxy * sin_p * math.sin(a), 6),
                   round(cz + rz * cos_p, 6)]
    indices = []
    for j in range(TRUNK):
        jn = (j + 1) % TRUNK
        indices += [j, jn, TRUNK + jn, j, TRUNK + jn, TRUNK + j]
    base = 2 * TRUNK
    for t in range(TRIANGLES - 2 * TRUNK):
        indices += [base + t % n, base + (t + 1) % n, base + (t + 1 + n // 2) % n]
    return coords, indices


def legacy_text():
    models = {}
    for key, name, latin, climate, leaf, cycles, h, h_range, c, c_range, v in LEGACY:
        coords, indices = stand_in_mesh(h, c, v)
        models[key] = {"category": "tree", "climate": climate, "crownDiameter": c, "crownDiameterRange": c_range,
                       "displayName": name, "height": h, "heightRange": h_range, "latinName": latin,
                       "leafType": leaf, "mesh": {"mesh_id": 0, "coordinates": coords, "indices": indices},
                       "leafCycles": cycles, "genusCode": latin.lower().replace(" ", "-")}
    return json.dumps(models, indent=1)


def literal(text):
    assert ")" + DELIM + '"' not in text
    return 'R"' + DELIM + "(" + text + ")" + DELIM + '"\n'


def unliteral(inc):
    head, tail = 'R"' + DELIM + "(", ")" + DELIM + '"\n'
    assert inc.startswith(head) and inc.endswith(tail)
    return inc[len(head):-len(tail)]


def texts():
    import quenlor_core as qc
    return {"archetype_registry.inc": archetype_text(qc), "legacy_registry.inc": legacy_text()}


def main(argv):
    check = "--check" in argv
    changed = []
    for name, text in texts().items():
        path = os.path.join(OUT_DIR, name)
        old = open(path, encoding="ascii").read() if os.path.exists(path) else None
        if old == literal(text):
            continue
        changed.append(name)
        if not check:
            with open(path, "w", encoding="ascii", newline="\n") as f:
                f.write(literal(text))
    if check and changed:
        print("out of date: " + ", ".join(changed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
