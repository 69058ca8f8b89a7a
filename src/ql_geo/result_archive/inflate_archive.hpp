// Opening a downloaded result archive without trusting it: a one-entry ZIP (its first entry
// only) or a GZIP file (its first member only), parsed here field by field with every offset
// checked against the archive length, and inflated under the 512 MiB content limit. Neither
// container's CRC-32 is checked; the size fields only seed the first buffer size.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ql_geo/result_archive/content.hpp"
#include "ql_geo/result_archive/error.hpp"

namespace ql_geo::result_archive {

// The content of the archive's single entry (ZIP) or single member (GZIP).
std::expected<Content, ResultArchiveError> inflate_archive(std::string_view archive);

enum class InflateFailure : std::uint8_t { Corrupt, TooLarge };

// Inflates one raw DEFLATE stream into a buffer that starts at
// min(8·len + 65536, hint or 2·len, limit) bytes and doubles while output is pending, up to
// kMaxContentBytes; content of exactly the limit is accepted, one byte more is TooLarge.
// Bytes after the end of the stream are ignored.
std::expected<Content, InflateFailure> inflate_raw(std::string_view stream, std::uint32_t size_hint);

}  // namespace ql_geo::result_archive
