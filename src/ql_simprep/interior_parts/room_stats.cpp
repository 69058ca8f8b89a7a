#include "ql_simprep/interior_parts/room_stats.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

namespace ql_simprep::interior_parts::room_stats {
namespace {

constexpr int kBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
// Below this many keys the library's sort is the faster one.
constexpr std::size_t kRadixFrom = 64;

// Ascending keys [a, a + n), `scratch` as long: distributed by (key - least key) into up to
// about n buckets (at most 2^11) spanning the keys' range, which keeps the buckets in order,
// then each bucket sorted the same way on its own, a short one by the library's sort. Measured
// from the least key, real values spread over many buckets even when their top bits agree (a
// room's factors share a few exponents: digits at fixed bit positions fill only a handful of
// buckets, and the counting stalls on one counter). A stretch of equal keys, common among
// factors, ends its descent at once; each level narrows the range by at least 6 bits.
void sort_range(std::uint64_t* a, std::uint64_t* scratch, std::size_t n) {
  if (n < kRadixFrom) {
    std::sort(a, a + n);
    return;
  }
  std::uint64_t lo = a[0], hi = a[0];
  for (std::size_t i = 1; i < n; ++i) lo = std::min(lo, a[i]), hi = std::max(hi, a[i]);
  if (lo == hi) return;
  const int bits = std::min(kBits, static_cast<int>(std::bit_width(n)) - 1);
  const int width = std::bit_width(hi - lo);
  const int shift = width > bits ? width - bits : 0;
  const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  // pos[b + 1] counts bucket b, then pos[b] is where bucket b starts; the scatter moves each
  // to where its bucket ends.
  std::uint32_t pos[kBuckets + 1];
  std::fill_n(pos, buckets + 1, 0U);
  for (std::size_t i = 0; i < n; ++i) ++pos[((a[i] - lo) >> shift) + 1];
  for (std::size_t b = 0; b < buckets; ++b) pos[b + 1] += pos[b];
  for (std::size_t i = 0; i < n; ++i) scratch[pos[(a[i] - lo) >> shift]++] = a[i];
  std::copy(scratch, scratch + n, a);
  if (shift == 0) return;  // one key value per bucket
  for (std::size_t b = 0, begin = 0; b < buckets; begin = pos[b], ++b) {
    const std::size_t m = pos[b] - begin;
    if (m > 1) sort_range(a + begin, scratch + begin, m);
  }
}

// The statistics of sorted keys: the values summed in order from -0.0.
RoomStats stats_of_sorted(std::span<const std::uint64_t> keys) {
  const std::size_t n = keys.size();
  double sum = -0.0;
  std::size_t at_least_2 = 0;
  for (std::uint64_t k : keys) {
    const double v = from_order_key(k);
    sum += v;
    if (v >= 2.0) ++at_least_2;
  }
  RoomStats s;
  s.mean = sum / static_cast<double>(n);
  s.median = n % 2 ? from_order_key(keys[n / 2]) : (from_order_key(keys[n / 2 - 1]) + from_order_key(keys[n / 2])) * 0.5;
  s.min = from_order_key(keys[0]);
  s.max = from_order_key(keys[n - 1]);
  s.area_pct_ge_2 = static_cast<double>(at_least_2) * 100 / static_cast<double>(n);
  return s;
}

void sort_keys(std::uint64_t* keys, std::size_t n) {
  if (n < kRadixFrom) {
    std::sort(keys, keys + n);
    return;
  }
  const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(n);
  sort_range(keys, scratch.get(), n);
}

}  // namespace

RoomStats of(std::span<double> values) {
  const std::size_t n = values.size();
  const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  sort_keys(keys.get(), n);
  for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
  return stats_of_sorted({keys.get(), n});
}

RoomStats of_keys(std::span<std::uint64_t> keys) {
  sort_keys(keys.data(), keys.size());
  return stats_of_sorted(keys);
}

}  // namespace ql_simprep::interior_parts::room_stats
