// The bounded append of the deflate path: inflated bytes join the result only while the result
// stays within the decoded-byte limit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::bin_encoding::bin_encoding_decode {

// Appends `chunk` to `output` unless the result would exceed `limit` bytes, in which case the
// InflateFailed error "decoded output exceeds the configured {limit}-byte limit" is returned and
// `output` is unchanged.
std::expected<void, GeoError> append_bounded(std::vector<std::uint8_t>& output, std::span<const std::uint8_t> chunk,
                                             std::uint64_t limit = MAX_INFLATED_BYTES);

}  // namespace ql_geo::bin_encoding::bin_encoding_decode
