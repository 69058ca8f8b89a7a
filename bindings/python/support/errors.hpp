// Mapping of kernel errors to Python exceptions. Kernel error texts reach Python unchanged.
#pragma once

#include <string_view>

#include "support/python.hpp"

namespace quenlor_core::errors {

// Sets ValueError with the text unchanged; returns nullptr so bindings can `return` it.
PyObject* value_error(std::string_view text);
PyObject* type_error(std::string_view text);

// Raises the binding layer's internal-fault exception (derives from BaseException, so a host's
// `except Exception` does not swallow a broken invariant); the process continues.
PyObject* fault(std::string_view text);

// The internal-fault type (borrowed reference), created once per process.
PyObject* fault_type();

// Any kernel error type with a `message()`.
template <class E>
PyObject* raise(const E& error) {
  return value_error(error.message());
}

// After an interpreter call failed: keep its exception, or report that none was set.
PyObject* pending_or_system_error();

}  // namespace quenlor_core::errors

namespace quenlor_core::area_merge {
// ValueError carrying the message unchanged.
inline PyObject* error(std::string_view message) { return errors::value_error(message); }
}  // namespace quenlor_core::area_merge
