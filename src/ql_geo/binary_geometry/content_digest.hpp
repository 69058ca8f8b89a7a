// The content digest of a geometry document: SHA-256 over a domain tag, a zero byte, the frame
// length (u64 little-endian) and the frame, as 64 lower-case hexadecimal characters. It names the
// document whatever archive carries it, so it keys the service's result cache.
#pragma once

#include <string>
#include <string_view>

namespace ql_geo::binary_geometry {

inline constexpr std::string_view kContentDigestTag = "ql/geometry-document/qlbf/v1";

std::string geometry_content_digest(std::string_view frame);

}  // namespace ql_geo::binary_geometry
