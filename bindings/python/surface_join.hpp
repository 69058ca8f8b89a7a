// The columns dict of a joined surface run, shared by the join and the columns blob.
#pragma once

#include <span>
#include <vector>

#include "ql_simprep/surface_join/surface_join.hpp"
#include "support/python.hpp"

namespace quenlor_core::surface_join {

// Consumes the join and the per-job cell-triangle positions (views kept valid by the join's
// position owners); a new dict, or null with the error set.
PyObject* columns_dict(ql_simprep::surface_join::SurfaceJoin&& joined, std::vector<std::span<const float>>&& positions);

}  // namespace quenlor_core::surface_join
