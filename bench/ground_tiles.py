"""Ground materials over an area: ground_materials_compose_and_merge on 400 rectangles, 20,000
roads and 20,000 map areas beside ground_materials_compose_tiles + merge_and_clean_tile_layers on
the same input (goal >= 1.2x and a lower peak), and roads_normalize on 200,000 roads beside
json.loads + a Python loop + json.dumps (goal >= 5x).

    flock /tmp/bench.lock /usr/bin/python3 bench/ground_tiles.py
"""
import json
import os
import random
import subprocess
import sys

import benchlib
import quenlor_core as qc

GRID = 20  # 20 x 20 rectangles
STEP = 0.0025


def area_inputs(rng):
    tiles, roads = [], {}
    for i in range(GRID * GRID):
        x, y = 13.0 + (i % GRID) * STEP, 52.0 + (i // GRID) * STEP
        chunk = f"c{(i % GRID) // 2}-{(i // GRID) // 2}"
        tiles.append({"id": f"t{i}", "bbox": [x, y, x + STEP, y + STEP], "chunk": chunk})
    chunks = sorted({t["chunk"] for t in tiles})
    per_chunk = 20000 // len(chunks)
    for c in chunks:
        cx, cy = map(int, c[1:].split("-"))
        x0, y0 = 13.0 + cx * 2 * STEP, 52.0 + cy * 2 * STEP
        feats = []
        for k in range(per_chunk):
            x, y = x0 + rng.uniform(0, 2 * STEP), y0 + rng.uniform(0, 2 * STEP)
            coords = [[x, y], [x + rng.uniform(-3e-4, 3e-4), y + rng.uniform(-3e-4, 3e-4)]]
            feats.append({"type": "Feature", "id": f"way/{c}-{k}", "geometry": {"type": "LineString",
                          "coordinates": coords}, "properties": {"surface": None, "highway": rng.choice(
                              ["residential", "footway", "service"]), "name": None, "lanes": None}})
        roads[c] = {"type": "FeatureCollection", "features": feats}
    areas = []
    for k in range(20000):
        x, y = 13.0 + rng.uniform(0, GRID * STEP), 52.0 + rng.uniform(0, GRID * STEP)
        w, h = rng.uniform(5e-5, 6e-4), rng.uniform(5e-5, 6e-4)
        ot, cls = rng.choice([("land_use", "park"), ("water", "x"), ("land_cover", "sand"), ("land_use", "retail")])
        areas.append({"type": "Feature", "properties": {"overture_type": ot, "class": cls, "subtype": cls},
                      "geometry": {"type": "Polygon", "coordinates": [[[x, y], [x + w, y], [x + w, y + h],
                                                                        [x, y + h], [x, y]]]}})
    return json.dumps(roads), json.dumps({"type": "FeatureCollection", "features": areas}), json.dumps(tiles)


CLEAN = (52.025, 13.025, 1500.0)


def peak_of(mode, paths):
    """Peak resident growth of one call in a fresh interpreter that reads the documents from files
    (bytes; VmHWM, which starts afresh with the process image)."""
    code = ("import sys; sys.path.insert(0, %r); sys.path.insert(0, %r)\n"
            "import ground_tiles as g, quenlor_core as qc\n"
            "def hwm():\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:'))\n"
            "r, a, t = (open(p, 'rb').read() for p in %r)\n"
            "base = hwm()\n"
            "if %r == 'fused': qc.ground_materials_compose_and_merge(r, a, 13.0, 52.0, t, *g.CLEAN)\n"
            "else: qc.merge_and_clean_tile_layers(qc.ground_materials_compose_tiles(r, a, 13.0, 52.0, t), *g.CLEAN)\n"
            "print((hwm() - base) * 1024)\n") % (
        os.path.dirname(qc.__file__), os.path.dirname(os.path.abspath(__file__)), paths, mode)
    return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)


def raw_roads(rng, n):
    feats = []
    for i in range(n):
        x, y = 13.0 + rng.uniform(0, 0.1), 52.0 + rng.uniform(0, 0.1)
        props = {"@id": rng.choice([i, f"w{i}", None]), "highway": "residential", "surface": rng.choice(["asphalt", None]),
                 "name": f"Street {i}", "lanes": rng.choice(["2", 1, None]), "other_tags": '"maxspeed"=>"30"'}
        if rng.random() < 0.3:
            del props["surface"]
        feats.append({"type": "Feature", "properties": props, "geometry": {"type": "LineString", "coordinates": [
            [x, y], [x + 1e-4, y + 2e-4], [x + 3e-4, y + 2.5e-4]]}})
    return json.dumps({"type": "FeatureCollection", "features": feats})


def py_normalize(text):
    out = []
    for f in json.loads(text)["features"]:
        p = f.get("properties") if isinstance(f, dict) else None
        p = p if isinstance(p, dict) else None
        if p is None or "@id" not in p:
            rid = "0"
        else:
            v = p["@id"]
            rid = v if isinstance(v, str) else "None" if v is None else json.dumps(v, separators=(",", ":"))
        g = f.get("geometry") if isinstance(f, dict) else None
        out.append({"type": "Feature", "id": "way/" + rid, "geometry": g if g is not None else {},
                    "properties": {k: (p.get(k) if p else None) for k in ("surface", "highway", "name", "lanes")}})
    return json.dumps({"type": "FeatureCollection", "features": out}, separators=(",", ":"), ensure_ascii=False)


def main():
    load = os.getloadavg()[0]
    r, a, t = area_inputs(random.Random(5))
    fused = qc.ground_materials_compose_and_merge(r, a, 13.0, 52.0, t, *CLEAN)
    ref = qc.merge_and_clean_tile_layers(qc.ground_materials_compose_tiles(r, a, 13.0, 52.0, t), *CLEAN)
    assert fused == ref, "fused result differs"
    x, y = benchlib.compare(lambda: qc.ground_materials_compose_and_merge(r, a, 13.0, 52.0, t, *CLEAN),
                            lambda: qc.merge_and_clean_tile_layers(qc.ground_materials_compose_tiles(r, a, 13.0, 52.0, t),
                                                                   *CLEAN), rounds=3)
    print(f"400 rectangles, 20000 roads, 20000 areas ({(len(r) + len(a)) / 1e6:.1f} MB in)")
    print(f"ground_materials_compose_and_merge          {x.text()}")
    print(f"compose_tiles + merge_and_clean_tile_layers {y.text()}")
    print(f"speed-up {y.median / x.median:.2f}x (goal >= 1.2x)")
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, text in zip("rat", (r, a, t)):
            paths.append(os.path.join(d, name + ".json"))
            with open(paths[-1], "w") as f:
                f.write(text)
        pf, pt = peak_of("fused", paths), peak_of("tiled", paths)
    print(f"peak growth: fused {pf / 1e6:.0f} MB, tiled + merge {pt / 1e6:.0f} MB")

    text = raw_roads(random.Random(9), 200_000)
    assert json.loads(qc.roads_normalize(text)) == json.loads(py_normalize(text))
    x, y = benchlib.compare(lambda: qc.roads_normalize(text), lambda: py_normalize(text), rounds=5)
    print(f"roads_normalize on 200000 roads ({len(text) / 1e6:.0f} MB)  {x.text()}")
    print(f"json.loads + Python + json.dumps          {y.text()}")
    print(f"speed-up {y.median / x.median:.1f}x (goal >= 5x); load {load:.1f} -> {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
