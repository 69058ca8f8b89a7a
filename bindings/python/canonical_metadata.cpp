// canonical_metadata_json: the exact bounded metadata bytes a frame carries, so a host can
// compute them as the server does. The text is read and written with the interpreter lock
// released; the bytes are then copied once into the result.
#include <string>
#include <variant>

#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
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

  auto bytes = quenlor_core::without_gil(
      [&] { return ql_geo::binary_frame::canonical::canonical_metadata_text(text->view(), *max_bytes, *max_depth); });
  if (!bytes) return std::visit([](const auto& fault) { return errors::raise(fault); }, bytes.error());
  return PyBytes_FromStringAndSize(bytes->view().data(), static_cast<Py_ssize_t>(bytes->view().size()));
}

}  // namespace

QL_PY_FUNCTION(canonical_metadata_json, py_canonical_metadata_json,
               "canonical_metadata_json(metadata_json, *, max_bytes, max_depth)\n--\n\n"
               "The canonical metadata bytes of a JSON object text: keys sorted by their UTF-8 bytes,\n"
               "no whitespace, floats with a fraction or exponent, at most max_bytes long.");
