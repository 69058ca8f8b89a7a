// The results of a split daylight request's parts joined, in plan order, into the worker's JSON
// result of the single request: whole floors copied byte for byte, the chunks of divided floors
// rejoined, warnings merged; a buildings-tier plan is joined building by building.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/spliced_text.hpp"
#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace ql_simprep::interior_parts::merge {

// One floor part's result, split.
struct PartResult {
  plan::RawEntries top;     // top-level members in source order
  plan::RawEntries floors;  // members of its first "floors" object
  std::vector<std::string> warnings;  // its first "warnings" list, empty without one
};

// Reads one floor part's result and checks its floors against the plan's `floor_keys`.
std::expected<PartResult, PartsError> read_part(std::string_view result, std::span<const std::string> floor_keys,
                                                std::string_view key);

// One flattened floor: its key, its raw text and the index of the part that answered it.
struct FlatFloor {
  std::string_view key;
  std::string_view text;
  std::size_t part = 0;
};

// Every part's floors in plan order, each part's in source order.
std::vector<FlatFloor> flatten(std::span<const PartResult> parts);

namespace daylight_merge {

// A maximal run of consecutive flattened floors with one key: a whole floor (one value) or the
// chunks of a divided floor (several).
struct Group {
  std::string_view key;
  std::vector<std::string_view> values;
  std::vector<std::size_t> parts;
};

// The members every part must answer alike: all but "floors" and "warnings", in source order.
std::vector<const plan::RawEntry*> shared(const plan::RawEntries& top);

// The joined result of `results` (one per plan part, in plan order).
std::expected<std::string, PartsError> join(const PartsPlan& plan, std::span<const std::string_view> results);

// The same result as pieces in order, most of them views into `results` (which must outlive them),
// for a caller that places the text once.
std::expected<ql_base::json::SplicedText, PartsError> join_pieces(const PartsPlan& plan,
                                                                 std::span<const std::string_view> results);

}  // namespace daylight_merge

}  // namespace ql_simprep::interior_parts::merge
