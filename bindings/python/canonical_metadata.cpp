// canonical_metadata_json: the exact bounded metadata bytes a frame carries, so a host can
// compute them as the server does. Small documents: the interpreter lock stays held.
#include <string>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;

PyObject* missing_keyword(const char* name) {
  return errors::type_error(std::string("canonical_metadata_json() missing required keyword-only argument: '") +
                            name + "'");
}

PyObject* py_canonical_metadata_json(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"metadata_json", "max_bytes", "max_depth", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* max_bytes_obj = nullptr;
  PyObject* max_depth_obj = nullptr;
  // The format language can only mark keyword-only parameters optional; their presence is
  // checked below.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OO:canonical_metadata_json", const_cast<char**>(kwlist),
                                   &text_obj, &max_bytes_obj, &max_depth_obj))
    return nullptr;
  if (!max_bytes_obj) return missing_keyword("max_bytes");
  if (!max_depth_obj) return missing_keyword("max_depth");
  auto text = arg::text(text_obj, "metadata_json");
  if (!text) return nullptr;
  auto max_bytes = arg::u32(max_bytes_obj, "max_bytes");
  if (!max_bytes) return nullptr;
  auto max_depth = arg::u16(max_depth_obj, "max_depth");
  if (!max_depth) return nullptr;

  auto value = ql_base::json::parse(text->view());
  if (!value) return errors::raise(value.error());
  // Canonical text is about as long as compact input; sized once from the input's length.
  auto bytes = ql_geo::binary_frame::canonical::canonical_metadata_sized(*value, *max_bytes, *max_depth,
                                                                         text->view().size() + text->view().size() / 8);
  if (!bytes) return errors::raise(bytes.error());
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

}  // namespace

QL_PY_FUNCTION(canonical_metadata_json, py_canonical_metadata_json,
               "canonical_metadata_json(metadata_json, *, max_bytes, max_depth)\n--\n\n"
               "The canonical metadata bytes of a JSON object text: keys sorted by their UTF-8 bytes,\n"
               "no whitespace, floats with a fraction or exponent, at most max_bytes long.");
