// The columns blob: a joined surface run kept by the host as one bare schema-2 surface frame,
// optionally tagged with the key of its facade layout, and read back through the same surface
// decode and single-job join as a downloaded result.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"
#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"
#include "ql_simprep/surface_join/surface_join.hpp"

namespace ql_simprep::surface_columns_blob {

// The columns a blob keeps, borrowed from whoever holds them (a join's result, a host's arrays).
struct ColumnsView {
  std::string_view ids;
  std::span<const std::uint32_t> id_offsets;
  std::span<const double> origin, u_axis, v_axis, grid_size, area, mean, peak;
  std::span<const std::uint32_t> nu, nv, cell_offsets;
  ql_geo::surface_values_view::ValueView values;
  std::span<const float> cell_area;
  std::span<const std::uint8_t> cell_area_state;
  double min_legend = 0.0;
  double max_legend = 0.0;
  std::uint64_t sensor_count = 0;
  const ql_geo::area_surface_merge::Aggregates* aggregates = nullptr;  // null: no building
  bool extra = false;                                                   // some surface has extra fields
};

// The frame written into the memory `memory` hands out for its final length, or the refusal's
// text. The cells are written on the shared pool.
std::expected<void, std::string> columns_into(const ColumnsView& columns, std::optional<std::string_view> layout_key,
                                              const ql_geo::surface_archive_encode::FrameMemory& memory);

// The frame bytes, or the refusal's text. Only the columns a host keeps are read: ids,
// id_offsets, origin, axes, grid_size, area, mean, peak, nu, nv, cell_offsets, values,
// cell_area_state, cell_area, extra (refused when present), legends, sensor count, aggregates.
std::expected<std::vector<std::uint8_t>, std::string> columns_to_bytes(const surface_join::SurfaceJoin& columns,
                                                                       std::optional<std::string_view> layout_key);

struct ColumnsRead {
  surface_join::SurfaceJoin columns;
  std::optional<std::string> layout_key;
  // Set by `columns_from_bytes_deferred` for a frame with cells: the value and cell-area columns
  // are still in `data` (views into it), and `columns.values` / `columns.cell_area` are empty.
  std::optional<ql_geo::surface_archive_qlbf::FrameCells> cells;
  // Whether the joined columns hold a cell-area column (some surface's state is 2); without one
  // the cell areas are empty.
  bool has_cell_area() const noexcept;
};

// Reads `data` in place; every decode limit at its largest.
std::expected<ColumnsRead, std::string> columns_from_bytes(std::string_view data);

// The same, but a frame's cells are left where they are (`cells`) for a caller that writes them
// straight into its own result buffers; `columns_from_bytes` is this followed by writing them
// into the columns. Same refusals.
std::expected<ColumnsRead, std::string> columns_from_bytes_deferred(std::string_view data);

}  // namespace ql_simprep::surface_columns_blob
