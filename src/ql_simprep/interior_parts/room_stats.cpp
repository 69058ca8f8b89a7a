#include "ql_simprep/interior_parts/room_stats.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace ql_simprep::interior_parts::room_stats {
namespace {

// The total order as an unsigned key: negative values reversed below the positive ones.
std::uint64_t order_key(double x) noexcept {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
}
double from_order_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
}

constexpr int kBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
// Below this many keys the library's sort is the faster one.
constexpr std::size_t kRadixFrom = 1024;

// Ascending keys [a, a + n), `scratch` as long: distributed by the 11 bits from the highest bit in
// which the keys differ (every key agrees above it, so the buckets come in order), then each
// bucket sorted the same way on its own, a short one by the library's sort. Real values spread
// over the buckets of their top digits, so most keys take one or two passes instead of one per
// digit of a least-significant-digit sort; keys that are all alike end the descent at once.
void sort_range(std::uint64_t* a, std::uint64_t* scratch, std::size_t n) {
  if (n < kRadixFrom) {
    std::sort(a, a + n);
    return;
  }
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) any |= a[i], all &= a[i];
  const std::uint64_t differ = any ^ all;
  if (differ == 0) return;
  const int top = 63 - std::countl_zero(differ);
  const int shift = top >= kBits - 1 ? top - (kBits - 1) : 0;
  std::uint32_t starts[kBuckets + 1] = {};
  for (std::size_t i = 0; i < n; ++i) ++starts[((a[i] >> shift) & (kBuckets - 1)) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) starts[b + 1] += starts[b];
  std::uint32_t fill[kBuckets];
  std::copy(starts, starts + kBuckets, fill);
  for (std::size_t i = 0; i < n; ++i) scratch[fill[(a[i] >> shift) & (kBuckets - 1)]++] = a[i];
  std::copy(scratch, scratch + n, a);
  if (shift == 0) return;  // the last digit: every bucket holds one key value
  for (std::size_t b = 0; b < kBuckets; ++b) {
    const std::size_t m = starts[b + 1] - starts[b];
    if (m > 1) sort_range(a + starts[b], scratch + starts[b], m);
  }
}

void sort_keys(std::vector<std::uint64_t>& keys) {
  if (keys.size() < kRadixFrom) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<std::uint64_t> scratch(keys.size());
  sort_range(keys.data(), scratch.data(), keys.size());
}

}  // namespace

RoomStats of(std::span<double> values) {
  const std::size_t n = values.size();
  // Equal keys are equal bit patterns, so any sort of the keys is the stable sort of the values.
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  sort_keys(keys);
  for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
  double sum = -0.0;
  std::size_t at_least_2 = 0;
  for (double v : values) {
    sum += v;
    if (v >= 2.0) ++at_least_2;
  }
  RoomStats s;
  s.mean = sum / static_cast<double>(n);
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
  s.min = values[0];
  s.max = values[n - 1];
  s.area_pct_ge_2 = static_cast<double>(at_least_2) * 100 / static_cast<double>(n);
  return s;
}

}  // namespace ql_simprep::interior_parts::room_stats
