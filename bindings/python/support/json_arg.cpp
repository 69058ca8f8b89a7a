/*
 * Turns a bytes or str argument into a JsonArg that owns one reference to the buffer's owner: the
 * bytes object itself, or a new UTF-8 bytes object encoded from the str.
 */
#include "support/json_arg.hpp"

namespace quenlor_core::json_arg {

namespace {
// Takes over the reference passed in: it is released on failure and handed to JsonArg on success.
std::optional<JsonArg> view_of_bytes(PyObject* owner) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(owner, &p, &n) != 0) {
    Py_DECREF(owner);
    return std::nullopt;
  }
  return JsonArg(owner, std::string_view(p, static_cast<std::size_t>(n)));
}
}  // namespace

std::optional<JsonArg> json_arg(PyObject* o) {
  if (PyBytes_Check(o)) {
    Py_INCREF(o);
    return view_of_bytes(o);
  }
  if (PyUnicode_Check(o)) {
    PyObject* utf8 = PyUnicode_AsUTF8String(o);
    if (!utf8) return std::nullopt;
    return view_of_bytes(utf8);
  }
  PyErr_SetString(PyExc_TypeError, "expected a document as str or bytes");
  return std::nullopt;
}

}  // namespace quenlor_core::json_arg
