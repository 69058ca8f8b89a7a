// The schema-2 surface table: one row per surface (id, grid dimensions, flags, placement,
// statistics in sections 8 to 13), one per building (id and aggregates, 14 to 16) and the job's
// warnings (17, 18). `read` checks the metadata and the table sections and returns a view that
// borrows the frame's bytes: ids and warnings are views, placement and statistics are read from
// the section bytes on demand.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::surface_v2 {

using binary_frame::FrameSection;

struct SurfaceTableView {
  ql_base::json::Object attributes;
  std::vector<std::string_view> surface_ids;
  std::vector<std::uint64_t> starts;  // n + 1 cell starts, the last below 2^32
  std::vector<std::string_view> building_ids;
  std::vector<std::string_view> warnings;
  std::optional<std::uint32_t> value_divisor;
  bool aggregates = false;
  std::string_view dimensions_bytes;  // role 10: nu, nv per surface (u32)
  std::string_view flags_bytes;       // role 11
  std::string_view placement_bytes;   // role 12: 9 f64 per surface
  std::string_view stats_bytes;       // role 13: 4 f64 per surface
  std::string_view aggregate_bytes;   // role 16: 3 f64 per building

  std::size_t surface_count() const noexcept { return surface_ids.size(); }
  // Origin, u-axis, v-axis of surface i (i < n).
  std::array<double, 9> placement(std::size_t i) const noexcept;
  // Grid size, area, mean, peak of surface i (i < n).
  std::array<double, 4> stats(std::size_t i) const noexcept;
  std::array<std::uint32_t, 2> dimensions(std::size_t i) const noexcept;
  std::uint8_t flags(std::size_t i) const noexcept { return static_cast<std::uint8_t>(flags_bytes[i]); }

  // A copy of the attributes, then "aggregates" {"buildings": {id: {"area", "mean", "peak"}}}
  // when the flag is set (even without buildings), then "warnings" when there are any;
  // non-finite numbers as null.
  ql_base::json::Object root_attributes() const;
};

// The metadata, the reserved names, the surface ids, the per-surface sections, flags,
// placement, the cell bound (below 2^32 and at most max_cells), buildings and warnings, in this
// order; the first failure is returned.
std::expected<SurfaceTableView, BinaryResultError> read(std::string_view metadata,
                                                        std::span<const FrameSection> sections,
                                                        std::uint64_t max_cells);

// `count` texts from a bytes section and its u32 end offsets (count + 1, from 0 to the byte
// length, ascending, each text UTF-8); `label` names the column in messages.
std::expected<std::vector<std::string_view>, BinaryResultError> strings(std::span<const FrameSection> sections,
                                                                        std::uint16_t bytes_role,
                                                                        std::uint16_t offsets_role,
                                                                        std::uint64_t count, std::string_view label);

// "{label} ids must be unique" for the first repeated text.
std::expected<void, BinaryResultError> unique(std::span<const std::string_view> texts, std::string_view label);

}  // namespace ql_geo::binary_result::surface_v2
