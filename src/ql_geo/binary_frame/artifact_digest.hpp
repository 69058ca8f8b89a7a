// The digest that names a tile artifact: SHA-256 of its bytes as 64 lowercase hex characters.
#pragma once

#include <string>
#include <string_view>

#include "ql_base/digest/digest.hpp"

namespace ql_geo::binary_frame {

inline std::string artifact_digest(std::string_view bytes) { return ql_base::digest::sha256_hex(bytes); }

}  // namespace ql_geo::binary_frame
