// Trees listed by several sources, kept once: a tree is dropped when an already kept tree stands
// within a radius, the trees of preferred sources considered first so that they win.
//
// Positions come from an equirectangular projection about the first located tree; a grid of
// cells as large as the radius limits each tree's comparisons to nine cells. The kept elements
// are returned in input order, unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geodata::dedup {

struct DedupResult {
  std::vector<ql_base::json::Value> features;  // the kept elements, in input order
  std::uint64_t removed = 0;                   // input count minus kept count
};

// `same_source_dedup` true: any kept located tree within the radius suppresses; false: preferred
// trees are never suppressed, and only kept preferred trees suppress the others. The elements are
// consumed (the kept ones move into the result).
DedupResult dedup_trees(std::vector<ql_base::json::Value> features, double radius_m,
                        const std::vector<std::string>& preferred, bool same_source_dedup);

// The same over the JSON text of the feature array, to the compact text of the kept elements,
// without a tree of the whole document: every element is read once for its position and source
// and kept as its text; the kept ones are written in their plain form. Reader faults (anywhere in
// the document, a top-level value that is not an array) come back with their positions.
std::expected<std::string, ql_base::json::Error> dedup_trees_text(std::string_view document, double radius_m,
                                                                  const std::vector<std::string>& preferred,
                                                                  bool same_source_dedup);

}  // namespace ql_geodata::dedup
