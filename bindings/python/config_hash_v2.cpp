// The schedule hash, the per-group hash that fills its group map, the inert-key table, and three
// request-field decisions every host must take alike. The two hashes run without the
// interpreter lock; the helpers are a few comparisons and keep it.
#include <limits>
#include <string>

#include "geo_hash.hpp"
#include "ql_geo/config_hash_v2/config_hash_v2.hpp"
#include "ql_schemas/field_meta/field_meta.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace v2 = ql_geo::config_hash_v2;
namespace fm = ql_schemas::field_meta;
using quenlor_core::geo_hash::str_from;

// Shared by both hash bindings: a success becomes a Python str, and any ConfigHashV2Error goes to
// errors::raise, whose result is handed back to Python unchanged.
PyObject* hash_or_raise(const std::expected<std::string, v2::ConfigHashV2Error>& r) {
  return r ? str_from(*r) : errors::raise(r.error());
}

// The three texts convert in signature order; the first failure returns null with its Python error
// set, so a bad model is reported before a bad control_json.
PyObject* py_config_hash_v2(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"model", "control_json", "group_hashes_json", nullptr};
  PyObject *model_obj = nullptr, *control_obj = nullptr, *groups_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:config_hash_v2", const_cast<char**>(kwlist), &model_obj, &control_obj,
                                   &groups_obj))
    return nullptr;
  auto model = arg::text(model_obj, "model");
  if (!model) return nullptr;
  auto control = arg::text(control_obj, "control_json");
  if (!control) return nullptr;
  auto groups = arg::text(groups_obj, "group_hashes_json");
  if (!groups) return nullptr;
  // model, control and groups own their text and outlive the call, so the views taken inside the
  // lock-free lambda stay valid.
  return hash_or_raise(quenlor_core::without_gil(
      [&] { return v2::config_hash_v2(model->view(), control->view(), groups->view()); }));
}

// Same shape as config_hash_v2, but for one group: model, group name and group JSON go to
// config_group_hash, and errors take the same path through hash_or_raise.
PyObject* py_config_group_hash(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"model", "name", "group_json", nullptr};
  PyObject *model_obj = nullptr, *name_obj = nullptr, *group_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:config_group_hash", const_cast<char**>(kwlist), &model_obj, &name_obj,
                                   &group_obj))
    return nullptr;
  auto model = arg::text(model_obj, "model");
  if (!model) return nullptr;
  auto name = arg::text(name_obj, "name");
  if (!name) return nullptr;
  auto group = arg::text(group_obj, "group_json");
  if (!group) return nullptr;
  return hash_or_raise(quenlor_core::without_gil(
      [&] { return v2::config_group_hash(model->view(), name->view(), group->view()); }));
}

PyObject* py_inert_keys(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"model", nullptr};
  PyObject* model_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:inert_keys", const_cast<char**>(kwlist), &model_obj)) return nullptr;
  // Converted with arg::str, and this function keeps the interpreter lock throughout, including
  // while inert_keys runs.
  auto model = arg::str(model_obj, "model");
  if (!model) return nullptr;
  const auto keys = v2::inert_keys(*model);
  // The list is created with one slot per key and filled in order; every slot is set before it is
  // returned.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(keys.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* item = str_from(keys[i]);
    // Releasing the list also releases the items already stored in it, because PyList_SetItem
    // handed their references to the list; unfilled slots are still null.
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

// Narrows a 64-bit integer argument to int32, raising OverflowError on the way out. For example,
// 2147483648 is one past the maximum and is refused, while -2147483648 passes.
std::optional<std::int32_t> i32(PyObject* o, const char* name) {
  auto v = arg::i64(o, name);
  if (!v) return std::nullopt;
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

PyObject* py_energy_balance_year(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"year", "now_year", "rows", nullptr};
  PyObject *year_obj = nullptr, *now_obj = nullptr, *rows_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:energy_balance_year", const_cast<char**>(kwlist), &year_obj, &now_obj,
                                   &rows_obj))
    return nullptr;
  // year stays empty when None is passed, and an empty year is what selects the now_year rule
  // below.
  std::optional<std::int32_t> year;
  if (year_obj != Py_None) {
    year = i32(year_obj, "year");
    if (!year) return nullptr;
  }
  // now_year and rows are converted and checked even when year is given, so a bad value in either
  // still raises although year decides the result.
  auto now_year = i32(now_obj, "now_year");
  if (!now_year) return nullptr;
  auto rows = arg::u64(rows_obj, "rows");
  if (!rows) return nullptr;
  // A given year is returned as it is, whatever rows holds.
  if (year) return PyLong_FromLong(*year);
  const std::int32_t y = *now_year;
  // This is the Gregorian rule: 2024 is leap (divisible by 4, not by 100), 1900 is not, and 2000
  // is. So now_year 2024 with 8760 rows gives 2023; with 8784 rows it gives 2024; and 2023 with
  // 8760 rows stays 2023.
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  // A leap year's 8760 hourly rows are a non-leap year's data: the service takes the year before.
  return PyLong_FromLong(leap && *rows == 8760 ? y - 1 : y);
}

// A model that model_fields does not know has no fields, so the result is false. Otherwise every
// record of every block is scanned and the first key match returns true.
bool has_field(std::string_view model, std::string_view key) {
  const fm::ModelEntry* entry = fm::model_fields(model);
  if (!entry) return false;
  for (const auto& block : entry->blocks)
    for (const auto& record : block)
      if (record.key == key) return true;
  return false;
}

PyObject* py_resolve_terrain_alignment(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"model", "alignment_set", "has_terrain", "has_scene", nullptr};
  PyObject *model_obj = nullptr, *set_obj = nullptr, *terrain_obj = nullptr, *scene_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:resolve_terrain_alignment", const_cast<char**>(kwlist), &model_obj,
                                   &set_obj, &terrain_obj, &scene_obj))
    return nullptr;
  // All four arguments are converted before any decision is made, so a wrong type in any of them
  // raises even when the answer would be None.
  auto model = arg::str(model_obj, "model");
  if (!model) return nullptr;
  auto alignment_set = arg::boolean(set_obj, "alignment_set");
  if (!alignment_set) return nullptr;
  auto has_terrain = arg::boolean(terrain_obj, "has_terrain");
  if (!has_terrain) return nullptr;
  auto has_scene = arg::boolean(scene_obj, "has_scene");
  if (!has_scene) return nullptr;
  // "as-is" is returned only when all four conditions hold. For example, a known model with the
  // field, terrain and a scene gives None as soon as alignment_set is True.
  if (has_field(*model, "terrain-alignment") && *has_terrain && *has_scene && !*alignment_set) return str_from("as-is");
  Py_RETURN_NONE;
}

PyObject* py_terrain_handle_hash_applies(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"model", nullptr};
  PyObject* model_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:terrain_handle_hash_applies", const_cast<char**>(kwlist), &model_obj))
    return nullptr;
  // The model is converted before the lookup, so a non-string raises instead of answering False.
  auto model = arg::str(model_obj, "model");
  if (!model) return nullptr;
  // The interior models hash every group as a document, never by the registry rule.
  const bool applies = fm::model_fields(*model) && *model != "energy-balance" && *model != "daylight-factor";
  // False both for a model that model_fields does not know and for the two named interior models;
  // true for any other known model.
  return PyBool_FromLong(applies);
}

}  // namespace

// Each docstring begins with "name(signature)\n--\n\n", the CPython convention from which the text
// signature of a builtin is read.
QL_PY_FUNCTION(config_hash_v2, py_config_hash_v2,
               "config_hash_v2(model, control_json, group_hashes_json)\n--\n\n"
               "The schedule hash of a request: the configuration digest of its model, its value-class fields "
               "(unset ones at their server defaults) and its group hashes.");
QL_PY_FUNCTION(config_group_hash, py_config_group_hash,
               "config_group_hash(model, name, group_json)\n--\n\n"
               "The hash of one group for the schedule hash's group map; '' for an empty group.");
QL_PY_FUNCTION(inert_keys, py_inert_keys,
               "inert_keys(model)\n--\n\n"
               "The wire keys a model's request class carries but the service ignores.");
QL_PY_FUNCTION(energy_balance_year, py_energy_balance_year,
               "energy_balance_year(year, now_year, rows)\n--\n\n"
               "The year an energy-balance request uses: year when given, else now_year, or the year before when "
               "now_year is a leap year and rows is 8760.");
QL_PY_FUNCTION(resolve_terrain_alignment, py_resolve_terrain_alignment,
               "resolve_terrain_alignment(model, alignment_set, has_terrain, has_scene)\n--\n\n"
               "'as-is' when a model with a terrain-alignment field gets a supplied scene on terrain without an "
               "alignment set; None otherwise.");
QL_PY_FUNCTION(terrain_handle_hash_applies, py_terrain_handle_hash_applies,
               "terrain_handle_hash_applies(model)\n--\n\n"
               "Whether a host may take a terrain group's hash from its SiteTerrain handle for this model.");
