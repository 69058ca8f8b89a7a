// Surface frames (family 4) of schema 1 (a list of per-surface frames in the metadata) and
// schema 2 (the columnar surface table): whether a frame is acceptable under the caller's
// limits, and the header and sections its readers need. Every check runs in one fixed order,
// so a frame with several faults always reports the same one: the family and section count,
// the version, the metadata record, reserved root names, the frames (id and start, attributes,
// cell count and bound), the role list, the triangle bound, then values, cell areas, triangles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/binary_result/surface_checks.hpp"
#include "ql_geo/binary_result/surface_metadata.hpp"
#include "ql_geo/binary_result/surface_v2.hpp"

namespace ql_geo::binary_result::surface {

using binary_frame::DecodedFrame;
using binary_frame::FrameSection;
using surface_checks::FrameSpan;
using surface_metadata::SurfaceFrameMetadata;
using surface_metadata::SurfaceMetadata;
using surface_v2::SurfaceTableView;

// What a validated surface frame declares: the schema-1 metadata or the schema-2 table.
using SurfaceHeader = std::variant<SurfaceMetadata, SurfaceTableView>;

// The header and the sections by role, all views into the frame's bytes: the record must not
// outlive them.
struct DecodedSurfaceFrame {
  SurfaceHeader header;
  FrameSection values;
  FrameSection validity;
  std::optional<FrameSection> cell_area;
  std::optional<FrameSection> cell_area_validity;
  std::optional<FrameSection> triangle_offsets;
  std::optional<FrameSection> triangle_values;
  std::optional<FrameSection> triangle_mask;
};

// The seven limits of a result frame, for checking parts before they are a frame.
struct ResultPartLimits {
  std::uint64_t max_total_bytes = 0;  // not consulted: the parts are not a frame yet
  std::uint64_t max_elements_per_section = 0;
  std::uint32_t max_metadata_bytes = 0;
  std::uint32_t max_sections = 0;
  std::uint16_t max_metadata_depth = 0;
  std::uint64_t max_cells = 0;
  std::uint64_t max_triangle_values = 0;
};

// The declared "schemaVersion" (0..255); whether it is 1 or 2 is the caller's judgement.
std::expected<std::uint8_t, BinaryResultError> schema_version(std::string_view metadata);

// The frame's sections in table order: `FamilyMismatch` unless family 4, `ContractMismatch`
// for a 19th section.
std::expected<std::vector<FrameSection>, BinaryResultError> surface_sections(const DecodedFrame& frame);

// The common core: every check of either schema over metadata and sections.
std::expected<SurfaceHeader, BinaryResultError> validate_surface(std::string_view metadata,
                                                                 std::span<const FrameSection> sections,
                                                                 std::uint64_t max_cells,
                                                                 std::uint64_t max_triangle_values);

std::expected<DecodedSurfaceFrame, BinaryResultError> decode_surfaces_frame(const DecodedFrame& frame,
                                                                            std::uint64_t max_cells,
                                                                            std::uint64_t max_triangle_values);

// The same checks keeping as little as possible: attribute objects keep only "origin",
// "u-axis" and "v-axis" (every member name still meets the reserved-name scans), and nothing
// is returned.
std::expected<void, BinaryResultError> validate_surfaces_frame(const DecodedFrame& frame, std::uint64_t max_cells,
                                                               std::uint64_t max_triangle_values);

// Metadata and section parts checked against the result limits before a frame is assembled.
std::expected<SurfaceHeader, BinaryResultError> validate_surface_parts(std::string_view metadata,
                                                                       std::span<const FrameSection> parts,
                                                                       const ResultPartLimits& limits);

}  // namespace ql_geo::binary_result::surface
