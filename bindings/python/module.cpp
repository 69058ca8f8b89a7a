// The module entry: one-time start-up, the allocator options and the fixed registration order
// of every Python name. This table is the one place that lists all 194 names; binding groups
// register their definitions by name (support/registry.hpp) and a name that no group provides
// yet is skipped, so the names present always keep their relative order.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "support/errors.hpp"
#include "ql_base/alloc/alloc.hpp"
#include "support/python.hpp"
#include "ql_simprep/facade_layout/facade_layout.hpp"
#include "support/registry.hpp"

namespace quenlor_core {

namespace {

// The kernel's behavioural version: the same constant the facade layouts are stamped with.
constexpr std::string_view kCoreVersion = ql_simprep::facade_layout::kCoreVersion;

enum class Kind { Function, Class, Attribute };

struct Slot {
  int step;  // registration step (1..114); a register operation's names share its step
  const char* name;
  Kind kind;
};

// clang-format off
constexpr Slot kSlots[] = {
    {1, "geometry_groups", Kind::Function},
    {2, "binary_geometry_fields", Kind::Function},
    {3, "field_registry_json", Kind::Function},
    {4, "geometry_schema_version", Kind::Function},
    {5, "max_sensors_per_job", Kind::Function},
    {6, "geometry_document_json", Kind::Function},
    {7, "config_hash_v2", Kind::Function},
    {8, "config_group_hash", Kind::Function},
    {9, "energy_balance_year", Kind::Function},
    {10, "terrain_handle_hash_applies", Kind::Function},
    {11, "resolve_terrain_alignment", Kind::Function},
    {12, "inert_keys", Kind::Function},
    {13, "analytical_from_gbxml", Kind::Function},
    {14, "daylight_sensor_counts", Kind::Function},
    {15, "daylight_parts", Kind::Function},
    {16, "daylight_part_body", Kind::Function},
    {17, "daylight_merge", Kind::Function},
    {18, "interior_artifact", Kind::Function},
    {19, "decode_daylight_result", Kind::Function},
    {20, "daylight_merge_binary", Kind::Function},
    {21, "daylight_json_from_frame", Kind::Function},
    {22, "daylight_frame_from_json", Kind::Function},
    {23, "verify_geometry_ack", Kind::Function},
    {24, "plan_geometry_reuse", Kind::Function},
    {25, "drop_to_grade", Kind::Function},
    {26, "CaptureStore", Kind::Class},  // capture_store::register
    {27, "FacadeLayoutHandle", Kind::Class},  // facade_layout::register
    {27, "synthesize_facade_layout_handle", Kind::Function},  // facade_layout::register
    {27, "facade_layout_from_bytes", Kind::Function},  // facade_layout::register
    {28, "rect_union_decompose", Kind::Function},  // rect_union::register
    {28, "rect_union_slab_tolerance_deg", Kind::Function},  // rect_union::register
    {29, "clean_mesh", Kind::Function},  // mesh_clean::register
    {29, "clean_meshes", Kind::Function},  // mesh_clean::register
    {30, "pack_coordinates", Kind::Function},
    {31, "unpack_coordinates", Kind::Function},
    {32, "pack_indices", Kind::Function},
    {33, "unpack_indices", Kind::Function},
    {34, "pack_mesh", Kind::Function},
    {35, "pack_mesh_batch", Kind::Function},
    {36, "pack_mesh_batch_bytes", Kind::Function},
    {37, "geometry_artifact", Kind::Function},
    {38, "canonical_metadata_json", Kind::Function},
    {39, "decode_binary_result", Kind::Function},
    {40, "terrain_triangle_cap", Kind::Function},
    {41, "zip_payload_json", Kind::Function},
    {42, "validate_mesh_indices", Kind::Function},
    {43, "recenter_f32", Kind::Function},
    {44, "packed_index_count", Kind::Function},
    {45, "decode_surface_identity", Kind::Function},
    {46, "decode_grid_response", Kind::Function},
    {47, "decode_grid_document", Kind::Function},
    {48, "lawson_labels", Kind::Function},
    {49, "decode_result_archive", Kind::Function},
    {50, "decode_surface_archive", Kind::Function},
    {51, "encode_surface_archive", Kind::Function},
    {52, "join_surface_jobs", Kind::Function},
    {53, "surface_render_buffers", Kind::Function},
    {54, "surface_columns_to_bytes", Kind::Function},
    {55, "surface_columns_from_bytes", Kind::Function},
    {56, "surface_values_f64", Kind::Function},
    {57, "entity_hash_mesh", Kind::Function},
    {58, "geometry_group_hash", Kind::Function},
    {59, "entity_hash_instances", Kind::Function},
    {60, "compose_hash", Kind::Function},
    {61, "mask_hash", Kind::Function},
    {62, "surfgrid_version", Kind::Function},
    {63, "config_hash", Kind::Function},
    {64, "sensor_layout_hash", Kind::Function},
    {65, "merge_terrain_leaf", Kind::Function},
    {66, "entity_hash_ground_layer", Kind::Function},
    {67, "ground_material_leaves", Kind::Function},
    {68, "ground_materials_layer_hash", Kind::Function},
    {69, "merge_terrain_mesh", Kind::Function},
    {70, "geojson_layers_to_dotbim", Kind::Function},  // legacy_convert::register
    {70, "translate_meshes", Kind::Function},  // legacy_convert::register
    {70, "wrap_mesh_to_bim_file", Kind::Function},  // legacy_convert::register
    {70, "fgb_to_features", Kind::Function},  // legacy_convert::register
    {71, "ground_clean_v3", Kind::Function},
    {72, "ground_clean_v3_on_terrain", Kind::Function},
    {73, "merge_and_clean_tile_layers", Kind::Function},
    {74, "Site", Kind::Class},
    {75, "SiteTerrain", Kind::Class},
    {76, "TerrainSlicer", Kind::Class},
    {77, "frame_reanchor", Kind::Function},
    {78, "scalar_frame_affine", Kind::Function},  // frame_scalar::register
    {78, "scalar_unproject", Kind::Function},  // frame_scalar::register
    {78, "scalar_reanchor_f64", Kind::Function},  // frame_scalar::register
    {79, "scalar_building_bbox_f64", Kind::Function},  // scalar_tiling::register
    {79, "scalar_polygon_origin_f64", Kind::Function},  // scalar_tiling::register
    {79, "scalar_site_to_tile_affine", Kind::Function},  // scalar_tiling::register
    {79, "scalar_context_bound", Kind::Function},  // scalar_tiling::register
    {79, "scalar_bbox_meets_context", Kind::Function},  // scalar_tiling::register
    {80, "tile_location_applies", Kind::Function},  // host_rules::register
    {80, "bbox_meets_rows", Kind::Function},  // host_rules::register
    {80, "default_transport", Kind::Function},  // host_rules::register
    {80, "send_budget_seconds", Kind::Function},  // host_rules::register
    {80, "send_stall_seconds", Kind::Function},  // host_rules::register
    {80, "poll_interval_seconds", Kind::Function},  // host_rules::register
    {80, "poll_error_delay_seconds", Kind::Function},  // host_rules::register
    {80, "poll_default_timeout_seconds", Kind::Function},  // host_rules::register
    {80, "poll_first_delay_seconds", Kind::Function},  // host_rules::register
    {80, "area_idempotency_key", Kind::Function},  // host_rules::register
    {80, "plan_area_retry", Kind::Function},  // host_rules::register
    {80, "area_retry_max_attempts", Kind::Function},  // host_rules::register
    {80, "submit_resend_delay_seconds", Kind::Function},  // host_rules::register
    {80, "classify_submit_send", Kind::Function},  // host_rules::register
    {81, "default_precedence", Kind::Function},
    {82, "material_rank", Kind::Function},
    {83, "vegetation_dimension_keys", Kind::Function},
    {84, "vegetation_points_to_meshes", Kind::Function},
    {85, "vegetation_points_to_meshes_bytes", Kind::Function},
    {86, "instances_from_points", Kind::Function},
    {87, "expand_instances", Kind::Function},
    {88, "archetype_meshes", Kind::Function},
    {89, "vegetation_registry", Kind::Function},
    {90, "vegetation_registry_version", Kind::Function},
    {91, "vegetation_registry_document", Kind::Function},
    {92, "overlay_bbox_candidates", Kind::Function},
    {93, "overlay_aoi_intersects_polygon", Kind::Function},
    {94, "overlay_point_in_polygon", Kind::Function},
    {95, "ground_materials_compose", Kind::Function},  // geodata::register
    {95, "trees_normalize", Kind::Function},  // geodata::register
    {95, "buildings_normalize", Kind::Function},  // geodata::register
    {95, "extrude_footprints_with_attributes", Kind::Function},  // geodata::register
    {95, "roads_normalize", Kind::Function},  // geodata::register
    {95, "landuse_classify", Kind::Function},  // geodata::register
    {95, "walk_graph_build", Kind::Function},  // geodata::register
    {95, "overture_select_files", Kind::Function},  // geodata::register
    {95, "dedup_trees", Kind::Function},  // geodata::register
    {95, "extrude_footprints_to_dotbim", Kind::Function},  // geodata::register
    {96, "fgb_layout", Kind::Function},  // geodata_fgb::register
    {96, "fgb_index_search_step", Kind::Function},  // geodata_fgb::register
    {96, "fgb_decode_range_features", Kind::Function},  // geodata_fgb::register
    {97, "ground_materials_compose_tiles", Kind::Function},  // geodata_tiles::register
    {97, "ground_materials_compose_and_merge", Kind::Function},  // geodata_tiles::register
    {97, "buildings_assign_and_extrude", Kind::Function},  // geodata_tiles::register
    {97, "buildings_assign_and_extrude_with_attributes", Kind::Function},  // geodata_tiles::register
    {98, "split_facade_core_context", Kind::Function},  // area_registration::register
    {98, "split_facade_core_context_report", Kind::Function},  // area_registration::register
    {98, "partition_facade_core_context", Kind::Function},  // area_registration::register
    {98, "partition_facade_core_context_f64", Kind::Function},  // area_registration::register
    {98, "validate_polygon", Kind::Function},  // area_registration::register
    {98, "get_tiling_config", Kind::Function},  // area_registration::register
    {98, "generate_tiles_for_polygon", Kind::Function},  // area_registration::register
    {98, "assign_buildings_to_tiles", Kind::Function},  // area_registration::register
    {98, "tile_sw_offset_scalar", Kind::Function},  // area_registration::register
    {98, "transform_building_coords", Kind::Function},  // area_registration::register
    {98, "batch_buildings", Kind::Function},  // area_registration::register
    {98, "estimate_synthesized_sensor_count", Kind::Function},  // area_registration::register
    {98, "batch_buildings_by_sensor_estimate", Kind::Function},  // area_registration::register
    {98, "plan_exact_surface_batches", Kind::Function},  // area_registration::register
    {98, "plan_exact_surface_batches_capped", Kind::Function},  // area_registration::register
    {98, "check_max_sensors_per_job", Kind::Function},  // area_registration::register
    {98, "merge_tiles", Kind::Function},  // area_registration::register
    {98, "merge_tiles_smart", Kind::Function},  // area_registration::register
    {98, "merge_tiles_directional", Kind::Function},  // area_registration::register
    {98, "project_polygon_to_meters", Kind::Function},  // area_registration::register
    {98, "compute_grid_bounds", Kind::Function},  // area_registration::register
    {98, "build_cat_map", Kind::Function},  // area_registration::register
    {98, "encode_categorical_grid", Kind::Function},  // area_registration::register
    {98, "clip_to_polygon", Kind::Function},  // area_registration::register
    {98, "normalize_area_categorical_dense", Kind::Function},  // area_registration::register
    {98, "normalize_area_categorical_labels", Kind::Function},  // area_registration::register
    {98, "normalize_area_categorical_mixed", Kind::Function},  // area_registration::register
    {98, "AreaGridMerger", Kind::Class},  // area_registration::register
    {98, "SurfaceAreaMerger", Kind::Class},  // area_registration::register
    {98, "dedup_material_features", Kind::Function},  // area_registration::register
    {98, "merge_tile_layers", Kind::Function},  // area_registration::register
    {98, "assign_vegetation_to_tiles", Kind::Function},  // area_registration::register
    {98, "dedup_vegetation_features", Kind::Function},  // area_registration::register
    {98, "assign_ground_materials_to_tiles", Kind::Function},  // area_registration::register
    {98, "validate_ground_layers", Kind::Function},  // area_registration::register
    {98, "compose_tile_payloads", Kind::Function},  // area_registration::register
    {99, "synthesize_surfaces", Kind::Function},
    {100, "synthesize_surfaces_from_capture", Kind::Function},  // surface_capture::register
    {101, "count_surfaces", Kind::Function},
    {102, "conform_scene", Kind::Function},
    {103, "validate_scene_alignment", Kind::Function},
    {104, "synthesize_surfaces_on_terrain", Kind::Function},
    {105, "estimate_sun_context_loss", Kind::Function},
    {106, "grid_to_png", Kind::Function},  // raster::register
    {106, "render_grid_registry", Kind::Function},  // raster::register
    {106, "wind_class_ordinals", Kind::Function},  // raster::register
    {106, "wind_class_ordinal", Kind::Function},  // raster::register
    {107, "legend_range", Kind::Function},  // legend::register
    {107, "shared_legend_range", Kind::Function},  // legend::register
    {107, "registry_fixed_range", Kind::Function},  // legend::register
    {108, "weather_nearest_stations", Kind::Function},
    {109, "weather_filter_hours", Kind::Function},
    {110, "weather_parse_epw", Kind::Function},
    {111, "weather_identity", Kind::Function},
    {112, "weather_model_inputs", Kind::Function},
    {113, "weather_run_identity", Kind::Function},
    {114, "__core_version__", Kind::Attribute},
};
// clang-format on

static_assert(std::size(kSlots) == 194);

using registry::add_name;

int add_slot(PyObject* module, PyObject* module_name, const Slot& slot) {
  switch (slot.kind) {
    case Kind::Function: {
      registry::Function* f = registry::find_function(slot.name);
      if (!f) return 0;  // not built yet
      return add_name(module, slot.name, PyCFunction_NewEx(&f->def, module, module_name));
    }
    case Kind::Class: {
      const registry::Class* c = registry::find_class(slot.name);
      if (!c) return 0;
      return add_name(module, slot.name, c->type_object());
    }
    case Kind::Attribute:
      return add_name(module, slot.name,
                      PyUnicode_FromStringAndSize(kCoreVersion.data(), static_cast<Py_ssize_t>(kCoreVersion.size())));
  }
  return 0;
}

// One registration step: a single name, or a register operation adding its names in order
// and stopping at its own first failure.
int run_step(PyObject* module, PyObject* module_name, int step) {
  for (const Slot& slot : kSlots)
    if (slot.step == step && add_slot(module, module_name, slot) != 0) return -1;
  return 0;
}

// Unless the environment names them, freed memory is purged at once and arena memory is not
// committed eagerly. A present variable, whatever its value, is left to the allocator. The
// options are those of the module's private allocator (ql_base/alloc), no one else's.
void set_allocator_options() {
  namespace alloc = ql_base::alloc;
  if (std::getenv("MIMALLOC_PURGE_DELAY") == nullptr) alloc::option_set(alloc::kPurgeDelay, 0);
  if (std::getenv("MIMALLOC_ARENA_EAGER_COMMIT") == nullptr) alloc::option_set(alloc::kArenaEagerCommit, 0);
  // A heap a calling thread leaves at the end of a call keeps its freed pages committed, so the
  // thread's next call takes them back without faulting them in; the idle release round returns
  // what is still free by then.
  if (std::getenv("MIMALLOC_ABANDONED_PAGE_DECOMMIT") == nullptr) alloc::option_set(alloc::kAbandonedPageDecommit, 0);
}

}  // namespace

// The module body: allocator step, then the 114 registration steps in order.
int quenlor_core(PyObject* module) {
  set_allocator_options();
  quenlor_core::release::detail::at_import();
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  int rc = 0;
  for (int step = 1; step <= 114 && rc == 0; ++step) rc = run_step(module, module_name, step);
  Py_DECREF(module_name);
  return rc;
}

namespace {

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // one strong reference for the life of the process, once built

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "quenlor_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return errors::pending_or_system_error();
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quenlor_core does not support sub-interpreters: it can be imported by one "
                    "interpreter per process");
    return nullptr;
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create2(&g_def, 3);
  if (!module) return nullptr;
  if (quenlor_core(module) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(g_module);
  return module;
}

}  // namespace

}  // namespace quenlor_core

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quenlor_core() {
  // Not a call: the import sets the allocator options a call's hold would save and restore.
  return quenlor_core::registry::unscoped([] { return quenlor_core::init(); });
}
