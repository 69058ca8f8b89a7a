// Shared pieces of the surface-synthesis bindings.
#pragma once

#include "ql_geo/surfgrid/surfgrid.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

namespace quenlor_core::surfgrid {

// A synthesis error as the ValueError carrying its display text; consumes the error and returns
// nullptr, so a binding can `return sg(...)`.
inline PyObject* sg(ql_geo::surfgrid::SurfgridError error) { return errors::value_error(error.message()); }

}  // namespace quenlor_core::surfgrid
