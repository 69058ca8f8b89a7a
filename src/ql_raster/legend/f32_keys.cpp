/*
 * Finds the count and extreme order keys of the finite f32 cells in a run. An AVX2 pass, chosen at
 * run time, takes every whole group of 32 cells. The scalar loop takes the rest, or all cells
 * without AVX2. Both add into the same F32Keys.
 */
#include "ql_raster/legend/f32_keys.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_F32_KEYS_AVX2 1
#endif

namespace ql_raster::legend {

namespace {

// For a negative value the arithmetic shift gives all ones, which the logical shift turns into
// 0x7FFFFFFF; positive values get mask 0. So -0.0 (0x80000000) becomes -1 and +0.0 stays 0.
inline std::int32_t key_of(std::uint32_t u) noexcept {
  const auto v = static_cast<std::int32_t>(u);
  return v ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 31) >> 1);
}

// NaN and both infinities are exactly the values with every exponent bit set.
inline bool finite_bits(std::uint32_t u) noexcept { return (u & 0x7F800000U) != 0x7F800000U; }

void scalar(const std::uint8_t* p, std::size_t n, F32Keys& x) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u;
    std::memcpy(&u, p + 4 * i, 4);
    if (!finite_bits(u)) continue;
    const std::int32_t k = key_of(u);
    ++x.count;
    x.lo = std::min(x.lo, k);
    x.hi = std::max(x.hi, k);
  }
}

#ifdef QL_F32_KEYS_AVX2
// Four vectors of eight cells per step. A lane of `bad` counts the non-finite cells it saw (as
// -1 each), emptied into the total before it could wrap.
__attribute__((target("avx2"))) std::size_t avx2(const std::uint8_t* p, std::size_t n, F32Keys& x) noexcept {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256i max = _mm256_set1_epi32(INT32_MAX), min = _mm256_set1_epi32(INT32_MIN);
  __m256i lo[4] = {max, max, max, max}, hi[4] = {min, min, min, min};
  std::uint64_t nonfinite = 0;
  constexpr std::size_t kStep = 32, kFlush = std::size_t{1} << 24;  // cells
  const std::size_t whole = n / kStep * kStep;
  // The lane counts are flushed every 2^24 cells: each lane then sees at most 2^21 cells, far
  // below the 32-bit wrap.
  for (std::size_t b = 0; b < whole; b += kFlush) {
    const std::size_t e = std::min(whole, b + kFlush);
    __m256i bad = _mm256_setzero_si256();
    for (std::size_t i = b; i < e; i += kStep) {
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * (i + 8 * j)));
        // The same key as key_of, computed for eight cells at once.
        const __m256i key = _mm256_xor_si256(v, _mm256_srli_epi32(_mm256_srai_epi32(v, 31), 1));
        // Non-finite lanes compare to all ones, i.e. -1, so adding them to `bad` counts downwards.
        const __m256i nf = _mm256_cmpeq_epi32(_mm256_and_si256(v, exponent), exponent);
        bad = _mm256_add_epi32(bad, nf);
        // A non-finite cell's key is replaced by the neutral bound, so it never moves the minimum
        // or maximum.
        lo[j] = _mm256_min_epi32(lo[j], _mm256_blendv_epi8(key, max, nf));
        hi[j] = _mm256_max_epi32(hi[j], _mm256_blendv_epi8(key, min, nf));
      }
    }
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), bad);
    for (std::int32_t c : lanes) nonfinite += static_cast<std::uint64_t>(-static_cast<std::int64_t>(c));
  }
  const __m256i l = _mm256_min_epi32(_mm256_min_epi32(lo[0], lo[1]), _mm256_min_epi32(lo[2], lo[3]));
  const __m256i h = _mm256_max_epi32(_mm256_max_epi32(hi[0], hi[1]), _mm256_max_epi32(hi[2], hi[3]));
  alignas(32) std::int32_t ls[8], hs[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ls), l);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hs), h);
  for (int k = 0; k < 8; ++k) {
    x.lo = std::min(x.lo, ls[k]);
    x.hi = std::max(x.hi, hs[k]);
  }
  // Only the whole groups are counted here; the returned length tells the caller where the scalar
  // tail starts.
  x.count += whole - nonfinite;
  return whole;
}

// Checked once, at static initialisation.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

F32Keys f32_finite_keys(const std::uint8_t* cells, std::size_t n) noexcept {
  F32Keys x;
  std::size_t done = 0;
#ifdef QL_F32_KEYS_AVX2
  if (kHasAvx2) done = avx2(cells, n, x);
#endif
  scalar(cells + 4 * done, n - done, x);
  return x;
}

}  // namespace ql_raster::legend
