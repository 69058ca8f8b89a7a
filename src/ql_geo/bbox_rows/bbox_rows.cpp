/*
 * Tests each 32-byte row of four doubles against a query rectangle, decoding every double from
 * little-endian bytes so the answer is the same on any host.
 */
#include "ql_geo/bbox_rows/bbox_rows.hpp"

#include <bit>
#include <cstring>

namespace ql_geo::bbox_rows {

namespace {

inline double load(const std::uint8_t* p) noexcept {
  std::uint64_t bits;
  // memcpy reads an unaligned row without breaking alignment or aliasing rules.
  std::memcpy(&bits, p, 8);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

}  // namespace

void meets_rows(const std::uint8_t* rows, std::size_t count, const std::array<double, 4>& query,
                std::uint8_t* out) noexcept {
  const double qw = query[0], qs = query[1], qe = query[2], qn = query[3];
  // Branch-free: the comparisons are combined bitwise, so the loop vectorises.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = rows + 32 * i;
    const double w = load(r), s = load(r + 8), e = load(r + 16), n = load(r + 24);
    // x != x holds only for NaN, so any NaN member marks the row as meeting.
    const bool unknown = (w != w) | (s != s) | (e != e) | (n != n);
    // Query (0,0,10,10) meets row (10,5,20,15), since 0 <= 20, 10 <= 10, 0 <= 15 and 5 <= 10 all
    // hold.
    const bool meets = (qw <= e) & (w <= qe) & (qs <= n) & (s <= qn);
    out[i] = static_cast<std::uint8_t>(unknown | meets);
  }
}

}  // namespace ql_geo::bbox_rows
