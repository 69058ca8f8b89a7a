// conform_scene and validate_scene_alignment: solids and sensor points seated on, or checked
// against, a terrain mesh. Both hold the interpreter lock for the whole call (the kernel may
// still share the solids of a large scene out to the pool).
#include <optional>
#include <string>

#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/conform/conform.hpp"
#include "ql_simprep/conform/scene_io.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace cf = ql_simprep::conform;
using quenlor_core::area_merge::error;

// A sequence (never a `str`) of points, each a sequence of exactly three numbers. Every point is
// held by a strong reference while it converts.
std::optional<std::vector<cf::Point>> points(PyObject* o, const char* name) {
  // A str is itself a sequence, so it is refused before the generic check that would otherwise
  // accept it; the refusal applies to the outer sequence only.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    arg::set_conversion_error(o, name, "PySequence");
    return std::nullopt;
  }
  // A negative size means Python raised; the pending error is passed through prefix_pending with
  // the argument name, not replaced.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    arg::prefix_pending(name);
    return std::nullopt;
  }
  std::vector<cf::Point> out;
  out.reserve(arg::reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);  // new reference
    if (!item) {
      arg::prefix_pending(name);
      return std::nullopt;
    }
    auto p = arg::f64_fixed(item, name, 3);
    // The item is released before its conversion result is checked, so both the success and the
    // failure paths drop the reference.
    Py_DECREF(item);
    if (!p) return std::nullopt;
    out.push_back({(*p)[0], (*p)[1], (*p)[2]});
  }
  return out;
}

// The arguments both functions share, converted in signature order.
struct Scene {
  // Only text is kept here; it is parsed later by read_solids, after the depth checks.
  std::string solids_json;
  std::vector<cf::Point> sensor_points;
  // The flat terrain coordinates and the indices below are handed together to cf::terrain, which
  // reports any problem with them.
  std::vector<double> terrain_coordinates;
  std::vector<std::uint32_t> terrain_indices;
};

// The first argument that fails stops the conversion, so the Python error names the earliest bad
// argument in signature order; the arguments after it are never inspected.
std::optional<Scene> scene_args(PyObject* solids, PyObject* points_obj, PyObject* coords, PyObject* indices) {
  Scene s;
  auto text = arg::str(solids, "solids_json");
  if (!text) return std::nullopt;
  s.solids_json = std::move(*text);
  auto p = points(points_obj, "sensor_points");
  if (!p) return std::nullopt;
  s.sensor_points = std::move(*p);
  auto c = arg::f64_seq(coords, "terrain_coordinates");
  if (!c) return std::nullopt;
  s.terrain_coordinates = std::move(*c);
  auto i = arg::u32_seq(indices, "terrain_indices");
  if (!i) return std::nullopt;
  s.terrain_indices = std::move(*i);
  return s;
}

// The skirt must be a finite depth: an infinite one would move every seated solid to -inf.
std::optional<std::string> check_depths(double skirt, double epsilon) {
  // Written as !(skirt >= 0.0) so that NaN, which fails every comparison, is rejected along with
  // negatives. For example, -0.1, NaN and +inf all give this message, while 0.0 is accepted.
  if (!(skirt >= 0.0) || !std::isfinite(skirt))
    return "skirt_depth_m must be >= 0 (got " + ql_base::numtext::plain_decimal(skirt) + ")";
  // In the same way, NaN and 0.0 fail the epsilon check, as does any negative value.
  if (!(epsilon > 0.0)) return "epsilon_m must be > 0 (got " + ql_base::numtext::plain_decimal(epsilon) + ")";
  return std::nullopt;
}

PyObject* py_conform_scene(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"solids_json", "sensor_points", "terrain_coordinates", "terrain_indices", "mode",
                                 "skirt_depth_m", "epsilon_m", "edge_rule", nullptr};
  // These four are required, so the parser sets them whenever it succeeds; the optional four start
  // null so that an omitted one keeps its default.
  PyObject *solids_obj, *points_obj, *coords_obj, *indices_obj;
  PyObject *mode_obj = nullptr, *skirt_obj = nullptr, *epsilon_obj = nullptr, *edge_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OOOO:conform_scene", const_cast<char**>(kwlist), &solids_obj,
                                   &points_obj, &coords_obj, &indices_obj, &mode_obj, &skirt_obj, &epsilon_obj,
                                   &edge_obj))
    return nullptr;
  auto scene = scene_args(solids_obj, points_obj, coords_obj, indices_obj);
  if (!scene) return nullptr;
  // These defaults match the documented signature: mode "auto", edge_rule "clamp", skirt 0.5 m and
  // epsilon 1.0 m.
  std::string mode_tag = "auto", edge_tag = "clamp";
  double skirt = 0.5, epsilon = 1.0;
  if (mode_obj) {
    auto m = arg::str(mode_obj, "mode");
    if (!m) return nullptr;
    mode_tag = std::move(*m);
  }
  if (skirt_obj) {
    auto v = arg::f64(skirt_obj, "skirt_depth_m");
    if (!v) return nullptr;
    skirt = *v;
  }
  if (epsilon_obj) {
    auto v = arg::f64(epsilon_obj, "epsilon_m");
    if (!v) return nullptr;
    epsilon = *v;
  }
  if (edge_obj) {
    auto e = arg::str(edge_obj, "edge_rule");
    if (!e) return nullptr;
    edge_tag = std::move(*e);
  }

  // Value checks run in a fixed order: depths, solids JSON, terrain, mode, then edge rule. Only
  // the first failure is reported, so an invalid mode surfaces only once the solids and terrain
  // are valid.
  if (auto bad = check_depths(skirt, epsilon)) return error(*bad);
  auto solids = cf::read_solids(scene->solids_json);
  if (!solids) return error(solids.error());
  auto terrain = cf::terrain(scene->terrain_coordinates, scene->terrain_indices);
  if (!terrain) return error(terrain.error());
  auto mode = cf::parse_mode(mode_tag);
  if (!mode) return error("invalid mode '" + mode_tag + "' (expected auto|force|passthrough)");
  auto edge = cf::parse_edge_rule(edge_tag);
  if (!edge) return error("invalid edge_rule '" + edge_tag + "' (expected clamp|skip)");

  const cf::ConformOptions options{
      .skirt_depth_m = skirt, .epsilon_m = epsilon, .mode = *mode, .edge_rule = *edge, .drape_base = false};
  cf::Conformed out = cf::conform_scene(solids->meshes, scene->sensor_points, *terrain, options);
  // The ids read alongside the meshes are passed to conform_json together with the kernel's
  // result.
  std::string text = cf::conform_json(solids->ids, out);
  // The JSON text is returned as a Python str, decoded as UTF-8.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The same argument path as conform_scene, but without mode or edge rule; skirt and epsilon go
// straight to the alignment check.
PyObject* py_validate_scene_alignment(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"solids_json",   "sensor_points", "terrain_coordinates", "terrain_indices",
                                 "skirt_depth_m", "epsilon_m",     nullptr};
  PyObject *solids_obj, *points_obj, *coords_obj, *indices_obj;
  PyObject *skirt_obj = nullptr, *epsilon_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OO:validate_scene_alignment", const_cast<char**>(kwlist),
                                   &solids_obj, &points_obj, &coords_obj, &indices_obj, &skirt_obj, &epsilon_obj))
    return nullptr;
  auto scene = scene_args(solids_obj, points_obj, coords_obj, indices_obj);
  if (!scene) return nullptr;
  double skirt = 0.5, epsilon = 1.0;
  if (skirt_obj) {
    auto v = arg::f64(skirt_obj, "skirt_depth_m");
    if (!v) return nullptr;
    skirt = *v;
  }
  if (epsilon_obj) {
    auto v = arg::f64(epsilon_obj, "epsilon_m");
    if (!v) return nullptr;
    epsilon = *v;
  }

  // The checks come in the same order as in conform_scene, with no mode or edge parsing
  // afterwards.
  if (auto bad = check_depths(skirt, epsilon)) return error(*bad);
  auto solids = cf::read_solids(scene->solids_json);
  if (!solids) return error(solids.error());
  auto terrain = cf::terrain(scene->terrain_coordinates, scene->terrain_indices);
  if (!terrain) return error(terrain.error());

  auto findings = cf::scene_alignment(solids->meshes, scene->sensor_points, *terrain, skirt, epsilon);
  std::string text = cf::findings_json(findings);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

QL_PY_FUNCTION(conform_scene, py_conform_scene,
               "conform_scene(solids_json, sensor_points, terrain_coordinates, terrain_indices, mode=\"auto\", "
               "skirt_depth_m=0.5, epsilon_m=1.0, edge_rule=\"clamp\")\n--\n\n"
               "Seat solids ({id: wire mesh} JSON) on a terrain mesh so that each base sits skirt_depth_m\n"
               "below the ground, and drape sensor points ([x, y, z] each) onto it. mode: \"auto\" (only what\n"
               "lies outside the seated band), \"force\" or \"passthrough\"; edge_rule: \"clamp\" (one vertex\n"
               "over the terrain suffices) or \"skip\" (every vertex must be). Returns compact JSON\n"
               "{\"solids\", \"sensor_points\", \"report\"}; only z values change.");

QL_PY_FUNCTION(validate_scene_alignment, py_validate_scene_alignment,
               "validate_scene_alignment(solids_json, sensor_points, terrain_coordinates, terrain_indices, "
               "skirt_depth_m=0.5, epsilon_m=1.0)\n--\n\n"
               "List, as compact JSON, every solid and sensor point that does not sit in the seated band of\n"
               "the terrain (solids first, then points): {\"index\", \"kind\", \"base_z\", \"terrain_z\",\n"
               "\"residual_m\"}, null where the object lies over no terrain. An empty list means aligned.\n"
               "Changes nothing.");
