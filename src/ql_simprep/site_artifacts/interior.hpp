// Small readers shared with the interior daylight upload: the packed `*_bin` arms.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_simprep::site_artifacts::interior {

// The bytes of a strict standard Base64 arm as 4-byte little-endian scalars (raw 32-bit patterns).
std::expected<std::vector<std::uint32_t>, std::string> scalars(std::string_view text);

// The text an arm's decoding error reaches the host with.
inline std::string arm_error(const ql_geo::GeoError& error) { return error.message(); }

}  // namespace ql_simprep::site_artifacts::interior
