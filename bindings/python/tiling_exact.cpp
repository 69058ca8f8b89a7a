// The exact surface batch functions: the buildings of a geometries document cut into facade jobs
// that each hold at most a cap of exactly counted retained sensors, and the host's early check of
// that cap. Planning converts its arguments with the lock held and does all its work without it.
#include <optional>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/surfgrid/input.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"
#include "ql_simprep/surface_batch/surface_batch.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::tiling_exact {
namespace {

namespace json = ql_base::json;
namespace sb = ql_simprep::surface_batch;

// Every argument is held as a plain C++ value, so plan can run without the interpreter lock and
// touch no Python object. The defaults match the keyword defaults that go unset: min_coverage
// 0.05, partial_cells true, auto_align false.
struct PlanArgs {
  std::string geometries, mode;
  double grid_size = 0.0, offset = 0.0, min_coverage = 0.05;
  std::uint64_t work_budget = 0;
  std::optional<std::string> ground;
  bool auto_align = false, partial_cells = true;
  // nullopt means no cap was given, which is the default plan.
  std::optional<double> max_sensors_per_job;
  std::optional<std::string> mesh_cleaning;
};

std::expected<std::string, std::string> plan(PlanArgs& a) {
  // The synthesis input is read under the schema's per-job maximum. The false and the trailing
  // nullopt are fixed for every call from here. Failures come back as message strings.
  auto input = ql_geo::surfgrid::parse_synthesis_input(
      a.geometries, a.mode, ql_schemas::geometry_groups::MAX_SENSORS_PER_JOB, a.grid_size, a.offset, a.min_coverage,
      a.partial_cells, false, a.mesh_cleaning ? std::optional<std::string_view>(*a.mesh_cleaning) : std::nullopt,
      std::nullopt);
  if (!input) return std::unexpected(std::move(input.error()));
  std::optional<json::Value> ground;
  // The ground document is first checked to be an object by the pull reader and only then fully
  // parsed. So here a non-object start reports its type error even when the text is also
  // malformed, unlike assign_buildings_to_tiles.
  if (a.ground) {
    json::PullReader r(*a.ground);
    if (auto open = r.begin_object(); !open) return std::unexpected(open.error().message());
    auto value = json::parse(*a.ground);
    if (!value) return std::unexpected(value.error().message());
    ground = std::move(*value);
  }
  // With no ground document, prepare_terrain gets a null object. An empty result means there is no
  // terrain, and the batches are planned without one.
  auto merged = sb::prepare_terrain(ground ? &ground->as_object() : nullptr);
  if (!merged) return std::unexpected(merged.error().message());
  std::optional<ql_geo::terrain_sample::TerrainMesh> terrain;
  if (*merged) {
    const auto& m = **merged;
    // A merged mesh with empty coordinates or empty indices is never built. It reports the same
    // error as a mesh that TerrainMesh::create rejects.
    if (!m.coordinates.empty() && !m.indices.empty())
      terrain = ql_geo::terrain_sample::TerrainMesh::create(m.coordinates, m.indices);
    if (!terrain) return std::unexpected(std::string("malformed terrain mesh (coordinates/indices not %3 or index OOB)"));
  }
  // terrain is passed as a pointer, null when there is no mesh, together with the cap, which may
  // be absent.
  auto batches = sb::plan_exact_surface_batches_capped(input->first.as_object(), input->second,
                                                       terrain ? &*terrain : nullptr, a.auto_align, a.work_budget,
                                                       a.max_sensors_per_job);
  if (!batches) return std::unexpected(batches.error().message());
  // The batch record is written as compact JSON text and becomes the returned str.
  return json::to_plain(sb::exact_batch_record(*batches));
}

// Both Python entries share this function. capped picks the keyword list that has
// max_sensors_per_job and a format with one more optional "O". The first five arguments are
// required in both.
PyObject* plan_call(PyObject* args, PyObject* kw, bool capped) {
  static const char* plain_names[] = {"geometries_json", "mode",          "grid_size",     "offset",
                                      "work_budget",     "ground_geometry_json", "auto_align", "partial_cells",
                                      "min_coverage",    "mesh_cleaning", nullptr};
  static const char* capped_names[] = {"geometries_json", "mode",          "grid_size",          "offset",
                                       "work_budget",     "ground_geometry_json", "auto_align", "partial_cells",
                                       "min_coverage",    "max_sensors_per_job",  "mesh_cleaning", nullptr};
  // The optional objects start as nullptr so that arguments left out can be detected; the parser
  // fills the five required ones.
  PyObject *geo, *mode, *grid, *offset, *budget, *ground = nullptr, *align = nullptr, *partial = nullptr,
                                                 *cover = nullptr, *cap = nullptr, *cleaning = nullptr;
  // In the uncapped form cap is never filled and stays nullptr, so max_sensors_per_job stays
  // nullopt.
  const bool parsed =
      capped ? PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOOO:plan_exact_surface_batches_capped",
                                           const_cast<char**>(capped_names), &geo, &mode, &grid, &offset, &budget,
                                           &ground, &align, &partial, &cover, &cap, &cleaning)
             : PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OOOOO:plan_exact_surface_batches",
                                           const_cast<char**>(plain_names), &geo, &mode, &grid, &offset, &budget,
                                           &ground, &align, &partial, &cover, &cleaning);
  if (!parsed) return nullptr;
  PlanArgs a;
  auto g = arg::str(geo, "geometries_json");
  if (!g) return nullptr;
  a.geometries = std::move(*g);
  auto m = arg::str(mode, "mode");
  if (!m) return nullptr;
  a.mode = std::move(*m);
  auto gs = arg::f64(grid, "grid_size");
  if (!gs) return nullptr;
  a.grid_size = *gs;
  auto off = arg::f64(offset, "offset");
  if (!off) return nullptr;
  a.offset = *off;
  auto wb = arg::u64(budget, "work_budget");
  if (!wb) return nullptr;
  a.work_budget = *wb;
  if (ground && ground != Py_None) {
    auto t = arg::str(ground, "ground_geometry_json");
    if (!t) return nullptr;
    a.ground = std::move(*t);
  }
  // auto_align, partial_cells and min_coverage are checked only for presence, so an explicit None
  // goes to their converters. ground, cap and cleaning treat None as absent.
  if (align) {
    auto b = arg::boolean(align, "auto_align");
    if (!b) return nullptr;
    a.auto_align = *b;
  }
  if (partial) {
    auto b = arg::boolean(partial, "partial_cells");
    if (!b) return nullptr;
    a.partial_cells = *b;
  }
  if (cover) {
    auto c = arg::f64(cover, "min_coverage");
    if (!c) return nullptr;
    a.min_coverage = *c;
  }
  if (cap && cap != Py_None) {
    auto c = arg::f64(cap, "max_sensors_per_job");
    if (!c) return nullptr;
    a.max_sensors_per_job = *c;
  }
  if (cleaning && cleaning != Py_None) {
    auto c = arg::str(cleaning, "mesh_cleaning");
    if (!c) return nullptr;
    a.mesh_cleaning = std::move(*c);
  }
  // All conversions happen before this point. plan then runs with the lock released, using only
  // the C++ copies in a.
  auto out = without_gil([&] { return plan(a); });
  // Every planning failure, whatever its source, is raised as ValueError with its message.
  if (!out) return errors::value_error(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

PyObject* py_plan_exact_surface_batches(PyObject*, PyObject* args, PyObject* kw) { return plan_call(args, kw, false); }
PyObject* py_plan_exact_surface_batches_capped(PyObject*, PyObject* args, PyObject* kw) {
  return plan_call(args, kw, true);
}

PyObject* py_check_max_sensors_per_job(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"max_sensors_per_job", nullptr};
  PyObject* cap;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:check_max_sensors_per_job", const_cast<char**>(kwlist), &cap))
    return nullptr;
  auto v = arg::f64(cap, "max_sensors_per_job");
  if (!v) return nullptr;
  // The cap is checked by the same policy the capped planner uses. Success returns None, and a
  // refusal is raised with its error.
  auto policy = sb::exact_batch_policy(*v);
  if (!policy) return errors::raise(policy.error());
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace quenlor_core::tiling_exact

// The first line of each docstring, before "--", is the signature that introspection shows.
QL_PY_FUNCTION(plan_exact_surface_batches, quenlor_core::tiling_exact::py_plan_exact_surface_batches,
               "plan_exact_surface_batches(geometries_json, mode, grid_size, offset, work_budget, "
               "ground_geometry_json=None, auto_align=False, partial_cells=True, min_coverage=0.05, "
               "mesh_cleaning=None)\n--\n\n"
               "Cut the buildings of a geometries document into facade jobs of at most 250000 exactly counted\n"
               "retained sensors. Returns compact JSON [{\"building_ids\": [...], \"sensor_count\": n}, ...].");
QL_PY_FUNCTION(plan_exact_surface_batches_capped, quenlor_core::tiling_exact::py_plan_exact_surface_batches_capped,
               "plan_exact_surface_batches_capped(geometries_json, mode, grid_size, offset, work_budget, "
               "ground_geometry_json=None, auto_align=False, partial_cells=True, min_coverage=0.05, "
               "max_sensors_per_job=None, mesh_cleaning=None)\n--\n\n"
               "plan_exact_surface_batches under a per-job cap of retained sensors (a whole number from 1 to\n"
               "250000; None is the default plan).");
QL_PY_FUNCTION(check_max_sensors_per_job, quenlor_core::tiling_exact::py_check_max_sensors_per_job,
               "check_max_sensors_per_job(max_sensors_per_job)\n--\n\n"
               "None when the per-job cap is a whole number from 1 to 250000; otherwise ValueError with the\n"
               "refusal text.");
