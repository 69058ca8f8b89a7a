// Phase 1 of a range read of a remote map-data (FlatGeobuf) file: from the first bytes of the
// file, where the header ends, how long the packed R-tree index is, where the features begin,
// how many there are and the index node size. A prefix too short for the whole header is not a
// failure: the answer names the length to fetch. `resolve` is the strict form the later phases
// open with, handed the header bytes again on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ql_geodata/fgb/error.hpp"

namespace ql_geodata::fgb_ranges {

using fgb::FgbError;

struct FgbLayout {
  std::uint64_t header_len = 0;
  std::uint64_t required_prefix_len = 0;  // 12 + header_len
  // All four present (the prefix held the whole header) or all absent.
  std::optional<std::uint64_t> index_len;
  std::optional<std::uint64_t> features_offset;
  std::optional<std::uint64_t> features_count;
  std::optional<std::uint16_t> index_node_size;
};

struct ResolvedLayout {
  std::uint64_t header_end = 0;  // required_prefix_len
  std::uint64_t index_len = 0;
  std::uint64_t features_offset = 0;
  std::uint64_t features_count = 0;
  std::uint16_t index_node_size = 16;
};

std::expected<FgbLayout, FgbError> layout(std::span<const std::uint8_t> prefix);

// `layout` refusing a header that is not whole: "header is truncated: {} bytes needed, {} given".
// Bytes beyond the header are ignored.
std::expected<ResolvedLayout, FgbError> resolve(std::span<const std::uint8_t> header);

}  // namespace ql_geodata::fgb_ranges
