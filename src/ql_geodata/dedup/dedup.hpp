// Trees listed by several sources, kept once: a tree is dropped when an already kept tree stands
// within a radius, the trees of preferred sources considered first so that they win.
//
// Positions come from an equirectangular projection about the first located tree; a grid of
// cells as large as the radius limits each tree's comparisons to nine cells. The kept elements
// are returned in input order, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ql_geodata::dedup
