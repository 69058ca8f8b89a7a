// The Site class's kernel record as the method bindings of other sources reach it.
#pragma once

#include <memory>

#include "ql_simprep/site_handle/site_handle.hpp"
#include "support/python.hpp"

namespace quenlor_core::site {

// A shared hold of the kernel site behind a `Site` object, kept for the length of a call.
std::shared_ptr<const ql_simprep::site_handle::Site> site_of(PyObject* self);

// Site.facade_batches(start, end, request_json).
PyObject* facade_batches(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace quenlor_core::site
