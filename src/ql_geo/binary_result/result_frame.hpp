// Any result frame checked against the contract of its family: the container under the
// caller's limits, then the numeric-grid, categorical-grid, surfaces, vector or daylight-points
// contract. Nothing is copied: the result names the family and points at the metadata text and
// every section of the frame (schema-2 surface frames get generated schema-1-shaped metadata).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/binary_result/surface_v2.hpp"

namespace ql_geo::binary_result::result_frame {

struct CheckedFrame {
  std::string_view family;          // "numeric-grid", "categorical-grid", "surfaces", "vector", "daylight-points"
  std::string_view frame_metadata;  // the frame's own text
  std::string generated;            // schema-2 surfaces only (never empty when made)
  std::vector<binary_frame::FrameSection> sections;  // table order

  std::string_view metadata() const noexcept { return generated.empty() ? frame_metadata : std::string_view(generated); }
};

// "u8", "u32", "i32", "f32", "f64", "u64", "i16", "f16", "u16".
std::string_view dtype_name(binary_frame::Dtype dtype) noexcept;

// Families 1 and 6 are `FamilyMismatch`.
std::expected<CheckedFrame, BinaryResultError> check(std::string_view bytes, const binary_frame::FrameLimits& limits,
                                                     std::uint64_t max_cells, std::uint64_t max_triangle_values);

// A schema-2 surface table re-expressed in the schema-1 shape of surface metadata: compact,
// schemaVersion 2, frames (id, shape, start, hasCellArea, hasCellTris, attributes with the
// placement and statistics, non-finite as null), valueDivisor when present, attributes.
std::string surface_table_metadata(const surface_v2::SurfaceTableView& table);

}  // namespace ql_geo::binary_result::result_frame
