// The strictness rules of a frame's metadata bytes: exactly one JSON object (whitespace around
// it allowed), keys unique within each object after unescaping, no value at a depth of
// max_depth or more (the top-level object is depth 0; max_depth is taken modulo 65536), and the
// reader's own grammar (finite numbers, valid strings and UTF-8, at most 127 nested brackets).
// The bytes are only checked, never rebuilt: the accepted bytes are the document.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_frame::metadata {

// Fails with the metadata case, carrying the reader's text and position.
std::expected<void, FrameError> validate_metadata_object(std::string_view metadata, std::uint32_t max_depth);

}  // namespace ql_geo::binary_frame::metadata
