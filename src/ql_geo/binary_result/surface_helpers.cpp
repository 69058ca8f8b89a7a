/*
 * Implements the element-bytes lookup, the two reserved-name tests and the placement-attribute
 * checks that the surface validators call; none of them keeps any state.
 */
#include "ql_geo/binary_result/surface_helpers.hpp"

#include <cmath>
#include <string>

namespace ql_geo::binary_result::surface_helpers {

std::expected<std::string_view, BinaryResultError> scalar_bytes(const FrameSection& section, std::uint64_t i) {
  const std::uint64_t size = binary_frame::types::dtype_size(section.dtype);
  std::uint64_t at;
  std::uint64_t end;
  // i·size and then +size are computed with overflow checks, so a huge index yields Bound instead
  // of wrapping to a small, in-range offset.
  if (__builtin_mul_overflow(i, size, &at) || __builtin_add_overflow(at, size, &end))
    return std::unexpected(BinaryResultError::bound_exceeded());
  // end may equal the payload size exactly, which is the case when element i ends on the last
  // byte.
  if (end > section.payload.size()) return std::unexpected(BinaryResultError::contract_mismatch());
  return section.payload.substr(at, size);
}

bool reserved_frame_name(std::string_view name) noexcept {
  return name == "values" || name == "nu" || name == "nv" || name == "cell-area" || name == "cell-tris" ||
         name.starts_with("values_") || name.starts_with("cell-area_") || name.starts_with("cell-tris_");
}

bool reserved_root_name(std::string_view name) noexcept {
  return name == "surfaces" || name == "output" || name.starts_with("output_");
}

std::expected<void, BinaryResultError> check_placement_attribute(std::string_view key,
                                                                 const ql_base::json::Value& value) {
  if (!value.is_array()) return std::unexpected(BinaryResultError::metadata(std::string(key) + " must be a 3-number array"));
  const auto& items = value.as_array();
  bool ok = items.size() == 3;
  // The loop stops at the first member that is not a finite number; an array of 2 or 4 items fails
  // before any member is looked at.
  for (std::size_t k = 0; ok && k < 3; ++k) ok = items[k].is_number() && std::isfinite(items[k].to_double());
  if (!ok) return std::unexpected(BinaryResultError::metadata(std::string(key) + " must be a finite 3-number array"));
  return {};
}

std::expected<void, BinaryResultError> check_frame_attributes(const ql_base::json::Object& attributes) {
  // All names are scanned for reserved ones first, so a reserved name wins over a malformed
  // "origin" anywhere in the object.
  for (const auto& m : attributes)
    if (reserved_frame_name(m.key)) return std::unexpected(BinaryResultError::reserved_attribute());
  for (std::string_view key : {"origin", "u-axis", "v-axis"}) {
    // Only the first member with a given key is checked, because break stops the search there.
    for (const auto& m : attributes)
      if (m.key == key) {
        if (auto e = check_placement_attribute(key, m.value); !e) return e;
        break;
      }
  }
  return {};
}

}  // namespace ql_geo::binary_result::surface_helpers
