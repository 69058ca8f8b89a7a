// Blob texts of the JSON wire (`coordinates_bin`, `indices_bin`) back to their bytes.
//
// A blob text is the strict Base64 of either the blob bytes themselves ("raw", also what a
// missing tag means) or of a zlib stream whose inflated content is the blob bytes ("deflate").
// No blob ever decodes to more than MAX_INFLATED_BYTES: a raw text is refused from its length
// alone before anything is allocated, and inflation stops as soon as its output would pass the
// limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::bin_encoding {

// 512 MiB. Exactly this many decoded bytes are accepted.
inline constexpr std::uint64_t MAX_INFLATED_BYTES = 536870912;

enum class Encoding { Raw, Deflate };

// The deflate path reads the text in chunks of this many characters (3072 decoded bytes) and
// lets each decoder call produce at most kInflateStep bytes, so beside the growing result it
// never holds more than one chunk and one step.
inline constexpr std::size_t kTextChunk = 4096;
inline constexpr std::size_t kInflateStep = 8192;

// The blob bytes of a blob text, under MAX_INFLATED_BYTES.
std::expected<std::vector<std::uint8_t>, GeoError> decode_blob(std::string_view text, Encoding encoding);

// The same under a caller's own limit (at most MAX_INFLATED_BYTES for wire blobs); error texts
// carry `limit`.
std::expected<std::vector<std::uint8_t>, GeoError> decode_blob(std::string_view text, Encoding encoding,
                                                               std::uint64_t limit);

// Raw decoding straight into `out`, for callers that decode into typed storage: `out` must hold
// `decoded_size` bytes as returned by raw_decoded_size(text, limit).
std::expected<std::size_t, GeoError> raw_decoded_size(std::string_view text, std::uint64_t limit);
std::expected<void, GeoError> raw_decode_into(std::string_view text, std::uint8_t* out);

}  // namespace ql_geo::bin_encoding
