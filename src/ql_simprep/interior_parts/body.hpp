// The request body of one part of a split daylight request: the unsplit request with only the
// part's selection changed (its floors, its sensor range, or the floors of its buildings), every
// other member copied byte for byte so the worker sees the settings and geometry of the whole.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"

namespace ql_simprep::interior_parts::plan {

// The body of `part` for the request text `request` (compact between members; whitespace inside
// copied values kept).
std::expected<std::string, PartsError> part_body(std::string_view request, const Part& part);

}  // namespace ql_simprep::interior_parts::plan
