// The checks that the grid, vector, categorical and surface contracts share: the reserved
// attribute names, the value divisor rule, the validity bitmap and the value sections, and the
// categorical-grid contract. Sections are checked in place on their bit patterns, one pass each.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/binary_result/metadata.hpp"

namespace ql_geo::binary_result::validate {

using binary_frame::Dtype;
using binary_frame::FrameSection;

// The 20 names no key of a metadata `attributes` object may use (exact, case-sensitive).
bool is_reserved_name(std::string_view key) noexcept;

// ReservedAttribute for the first key of `attributes` that is reserved; nested objects are not
// looked into.
std::expected<void, BinaryResultError> check_attributes(const ql_base::json::Object& attributes);

// i16 needs a divisor in 1..=1000000; f32, f64 and f16 take none.
std::expected<void, BinaryResultError> validate_value_divisor(Dtype dtype, std::optional<std::uint32_t> divisor);

// The grid or vector values (role 1) and their validity bitmap (role 2) for `count` values.
std::expected<void, BinaryResultError> validate_numeric_sections(const FrameSection& values,
                                                                 const FrameSection& validity, std::uint64_t count,
                                                                 std::optional<std::uint32_t> divisor);

// ceil(n / 8) for any n.
constexpr std::uint64_t bitmap_bytes(std::uint64_t n) noexcept { return n / 8 + (n % 8 != 0); }

// A u8 section of exactly ceil(n / 8) elements and bytes whose bits above n are zero (role not
// checked).
bool bitmap_ok(const FrameSection& validity, std::uint64_t n) noexcept;

enum class ValueFault : std::uint8_t { None, NonFinite, NonCanonicalMissing };

// Every one of the n elements of `values` in order by its bit in `bits`: a valid element of a
// float dtype must be finite (exponent below all ones), a missing one all zero bytes; i16 and
// u32 elements are never tested for finiteness. The first fault in element order is returned.
// `values` holds n elements of `dtype` and `bits` ceil(n / 8) bytes (checked by the caller).
ValueFault check_values(Dtype dtype, const char* values, const std::uint8_t* bits, std::uint64_t n);

BinaryResultError fault_error(ValueFault fault);

// The categorical-grid contract on the frame's metadata text and its two sections in frame
// order; returns the metadata read.
std::expected<metadata::CategoricalGridMetadata, BinaryResultError> validate_categorical(
    std::string_view metadata, const std::pair<FrameSection, FrameSection>& sections, std::uint64_t max_cells);

}  // namespace ql_geo::binary_result::validate
