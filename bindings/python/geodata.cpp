// Map and city data prepared for the simulation: tree records normalised and deduplicated,
// building footprints normalised and extruded (for one frame or per rectangle). Arguments are
// converted with the lock held (the documents last); reading, the kernel and writing run without it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/extrude/extrude.hpp"
#include "ql_geodata/buildings/buildings.hpp"
#include "ql_geodata/buildings/tiles/tiles.hpp"
#include "ql_geodata/dedup/dedup.hpp"
#include "ql_geodata/tiles/tiles.hpp"
#include "ql_geodata/trees/trees.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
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

// Converts source, then the optional id_prefix, then the document. The normalised collection is
// measured first, then written straight into a new bytes object of exactly that length, which is
// returned.
PyObject* py_trees_normalize(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", "source", "id_prefix", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr, *prefix_obj = nullptr;
  // The "OO|O" format makes fc and source required and id_prefix optional. When id_prefix is not
  // passed, prefix_obj stays nullptr.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:trees_normalize", const_cast<char**>(kwlist), &fc_obj, &source_obj,
                                   &prefix_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  std::optional<std::string> prefix;
  // Both a missing id_prefix and None leave prefix empty, so the kernel is handed no prefix view
  // at all.
  if (prefix_obj && prefix_obj != Py_None) {
    auto p = arg::str(prefix_obj, "id_prefix");
    if (!p) return nullptr;
    prefix = std::move(*p);
  }
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;

  // The text is measured without the lock, then written without it straight into the result's
  // bytes: no copy of the whole text is held beside the result.
  auto text = quenlor_core::without_gil([&] {
    // The view is built from `prefix`, which stays in scope until the function returns, so it
    // outlives both calls made without the lock.
    std::optional<std::string_view> prefix_view;
    if (prefix) prefix_view = *prefix;
    return trees::normalize_measured(document->view(), *source, prefix_view);
  });
  // A reading or normalising failure is passed to area_merge::error, and its result is returned.
  if (!text) return quenlor_core::area_merge::error(text.error());
  // Allocates an uninitialised bytes object of the measured length. A measured size of 0 gives an
  // empty bytes object.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text->size()));
  if (!out) return quenlor_core::errors::pending_or_system_error();
  // The object was just created and no other code holds it, so its buffer can be filled in place.
  char* room = PyBytes_AsString(out);
  // place fills room without the lock. A false return is reported as a fault, and the partly
  // written object is released first.
  if (!quenlor_core::without_gil([&] { return text->place(room); })) {
    Py_DECREF(out);
    return quenlor_core::errors::fault("trees_normalize: the text came out differently when written into place");
  }
  return out;
}

// True, False, or a NumPy boolean: an instance of numpy's own `bool_` type, looked up only when
// numpy is already loaded (the module never imports it for this).
std::optional<bool> flag(PyObject* o, const char* name) {
  // A Python bool is decided at once, without looking at numpy.
  if (PyBool_Check(o)) return o == Py_True;
  // sys.modules and its numpy entry are borrowed references, so neither is released.
  // PyDict_GetItemString reports a missing key as null without setting an exception.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* numpy = modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, "numpy") : nullptr;  // borrowed
  if (numpy) {
    // If bool_ cannot be read, for example when sys.modules["numpy"] has no such attribute, the
    // error is cleared and the value falls through to arg::boolean.
    PyObject* bool_type = PyObject_GetAttrString(numpy, "bool_");
    if (!bool_type) {
      PyErr_Clear();
    } else {
      PyObject* type = PyObject_Type(o);
      // Only the exact type matches, so a subclass of numpy.bool_ is not taken here. Both new
      // references are dropped before the truth test.
      const bool is_numpy_bool = type == bool_type;
      Py_XDECREF(type);
      Py_DECREF(bool_type);
      if (is_numpy_bool) {
        // PyObject_IsTrue returns -1 with an exception set, which yields nullopt; 1 gives true and
        // 0 gives false.
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return std::nullopt;
        return truth == 1;
      }
    }
  }
  // Everything else goes to arg::boolean with the argument name. This includes numpy.bool_ values
  // while numpy is not yet in sys.modules.
  return arg::boolean(o, name);
}

// Runs without the lock. The kernel's expected result is folded into an Outcome, with the error's
// message() text taking the place of the error object.
Outcome dedup(std::string_view document, double radius, const std::vector<std::string>& preferred, bool same_source) {
  auto out = ql_geodata::dedup::dedup_trees_text(document, radius, preferred, same_source);
  if (!out) return {out.error().message(), false};
  return {std::move(*out), true};
}

// Converts radius_m, preferred_sources and same_source_dedup in that order, then the document.
// Unlike the other functions here, it returns the kept features as a str rather than bytes.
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
  // Leaving same_source_dedup out, or passing None, both mean true.
  bool same_source = true;
  if (same_obj && same_obj != Py_None) {
    // flag accepts numpy.bool_ as well as bool, so a flag read out of a NumPy array can be passed
    // unchanged.
    auto f = flag(same_obj, "same_source_dedup");
    if (!f) return nullptr;
    same_source = *f;
  }
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  Outcome out = quenlor_core::without_gil([&] { return dedup(document->view(), *radius, *preferred, same_source); });
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  // The text is decoded as UTF-8. Invalid UTF-8 gives null with a decode error set, and that null
  // is returned as it is.
  return PyUnicode_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

// Follows trees_normalize without the prefix: source, then the document, then the kernel without
// the lock. The result is built by owned_bytes::joined from the returned pieces.
PyObject* py_buildings_normalize(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", "source", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:buildings_normalize", const_cast<char**>(kwlist), &fc_obj,
                                   &source_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  auto out = quenlor_core::without_gil([&] { return ql_geodata::buildings::normalize_pieces(document->view(), *source); });
  if (!out) return quenlor_core::area_merge::error(out.error());
  return quenlor_core::owned_bytes::joined(*out);
}

// Both extrusion functions: the three numbers converted in order, then the document.
PyObject* extrude(PyObject* args, PyObject* kw, const char* format, bool with_attributes) {
  // Every keyword is required, since both formats are "OOOO". The formats differ only in the name
  // after the colon, which CPython uses in its argument error messages.
  static const char* kwlist[] = {"fc", "origin_lon", "origin_lat", "default_height", nullptr};
  PyObject *fc_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *height_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &fc_obj, &lon_obj, &lat_obj,
                                   &height_obj))
    return nullptr;
  // Each number is converted and checked before the next one, so the first bad argument in this
  // order is the one reported.
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return nullptr;
  auto height = arg::f64(height_obj, "default_height");
  if (!height) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  // with_attributes is the only difference between the two public functions, and it is passed
  // straight to extrude_text.
  auto out = quenlor_core::without_gil(
      [&] { return ql_geo::extrude::extrude_text(document->view(), *lon, *lat, *height, with_attributes); });
  if (!out) return quenlor_core::area_merge::error(out.error());
  return quenlor_core::owned_bytes::joined(*out);
}

// false selects the mesh map alone.
PyObject* py_extrude_footprints_to_dotbim(PyObject*, PyObject* args, PyObject* kw) {
  return extrude(args, kw, "OOOO:extrude_footprints_to_dotbim", false);
}

// true selects meshes together with per-building attributes.
PyObject* py_extrude_footprints_with_attributes(PyObject*, PyObject* args, PyObject* kw) {
  return extrude(args, kw, "OOOO:extrude_footprints_with_attributes", true);
}

// Both tiled functions: source, default_height, then the two documents; the footprint document is
// read before the tile list, each failure naming its argument.
PyObject* assign_and_extrude(PyObject* args, PyObject* kw, const char* format, bool with_attributes) {
  // The keyword order is fc, source, tiles, default_height, but conversion runs source,
  // default_height, fc, tiles.
  static const char* kwlist[] = {"fc", "source", "tiles", "default_height", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr, *tiles_obj = nullptr, *height_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &fc_obj, &source_obj, &tiles_obj,
                                   &height_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  auto height = arg::f64(height_obj, "default_height");
  if (!height) return nullptr;
  // Both document objects stay in scope until the function returns, so the views handed to the
  // kernel outlive the call made without the lock.
  auto fc = quenlor_core::json_arg::json_arg(fc_obj);
  if (!fc) return nullptr;
  auto tiles = quenlor_core::json_arg::json_arg(tiles_obj);
  if (!tiles) return nullptr;
  auto out = quenlor_core::without_gil([&] {
    return ql_geodata::buildings::tiles::assign_and_extrude_text(fc->view(), *source, tiles->view(), *height,
                                                                with_attributes);
  });
  if (!out) return quenlor_core::area_merge::error(out.error());
  return quenlor_core::owned_bytes::joined(*out);
}

// false selects the plain mesh map for each rectangle.
PyObject* py_buildings_assign_and_extrude(PyObject*, PyObject* args, PyObject* kw) {
  return assign_and_extrude(args, kw, "OOOO:buildings_assign_and_extrude", false);
}

// true selects the meshes-plus-attributes value for each rectangle.
PyObject* py_buildings_assign_and_extrude_with_attributes(PyObject*, PyObject* args, PyObject* kw) {
  return assign_and_extrude(args, kw, "OOOO:buildings_assign_and_extrude_with_attributes", true);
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

QL_PY_FUNCTION(buildings_assign_and_extrude, py_buildings_assign_and_extrude,
               "buildings_assign_and_extrude(fc, source, tiles, default_height)\n--\n\n"
               "Normalise an area's footprints once, hand each to every rectangle of `tiles` ([{id, bbox,\n"
               "chunk?}]) its envelope meets, and extrude each rectangle's footprints in its own frame\n"
               "(origin at its south-west corner): {tile id: mesh map} as JSON bytes, in list order.");

QL_PY_FUNCTION(buildings_assign_and_extrude_with_attributes, py_buildings_assign_and_extrude_with_attributes,
               "buildings_assign_and_extrude_with_attributes(fc, source, tiles, default_height)\n--\n\n"
               "As buildings_assign_and_extrude, each rectangle's value being {\"meshes\": ..., \"attributes\": ...}.");

QL_PY_FUNCTION(buildings_normalize, py_buildings_normalize,
               "buildings_normalize(fc, source)\n--\n\n"
               "Normalise a FeatureCollection of building footprints (str or bytes) from the source\n"
               "named by `source` (any non-empty label): polygon features only, each with its geometry\n"
               "and the properties height (fallback 9.0), min_height, num_floors and source_id.\n"
               "Returns the collection as JSON bytes.");

QL_PY_FUNCTION(extrude_footprints_to_dotbim, py_extrude_footprints_to_dotbim,
               "extrude_footprints_to_dotbim(fc, origin_lon, origin_lat, default_height)\n--\n\n"
               "Extrude footprint polygons into prism meshes in the local metre frame about the origin:\n"
               "{building id: {mesh_id, coordinates, indices}} as JSON bytes. Features sharing an id\n"
               "share one mesh; a footprint without a positive height takes default_height.");

QL_PY_FUNCTION(extrude_footprints_with_attributes, py_extrude_footprints_with_attributes,
               "extrude_footprints_with_attributes(fc, origin_lon, origin_lat, default_height)\n--\n\n"
               "As extrude_footprints_to_dotbim, returning {\"meshes\": ..., \"attributes\": {id: {height,\n"
               "min_height, num_floors, source_id}}} as JSON bytes.");
