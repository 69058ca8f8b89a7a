// The system's one DEFLATE encoder and its CRC-32. Every archive that leaves the process is
// compressed here, so that the same input always yields the same compressed bytes (artifact
// digests hash those bytes): raw DEFLATE (no zlib or GZIP wrapper) at level 1, the fastest
// level, and the standard ZIP/GZIP checksum (reflected 0xEDB88320, pre- and post-inverted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql_base::deflate {

// CRC-32 of `data`, continuing from `crc` (0 to start).
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) noexcept;

// The most bytes a level-1 raw DEFLATE stream of `size` input bytes can take.
std::size_t deflate_raw_bound(std::size_t size) noexcept;

// Compresses `data` into `out` (capacity `out_capacity`, at least deflate_raw_bound(data.size()))
// as one raw DEFLATE stream at level 1 and returns the stream's length. Lets callers compress
// straight into the buffer that ships the stream.
std::size_t deflate_raw_into(std::string_view data, std::uint8_t* out, std::size_t out_capacity);

// Compresses `data` as one raw DEFLATE stream at level 1.
std::vector<std::uint8_t> deflate_raw(std::string_view data);

// Appends `data` to `out` as one zlib stream (RFC 1950 header, level-1 DEFLATE, Adler-32) and
// returns the stream's length.
std::size_t deflate_zlib_into(std::string_view data, std::string& out);

}  // namespace ql_base::deflate
