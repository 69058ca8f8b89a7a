// Facade ownership of one tile payload, in the tile's own metres: each building is owned by the
// tile whose core holds the centre of its box (core closed on the west and south edges, open on
// the east and north), and stays in every other tile's payload as context geometry. The shrink
// band names the buildings the nominal square would keep but the core hands to a neighbour.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::facade_ownership {

struct CoreExtent {
  double x_m;  // east of the tile's west edge
  double y_m;  // north of the tile's south edge

  // Both values finite and above 0 (subnormals count).
  bool valid() const noexcept;
  // "the {name} core extent must be finite and positive on both axes (x_m = 0, y_m = NaN)",
  // listing the failing axes.
  std::string why_invalid(std::string_view name) const;
};

struct FacadePartition {
  std::vector<std::string> core;
  std::vector<std::string> context;
  std::vector<std::string> shrink_band;  // part of context
  std::vector<std::string> packed;       // decided (or not) from "coordinates_bin"

  friend bool operator==(const FacadePartition&, const FacadePartition&) = default;
};

struct FacadeSplit {
  ql_base::json::Value payload;
  std::vector<std::string> shrink_band;
};

// The centre of a flat x, y, z list (x at 0, 3, ..., y at 1, 4, ...): NaN on both axes when any
// of those values is not finite; a list without a y value has a NaN cy.
std::pair<double, double> centre(std::span<const double> values) noexcept;

// Where a centre goes: core, or context and perhaps the shrink band.
enum class Decision { Core, Context, ShrinkBand };
Decision decide(std::pair<double, double> centre, CoreExtent core, CoreExtent nominal) noexcept;

// Every entry of a building map in order; never fails (what cannot be decided stays core, or
// goes to context for non-numeric coordinates).
FacadePartition partition_map(const ql_base::json::Object& buildings, CoreExtent core, CoreExtent nominal);

// Moves the buildings the tile does not own from "geometries" into "context-geometry".
std::expected<FacadeSplit, std::string> split_facade_core_context_report(const ql_base::json::Value& payload,
                                                                         CoreExtent core, CoreExtent nominal);

// {"core":[...],"context":[...],"shrink_band":[...],"packed":[...]}, compact.
std::string document(const FacadePartition& partition);

}  // namespace ql_geo::tiling::facade_ownership
