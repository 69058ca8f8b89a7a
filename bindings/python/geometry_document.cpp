// Reading a geometry document back for diagnostics. The call is light and keeps the interpreter
// lock throughout; the frame is read in place.
#include "ql_geo/binary_geometry/diagnostics.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;

PyObject* py_geometry_document_json(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"frame", nullptr};
  PyObject* frame_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:geometry_document_json", const_cast<char**>(kwlist), &frame_obj))
    return nullptr;
  auto frame = arg::bytes(frame_obj, "frame");
  if (!frame) return nullptr;
  auto text = ql_geo::binary_geometry::diagnostics::document_json(*frame);
  if (!text) return errors::raise(text.error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace

QL_PY_FUNCTION(geometry_document_json, py_geometry_document_json,
               "geometry_document_json(frame)\n--\n\n"
               "Read a geometry document (QLBF family 1, schema 1 or 2) back, check it completely and return\n"
               "its content as compact JSON: {\"metadata\": ..., \"sensors\": ...}.");
