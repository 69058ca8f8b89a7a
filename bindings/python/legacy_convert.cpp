// The older conversions kept for hosts that still call them: flat meshes from named polygon
// layers, meshes moved horizontally, one mesh wrapped into a .bim document, and a whole map-data
// file read into GeoJSON features. These calls keep the interpreter lock throughout; documents are
// `str` only, the map-data file is `bytes` read in place.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/convert/convert.hpp"
#include "ql_geo/tessellate/tessellate.hpp"
#include "ql_geodata/fgb/drain.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace json = ql_base::json;

// Converts the result to a Python str with its length given explicitly, so the text needs no
// terminator; text that is not valid UTF-8 makes the call return null with the decoding error
// pending.
PyObject* text_result(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The only argument must be a str. The tessellation runs with the interpreter lock held, a failure
// becomes ValueError with the kernel's text, and on success its pieces are joined into one str.
PyObject* py_geojson_layers_to_dotbim(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"layers_json", nullptr};
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:geojson_layers_to_dotbim", const_cast<char**>(kwlist), &text_obj))
    return nullptr;
  auto text = arg::str(text_obj, "layers_json");
  if (!text) return nullptr;
  auto out = ql_geo::tessellate::layers_to_dotbim_pieces(*text);
  if (!out) return quenlor_core::errors::value_error(out.error());
  return quenlor_core::owned_bytes::joined_str(*out);
}

// All five arguments are required and are converted in signature order; the first that fails
// returns with its error already set, so the later ones are never converted.
PyObject* py_translate_meshes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"meshes_json", "origin_x", "origin_y", "destination_x", "destination_y", nullptr};
  PyObject *text_obj = nullptr, *ox = nullptr, *oy = nullptr, *dx = nullptr, *dy = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:translate_meshes", const_cast<char**>(kwlist), &text_obj, &ox,
                                   &oy, &dx, &dy))
    return nullptr;
  auto text = arg::str(text_obj, "meshes_json");
  if (!text) return nullptr;
  auto origin_x = arg::f64(ox, "origin_x");
  if (!origin_x) return nullptr;
  auto origin_y = arg::f64(oy, "origin_y");
  if (!origin_y) return nullptr;
  auto destination_x = arg::f64(dx, "destination_x");
  if (!destination_x) return nullptr;
  auto destination_y = arg::f64(dy, "destination_y");
  if (!destination_y) return nullptr;
  // Each mesh moves by the difference of the two points: origin (10, 20) and destination (15, 18)
  // add 5 to every x and subtract 2 from every y.
  auto out = ql_geo::convert::translate_meshes_text(*text, *origin_x, *origin_y, *destination_x, *destination_y);
  if (!out) return quenlor_core::errors::value_error(out.error());
  return text_result(*out);
}

// The mesh text is parsed here rather than in the kernel, and a JSON error becomes ValueError with
// the parser's message. The wrap itself has no error path, so its text is returned directly.
PyObject* py_wrap_mesh_to_bim_file(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"mesh_json", "guid", nullptr};
  PyObject *mesh_obj = nullptr, *guid_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:wrap_mesh_to_bim_file", const_cast<char**>(kwlist), &mesh_obj,
                                   &guid_obj))
    return nullptr;
  auto mesh = arg::str(mesh_obj, "mesh_json");
  if (!mesh) return nullptr;
  auto guid = arg::str(guid_obj, "guid");
  if (!guid) return nullptr;
  auto doc = json::parse(*mesh);
  if (!doc) return quenlor_core::errors::value_error(doc.error().message());
  return text_result(ql_geo::convert::wrap_mesh_to_bim_file(*doc, *guid));
}


// The map-data file must be bytes. Leaving out bbox and passing None are the same: both leave the
// box empty, so every feature comes back in file order.
PyObject* py_fgb_to_features(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bytes", "bbox", nullptr};
  PyObject* file_obj = nullptr;
  PyObject* bbox_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:fgb_to_features", const_cast<char**>(kwlist), &file_obj,
                                   &bbox_obj))
    return nullptr;
  auto file = arg::bytes(file_obj, "bytes");
  if (!file) return nullptr;
  std::optional<std::array<double, 4>> box;
  if (bbox_obj != Py_None) {
    // An empty sequence is a malformed box, not a request for every feature.
    auto b = arg::f64_fixed(bbox_obj, "bbox", 4);
    if (!b) return nullptr;
    // The checked sequence is copied into a fixed array of four, kept in the given order min x,
    // min y, max x, max y.
    box = std::array<double, 4>{(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
  }
  // Views the same memory as unsigned octets without a copy; only the element type changes, and
  // the length stays the byte count.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
  // The decode limits are derived from the byte count of this file alone. A failing decode yields
  // an error value, turned into text for the ValueError below.
  auto out = ql_geodata::fgb::to_features(bytes, box, ql_geodata::fgb::DecodeLimits::for_input(file->size()));
  if (!out) return quenlor_core::errors::value_error(ql_geodata::fgb::decode_message(out.error()));
  return quenlor_core::owned_bytes::joined_str_releasing(*out);
}

}  // namespace

// Each registration pairs the Python name with its function and a docstring. The docstring's first
// line is the signature, followed by `--` and a blank line, the form CPython reads into
// __text_signature__.
QL_PY_FUNCTION(geojson_layers_to_dotbim, py_geojson_layers_to_dotbim,
               "geojson_layers_to_dotbim(layers_json)\n--\n\n"
               "Flat triangle meshes (z = 0) of every polygon of named GeoJSON layers ({layer:\n"
               "FeatureCollection}, a str), in one local metre frame at the least longitude and latitude\n"
               "of the document: {layer: [{mesh_id: 0, coordinates, indices}, ...]} as a str.");

QL_PY_FUNCTION(translate_meshes, py_translate_meshes,
               "translate_meshes(meshes_json, origin_x, origin_y, destination_x, destination_y)\n--\n\n"
               "Move a JSON array of flat meshes (a str) by (destination - origin) in x and y; z, mesh_id\n"
               "and indices are kept. Returns the array as a str.");

QL_PY_FUNCTION(wrap_mesh_to_bim_file, py_wrap_mesh_to_bim_file,
               "wrap_mesh_to_bim_file(mesh_json, guid)\n--\n\n"
               "Wrap one flat mesh (a str) into a .bim document (schema 1.0.0) with one element carrying\n"
               "`guid`. Returns the document as a str.");

QL_PY_FUNCTION(fgb_to_features, py_fgb_to_features,
               "fgb_to_features(bytes, bbox=None)\n--\n\n"
               "A whole map-data (FlatGeobuf) file as a JSON array of GeoJSON Features (str): every feature\n"
               "in file order, or those the file's packed R-tree selects for bbox [min x, min y, max x, max y].");
