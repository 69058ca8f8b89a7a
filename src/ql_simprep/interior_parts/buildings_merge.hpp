// The buildings-tier join of part results: every building keeps one floors map holding its floors
// from all parts in plan order, warnings are united, and every other top-level value is taken
// from the first part once every part is shown to answer it byte for byte alike. Values are
// copied as raw text, never parsed.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace ql_simprep::interior_parts::buildings_merge {

// One part's result, split.
struct PartTop {
  plan::RawEntries entries;    // top-level members in source order
  plan::RawEntries buildings;  // members of its first "buildings" object
  std::vector<std::string> warnings;
};

// Joins results[i] of parts[i] (the first min of both counts) into one result object.
std::expected<std::string, PartsError> merge(std::span<const Part> parts, std::span<const std::string_view> results);

}  // namespace ql_simprep::interior_parts::buildings_merge
