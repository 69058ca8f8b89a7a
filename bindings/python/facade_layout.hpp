// The FacadeLayoutHandle class as other binding groups see it: handles are made only by wrapping
// a finished layout, and readers take a shared hold on the immutable layout.
#pragma once

#include <memory>

#include "ql_simprep/facade_layout/facade_layout.hpp"
#include "support/python.hpp"

namespace quenlor_core::facade_layout {

// A new handle owning `layout`; nullptr with a Python error set on failure.
PyObject* wrap_layout(std::shared_ptr<const ql_simprep::facade_layout::FacadeLayout> layout);
// The layout held by `o`, or null when `o` is not a handle.
std::shared_ptr<const ql_simprep::facade_layout::FacadeLayout> layout_of(PyObject* o);

}  // namespace quenlor_core::facade_layout
