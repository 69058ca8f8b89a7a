// The limits every daylight-points frame of the system is read and written under: 4 GiB of
// frame, 2^31 elements a section, 16 MiB of metadata, the 26 sections, metadata nesting 8.
#pragma once

#include <cstdint>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_result::daylight {

inline constexpr binary_frame::FrameLimits kDaylightLimits{std::uint64_t{1} << 32, std::uint64_t{1} << 31,
                                                           std::uint32_t{1} << 24, 26, 8};

}  // namespace ql_geo::binary_result::daylight
