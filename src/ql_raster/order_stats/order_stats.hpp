// Extremes and percentiles of the finite cells of a grid (or of several grids pooled), without a
// sorted copy. The linear percentile reads only the order statistics at floor(rank) and
// floor(rank) + 1, so those are selected instead of sorting: one pass counts the finite cells and
// finds the extremes, a second builds a histogram of the cells' order keys, and a third collects
// only the cells of the few histogram buckets that hold the wanted ranks, where nth_element finds
// them. The values are exactly the ones a sort would give: doubles are ordered by their total
// order (-0.0 before +0.0), and equal keys are identical values. Passes run on the shared pool
// over index ranges fixed by the cell count, and their results are combined in range order, so
// nothing depends on the number of workers.
//
// A source is any type with `std::size_t size() const` and
// `template <class F> void visit(std::size_t begin, std::size_t end, F&& f) const`, which calls
// f(double) for the cells begin..end-1 in order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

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

struct Extremes {
  std::size_t count = 0;    // finite cells
  std::uint64_t lo = 0;     // key of the smallest finite value (total order)
  std::uint64_t hi = 0;     // key of the largest
};

namespace detail {

inline constexpr std::size_t kRange = std::size_t{1} << 18;  // cells per pass range at least

// The pass ranges: at most four per pool thread, each at least kRange cells (one for a small
// grid). Fixed by the cell count and the pool size; results never depend on either.
inline std::size_t range_count(std::size_t n, std::size_t least = kRange) {
  const std::size_t by_size = (n + least - 1) / least;
  return std::max<std::size_t>(1, std::min(by_size, 4 * ql_base::parallel::concurrency()));
}

template <class F>
void for_ranges(std::size_t n, std::size_t ranges, F&& f) {
  auto one = [&](std::size_t r) { f(r, n * r / ranges, n * (r + 1) / ranges); };
  if (ranges == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(ranges, one);
}

}  // namespace detail

// A source that finds the extremes of a range of its cells faster than a visit of each.
template <class Source>
concept FindsExtremes = requires(const Source& src, std::size_t b, std::size_t e) {
  { src.extremes(b, e) } -> std::same_as<Extremes>;
};

// A source's own extremes pass runs near memory speed: a range of it is worth a pool task only
// from this many cells on, below which one core finishes before the pool has started.
inline constexpr std::size_t kFastRange = std::size_t{1} << 20;

// Count and extremes (by key) of the finite cells.
template <class Source>
Extremes extremes(const Source& src) {
  const std::size_t n = src.size();
  constexpr bool fast = FindsExtremes<Source>;
  const std::size_t ranges = detail::range_count(n, fast ? kFastRange : detail::kRange);
  std::vector<Extremes> part(ranges);
  detail::for_ranges(n, ranges, [&](std::size_t r, std::size_t b, std::size_t e) {
    if constexpr (fast) {
      part[r] = src.extremes(b, e);
      return;
    }
    Extremes x{0, ~std::uint64_t{0}, 0};
    src.visit(b, e, [&](double v) {
      if (!finite(v)) return;
      const std::uint64_t k = key_of(v);
      ++x.count;
      x.lo = k < x.lo ? k : x.lo;
      x.hi = k > x.hi ? k : x.hi;
    });
    part[r] = x;
  });
  Extremes all{0, ~std::uint64_t{0}, 0};
  for (const Extremes& x : part) {
    if (x.count == 0) continue;
    all.count += x.count;
    all.lo = std::min(all.lo, x.lo);
    all.hi = std::max(all.hi, x.hi);
  }
  return all;
}

struct Trim {
  double lo = 0, hi = 0;    // the two percentiles
  double min = 0, max = 0;  // the smallest and largest finite values
  std::size_t count = 0;    // finite cells
};

namespace detail {

inline constexpr unsigned kBucketBits = 12;
// A bucket of at most this many cells is collected and searched by nth_element.
inline constexpr std::size_t kCollect = std::size_t{1} << 16;

// Counts of the finite cells whose keys lie in [lo, hi], in buckets of 2^shift keys from lo.
template <class Source>
std::vector<std::uint64_t> histogram(const Source& src, std::uint64_t lo, std::uint64_t hi, unsigned shift) {
  const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  const std::size_t cells = src.size();
  const std::size_t ranges = range_count(cells);
  std::vector<std::vector<std::uint64_t>> part(ranges);
  for_ranges(cells, ranges, [&](std::size_t r, std::size_t b, std::size_t e) {
    std::vector<std::uint64_t> h(buckets, 0);
    src.visit(b, e, [&](double v) {
      if (!finite(v)) return;
      const std::uint64_t k = key_of(v);
      if (k < lo || k > hi) return;
      ++h[static_cast<std::size_t>((k - lo) >> shift)];
    });
    part[r] = std::move(h);
  });
  std::vector<std::uint64_t> all(buckets, 0);
  for (const auto& h : part)
    for (std::size_t i = 0; i < buckets; ++i) all[i] += h[i];
  return all;
}

// The keys of the finite cells in [lo, hi], in no particular order.
template <class Source>
std::vector<std::uint64_t> collect(const Source& src, std::uint64_t lo, std::uint64_t hi, std::size_t expect) {
  const std::size_t cells = src.size();
  const std::size_t ranges = range_count(cells);
  std::vector<std::vector<std::uint64_t>> part(ranges);
  for_ranges(cells, ranges, [&](std::size_t r, std::size_t b, std::size_t e) {
    std::vector<std::uint64_t> keys;
    src.visit(b, e, [&](double v) {
      if (!finite(v)) return;
      const std::uint64_t k = key_of(v);
      if (k >= lo && k <= hi) keys.push_back(k);
    });
    part[r] = std::move(keys);
  });
  std::vector<std::uint64_t> all;
  all.reserve(expect);
  for (const auto& p : part) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace detail

// The percentiles p_lo and p_hi of the finite cells, with the extremes; none without a finite
// cell. Each wanted order statistic is narrowed down by histograms of the keys (4096 buckets a
// pass) until its bucket holds one key or few enough cells to collect; a following wanted index
// in the same collected bucket comes from the same selection.
template <class Source>
std::optional<Trim> finite_percentiles(const Source& src, double p_lo, double p_hi) {
  const Extremes ex = extremes(src);
  const std::size_t n = ex.count;
  if (n == 0) return std::nullopt;

  std::vector<std::size_t> want;
  needed_indexes(n, p_lo, want);
  needed_indexes(n, p_hi, want);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::optional<double>> got(want.size());

  for (std::size_t w = 0; w < want.size(); ++w) {
    if (got[w]) continue;
    const bool next_wanted = w + 1 < want.size() && want[w + 1] == want[w] + 1;
    std::uint64_t lo = ex.lo, hi = ex.hi;
    std::uint64_t offset = want[w], in_bucket = n;
    for (;;) {
      if (lo == hi) {
        // Every cell left is this one value.
        got[w] = value_of(lo);
        if (next_wanted && offset + 1 < in_bucket) got[w + 1] = got[w];
        break;
      }
      if (in_bucket <= detail::kCollect) {
        auto keys = detail::collect(src, lo, hi, in_bucket);
        const auto at = keys.begin() + static_cast<std::ptrdiff_t>(offset);
        std::nth_element(keys.begin(), at, keys.end());
        got[w] = value_of(*at);
        if (next_wanted && offset + 1 < keys.size()) got[w + 1] = value_of(*std::min_element(at + 1, keys.end()));
        break;
      }
      unsigned shift = 0;
      while (((hi - lo) >> shift) >= (std::uint64_t{1} << detail::kBucketBits)) ++shift;
      const auto h = detail::histogram(src, lo, hi, shift);
      std::size_t b = 0;
      while (offset >= h[b]) offset -= h[b++];
      in_bucket = h[b];
      lo = lo + (std::uint64_t{b} << shift);
      const std::uint64_t width = (std::uint64_t{1} << shift) - 1;
      hi = hi - lo > width ? lo + width : hi;
    }
  }

  auto at = [&](std::size_t i) {
    for (std::size_t w = 0; w < want.size(); ++w)
      if (want[w] == i) return *got[w];
    return 0.0;  // never: percentile_with reads only wanted indexes
  };
  Trim t;
  t.count = n;
  t.min = value_of(ex.lo);
  t.max = value_of(ex.hi);
  t.lo = percentile_with(n, p_lo, at);
  t.hi = percentile_with(n, p_hi, at);
  return t;
}

}  // namespace ql_raster::order_stats
