// Percentiles of the finite cells of a grid by selection instead of a full sort: the linear
// percentile reads only the order statistics at floor(rank) and floor(rank) + 1, the smallest
// and the largest, so those few are taken with nth_element in linear time. The values are the
// ones a sort would give, since doubles are ordered by their total order (-0.0 before +0.0).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ql_raster::order_stats {

// Finite: the exponent bits are not all ones.
inline bool finite(double v) noexcept {
  return (std::bit_cast<std::uint64_t>(v) & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
}

// A key whose unsigned order is the total order of doubles.
inline std::uint64_t key_of(double v) noexcept {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  return (b >> 63) ? ~b : b | 0x8000000000000000ULL;
}
inline double value_of(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k >> 63) ? k & 0x7FFFFFFFFFFFFFFFULL : ~k);
}

// The linear percentile of an ascending population of n values (n >= 1) at p percent, reading
// the order statistics through at(i): rank = (p / 100) × (n − 1); at or past the last index the
// largest value, below 0 the smallest; otherwise, with i = floor(rank), f = rank − i, a = s[i],
// b = s[i + 1] and d = b − a, the value is b − (1 − f) × d when f ≥ 0.5, else a + f × d.
template <class At>
double percentile_with(std::size_t n, double p, At&& at) {
  const double rank = (p / 100.0) * static_cast<double>(n - 1);
  if (rank >= static_cast<double>(n - 1)) return at(n - 1);
  if (rank < 0.0) return at(0);
  const double fl = std::floor(rank);
  const auto i = static_cast<std::size_t>(fl);
  const double f = rank - fl;
  const double lo = at(i), hi = at(i + 1);
  const double d = hi - lo;
  return f >= 0.5 ? hi - (1.0 - f) * d : lo + f * d;
}

// The indexes of the order statistics percentile_with reads for p (one or two).
inline void needed_indexes(std::size_t n, double p, std::vector<std::size_t>& out) {
  const double rank = (p / 100.0) * static_cast<double>(n - 1);
  if (rank >= static_cast<double>(n - 1)) {
    out.push_back(n - 1);
  } else if (rank < 0.0) {
    out.push_back(0);
  } else {
    const auto i = static_cast<std::size_t>(std::floor(rank));
    out.push_back(i);
    out.push_back(i + 1);
  }
}

struct Trim {
  double lo = 0, hi = 0;    // the two percentiles
  double min = 0, max = 0;  // the smallest and largest finite values
  std::size_t count = 0;    // finite values
};

// The percentiles p_lo and p_hi of the values whose keys are listed (reordered in place), with
// the extremes; none for an empty list.
inline std::optional<Trim> percentiles_of_keys(std::vector<std::uint64_t>& keys, double p_lo, double p_hi) {
  const std::size_t n = keys.size();
  if (n == 0) return std::nullopt;
  std::vector<std::size_t> want;
  want.push_back(0);
  want.push_back(n - 1);
  needed_indexes(n, p_lo, want);
  needed_indexes(n, p_hi, want);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // Each selection leaves everything before its index no greater and everything after no
  // smaller, so the next index is selected in the part after the previous one.
  std::size_t from = 0;
  for (std::size_t idx : want) {
    std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(idx),
                     keys.end());
    from = idx + 1;
  }
  auto at = [&](std::size_t i) { return value_of(keys[i]); };
  Trim t;
  t.count = n;
  t.min = at(0);
  t.max = at(n - 1);
  t.lo = percentile_with(n, p_lo, at);
  t.hi = percentile_with(n, p_hi, at);
  return t;
}

// The percentiles p_lo and p_hi of the finite values among `cells` values read by get(i)
// (a double), with the extremes; none when no value is finite. One list of the finite values'
// keys is the only allocation.
template <class Get>
std::optional<Trim> finite_percentiles(std::size_t cells, Get&& get, double p_lo, double p_hi) {
  std::vector<std::uint64_t> keys;
  keys.reserve(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    const double v = get(i);
    if (finite(v)) keys.push_back(key_of(v));
  }
  return percentiles_of_keys(keys, p_lo, p_hi);
}

}  // namespace ql_raster::order_stats
