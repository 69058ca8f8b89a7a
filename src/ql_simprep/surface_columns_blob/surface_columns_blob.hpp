// The columns blob: a joined surface run kept by the host as one bare schema-2 surface frame,
// optionally tagged with the key of its facade layout, and read back through the same surface
// decode and single-job join as a downloaded result.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/surface_join/surface_join.hpp"

namespace ql_simprep::surface_columns_blob {

// The frame bytes, or the refusal's text. Only the columns a host keeps are read: ids,
// id_offsets, origin, axes, grid_size, area, mean, peak, nu, nv, cell_offsets, values,
// cell_area_state, cell_area, extra (refused when present), legends, sensor count, aggregates.
std::expected<std::vector<std::uint8_t>, std::string> columns_to_bytes(const surface_join::SurfaceJoin& columns,
                                                                       std::optional<std::string_view> layout_key);

struct ColumnsRead {
  surface_join::SurfaceJoin columns;
  std::optional<std::string> layout_key;
};

// Reads `data` in place; every decode limit at its largest.
std::expected<ColumnsRead, std::string> columns_from_bytes(std::string_view data);

}  // namespace ql_simprep::surface_columns_blob
