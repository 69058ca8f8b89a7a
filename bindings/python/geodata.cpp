// Map and city data prepared for the simulation: tree records normalised and deduplicated.
// Arguments are converted with the lock held (the document last); reading, the kernel and writing
// run without it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/dedup/dedup.hpp"
#include "ql_geodata/trees/trees.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace json = ql_base::json;
namespace trees = ql_geodata::trees;

// The written document, or the message of the failure.
struct Outcome {
  std::string text;
  bool ok = false;
};

Outcome normalize_trees(std::string_view document, std::string_view source, const std::optional<std::string>& prefix) {
  std::optional<std::string_view> prefix_view;
  if (prefix) prefix_view = *prefix;
  auto out = trees::normalize_text(document, source, prefix_view);
  if (!out) return {std::move(out.error()), false};
  return {std::move(*out), true};
}

PyObject* py_trees_normalize(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", "source", "id_prefix", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr, *prefix_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:trees_normalize", const_cast<char**>(kwlist), &fc_obj, &source_obj,
                                   &prefix_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  std::optional<std::string> prefix;
  if (prefix_obj && prefix_obj != Py_None) {
    auto p = arg::str(prefix_obj, "id_prefix");
    if (!p) return nullptr;
    prefix = std::move(*p);
  }
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;

  Outcome out = quenlor_core::without_gil([&] {
    // Pages freed while the tree is built and torn down are reused within the call, and all
    // given back once it is over.
    Outcome o;
    {
      const quenlor_core::release::HoldFreed hold;
      o = normalize_trees(document->view(), *source, prefix);
    }
    quenlor_core::release::release_freed();
    return o;
  });
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

// True, False, or a NumPy boolean: an instance of numpy's own `bool_` type, looked up only when
// numpy is already loaded (the module never imports it for this).
std::optional<bool> flag(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* numpy = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, "numpy") : nullptr;  // borrowed
  if (numpy) {
    PyObject* bool_type = PyObject_GetAttrString(numpy, "bool_");
    if (!bool_type) {
      PyErr_Clear();
    } else {
      PyObject* type = PyObject_Type(o);
      const bool is_numpy_bool = type == bool_type;
      Py_XDECREF(type);
      Py_DECREF(bool_type);
      if (is_numpy_bool) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return std::nullopt;
        return truth == 1;
      }
    }
  }
  return arg::boolean(o, name);
}

Outcome dedup(std::string_view document, double radius, const std::vector<std::string>& preferred, bool same_source) {
  auto out = ql_geodata::dedup::dedup_trees_text(document, radius, preferred, same_source);
  if (!out) return {out.error().message(), false};
  return {std::move(*out), true};
}

PyObject* py_dedup_trees(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"features_json", "radius_m", "preferred_sources", "same_source_dedup", nullptr};
  PyObject *doc_obj = nullptr, *radius_obj = nullptr, *preferred_obj = nullptr, *same_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|O:dedup_trees", const_cast<char**>(kwlist), &doc_obj, &radius_obj,
                                   &preferred_obj, &same_obj))
    return nullptr;
  auto radius = arg::f64(radius_obj, "radius_m");
  if (!radius) return nullptr;
  auto preferred = arg::str_seq(preferred_obj, "preferred_sources");
  if (!preferred) return nullptr;
  bool same_source = true;
  if (same_obj && same_obj != Py_None) {
    auto f = flag(same_obj, "same_source_dedup");
    if (!f) return nullptr;
    same_source = *f;
  }
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  Outcome out = quenlor_core::without_gil([&] {
    Outcome o;
    {
      const quenlor_core::release::HoldFreed hold;
      o = dedup(document->view(), *radius, *preferred, same_source);
    }
    quenlor_core::release::release_freed();
    return o;
  });
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  return PyUnicode_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

}  // namespace

QL_PY_FUNCTION(dedup_trees, py_dedup_trees,
               "dedup_trees(features_json, radius_m, preferred_sources, same_source_dedup=None)\n--\n\n"
               "Drop trees that stand within radius_m metres of an already kept tree, trees whose\n"
               "properties.source is in preferred_sources considered first. same_source_dedup False:\n"
               "preferred trees are all kept and only they suppress the others. Takes and returns a JSON\n"
               "array of features (str); the kept ones in input order.");
QL_PY_FUNCTION(trees_normalize, py_trees_normalize,
               "trees_normalize(fc, source, id_prefix=None)\n--\n\n"
               "Normalise a FeatureCollection of tree records (str or bytes) from one source: \"osm\" for\n"
               "OpenStreetMap tree points (height and crown from tags and genus defaults), any other\n"
               "name for a city inventory (its measurements kept, ids \"{id_prefix or 'city'}/{source_id}\").\n"
               "One output feature per input feature, in order. Returns the collection as JSON bytes.");
