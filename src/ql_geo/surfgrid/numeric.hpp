// Float-to-integer conversions that saturate instead of being undefined, and the total order of
// f64 used wherever synthesis sorts by a float. Every cast from a float in synthesis goes
// through these, so a NaN or an overflowing grid count has one defined result on every host.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ql_geo::surfgrid::num {

// NaN gives 0; values beyond the range give the nearest limit; others truncate toward zero.
inline std::int64_t sat_i64(double x) noexcept {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// NaN and negative values give 0; from 2^64 the maximum.
inline std::uint64_t sat_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// NaN and negative values give 0; from 2^32 - 1 the maximum.
inline std::uint32_t sat_u32(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// a * b, or the maximum when the product overflows.
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A signed integer that orders doubles totally: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
inline std::int64_t total_key(double x) noexcept {
  std::int64_t b = std::bit_cast<std::int64_t>(x);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}
inline bool total_less(double a, double b) noexcept { return total_key(a) < total_key(b); }

// A stable sort of [first, last) by `less`. Ties keep their input order, which several orders
// (regions, hull points, walk order) rely on.
template <class It, class Less>
void stable_sort(It first, It last, Less less) {
  std::stable_sort(first, last, less);
}

}  // namespace ql_geo::surfgrid::num
