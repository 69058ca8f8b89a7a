// The older whole-file conversions kept for hosts that hold a complete file in memory. These
// calls keep the interpreter lock throughout; `bytes` arguments are read in place.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ql_geodata/fgb/drain.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;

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
    box = std::array<double, 4>{(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
  auto out = ql_geodata::fgb::to_features(bytes, box, ql_geodata::fgb::DecodeLimits::for_input(file->size()));
  if (!out) return errors::value_error(ql_geodata::fgb::decode_message(out.error()));
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace

QL_PY_FUNCTION(fgb_to_features, py_fgb_to_features,
               "fgb_to_features(bytes, bbox=None)\n--\n\n"
               "A whole map-data (FlatGeobuf) file as a JSON array of GeoJSON Features (str): every feature\n"
               "in file order, or those the file's packed R-tree selects for bbox [min x, min y, max x, max y].");
