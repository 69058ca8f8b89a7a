// What the join's head pass gathers before the columns are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ql_geo/area_surface_merge/aggregates.hpp"

namespace ql_simprep::surface_join_union {

struct Head {
  std::vector<double> origins;  // anchored, three per surface
  ql_geo::area_surface_merge::Aggregates aggregates;
  std::optional<double> min_legend;
  std::optional<double> max_legend;
  std::uint64_t sensor_count = 0;
  std::unordered_set<std::string_view> ids;  // views into the entries' ids
  std::uint64_t id_bytes = 0;
  std::optional<ql_geo::area_surface_merge::VersionState> version;
};

}  // namespace ql_simprep::surface_join_union
