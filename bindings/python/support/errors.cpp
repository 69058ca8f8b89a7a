/*
 * Raises Python exceptions from binding texts. Every helper returns nullptr so that a binding can
 * return its result directly, with an exception left pending.
 */
#include "support/errors.hpp"

#include <mutex>
#include <string>

namespace quenlor_core::errors {

namespace {
// If the message object cannot be made, the error from that failure stays pending in place of the
// requested type.
PyObject* set(PyObject* type, std::string_view text) {
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}
}  // namespace

PyObject* value_error(std::string_view text) { return set(PyExc_ValueError, text); }
PyObject* type_error(std::string_view text) { return set(PyExc_TypeError, text); }

// A failed creation leaves nullptr in the static and is not retried, so fault then returns nullptr
// with only the first failure's error.
PyObject* fault_type() {
  // Created with the interpreter lock held; kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quenlor_core.InternalFault",
      "A broken internal invariant of the native kernel. Derives from BaseException so that it is "
      "not mistaken for an ordinary input error; the process continues.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* fault(std::string_view text) {
  PyObject* type = fault_type();
  if (!type) return nullptr;
  return set(type, text);
}

PyObject* pending_or_system_error() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return nullptr;
}

}  // namespace quenlor_core::errors
