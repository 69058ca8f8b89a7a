// synthesize_surfaces and synthesize_surfaces_on_terrain: facade and roof sensors of a JSON
// object of building meshes, as the legacy JSON text or a dict of little-endian byte columns.
// Arguments are converted and copied with the lock held; the whole kernel chain runs without it.
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"
#include "ql_geo/surfgrid/count/count.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/input.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/release.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "surfgrid.hpp"

namespace sgk = ql_geo::surfgrid;

namespace quenlor_core::surfgrid {

namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

Ref vec3(const std::array<double, 3>& v) {
  Ref list(PyList_New(3));
  if (!list) return list;
  for (Py_ssize_t k = 0; k < 3; ++k) {
    PyObject* x = PyFloat_FromDouble(v[k]);
    if (!x) return Ref();
    PyList_SetItem(list.get(), k, x);
  }
  return list;
}

Ref str_list(const std::vector<std::string>& items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = text(items[i]);
    if (!s) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// Sets d[key] = value, consuming the reference; false when either failed.
bool put(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// The frame dict's keys as interned `str` objects, made once (with the lock held) and kept: a
// scene has thousands of frames, and making the key texts anew for each was a serial cost.
enum FrameKey { kKey, kOrigin, kUAxis, kVAxis, kGridSize, kNu, kNv, kCellsU64, kCells, kFrameKeys };
constexpr const char* kFrameKeyText[kFrameKeys] = {"key", "origin", "u_axis", "v_axis", "grid_size",
                                                   "nu",  "nv",     "cells_u64_le", "cells"};

PyObject* const* frame_keys() {
  static PyObject* keys[kFrameKeys] = {};
  if (keys[kFrameKeys - 1] == nullptr) {
    for (int k = 0; k < kFrameKeys; ++k) {
      if (keys[k] != nullptr) continue;
      keys[k] = PyUnicode_InternFromString(kFrameKeyText[k]);
      if (keys[k] == nullptr) return nullptr;
    }
  }
  return keys;
}

// Sets d[key] = value for an interned key, consuming the value; false when either failed.
bool put_key(PyObject* d, PyObject* key, Ref value) { return value && PyDict_SetItem(d, key, value.get()) == 0; }

// The cells as one little-endian u64 column, a missing cell as 2**64-1, written straight into
// the new `bytes`.
Ref compact_cells_column(const std::vector<std::optional<std::uint32_t>>& cells) {
  Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells.size() * sizeof(std::uint64_t))));
  if (!out) return out;
  auto* p = reinterpret_cast<unsigned char*>(PyBytes_AsString(out.get()));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint64_t v = cells[i] ? *cells[i] : ~std::uint64_t{0};
    std::memcpy(p + i * sizeof v, &v, sizeof v);
  }
  return out;
}

// With `compact`, the frame's cells column is `cells_column` when given (made and filled by the
// caller), else made from the frame's cells.
Ref frame_dict(sgk::SurfaceFrame& f, bool compact, PyObject* cells_column) {
  PyObject* const* keys = frame_keys();
  if (!keys) return Ref();
  Ref d(PyDict_New());
  if (!d) return d;
  if (!put_key(d.get(), keys[kKey], Ref(text(f.key))) || !put_key(d.get(), keys[kOrigin], vec3(f.origin)) ||
      !put_key(d.get(), keys[kUAxis], vec3(f.u_axis)) || !put_key(d.get(), keys[kVAxis], vec3(f.v_axis)) ||
      !put_key(d.get(), keys[kGridSize], Ref(PyFloat_FromDouble(f.grid_size))) ||
      !put_key(d.get(), keys[kNu], Ref(PyLong_FromUnsignedLong(f.nu))) ||
      !put_key(d.get(), keys[kNv], Ref(PyLong_FromUnsignedLong(f.nv))))
    return Ref();
  if (compact) {
    if (!put_key(d.get(), keys[kCellsU64], cells_column ? Ref::borrow(cells_column) : compact_cells_column(f.cells)))
      return Ref();
  } else {
    Ref list(PyList_New(static_cast<Py_ssize_t>(f.cells.size())));
    if (!list) return Ref();
    for (std::size_t i = 0; i < f.cells.size(); ++i) {
      PyObject* c = nullptr;
      if (f.cells[i]) {
        c = PyLong_FromUnsignedLong(*f.cells[i]);
        if (!c) return Ref();
      } else {
        c = Py_None;
        Py_INCREF(c);
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), c);
    }
    if (!put_key(d.get(), keys[kCells], std::move(list))) return Ref();
  }
  return d;
}

Ref none() {
  Py_INCREF(Py_None);
  return Ref(Py_None);
}

}  // namespace

namespace {

// The buffer dict in its key order, from its five columns (made by the caller) and the rest.
// `cells_columns`, when not empty, holds every frame's compact cells column.
PyObject* buffers_dict(Ref columns[5], std::vector<sgk::SurfaceFrame>& frame_list,
                       const std::vector<std::string>& entity_hashes, std::string_view layout_hash,
                       const std::vector<std::string>& warnings, std::uint64_t culled, bool with_terrain,
                       bool compact_cells, std::span<const Ref> cells_columns = {}) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  if (!put(dict, "points", std::move(columns[0])) || !put(dict, "normals", std::move(columns[1])) ||
      !put(dict, "cell_area", std::move(columns[2])) || !put(dict, "cell_tris", std::move(columns[3])) ||
      !put(dict, "cell_tris_offsets", std::move(columns[4])))
    return nullptr;
  Ref frames(PyList_New(static_cast<Py_ssize_t>(frame_list.size())));
  if (!frames) return nullptr;
  for (std::size_t i = 0; i < frame_list.size(); ++i) {
    Ref f = frame_dict(frame_list[i], compact_cells, cells_columns.empty() ? nullptr : cells_columns[i].get());
    if (!f) return nullptr;
    PyList_SetItem(frames.get(), static_cast<Py_ssize_t>(i), f.release());
  }
  frame_list.clear();
  if (!put(dict, "frames", std::move(frames))) return nullptr;
  if (compact_cells && !put(dict, "cells_missing", Ref(PyLong_FromUnsignedLongLong(~0ull)))) return nullptr;
  if (!put(dict, "entity_hashes", str_list(entity_hashes)) || !put(dict, "sensor_layout_hash", Ref(text(layout_hash))) ||
      !put(dict, "warnings", str_list(warnings)))
    return nullptr;
  if (with_terrain && !put(dict, "culled_below_terrain", Ref(PyLong_FromUnsignedLongLong(culled)))) return nullptr;
  return d.release();
}

}  // namespace

PyObject* output_to_py(sgk::SynthesisOutput output, bool with_terrain, bool compact_cells) {
  if (auto* legacy = std::get_if<std::string>(&output)) {
    if (compact_cells) return errors::value_error("compact_cells requires return_buffers=true");
    PyObject* s = text(*legacy);
    return s ? s : errors::pending_or_system_error();
  }
  auto& b = std::get<sgk::SynthesizedBuffers>(output);
  Ref columns[5] = {Ref(owned_bytes::f64(std::move(b.points))), Ref(owned_bytes::f64(std::move(b.normals))),
                    b.cell_area ? Ref(owned_bytes::f32(std::move(*b.cell_area))) : none(),
                    b.cell_tris ? Ref(owned_bytes::f32(std::move(*b.cell_tris))) : none(),
                    b.cell_tris_offsets ? Ref(owned_bytes::u32(std::move(*b.cell_tris_offsets))) : none()};
  for (const Ref& c : columns)
    if (!c) return nullptr;
  return buffers_dict(columns, b.frames, b.entity_hashes, b.sensor_layout_hash, b.warnings, b.culled_below_terrain,
                      with_terrain, compact_cells);
}

namespace {

// The buffer dict straight from the scene pieces: the columns' `bytes` (and with compact cells
// every frame's cells column) are made at their final length with the lock held, then filled
// from the regions once, on the pool, while this thread makes the frames' Python objects (the
// part of the call only it can do). After the copy the same task frees the pieces' lists and ends
// `hold`, so that too overlaps with the frames; on an early return the caller ends it.
PyObject* pieces_to_py(sgk::ScenePieces& pieces, const sgk::ColumnPlan& plan, std::string_view layout_hash,
                       bool with_terrain, bool compact_cells, std::optional<release::HoldFreed>& hold) {
  // A Python frame has no outline, and with compact cells its cells are written below.
  auto frames = without_gil([&] { return sgk::take_frames(pieces, false, !compact_cells); });
  auto column = [](std::uint64_t bytes) {
    return Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  };
  Ref columns[5] = {column(3 * sizeof(double) * plan.sensors), column(3 * sizeof(double) * plan.sensors),
                    plan.cell_area ? column(sizeof(float) * plan.sensors) : none(),
                    plan.cell_tris ? column(sizeof(float) * plan.tri_values) : none(),
                    plan.cell_tris ? column(sizeof(std::uint32_t) * plan.offsets()) : none()};
  std::span<std::byte> spans[5];
  Ref written[5];  // the columns stay alive until the copy ended, whatever becomes of the dict
  for (int k = 0; k < 5; ++k) {
    if (!columns[k]) return errors::pending_or_system_error();
    written[k] = Ref::borrow(columns[k].get());
    if (columns[k].get() != Py_None)
      spans[k] = {reinterpret_cast<std::byte*>(PyBytes_AsString(columns[k].get())),
                  static_cast<std::size_t>(PyBytes_Size(columns[k].get()))};
  }
  const sgk::Columns to{spans[0], spans[1], spans[2], spans[3], spans[4]};
  // Held here until the fill ended, whatever becomes of the dict.
  std::vector<Ref> cells_columns;
  std::vector<std::span<std::byte>> cells_spans;
  if (compact_cells) {
    cells_columns.reserve(pieces.regions.size());
    cells_spans.reserve(pieces.regions.size());
    for (const auto& at : pieces.regions) {
      const std::size_t n = pieces.buildings[at.building].regions[at.number].cells.size();
      Ref c = column(n * sizeof(std::uint64_t));
      if (!c) return errors::pending_or_system_error();
      cells_spans.push_back({reinterpret_cast<std::byte*>(PyBytes_AsString(c.get())), n * sizeof(std::uint64_t)});
      cells_columns.push_back(std::move(c));
    }
  }
  ql_base::parallel::TaskGroup copy;
  // Touches only the regions and their store; the dict below reads the other fields.
  copy.spawn([&] {
    // Fresh pages (tens of MB for a large scene): mapped in pieces on the pool before the copy
    // writes them, not a fault per page inside its chunks. Ordinary pages: a large page costs
    // more to zero and to come by than the faults it saves while the pool runs.
    for (const auto& span : spans)
      if (!span.empty()) ql_base::parallel::populate(span.data(), span.size());
    if (compact_cells) sgk::write_compact_cells(pieces, cells_spans);
    sgk::write_columns(pieces, plan, to);
    pieces.store.reset();
    ql_base::parallel::for_each_index(pieces.buildings.size(), [&](std::size_t i) { pieces.buildings[i] = {}; });
    hold.reset();
  });
  Ref dict(buffers_dict(columns, frames, pieces.entity_hashes, layout_hash, pieces.warnings,
                        pieces.culled_below_terrain, with_terrain, compact_cells, cells_columns));
  without_gil([&] { copy.wait(); });
  return dict.release();
}

}  // namespace

}  // namespace quenlor_core::surfgrid

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
using quenlor_core::without_gil;

struct Args {
  std::string geometries, mode;
  double grid_size = 0, offset = 0, min_coverage = 0.05;
  std::uint64_t max_sensors = 0;
  std::vector<double> terrain_coordinates;
  std::vector<std::uint32_t> terrain_indices;
  bool partial_cells = true, emit_cell_tris = true, return_buffers = false, compact_cells = false;
  std::optional<std::string> mesh_cleaning;
  std::optional<std::uint32_t> surfgrid_version;
};

template <class T, class F>
bool optional_arg(PyObject* o, T& out, F convert) {
  if (!o) return true;
  auto v = convert(o);
  if (!v) return false;
  out = *v;
  return true;
}

PyObject* synthesize(PyObject* args, PyObject* kw, bool on_terrain) {
  static const char* plain[] = {"geometries_json", "mode", "grid_size", "offset", "max_sensors", "partial_cells",
                                "min_coverage", "emit_cell_tris", "return_buffers", "compact_cells", "mesh_cleaning",
                                "surfgrid_version", nullptr};
  static const char* terrain[] = {"geometries_json", "mode", "grid_size", "offset", "max_sensors",
                                  "terrain_coordinates", "terrain_indices", "partial_cells", "min_coverage",
                                  "emit_cell_tris", "return_buffers", "compact_cells", "mesh_cleaning",
                                  "surfgrid_version", nullptr};
  PyObject *geo = nullptr, *mode = nullptr, *grid = nullptr, *offset = nullptr, *cap = nullptr, *tc = nullptr,
           *ti = nullptr, *partial = nullptr, *cover = nullptr, *emit = nullptr, *buffers = nullptr,
           *compact = nullptr, *cleaning = nullptr, *version = nullptr;
  const bool parsed =
      on_terrain ? PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOO|OOOOOOO:synthesize_surfaces_on_terrain",
                                               const_cast<char**>(terrain), &geo, &mode, &grid, &offset, &cap, &tc,
                                               &ti, &partial, &cover, &emit, &buffers, &compact, &cleaning, &version)
                 : PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOOOO:synthesize_surfaces",
                                               const_cast<char**>(plain), &geo, &mode, &grid, &offset, &cap, &partial,
                                               &cover, &emit, &buffers, &compact, &cleaning, &version);
  if (!parsed) return nullptr;
  Args a;
  if (!optional_arg(geo, a.geometries, [](PyObject* o) { return arg::str(o, "geometries_json"); }) ||
      !optional_arg(mode, a.mode, [](PyObject* o) { return arg::str(o, "mode"); }) ||
      !optional_arg(grid, a.grid_size, [](PyObject* o) { return arg::f64(o, "grid_size"); }) ||
      !optional_arg(offset, a.offset, [](PyObject* o) { return arg::f64(o, "offset"); }) ||
      !optional_arg(cap, a.max_sensors, [](PyObject* o) { return arg::u64(o, "max_sensors"); }))
    return nullptr;
  if (on_terrain) {
    auto c = arg::f64_seq(tc, "terrain_coordinates");
    if (!c) return nullptr;
    auto i = arg::u32_seq(ti, "terrain_indices");
    if (!i) return nullptr;
    a.terrain_coordinates = std::move(*c);
    a.terrain_indices = std::move(*i);
  }
  if (!optional_arg(partial, a.partial_cells, [](PyObject* o) { return arg::boolean(o, "partial_cells"); }) ||
      !optional_arg(cover, a.min_coverage, [](PyObject* o) { return arg::f64(o, "min_coverage"); }) ||
      !optional_arg(emit, a.emit_cell_tris, [](PyObject* o) { return arg::boolean(o, "emit_cell_tris"); }) ||
      !optional_arg(buffers, a.return_buffers, [](PyObject* o) { return arg::boolean(o, "return_buffers"); }) ||
      !optional_arg(compact, a.compact_cells, [](PyObject* o) { return arg::boolean(o, "compact_cells"); }))
    return nullptr;
  if (cleaning && cleaning != Py_None) {
    auto v = arg::str(cleaning, "mesh_cleaning");
    if (!v) return nullptr;
    a.mesh_cleaning = std::move(*v);
  }
  if (version && version != Py_None) {
    auto v = arg::u32(version, "surfgrid_version");
    if (!v) return nullptr;
    a.surfgrid_version = *v;
  }
  if (a.compact_cells && !a.return_buffers) return errors::value_error("compact_cells requires return_buffers=true");

  // The byte columns come straight from the scene pieces (the same record as prepare_output
  // builds from a Synthesized, without the scene lists and per-sensor triangle lists between).
  struct Staged {
    sgk::ScenePieces pieces;
    sgk::ColumnPlan plan;
    std::string layout_hash;
  };
  using Staging = std::variant<sgk::SynthesisOutput, Staged>;
  // Pages freed while the call runs stay with the allocator for its own later lists (the
  // preparation makes and drops small lists for every entity, and the synthesis for every
  // building, on every worker) instead of going back to the system and faulting in again, each
  // return stopping every core of the pool. All go back once the module is idle.
  std::optional<quenlor_core::release::HoldFreed> hold(std::in_place);
  auto release_held = [&] { hold.reset(); };
  auto result = without_gil([&]() -> std::expected<Staging, std::string> {
    std::optional<std::string_view> cleaning_view;
    if (a.mesh_cleaning) cleaning_view = *a.mesh_cleaning;
    auto input = sgk::parse_synthesis_input(a.geometries, a.mode, a.max_sensors, a.grid_size, a.offset,
                                            a.min_coverage, a.partial_cells, a.emit_cell_tris, cleaning_view,
                                            a.surfgrid_version);
    if (!input) return std::unexpected(std::move(input.error()));
    // The layout identity takes both as they are given, and has no form for a value that is not
    // finite: refused up front on both routes, rather than as null points or as "no surfaces".
    for (auto [name, value] : {std::pair{"offset", a.offset}, std::pair{"min_coverage", a.min_coverage}})
      if (!std::isfinite(value)) return std::unexpected(ql_geo::geo_hash_layout::no_canonical_form(name, value).message());
    if (auto ok = sgk::check_offset(a.offset); !ok) return std::unexpected(std::move(ok.error()));
    a.geometries.clear();
    a.geometries.shrink_to_fit();
    std::optional<ql_geo::terrain_sample::TerrainMesh> mesh;
    const sgk::TerrainInput terrain_input{a.terrain_coordinates, a.terrain_indices};
    if (on_terrain) {
      if (!a.terrain_coordinates.empty() && !a.terrain_indices.empty())
        mesh = ql_geo::terrain_sample::TerrainMesh::create(a.terrain_coordinates, a.terrain_indices);
      if (!mesh) return std::unexpected(std::string("malformed terrain mesh (coordinates/indices not %3 or index OOB)"));
    }
    const auto& params = input->second;
    const sgk::TerrainInput* terrain_arg = on_terrain ? &terrain_input : nullptr;
    if (a.return_buffers) {
      auto scene = sgk::prep::prepare(input->first.as_object(), params.mesh_cleaning);
      if (!scene) return std::unexpected(scene.error().message());
      input->first = ql_base::json::Value();
      auto pieces = sgk::synthesize_pieces(std::move(*scene), mesh ? &*mesh : nullptr, params);
      if (!pieces) return std::unexpected(pieces.error().message());
      auto terrain_hash = sgk::terrain_hash(terrain_arg);
      if (!terrain_hash) return std::unexpected(terrain_hash.error().message());
      std::optional<std::string_view> terrain_view;
      if (*terrain_hash) terrain_view = **terrain_hash;
      auto layout = ql_geo::geo_hash_layout::sensor_layout_hash(std::span<const std::string>(pieces->entity_hashes),
                                                                terrain_view, params);
      if (!layout) return std::unexpected(layout.error().message());
      auto plan = sgk::plan_columns(*pieces, params);
      if (!plan) return std::unexpected(plan.error().message());
      return Staging(Staged{std::move(*pieces), std::move(*plan), std::move(*layout)});
    }
    auto out = sgk::synthesize_with_terrain(input->first.as_object(), mesh ? &*mesh : nullptr, params);
    if (!out) return std::unexpected(out.error().message());
    input->first = ql_base::json::Value();
    auto legacy = sgk::prepare_output(std::move(*out), params, terrain_arg, on_terrain, false);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    return Staging(std::move(*legacy));
  });
  if (!result) {
    release_held();
    return errors::value_error(result.error());
  }
  if (auto* staged = std::get_if<Staged>(&*result)) {
    PyObject* out = quenlor_core::surfgrid::pieces_to_py(staged->pieces, staged->plan, staged->layout_hash, on_terrain,
                                                         a.compact_cells, hold);
    release_held();
    return out;
  }
  release_held();
  return quenlor_core::surfgrid::output_to_py(std::move(std::get<sgk::SynthesisOutput>(*result)), on_terrain,
                                              a.compact_cells);
}

PyObject* py_synthesize_surfaces(PyObject*, PyObject* args, PyObject* kw) { return synthesize(args, kw, false); }
PyObject* py_synthesize_surfaces_on_terrain(PyObject*, PyObject* args, PyObject* kw) {
  return synthesize(args, kw, true);
}

PyObject* py_count_surfaces(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"geometries_json",   "mode",          "grid_size",     "offset",
                                 "work_budget",       "terrain_coordinates", "terrain_indices", "partial_cells",
                                 "min_coverage",      "mesh_cleaning", nullptr};
  PyObject *geo = nullptr, *mode = nullptr, *grid = nullptr, *offset = nullptr, *budget_obj = nullptr, *tc = nullptr,
           *ti = nullptr, *partial = nullptr, *cover = nullptr, *cleaning = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOO:count_surfaces", const_cast<char**>(kwlist), &geo, &mode,
                                   &grid, &offset, &budget_obj, &tc, &ti, &partial, &cover, &cleaning))
    return nullptr;
  Args a;
  std::uint64_t budget = 0;
  if (!optional_arg(geo, a.geometries, [](PyObject* o) { return arg::str(o, "geometries_json"); }) ||
      !optional_arg(mode, a.mode, [](PyObject* o) { return arg::str(o, "mode"); }) ||
      !optional_arg(grid, a.grid_size, [](PyObject* o) { return arg::f64(o, "grid_size"); }) ||
      !optional_arg(offset, a.offset, [](PyObject* o) { return arg::f64(o, "offset"); }) ||
      !optional_arg(budget_obj, budget, [](PyObject* o) { return arg::u64(o, "work_budget"); }))
    return nullptr;
  const bool has_coords = tc && tc != Py_None, has_indices = ti && ti != Py_None;
  if (has_coords) {
    auto c = arg::f64_seq(tc, "terrain_coordinates");
    if (!c) return nullptr;
    a.terrain_coordinates = std::move(*c);
  }
  if (has_indices) {
    auto i = arg::u32_seq(ti, "terrain_indices");
    if (!i) return nullptr;
    a.terrain_indices = std::move(*i);
  }
  if (!optional_arg(partial, a.partial_cells, [](PyObject* o) { return arg::boolean(o, "partial_cells"); }) ||
      !optional_arg(cover, a.min_coverage, [](PyObject* o) { return arg::f64(o, "min_coverage"); }))
    return nullptr;
  if (cleaning && cleaning != Py_None) {
    auto v = arg::str(cleaning, "mesh_cleaning");
    if (!v) return nullptr;
    a.mesh_cleaning = std::move(*v);
  }
  auto result = without_gil([&]() -> std::expected<std::uint64_t, std::string> {
    std::optional<std::string_view> cleaning_view;
    if (a.mesh_cleaning) cleaning_view = *a.mesh_cleaning;
    auto input = sgk::parse_synthesis_input(a.geometries, a.mode, 4294967295u, a.grid_size, a.offset, a.min_coverage,
                                            a.partial_cells, false, cleaning_view, std::nullopt);
    if (!input) return std::unexpected(std::move(input.error()));
    a.geometries.clear();
    a.geometries.shrink_to_fit();
    if (has_coords != has_indices)
      return std::unexpected(std::string("terrain_coordinates and terrain_indices must be provided together"));
    std::optional<ql_geo::terrain_sample::TerrainMesh> mesh;
    if (has_coords) {
      if (!a.terrain_coordinates.empty() && !a.terrain_indices.empty())
        mesh = ql_geo::terrain_sample::TerrainMesh::create(a.terrain_coordinates, a.terrain_indices);
      if (!mesh) return std::unexpected(std::string("malformed terrain mesh (coordinates/indices not %3 or index OOB)"));
    }
    auto n = sgk::count::count_surfaces_with_terrain(input->first.as_object(), mesh ? &*mesh : nullptr,
                                                     input->second, budget);
    if (!n) return std::unexpected(n.error().message());
    return *n;
  });
  if (!result) return errors::value_error(result.error());
  return PyLong_FromUnsignedLongLong(*result);
}

}  // namespace

QL_PY_FUNCTION(count_surfaces, py_count_surfaces,
               "count_surfaces(geometries_json, mode, grid_size, offset, work_budget, terrain_coordinates=None, "
               "terrain_indices=None, partial_cells=True, min_coverage=0.05, mesh_cleaning=None)\n--\n\n"
               "The exact number of sensors synthesize_surfaces keeps for the same scene and parameters (never\n"
               "coarsened), under a work budget of region grid cells checked before any cell is walked.");
QL_PY_FUNCTION(synthesize_surfaces, py_synthesize_surfaces,
               "synthesize_surfaces(geometries_json, mode, grid_size, offset, max_sensors, partial_cells=True, "
               "min_coverage=0.05, emit_cell_tris=True, return_buffers=False, compact_cells=False, "
               "mesh_cleaning=None, surfgrid_version=None)\n--\n\n"
               "Facade and roof sensors of a JSON object {uuid: {coordinates, indices}} in tile-local metres: the\n"
               "legacy JSON text, or with return_buffers a dict of little-endian byte columns, frames, entity\n"
               "hashes and the sensor layout hash.");
QL_PY_FUNCTION(synthesize_surfaces_on_terrain, py_synthesize_surfaces_on_terrain,
               "synthesize_surfaces_on_terrain(geometries_json, mode, grid_size, offset, max_sensors, "
               "terrain_coordinates, terrain_indices, partial_cells=True, min_coverage=0.05, emit_cell_tris=True, "
               "return_buffers=False, compact_cells=False, mesh_cleaning=None, surfgrid_version=None)\n--\n\n"
               "synthesize_surfaces with a terrain mesh: sensors below the terrain are culled and counted\n"
               "(\"culled_below_terrain\").");
