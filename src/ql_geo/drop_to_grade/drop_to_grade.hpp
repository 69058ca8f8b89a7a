// Every mesh of one packed geometry group moved vertically so that its own lowest point lies at
// z = 0. Only z values change. A slot whose lowest z is zero, infinite or NaN (all NaN) is left
// as it is, so a site already at grade comes back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::drop_to_grade {

// Drops the meshes of `values` (n little-endian f64, written in place) cut by `offsets` (value
// positions, one more than the meshes); the value removed from each slot (0.0 when untouched).
// Slots are checked one by one as the pass goes: on a failure the buffer holds earlier slots
// already dropped, and the caller discards it.
std::expected<std::vector<double>, GeoError> drop(std::span<std::byte> values, std::span<const std::uint32_t> offsets);

}  // namespace ql_geo::drop_to_grade
