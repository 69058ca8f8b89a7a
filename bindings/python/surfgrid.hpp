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

#include "ql_geo/surfgrid/input.hpp"

namespace quenlor_core::surfgrid {

// The Python object of a synthesis output: the legacy JSON `str` (ValueError when compact cells
// are asked for), or the buffer dict. Needs the interpreter lock; consumes the output.
PyObject* output_to_py(ql_geo::surfgrid::SynthesisOutput output, bool with_terrain, bool compact_cells);

}  // namespace quenlor_core::surfgrid
