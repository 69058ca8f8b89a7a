#include "support/json_arg.hpp"

#include "support/args.hpp"

namespace quenlor_core::json_arg {

std::optional<JsonArg> json_arg(PyObject* o) {
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) != 0) return std::nullopt;
    return JsonArg::view_of(std::string_view(p, static_cast<std::size_t>(n)));
  }
  if (PyUnicode_Check(o)) {
    auto text = arg::str(o, "document");
    if (!text) return std::nullopt;
    return JsonArg::owned(std::move(*text));
  }
  PyErr_SetString(PyExc_TypeError, "expected a document as str or bytes");
  return std::nullopt;
}

}  // namespace quenlor_core::json_arg
