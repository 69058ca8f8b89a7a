/*
 * Hashes a fixed prefix and then the frame in one streaming SHA-256 pass, so the frame itself is
 * never copied.
 */
#include "ql_geo/binary_geometry/content_digest.hpp"

#include <cstdint>

#include "ql_base/digest/digest.hpp"
#include "ql_base/le/le.hpp"

namespace ql_geo::binary_geometry {

std::string geometry_content_digest(std::string_view frame) {
  // The 28-character tag fills bytes 0 to 27 and byte 28 stays zero from the initializer. The
  // length takes bytes 29 to 36, 37 bytes in all.
  std::uint8_t head[kContentDigestTag.size() + 1 + 8] = {};
  for (std::size_t k = 0; k < kContentDigestTag.size(); ++k) head[k] = static_cast<std::uint8_t>(kContentDigestTag[k]);
  ql_base::le::store<std::uint64_t>(head + kContentDigestTag.size() + 1, frame.size());
  ql_base::digest::Sha256Stream stream;
  stream.update(std::span<const std::uint8_t>(head, sizeof head));
  stream.update(frame);
  const auto digest = stream.finish();
  return ql_base::digest::to_hex(digest);
}

}  // namespace ql_geo::binary_geometry
