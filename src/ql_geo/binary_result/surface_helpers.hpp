// Small rules shared by the surface frame checks: the element bytes of a section, the names a
// schema-1 frame's attributes may not use, and the checks on its placement attributes.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::surface_helpers {

using binary_frame::FrameSection;

// The bytes of element i: `Bound` when i·size + size overflows, `ContractMismatch` when they
// pass the section's bytes.
std::expected<std::string_view, BinaryResultError> scalar_bytes(const FrameSection& section, std::uint64_t i);

// A name a frame's attributes may not use: "values", "nu", "nv", "cell-area", "cell-tris",
// "values_…", "cell-area_…", "cell-tris_…".
bool reserved_frame_name(std::string_view name) noexcept;
// A name the root attributes of a schema-1 frame may not use: "surfaces", "output", "output_…".
bool reserved_root_name(std::string_view name) noexcept;

// The first reserved name refuses the attributes; then "origin", "u-axis" and "v-axis", each
// when present, must be arrays of exactly three finite numbers.
std::expected<void, BinaryResultError> check_frame_attributes(const ql_base::json::Object& attributes);

// The second step alone, for one placement attribute's value.
std::expected<void, BinaryResultError> check_placement_attribute(std::string_view key,
                                                                 const ql_base::json::Value& value);

}  // namespace ql_geo::binary_result::surface_helpers
