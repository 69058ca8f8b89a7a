// The CaptureStore class, and the kernel store behind a Python object for the surface join.
#pragma once

#include <memory>

#include "ql_simprep/capture_store/capture_store.hpp"
#include "support/python.hpp"

namespace quenlor_core::capture_store {

// A new reference to the CaptureStore type; null with an exception set on failure.
PyObject* capture_store_type();

// The kernel store of a CaptureStore object; null (no exception) for any other object.
std::shared_ptr<ql_simprep::capture_store::CaptureStore> store_of(PyObject* o);

}  // namespace quenlor_core::capture_store
