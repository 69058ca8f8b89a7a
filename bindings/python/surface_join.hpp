// The columns dict of a joined surface run, shared by the join and the columns blob.
#pragma once

#include <vector>

#include "ql_simprep/surface_join/surface_join.hpp"
#include "support/python.hpp"

namespace quenlor_core::surface_join {

// Consumes the join and the per-group triangle positions; a new dict, or null with the error set.
PyObject* columns_dict(ql_simprep::surface_join::SurfaceJoin&& joined, std::vector<std::vector<float>>&& positions);

}  // namespace quenlor_core::surface_join
