"""The module's main road on the sample data in examples/data.

A host cuts its area into tiles, hands the site's buildings to them (step 0), then prepares one
tile of a site for upload and reads the service's answers:
1. re-anchors the site document from the site's local metre frame into the tile's frame,
2. cleans the building meshes (welding, winding, outward orientation) and places facade sensors
   on them (frames, exact count, sensor layout identity),
3. packs every mesh for the JSON wire and writes the upload archive with its SHA-256 identity,
4. opens a downloaded result archive (its colour range measured and the grid rendered to
   examples/out/area.png) and decodes a wind-comfort grid answer,
5. hashes the request's geometry groups and plans which travel inline or as an upload,
6. decodes a downloaded facade/roof surface result and stores it as a schema-2 surface frame.
Later steps read map footprints (9), trees (10), an interior daylight request counted floor by
floor and split into parts (11), a map-data file by byte ranges (12), a weather file (13) and the
ground materials of an area with the map-data files it needs (14).
Stages whose functions are not built yet are skipped, so the demo always shows the longest
road built so far.
"""
import gzip
import hashlib
import json
import os
import struct
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(_here, "..", "build", "python"))

import quenlor_core as q  # noqa: E402

DATA = os.path.join(_here, "data")
SITE_FRAME = (8.5402, 47.3686)   # lon, lat of the site's local origin
TILE_FRAME = (8.5411, 47.3691)   # lon, lat of the tile's local origin


def has(*names):
    return all(hasattr(q, n) for n in names)


def signed_volume(coords, indices):
    v = 0.0
    for i in range(0, len(indices), 3):
        a, b, c = (coords[3 * k:3 * k + 3] for k in indices[i:i + 3])
        v += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
              + a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0
    return v


def main():
    print(f"quenlor_core {q.__core_version__}: {len(q.__all__) - 1} names registered")
    with open(os.path.join(DATA, "site.json"), "rb") as f:
        site = f.read()
    _area_tiles(site)
    _site_handle(site)
    _tile_results()
    _host_rules(site)

    if has("frame_reanchor"):
        tile_doc = q.frame_reanchor(site, *SITE_FRAME, *TILE_FRAME)
        tile = json.loads(tile_doc)
        x0 = json.loads(site)["b-001"]["coordinates"][0]
        x1 = tile["b-001"]["coordinates"][0]
        print(f"\n1. re-anchored {len(site)} bytes into the tile frame: b-001 x {x0} -> {x1!r}")
    else:
        tile = json.loads(site)

    buildings = {k: v for k, v in tile.items() if k.startswith("b-")}
    if has("clean_meshes"):
        ids = list(buildings)
        coords, vert_offsets, indices, face_offsets = [], [0], [], [0]
        for i in ids:
            coords += buildings[i]["coordinates"]
            indices += buildings[i]["indices"]
            vert_offsets.append(len(coords) // 3)
            face_offsets.append(len(indices) // 3)
        packed = (struct.pack(f"<{len(coords)}d", *coords), struct.pack(f"<{len(vert_offsets)}I", *vert_offsets),
                  struct.pack(f"<{len(indices)}I", *indices), struct.pack(f"<{len(face_offsets)}I", *face_offsets))
        cleaned = _unpack_clean_meshes(q.clean_meshes(*packed, dtype="f64"), ids)
        print("\n2. cleaned", len(ids), "building meshes")
        for i in ids:
            before = signed_volume(buildings[i]["coordinates"], buildings[i]["indices"])
            c, f = cleaned.get(i, (buildings[i]["coordinates"], buildings[i]["indices"]))
            print(f"   {i}: signed volume {before:+.1f} m3 -> {signed_volume(c, f):+.1f} m3")
            buildings[i] = {"coordinates": c, "indices": f}

    if has("synthesize_surfaces", "count_surfaces"):
        geoms = json.dumps(buildings)
        out = q.synthesize_surfaces(geoms, "facades", 2.0, 0.1, 20000, return_buffers=True)
        n = len(out["points"]) // 24
        exact = q.count_surfaces(geoms, "facades", 2.0, 0.1, 10_000_000)
        print(f"\n2b. facade sensors at 2 m: {n} sensors (exact count {exact}) on {len(out['frames'])} frames")
        for f in out["frames"][:4]:
            print(f"   {f['key']}: {f['nu']} x {f['nv']} cells, u {[round(x, 3) for x in f['u_axis']]}")
        print(f"   sensor layout hash {out['sensor_layout_hash']}")

    if has("pack_mesh", "recenter_f32", "zip_payload_json"):
        wire = {}
        for i, mesh in buildings.items():
            centroid, local = q.recenter_f32(mesh["coordinates"])
            blobs = q.pack_mesh(local, mesh["indices"])
            wire[i] = {"origin": list(centroid), **blobs}
        payload = json.dumps({"buildings": wire}, sort_keys=True, separators=(",", ":")).encode()
        archive = q.zip_payload_json(payload)
        print(f"\n3. packed {len(wire)} meshes; payload {len(payload)} bytes, archive {len(archive)} bytes")
        print(f"   upload identity sha256:{hashlib.sha256(archive).hexdigest()}")
        if has("canonical_metadata_json"):
            meta = q.canonical_metadata_json(json.dumps({"tile": "r0c0", "origin": TILE_FRAME, "meshes": len(wire)}),
                                             max_bytes=1024, max_depth=4)
            print(f"   frame metadata {meta.decode()}")

    if has("decode_result_archive"):
        with open(os.path.join(DATA, "result_tile.json.gz"), "rb") as f:
            grid = q.decode_result_archive(f.read())
        values = struct.unpack(f"<{len(grid['data']) // 8}d", grid["data"])
        finite = [v for v in values if v == v]
        print(f"\n4. result archive: {grid['kind']} grid {grid['shape']}, legend {grid['min_legend']}..{grid['max_legend']}, "
              f"{len(finite)} cells, mean {sum(finite) / len(finite):.3f}")
        if has("legend_range", "grid_to_png"):
            _render_area_png(grid)
    if has("decode_grid_response"):
        with open(os.path.join(DATA, "wind_comfort_response.json")) as f:
            wind = q.decode_grid_response(f.read())
        legend = wind["legend"]
        codes = wind["data"]
        labels = [legend[c] if c < len(legend) else "-" for c in codes]
        print(f"   wind comfort {wind['shape']}: {' '.join(labels)}")
    if has("decode_binary_result"):
        with open(os.path.join(DATA, "utci_grid.qlbf"), "rb") as f:
            frame = f.read()
        limits = dict(max_total_bytes=1 << 20, max_metadata_bytes=4096, max_sections=8,
                      max_elements_per_section=1 << 16, max_metadata_depth=8, max_cells=1 << 16,
                      max_triangle_values=0)
        result = q.decode_binary_result(frame, **limits)
        meta = json.loads(result["metadata_json"])
        sections = ", ".join(f"{s['role']}:{s['dtype']}x{s['element_count']}" for s in result["sections"])
        print(f"\n4b. result frame: {result['family']} {meta['shape'][0]} x {meta['shape'][1]} "
              f"({meta['attributes']['metric']}), sections {sections}")
    if has("daylight_frame_from_json", "daylight_json_from_frame", "decode_daylight_result"):
        with open(os.path.join(DATA, "daylight_result.json"), "rb") as f:
            doc = f.read()
        frame = q.daylight_frame_from_json(doc)
        back = q.daylight_json_from_frame(frame)
        summary = q.decode_daylight_result(frame)
        print(f"\n4c. daylight result: {len(doc)} JSON bytes -> {len(frame)} frame bytes -> "
              f"{'the same document' if back == doc else 'a different document'}; "
              f"{summary['layout']}, {summary['sensor_count']} sensors, {len(summary['rooms'])} rooms, "
              f"buildings {summary['buildings']}")

    if has("entity_hash_mesh", "compose_hash", "plan_geometry_reuse", "verify_geometry_ack"):
        # The request's geometry groups and their hashes: each building's mesh leaf composed into
        # the "geometries" hash, the terrain patch as "ground-geometry", the ground layer under
        # "ground-materials".
        raw = json.loads(site)
        def mesh_group_hash(meshes):
            return q.compose_hash([q.entity_hash_mesh(m["coordinates"], m["indices"]) for m in meshes])
        current = {
            "geometries": mesh_group_hash([v for k, v in raw.items() if k.startswith("b-")]),
            "ground-geometry": mesh_group_hash([raw["terrain"]]),
        }
        if has("ground_materials_layer_hash"):
            current["ground-materials"] = q.ground_materials_layer_hash(json.dumps({"asphalt": raw["ground-asphalt"]}))
        plan = json.loads(q.plan_geometry_reuse(json.dumps(current), "{}", 1_700_000_000.0))
        print("\n5. geometry reuse planned from an empty state")
        for name, h in sorted(current.items()):
            print(f"   {name:<18} {h[:16]}...")
        print(f"   upload {sorted(plan['upload']['groups']) if plan['upload'] else []}, inline {plan['inline_groups']}")
        ack = {"geometryRef": {"resolved": True, "groups": sorted(plan["upload"]["groups"]) if plan["upload"] else []}}
        print(f"   the service's acknowledgement judged: {q.verify_geometry_ack(json.dumps(ack), ['geometries', 'ground-geometry'])}")

    if has("decode_surface_archive", "encode_surface_archive"):
        with open(os.path.join(DATA, "surface_result.json.gz"), "rb") as f:
            archive = f.read()
        limits = dict(max_total_bytes=1 << 30, max_metadata_bytes=1 << 24, max_cells=1 << 28,
                      max_triangle_values=1 << 28)
        d = q.decode_surface_archive(archive, **limits)
        offsets = struct.unpack(f"<{len(d['value_offsets']) // 4}I", d["value_offsets"])
        values = struct.unpack(f"<{len(d['values']) // 8}d", d["values"])
        present = [v for v in values if v == v]
        print("\n6. a downloaded facade/roof surface result decoded into columns")
        print(f"   {len(offsets) - 1} surfaces, {offsets[-1]} cells, {len(present)} with a value, "
              f"mean {sum(present) / len(present):.2f}")
        frame = q.encode_surface_archive(archive)
        print(f"   stored as a schema-2 surface frame: {len(frame)} bytes (archive {len(archive)} bytes)")

    if has("CaptureStore"):
        with open(os.path.join(DATA, "facade_capture.json"), "rb") as f:
            capture = f.read()
        with q.CaptureStore() as store:
            key = store.remember("facade-job-1", capture)
            store.remember("facade-job-2", capture)  # same content: held once
            print("\n7. a submitted facade job's capture kept for the surface join")
            print(f"   key {key[:16]}..., {len(store)} jobs, {store.held_bytes} bytes held")
        if has("synthesize_surfaces_from_capture"):
            layout = q.synthesize_surfaces_from_capture(capture, "facades", 1.0, 0.1, 100000, partial_cells=True,
                                                        min_coverage=0.05)
            print(f"   re-synthesised from the capture: {len(layout['points']) // 24} sensors, "
                  f"layout hash {layout['sensor_layout_hash'][:16]}...")

    if has("join_surface_jobs", "CaptureStore", "synthesize_surfaces_from_capture"):
        with open(os.path.join(DATA, "surface_result.json.gz"), "rb") as f:
            archive = f.read()
        with open(os.path.join(DATA, "facade_capture.json"), "rb") as f:
            capture = f.read()
        # A second job as the service returns it for the sample capture: one surface per frame of
        # its layout, with the layout hash and the synthesis parameters echoed.
        layout = q.synthesize_surfaces_from_capture(capture, "facades", 1.0, 0.1, 100000, partial_cells=True,
                                                    min_coverage=0.05, emit_cell_tris=True)
        echo = {"mode": "facades", "grid-size": 1.0, "offset": 0.1, "max-sensors": 100000, "partial-cells": True,
                "min-coverage": 0.05, "emit-cell-tris": True, "surfgrid-version": 7}
        surfaces = {fr["key"]: {"origin": fr["origin"], "u-axis": fr["u_axis"], "v-axis": fr["v_axis"],
                                "grid-size": 1.0, "nu": fr["nu"], "nv": fr["nv"], "area": 1.0, "mean": 20.0,
                                "peak": 20.0, "values": [20.0] * (fr["nu"] * fr["nv"])} for fr in layout["frames"]}
        job = gzip.compress(json.dumps({"surfaces": surfaces, "sensor-layout-hash": layout["sensor_layout_hash"],
                                        "synth-params": echo}).encode())
        store = q.CaptureStore()
        store.remember("facade-job-10", capture)
        joined = q.join_surface_jobs([job, archive], ["tile-10/facades", "tile-2/facades"], [100.0, 0.0, 0.0, 0.0],
                                     max_total_bytes=1 << 30, max_metadata_bytes=1 << 24, max_cells=1 << 28,
                                     max_triangle_values=1 << 28, store=store, job_ids=["facade-job-10", None],
                                     emit_cell_tris=True)
        cells = struct.unpack(f"<{len(joined['cell_offsets']) // 4}I", joined["cell_offsets"])[-1]
        outline = struct.unpack(f"<{len(joined['outline_offsets']) // 4}I", joined["outline_offsets"])[-1]
        tris = struct.unpack(f"<{len(joined['triangles']['cell_offsets']) // 4}I",
                             joined["triangles"]["cell_offsets"])[-1]
        print("\n7b. two jobs joined in the canonical job order (one rebuilt from its remembered capture)")
        print(f"   job order {joined['job_order']}: {joined['surface_count']} surfaces, {cells} cells")
        print(f"   rebuilt: {outline} outline triangles, {tris} cell triangles; fallbacks {joined['fallbacks']}; "
              f"captures still held {len(store)}")

    if has("synthesize_facade_layout_handle"):
        doc = json.loads(site)
        buildings = {k: v for k, v in doc.items() if k.startswith("b-")}
        request = {"buildings": buildings, "ground": {"terrain": doc["terrain"]}, "gridSize": 2.0,
                   "jobs": [{"jobId": f"job-{k}", "activeIds": [k]} for k in sorted(buildings)]}
        handle = q.synthesize_facade_layout_handle(json.dumps(request))
        fields = handle.fields()
        print("\n8. the sample site's facade layout rebuilt offline")
        print(f"   layout key {fields['layout_key'][:16]}..., {len(fields['jobs'])} jobs, "
              f"{sum(len(j['points']) // 24 for j in fields['jobs'])} sensors")
        if has("facade_layout_from_bytes"):
            data = handle.to_bytes()
            back = q.facade_layout_from_bytes(data)
            same = back.fields()["layout_key"] == fields["layout_key"]
            print(f"   exported in {len(data)} bytes; loaded back with the same layout key: {same}")

    _footprints()
    _trees()
    _interior_daylight()
    _map_data_ranges()
    _weather()
    _walk_and_land_use()
    _gbxml()
    _area_grid_merger()
    _ground_materials()
    _interior_merge_binary()


def _area_grid_merger():
    """16. Tile result archives pushed into one AreaGridMerger from a thread pool, finished into the
    area grid clipped to the sample area."""
    if not has("AreaGridMerger"):
        return
    import gzip
    from concurrent.futures import ThreadPoolExecutor
    config = json.dumps({"inference_size_m": 8.0, "inference_size_cells": 8, "context_size_m": 8.0, "step_m": 4.0,
                         "step_cells": 4, "cell_size_m": 1.0})
    with open(os.path.join(DATA, "area.json")) as f:
        area = f.read()
    merger = q.AreaGridMerger(3, 3, config, area)
    archives = {(r, c): gzip.compress(json.dumps({"values": [[20.0 + r + c + 0.25 * i + 0.5 * j for j in range(8)]
                                                             for i in range(8)]}).encode())
                for r in range(3) for c in range(3)}
    with ThreadPoolExecutor(4) as pool:
        reasons = list(pool.map(lambda item: merger.push(*item[0], item[1]), archives.items()))
    grid = merger.finish()
    bounds = ", ".join(f"{v:.5f}" for v in grid["bounds"]) if grid["bounds"] else None
    print(f"\n16. {len(archives)} tile archives merged from a thread pool ({reasons.count(None)} taken): "
          f"{grid['shape'][0]} x {grid['shape'][1]} {grid['values_dtype']} cells, bounds [{bounds}], "
          f"range {grid['min_legend']}..{grid['max_legend']}")


def _weather():
    """13. A weather file read into the weather document, with the identity that proves which
    weather a run used."""
    if not has("weather_parse_epw", "weather_identity"):
        return
    with open(os.path.join(DATA, "sample.epw"), "rb") as f:
        raw = f.read()
    doc = json.loads(q.weather_parse_epw(raw, "null"))
    loc, period = doc["location"], doc["period"]
    print(f"\n13. weather station {loc['city']} ({loc['country']}, {loc['station_id']}) at "
          f"{loc['latitude']}, {loc['longitude']}: {period['rows']} hourly rows, "
          f"contiguous {period['contiguous_hourly']}, full year {period['full_year']}")
    print("   gaps: " + (", ".join(f"{k} {len(v)} of {period['rows']}" for k, v in doc["missing"].items()) or "none"))
    same = q.weather_identity(json.dumps(doc)) == doc["identity"]["value"]
    print(f"   identity {doc['identity']['value'][:23]}... (recomputed from the document: {same})")
    if has("weather_model_inputs", "weather_nearest_stations"):
        year = {"start_month": 1, "start_day": 1, "start_hour": 0, "end_month": 12, "end_day": 31, "end_hour": 23}
        request = {"analysis_type": "energy-balance", "solar_model": "irradiance", "time_period": year}
        try:
            inputs = json.loads(q.weather_model_inputs(json.dumps(doc), json.dumps(request)))
            print(f"   irradiance inputs for one year: " + ", ".join(f"{k} {len(v)}" for k, v in inputs.items()))
        except ValueError as e:
            print(f"   irradiance inputs for one year refused: {e}")
        catalog = {"stations": [{"uuid": "zrh", "fileName": "zurich.epw", "lat": 47.48, "lon": 8.54},
                                {"uuid": "bsl", "fileName": "basel.epw", "lat": 47.59, "lon": 7.53},
                                {"uuid": "gva", "fileName": "geneva.epw", "lat": 46.25, "lon": 6.13}]}
        ranked = json.loads(q.weather_nearest_stations(json.dumps(catalog), loc["latitude"], loc["longitude"], 150, 5))
        print(f"   stations within 150 km, nearest first: {[s['uuid'] for s in ranked]}")


def _ground_materials():
    """17. Ground materials of the sample area: raw roads normalised, one tile composed, two
    rectangles composed, merged and cleaned in one call, and the map-data files the area needs."""
    if not has("roads_normalize", "ground_materials_compose", "ground_materials_compose_and_merge",
               "overture_select_files"):
        return
    with open(os.path.join(DATA, "ground_sample.json"), "rb") as f:
        sample = json.load(f)
    roads = q.roads_normalize(json.dumps(sample["roads"]))
    overture = json.dumps(sample["overture"])
    origin = (8.5398, 47.3682)
    layers = json.loads(q.ground_materials_compose(roads, overture, *origin, [8.5398, 47.3682, 8.5416, 47.3696]))
    print("\n17. one tile's ground materials: " + ", ".join(f"{n} {len(v['features'])}" for n, v in layers.items()))
    merged = json.loads(q.ground_materials_compose_and_merge(json.dumps({"c0": json.loads(roads)}), overture, *origin,
                                                             json.dumps(sample["tiles"]), 47.3689, 8.5407, 60.0))
    print("   two rectangles composed, merged and cleaned: "
          + ", ".join(f"{n} {len(v.get('features', []))}" for n, v in merged.items()))
    files = q.overture_select_files(json.dumps(sample["manifest"]), 8.5398, 47.3682, 8.5416, 47.3696)
    print(f"   map-data files for the area: {files}")


def _footprints():
    """9. Map footprints normalised, then extruded into prism meshes about the site's origin."""
    if not has("buildings_normalize", "extrude_footprints_with_attributes"):
        return
    with open(os.path.join(DATA, "footprints.geojson"), "rb") as f:
        raw = f.read()
    normalised = q.buildings_normalize(raw, "osm")
    kept = json.loads(normalised)["features"]
    extruded = json.loads(q.extrude_footprints_with_attributes(normalised, *SITE_FRAME, 9.0))
    vertices = sum(len(m["coordinates"]) // 3 for m in extruded["meshes"].values())
    triangles = sum(len(m["indices"]) // 3 for m in extruded["meshes"].values())
    print(f"\n9. {len(kept)} of {len(json.loads(raw)['features'])} map features are building footprints; "
          f"extruded into {len(extruded['meshes'])} buildings, {vertices} vertices, {triangles} triangles")
    for bid, row in extruded["attributes"].items():
        print(f"   {bid}: height {row['height']} m, floors {row['num_floors']}")
    if has("buildings_assign_and_extrude", "drop_to_grade"):
        tiles = [{"id": "west", "bbox": [8.5398, 47.3682, 8.5407, 47.3696]},
                 {"id": "east", "bbox": [8.5407, 47.3682, 8.5416, 47.3696]}]
        per_tile = json.loads(q.buildings_assign_and_extrude(raw, "osm", json.dumps(tiles), 9.0))
        print("   over two rectangles: " + ", ".join(f"{t} {sorted(m)}" for t, m in per_tile.items()))
        mesh = extruded["meshes"]["way/101"]
        raised = struct.pack(f"<{len(mesh['coordinates'])}d",
                             *[v + 12.5 if i % 3 == 2 else v for i, v in enumerate(mesh["coordinates"])])
        grounded, removed = q.drop_to_grade(raised, [0, len(mesh["coordinates"])])
        lowest = min(struct.unpack(f"<{len(mesh['coordinates'])}d", grounded)[2::3])
        print(f"   way/101 raised by 12.5 m and dropped to grade: removed {removed}, lowest z {lowest}")


def _interior_daylight():
    """11. A two-storey interior model: exact sensors per floor, then the parts plan of its split."""
    if not has("daylight_sensor_counts"):
        return
    with open(os.path.join(DATA, "interior_model.json"), "rb") as f:
        request = f.read()
    doc = q.daylight_sensor_counts(request)
    print("\n11. the interior sample model counted per floor (the worker's sensors, with digests)")
    print(f"   {doc.decode()}")
    if has("daylight_parts"):
        plan = json.loads(q.daylight_parts(request, 300))
        print(f"   split at 300 sensors per part: {len(plan['parts'])} parts of {plan['total_sensors']} sensors")
        for part in plan["parts"]:
            extent = f" (sensors {part['range'][0]} to {part['range'][1]} of the floor)" if "range" in part else ""
            print(f"   {part['key']}: floors {part['floors']} -> {part['sensors']} sensors{extent}")
        if has("daylight_part_body"):
            for part in plan["parts"]:
                body = q.daylight_part_body(request, json.dumps(part))
                print(f"   {part['key']} body: {len(body)} bytes, ends {body[-72:].decode()}")
        if has("interior_artifact"):
            art = q.interior_artifact(request, "daylight-factor", max_total_bytes=1 << 26,
                                      max_metadata_bytes=1 << 20, max_meshes=1000, max_instances=0)
            print(f"   binary route: {art['encoding']} archive {art['artifact_digest'][:16]}…, "
                  f"content {art['content_digest'][:16]}…, control {len(art['control'])} bytes")
        if has("daylight_merge"):
            import gzip
            with gzip.open(os.path.join(DATA, "interior_part_results.json.gz"), "rt") as f:
                results = [r.encode() for r in json.load(f)]
            merged = json.loads(q.daylight_merge(json.dumps(plan), results))
            floors = {k: (len(v["output"]), round(v["mean-df"], 3)) for k, v in merged["floors"].items()}
            print(f"   {len(results)} sample chunk results merged: floors (sensors, mean df) {floors}")
            print(f"   merged warnings: {merged['warnings']}")


def _map_data_ranges():
    """12. A map-data (FlatGeobuf) file read by ranges, the host's fetches served from a local copy."""
    if not has("fgb_layout", "fgb_index_search_step", "fgb_decode_range_features"):
        return
    with open(os.path.join(DATA, "map_squares.fgb"), "rb") as f:
        remote = f.read()

    def fetch(offset, length):
        return remote[offset:offset + length]

    box = [3.0, 3.0, 7.2, 5.2]
    lay = q.fgb_layout(fetch(0, 16384))
    header = fetch(0, lay["required_prefix_len"])
    print(f"\n12. a map-data file read by ranges for the box {box}: {lay['features_count']} features, "
          f"index of {lay['index_len']} bytes")
    fetched, step = [], 1
    while True:
        out = q.fgb_index_search_step(header, box, len(remote), fetched, 0)
        if not out["need"]:
            break
        print(f"   step {step}: need {out['need']}")
        fetched += [(o, fetch(o, n)) for o, n in out["need"]]
        step += 1
    print(f"   step {step}: feature ranges {out['features']}")
    bodies = b"".join(fetch(o, n) for o, n in out["features"])
    doc = json.loads(q.fgb_decode_range_features(header, bodies, box))
    print(f"   decoded {len(doc['features'])} features; the first: {json.dumps(doc['features'][0])}")
    if has("fgb_to_features"):
        whole = json.loads(q.fgb_to_features(remote, box))
        print(f"   the whole file through its index: {len(whole)} features")


def _render_area_png(grid):
    """4a. The area grid's colour range (2nd to 98th percentile) and its PNG image, north up."""
    rows, cols = grid["shape"]
    lo, hi = q.legend_range(grid["data"], "trimmed")
    values = struct.unpack(f"<{rows * cols}d", grid["data"])
    cells = struct.pack(f"<{rows * cols}f", *values)
    png = q.grid_to_png(cells, cols, rows, vmin=lo, vmax=hi, reverse_rows=True)
    out = os.path.join(_here, "out")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "area.png"), "wb") as f:
        f.write(png)
    print(f"   legend (trimmed) {lo:.3f}..{hi:.3f}; wrote examples/out/area.png ({len(png)} bytes, magma_r)")


def _area_tiles(site):
    """0. The sample area judged and cut into tiles; the site's buildings handed to the tiles."""
    if not has("validate_polygon", "generate_tiles_for_polygon"):
        return
    with open(os.path.join(DATA, "area.json")) as f:
        area = f.read()
    verdict = json.loads(q.validate_polygon(area))
    grid = json.loads(q.generate_tiles_for_polygon(area, "solar-radiation"))
    rows = grid["tiles"]
    kept = [(r, c, t["tileId"]) for r, row in enumerate(rows) for c, t in enumerate(row) if not t["empty"]]
    print(f"\n0. area polygon {verdict}: {len(rows)} x {len(rows[0])} tiles (solar preset), {len(kept)} non-empty")
    if has("assign_buildings_to_tiles"):
        doc = json.loads(site)
        buildings = {k: v for k, v in doc.items() if k.startswith("b-")}
        tiles = json.dumps([{"row": r, "col": c, "tileId": t} for r, c, t in kept])
        per_tile = json.loads(q.assign_buildings_to_tiles(json.dumps(buildings), tiles, "solar-radiation"))
        counts = {f"({r}, {c})": len(per_tile[t]) for r, c, t in kept}
        print(f"   buildings per non-empty tile: {counts}")


def _site_handle(site):
    """0b. The whole sample area read once as a Site: packed buildings, the full tile grid, the
    group documents and the terrain; then each tile's members and identity."""
    if not has("Site", "generate_tiles_for_polygon"):
        return
    with open(os.path.join(DATA, "area.json")) as f:
        area = f.read()
    grid = json.loads(q.generate_tiles_for_polygon(area, "solar-radiation"))
    tiles = [(r, c, t["tileId"]) for r, row in enumerate(grid["tiles"]) for c, t in enumerate(row)]
    doc = json.loads(site)
    buildings = {k: v for k, v in doc.items() if k.startswith("b-")}
    ids, coords, offsets = list(buildings), [], [0]
    for k in ids:
        coords += buildings[k]["coordinates"]
        offsets.append(len(coords))
    ring = json.loads(area)["coordinates"][0]
    lon0, lat0 = min(p[0] for p in ring), min(p[1] for p in ring)
    s = q.Site(ids, struct.pack(f"<{len(coords)}d", *coords), offsets, [], b"", [0],
               [t[0] for t in tiles], [t[1] for t in tiles], [t[2] for t in tiles], 512.0, 768.0, 512.0, lon0, lat0,
               json.dumps(buildings), None, json.dumps({"terrain": doc["terrain"]}), None,
               json.dumps({"asphalt": doc["ground-asphalt"]}), area)
    print(f"\n0b. the sample area read once as a Site over {len(tiles)} tiles "
          f"({len(ids)} buildings, terrain and ground materials)")
    if not hasattr(s, "identity"):
        return
    present, hashes = s.identity(0, s.tile_count())
    for p in range(s.tile_count()):
        members = json.loads(s.tile_ids(p))["members"]
        if members or present[p]:
            g, c = hashes[2 * p], hashes[2 * p + 1]
            print(f"   tile {p}: members {members}, present {present[p]:#07b}, "
                  f"geometries {g[:16] + '...' if g else '-'}, context {c[:16] + '...' if c else '-'}")
    _site_uploads(s)
    _facade_jobs(s)


def _host_rules(site):
    """0d. The host rules of an area run: transport, send budget, a retry plan and the sun check."""
    if not has("plan_area_retry", "send_budget_seconds", "default_transport", "estimate_sun_context_loss"):
        return
    analyses = ["solar-radiation", "direct-sun-hours"]
    print("\n0e. host rules: transport " + ", ".join(f"{a} -> {q.default_transport(a)}" for a in analyses)
          + f"; send budget of the {len(site)}-byte site body {q.send_budget_seconds(len(site))} s")
    schedule = {"runId": "demo-run", "keys": [
        {"key": "tile-0-0", "submit": "accepted", "jobStatus": "completed"},
        {"key": "tile-0-1", "submit": "failed", "attempt": 1},
        {"key": "tile-1-0", "submit": "accepted", "jobStatus": "failed", "attempt": 3},
        {"key": "tile-1-1", "submit": "uncertain"}]}
    plan = json.loads(q.plan_area_retry(json.dumps(schedule)))
    print("   retry plan resubmits " + ", ".join(f"{e['key']} (attempt {e['attempt']}, {e['reason']}, key "
                                              f"{e['idempotencyKey'][:12]}...)" for e in plan["resubmit"])
          + f"; exhausted {plan['exhausted']}")
    lon, lat = SITE_FRAME
    check = json.loads(q.estimate_sun_context_loss(lat, 12, 21, 9, 12, 21, 15, lon=lon))
    print(f"   direct-sun context on 21 December 09-15: {check['severity']}: {check['message']}")


def _site_uploads(s):
    """0b'. The upload step of the area road: every tile's geometry archive with its digests."""
    if not hasattr(s, "artifacts"):
        return
    archives, offsets, artifact_digests, content_digests, encodings, present, _ = s.artifacts(
        0, s.tile_count(), max_total_bytes=64 << 20, max_metadata_bytes=16384, max_meshes=100000, max_instances=0)
    cuts = struct.unpack(f"<{len(offsets) // 4}I", offsets)
    print(f"   uploads: {len(archives)} archive bytes for {s.tile_count()} tiles")
    for p in range(s.tile_count()):
        print(f"   tile {p}: {cuts[p + 1] - cuts[p]} bytes ({encodings[p]}), artifact {artifact_digests[p][:16]}..., "
              f"content {content_digests[p][:16]}...")


def _facade_jobs(s):
    """0c. The site's facade jobs planned (sensor estimate) and the first job's capture and frame."""
    if not hasattr(s, "facade_batches"):
        return
    request = json.dumps({"policy_version": 1, "grid_size": 1.0, "max_estimated_sensors": 2000})
    try:
        records = json.loads(s.facade_batches(0, s.tile_count(), request))
    except ValueError as e:
        print(f"\n0c. facade jobs not planned: {e}")
        return
    print(f"\n0c. facade jobs of the site (sensor estimate): {[r['key'] for r in records]}")
    if not records or not hasattr(s, "facade_frames"):
        return
    first = records[0]
    [parts] = s.facade_frames([(first["tile_index"], first["active_ids"])], capture=True, artifact=True,
                              max_total_bytes=1 << 30, max_metadata_bytes=1 << 24, max_meshes=100000,
                              max_instances=100000)
    if "error" in parts:
        print(f"   job {first['key']}: {parts['error']}")
        return
    print(f"   job {first['key']}: capture {len(parts['capture'])} bytes, frame "
          f"{parts['artifact']['frame_byte_length']} bytes, targets {parts['artifact']['target_ids']}")


def _trees():
    """The sample map and city trees normalised, counted by height source, and kept once."""
    if not has("trees_normalize"):
        return
    with open(os.path.join(DATA, "trees_osm.json"), "rb") as f:
        osm = json.loads(q.trees_normalize(f.read(), "osm"))
    with open(os.path.join(DATA, "trees_city.json"), "rb") as f:
        city = json.loads(q.trees_normalize(f.read(), "vienna-ogd", "vienna"))
    counts = {}
    for feature in osm["features"]:
        source = feature["properties"]["height_source"].split(":")[0]
        counts[source] = counts.get(source, 0) + 1
    print(f"\n10. {len(osm['features'])} map trees normalised, by height source: "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print(f"   {len(city['features'])} city trees, first {city['features'][0]['id']} "
          f"height {city['features'][0]['properties']['height']!r}")
    if has("dedup_trees"):
        together = [dict(f, properties=dict(f["properties"], source=f["properties"]["source"] or "osm"))
                    for f in osm["features"]] + city["features"]
        kept = json.loads(q.dedup_trees(json.dumps(together), 2.0, ["vienna-ogd"]))
        print(f"   deduplicated within 2 m, city first: {len(together)} -> {len(kept)} trees")
        if has("vegetation_points_to_meshes"):
            with open(os.path.join(DATA, "tree_registry.json"), "rb") as f:
                registry = f.read()
            for tree in kept:  # the demo registry's model, sized by the normalised measurements
                props = tree["properties"]
                props["height"] = props.get("height_m") or props.get("height")
                props["crownDiameter"] = props.get("diameter_m") or props.get("diameter_crown")
            lon, lat = kept[0]["geometry"]["coordinates"]
            meshes = json.loads(q.vegetation_points_to_meshes(json.dumps(kept), lon, lat, registry))
            vertices = sum(len(m["coordinates"]) // 3 for m in meshes)
            print(f"   meshed with the demo registry: {len(meshes)} meshes, {vertices} vertices")
            if has("instances_from_points", "vegetation_registry_document", "archetype_meshes"):
                composite = q.vegetation_registry_document()
                version = q.vegetation_registry_version()
                doc = q.instances_from_points(json.dumps(kept), lon, lat, composite, version)
                expanded = json.loads(q.expand_instances(doc, composite, version))
                print(f"   as instances over the built-in registry: {len(doc)} characters, "
                      f"{len(expanded)} trees expanded; archetypes {list(json.loads(q.archetype_meshes()))}")


def _walk_and_land_use():
    """14. Street segments of the sample area cut into a walk graph; land-use texts classified."""
    if not has("walk_graph_build", "landuse_classify"):
        return
    with open(os.path.join(DATA, "area.json"), "rb") as f:
        ring = json.loads(f.read())["coordinates"][0]
    (x0, y0), (x1, _), (_, y1) = ring[0], ring[1], ring[2]
    points = {"a": (x0, y0), "b": (x1, y0), "c": (x0, y1)}
    connectors = [{"type": "Feature", "id": k, "geometry": {"type": "Point", "coordinates": list(p)}}
                  for k, p in points.items()]
    segments = [{"type": "Feature", "geometry": {"type": "LineString", "coordinates": [list(points[a]), list(points[b])]},
                 "properties": {"class": cls, "connectors": [{"connector_id": a, "at": 0}, {"connector_id": b, "at": 1}]}}
                for a, b, cls in [("a", "b", "footway"), ("b", "a", "residential"), ("a", "c", "path"),
                                  ("b", "c", "motorway")]]
    graph = json.loads(q.walk_graph_build(json.dumps({"features": segments}), json.dumps({"features": connectors}),
                                          x0, y0, 5.0))
    meta = graph["metadata"]
    print(f"\n14. walk graph of the sample area: {meta['nodes']} nodes, {meta['edges']} edges, "
          f"{meta['distinct_pairs']} pairs; a-b {graph['edges'][0]['length']:.0f} m, "
          f"{graph['edges'][0]['travel_time']:.0f} s on foot")
    land = [{"geometry": {"type": "Point", "coordinates": [x0, y0]}, "properties": {"class": c}}
            for c in ["park", "wood", "quarry", "yard"]]
    meta = json.loads(q.landuse_classify(json.dumps({"features": land})))["metadata"]
    print(f"   land use: {meta['category_counts']}, unmapped {meta['unmapped_classes']}")


def _tile_results():
    """Four wind tiles of 512 x 512 f32 cells merged by their centre crops, and two categorical
    tiles brought onto one legend."""
    import base64
    if has("merge_tiles"):
        config = q.get_tiling_config("wind-speed") if has("get_tiling_config") else json.dumps(
            {"inference_size_m": 512.0, "inference_size_cells": 512, "context_size_m": 512.0, "step_m": 256.0,
             "step_cells": 256, "cell_size_m": 1.0})
        tiles = []
        for row in range(2):
            for col in range(2):
                cells = [float("nan") if (i // 512 + i % 512) % 97 == 0 else 2.0 + row + 0.5 * col
                         for i in range(512 * 512)]
                data = base64.b64encode(struct.pack(f"<{len(cells)}f", *cells)).decode()
                tiles.append({"row": row, "col": col, "rows": 512, "cols": 512, "data_bin": data})
        merged = json.loads(q.merge_tiles(json.dumps(tiles), 2, 2, config))
        values = struct.unpack(f"<{merged['rows'] * merged['cols']}f", base64.b64decode(merged["data_bin"]))
        nan = sum(1 for v in values if v != v)
        print(f"\n0d. merged 4 wind tiles: grid {merged['rows']} x {merged['cols']}, {nan} NaN cells")
        if has("merge_tiles_directional", "merge_tiles_smart"):
            for name, fn in (("directional", q.merge_tiles_directional), ("smart", q.merge_tiles_smart)):
                grid = json.loads(fn(json.dumps(tiles), 2, 2, config, 225.0))
                vals = struct.unpack(f"<{grid['rows'] * grid['cols']}f", base64.b64decode(grid["data_bin"]))
                finite = [v for v in vals if v == v]
                print(f"   {name} merge for a south-west wind: {len(finite)} cells with a value, "
                      f"mean {sum(finite) / len(finite):.4f}, centre cell {vals[256 * grid['cols'] + 256]:.4f}")
        if has("project_polygon_to_meters", "clip_to_polygon"):
            area = {"type": "Polygon", "coordinates": [[[13.4, 52.5], [13.4065, 52.501], [13.403, 52.5045],
                                                        [13.4, 52.5]]]}
            proj = json.loads(q.project_polygon_to_meters(json.dumps(area)))
            clipped = json.loads(q.clip_to_polygon(merged["data_bin"], merged["rows"], merged["cols"],
                                                   json.dumps(proj["polygon_meters"]), 0.0, 0.0, 1.0))
            kept = sum(1 for v in struct.unpack(f"<{clipped['rows'] * clipped['cols']}f",
                                                base64.b64decode(clipped["data_bin"])) if v == v)
            print(f"   clipped to the area polygon (origin {proj['origin_lon']}, {proj['origin_lat']}): "
                  f"{kept} cells kept")
    if has("normalize_area_categorical_dense"):
        result = q.normalize_area_categorical_dense(bytes([0, 1, 1, 5, 2, 0, 1, 1]), '[["b","a"],["a","c","d"]]', 4)
        print(f"   two categorical tiles on one legend {result['legend']}: "
              f"{list(struct.unpack('<8d', result['values']))}")


def _gbxml():
    """The sample building's energy-model export as the analytical model."""
    if not has("analytical_from_gbxml"):
        return
    with open(os.path.join(DATA, "sample.gbxml"), "rb") as fh:
        building = json.loads(q.analytical_from_gbxml(fh.read()))
    print(f"\n15. gbXML import: {len(building['zones'])} zones, {len(building['surfaces'])} surfaces, "
          f"{len(building['openings'])} openings, north turned {building['northApplied']} degrees")
    for z in building["zones"]:
        print(f"     zone {z['id']}: floor {z.get('floorArea')} m2, volume {z.get('volume')} m3, "
              f"ground perimeter {z.get('groundPerimeter')} m")
    by_kind = {}
    for s in building["surfaces"]:
        key = f"{s['kind']}/{s['boundary']}"
        by_kind[key] = by_kind.get(key, 0) + 1
    print(f"     surfaces by kind and boundary: {by_kind}")
    for w in building["warnings"]:
        print(f"     warning: {w}")


def _unpack_clean_meshes(result, ids):
    """Split the packed result of clean_meshes back into per-mesh lists."""
    c, v, i, f, _reports = result
    coords = struct.unpack(f"<{len(c) // 8}d", c)
    vo = struct.unpack(f"<{len(v) // 4}I", v)
    idx = struct.unpack(f"<{len(i) // 4}I", i)
    fo = struct.unpack(f"<{len(f) // 4}I", f)
    out = {}
    for n, i in enumerate(ids):
        out[i] = (list(coords[3 * vo[n]:3 * vo[n + 1]]), list(idx[3 * fo[n]:3 * fo[n + 1]]))
    return out


def _interior_merge_binary():
    """18. The split interior request's part results (made up here, in the worker's layouts)
    joined on the binary route into the one daylight-points frame of the single request."""
    if not has("daylight_parts", "daylight_merge_binary", "decode_daylight_result"):
        return
    with open(os.path.join(DATA, "interior_model.json"), "rb") as f:
        plan = q.daylight_parts(f.read(), 300)
    results = []
    for part in json.loads(plan)["parts"]:
        start, end = part.get("range", (0, part["sensors"]))
        sensors = ",".join('{"x":%d.5,"y":1.5,"z":0.85,%s}' % (
            s, ('"sc":0.5,"df-base":%d.0' % (100 + s % 50)) if "range" in part else '"df":%s' % (1 + s % 4))
            for s in range(start, end))
        floor = '{"output":[%s],"min-legend":0,"max-legend":100' % sensors
        if "range" in part:
            floor += (',"sensor-range":{"start":%d,"end":%d,"total":%d},"irc-floor-wide":{"window-area":6.0,'
                      '"floor-area":96.0,"rho-avg":0.5,"sum-sc":0.0,"count":%d,"free-count":0}'
                      % (start, end, _floor_total(plan, part), end - start))
        doc = '{"floors":{%s}}' % ",".join('"%s":%s}' % (k, floor) for k in part["floor_keys"])
        # Every second result goes as a frame, the others as the worker's JSON.
        results.append(q.daylight_frame_from_json(doc) if len(results) % 2 else doc.encode())
    frame = q.daylight_merge_binary(plan, results)
    summary = q.decode_daylight_result(frame)
    print(f"\n18. {len(results)} part results joined on the binary route: {len(frame)} frame bytes, "
          f"{summary['sensor_count']} sensors in floors {[g['key'] for g in summary['groups']]}")


def _floor_total(plan, part):
    """The sensors of a divided floor: the end of its last range."""
    return max(p["range"][1] for p in json.loads(plan)["parts"] if p.get("floor_keys") == part["floor_keys"] and "range" in p)


if __name__ == "__main__":
    main()
