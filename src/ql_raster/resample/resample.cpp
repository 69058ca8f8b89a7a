#include "ql_raster/resample/resample.hpp"

#include <algorithm>

namespace ql_raster::resample {

namespace {
using u128 = unsigned __int128;

// floor((2i + 1) × size / (2 × out)): the source index under the centre of output index i. In
// 128 bits, so no product of two 64-bit sizes wraps.
std::uint64_t centre(std::uint64_t i, std::uint64_t size, std::uint64_t out) {
  return static_cast<std::uint64_t>((u128{2} * i + 1) * size / (u128{2} * out));
}

// floor((side × cap + floor(long / 2)) / long), at least 1.
std::uint64_t short_side(std::uint64_t side, std::uint64_t cap, std::uint64_t long_side) {
  const auto v = static_cast<std::uint64_t>((u128{side} * cap + long_side / 2) / long_side);
  return std::max<std::uint64_t>(v, 1);
}
}  // namespace

CapPlan CapPlan::make(std::uint64_t width, std::uint64_t height, std::optional<std::uint32_t> cap) {
  CapPlan p;
  p.source_width = width;
  p.source_height = height;
  p.width = width;
  p.height = height;
  const std::uint64_t long_side = std::max(width, height);
  if (width == 0 || height == 0 || !cap || *cap == 0 || *cap >= long_side) return p;
  const std::uint64_t c = *cap;
  if (width < height) {
    p.height = c;
    p.width = short_side(width, c, long_side);
  } else {
    p.width = c;
    p.height = short_side(height, c, long_side);
  }
  p.columns.resize(p.width);
  for (std::uint64_t j = 0; j < p.width; ++j) p.columns[j] = centre(j, width, p.width);
  return p;
}

std::uint64_t CapPlan::source_row(std::uint64_t r) const noexcept {
  if (one_to_one()) return r;
  return centre(r, source_height, height);
}

}  // namespace ql_raster::resample
