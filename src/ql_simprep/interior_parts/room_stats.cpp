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

// Ascending keys: a least-significant-digit radix sort of 11-bit digits for long lists (a digit
// that every key shares is skipped), the library's sort for short ones.
void sort_keys(std::vector<std::uint64_t>& keys) {
  const std::size_t n = keys.size();
  if (n < 2048) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  constexpr int kBits = 11, kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // Only the digits in which some keys differ need a pass.
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (std::uint64_t k : keys) any |= k, all &= k;
  const std::uint64_t differ = any ^ all;
  int passes[kPasses];
  int used = 0;
  for (int p = 0; p < kPasses; ++p)
    if ((differ >> (p * kBits)) & (kBuckets - 1)) passes[used++] = p;
  if (used == 0) return;
  std::vector<std::uint32_t> counts(kBuckets * used, 0);
  for (std::uint64_t k : keys)
    for (int u = 0; u < used; ++u) ++counts[u * kBuckets + ((k >> (passes[u] * kBits)) & (kBuckets - 1))];
  std::vector<std::uint64_t> tmp(n);
  for (int u = 0; u < used; ++u) {
    const int shift = passes[u] * kBits;
    std::uint32_t* c = counts.data() + u * kBuckets;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    for (std::uint64_t k : keys) tmp[c[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(tmp);
  }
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
