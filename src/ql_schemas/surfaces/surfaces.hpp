// The result records of an analysis-surfaces response, read strictly: any fault of shape fails
// the whole read with the reader's typed-record text and position.
//
// A building's aggregates stand as values of their own (an object, or an array of three to five
// items in field order). A surface entry is one object holding the keys of a grid result and of
// aggregates side by side; it is gathered whole first (a key given twice keeps its last value),
// then both parts are read from it, the grid part first, and a fault of either part is
// positioned just after the entry's closing brace.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"

namespace ql_schemas::surfaces {

// Summary numbers of one building's surface values.
struct SurfaceAggregates {
  double area = 0.0;
  double mean = 0.0;
  double peak = 0.0;
  std::optional<double> total;
  std::optional<std::array<double, 5>> percentiles;

  friend bool operator==(const SurfaceAggregates&, const SurfaceAggregates&) = default;
};

// One building's surface grid: origin, two axis vectors, cell size and cell counts.
struct SurfaceGridResult {
  std::array<double, 3> origin{};
  std::array<double, 3> u_axis{};
  std::array<double, 3> v_axis{};
  double grid_size = 0.0;
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
  std::optional<std::vector<std::optional<float>>> values;  // an item may be missing (null)
  std::optional<std::vector<std::optional<std::vector<float>>>> cell_tris;
  std::optional<std::string> mask;  // uninterpreted

  friend bool operator==(const SurfaceGridResult&, const SurfaceGridResult&) = default;
};

struct SurfaceGridEntry {
  SurfaceGridResult grid;
  SurfaceAggregates aggregates;

  friend bool operator==(const SurfaceGridEntry&, const SurfaceGridEntry&) = default;
};

// A stand-alone SurfaceAggregates at the reader's next value.
std::expected<SurfaceAggregates, ql_base::json::Error> read_surface_aggregates(ql_base::json::PullReader& r);

// One surface entry at the reader's next value (an object; no array form).
std::expected<SurfaceGridEntry, ql_base::json::Error> read_surface_grid_entry(ql_base::json::PullReader& r);

// Receivers of the records of a map, one at a time, so that a large response is never held
// whole. An id given twice is delivered twice; the later one replaces the earlier for a caller
// that keeps them. The id view is valid only during the call.
using SurfaceSink = std::function<void(std::string_view id, SurfaceGridEntry&& entry)>;
using BuildingSink = std::function<void(std::string_view id, SurfaceAggregates&& aggregates)>;

// The value of "surfaces": an object of surface id to surface entry. Without a sink the entries
// are read just as strictly but their cell values are not stored.
std::expected<void, ql_base::json::Error> read_surfaces(ql_base::json::PullReader& r,
                                                        const SurfaceSink& sink = {});

// The value of "aggregates" (SurfaceResponseAggregates): an object whose "buildings" is the
// building map (other keys ignored), or an array whose single element is the building map.
std::expected<void, ql_base::json::Error> read_response_aggregates(ql_base::json::PullReader& r,
                                                                   const BuildingSink& sink = {});

}  // namespace ql_schemas::surfaces
