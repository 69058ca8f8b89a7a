// decode_surface_identity: the guard of the SDK's reuse fast path. Reads a whole
// analysis-surfaces response strictly and its three identity echoes leniently, and returns the
// echoes as compact JSON. The interpreter lock stays held: the call is one pass over a text the
// caller already holds, with no parallel work.
#include <string_view>

#include "ql_geo/surface_identity/surface_identity.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;

PyObject* py_decode_surface_identity(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"response_json", nullptr};
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:decode_surface_identity", const_cast<char**>(kwlist), &text_obj))
    return nullptr;
  if (!PyUnicode_Check(text_obj)) {
    arg::set_conversion_error(text_obj, "response_json", "PyString");
    return nullptr;
  }
  // One UTF-8 copy, read in place: responses can be hundreds of megabytes, so no second copy.
  PyObject* utf8 = PyUnicode_AsUTF8String(text_obj);  // a lone surrogate raises the interpreter's error
  if (!utf8) return nullptr;
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(utf8, &p, &n) != 0) {
    Py_DECREF(utf8);
    return nullptr;
  }
  struct Release {
    PyObject* o;
    ~Release() { Py_DECREF(o); }
  } release{utf8};  // also when the reading throws (memory exhaustion)
  auto out = ql_geo::surface_identity::decode_surface_identity(std::string_view(p, static_cast<std::size_t>(n)));
  if (!out) return errors::raise(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace

QL_PY_FUNCTION(decode_surface_identity, py_decode_surface_identity,
               "decode_surface_identity(response_json)\n--\n\n"
               "The identity echoes of an analysis-surfaces response as compact JSON:\n"
               "{\"sensor-layout-hash\":...,\"geometry-hashes\":...,\"synth-params\":...}, a missing or\n"
               "malformed echo written as null. A text that is not such a response raises ValueError.");
