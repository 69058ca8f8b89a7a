// Count and extremes of the finite cells of a run of little-endian f32 cells, by order key: the
// bits with the low 31 flipped on negative values, compared as signed integers, order the cells
// exactly as the total order of their values (-0.0 before +0.0). One pass, eight cells at a time
// where the processor has AVX2; the answer is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql_raster::legend {

struct F32Keys {
  std::uint64_t count = 0;  // finite cells
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;  // keys of the extremes, when count > 0
};

// `cells` points at n × 4 bytes, any alignment.
F32Keys f32_finite_keys(const std::uint8_t* cells, std::size_t n) noexcept;

}  // namespace ql_raster::legend
