#include "ql_raster/render/render.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_RENDER_AVX2 1
#endif

#include "ql_base/parallel/parallel.hpp"
#include "ql_raster/resample/resample.hpp"

namespace ql_raster::render {

namespace {

#ifdef QL_RENDER_AVX2
// A continuous map's pixels, eight values at a time, by the very operations of index_for in
// double precision (difference, quotient, the two clamps, the product, the top-edge and NaN
// rules; the floor of a non-negative x is its truncation): the same pixel words bit for bit.
// `words` holds the 256 table entries with the map's alpha. Returns how many pixels it made (a
// multiple of 8); the caller makes the rest.
// The constants of one range, broadcast.
struct Bins {
  __m256d lo, span, zero, one, nf, top;
  __m128i last;
};

// The table indexes of four values.
__attribute__((target("avx2"))) inline __m128i index4(const Bins& b, __m128 v) noexcept {
  __m256d t = _mm256_div_pd(_mm256_sub_pd(_mm256_cvtps_pd(v), b.lo), b.span);
  t = _mm256_blendv_pd(t, b.zero, _mm256_cmp_pd(t, b.zero, _CMP_LT_OQ));
  t = _mm256_blendv_pd(t, b.one, _mm256_cmp_pd(t, b.one, _CMP_GT_OQ));
  __m256d x = _mm256_mul_pd(t, b.nf);
  x = _mm256_blendv_pd(x, b.top, _mm256_cmp_pd(x, b.nf, _CMP_EQ_OQ));
  const __m256d below = _mm256_cmp_pd(x, b.zero, _CMP_NGE_UQ);  // below 0 or NaN: entry 0
  // At or past the end, the last entry: truncation gives at least `count` there and less
  // below, so the smaller of the two is the rule.
  return _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_blendv_pd(x, b.zero, below)), b.last);
}

__attribute__((target("avx2"))) std::size_t colour_continuous_avx2(const std::uint32_t* words, std::uint32_t no_data,
                                                                     std::uint64_t count, double vmin, double vmax,
                                                                     const std::uint8_t* cells, std::size_t n,
                                                                     std::uint32_t* out) noexcept {
  const double nf = static_cast<double>(count);
  const Bins b{_mm256_set1_pd(vmin), _mm256_set1_pd(vmax - vmin), _mm256_setzero_pd(), _mm256_set1_pd(1.0),
               _mm256_set1_pd(nf), _mm256_set1_pd(nf - 1.0), _mm_set1_epi32(static_cast<int>(count - 1))};
  const __m256i exponent = _mm256_set1_epi32(0x7F800000), blank = _mm256_set1_epi32(static_cast<int>(no_data));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + 4 * i));
    const __m256 v = _mm256_castsi256_ps(bits);
    const __m128i k0 = index4(b, _mm256_castps256_ps128(v)), k1 = index4(b, _mm256_extractf128_ps(v, 1));
    const __m256i k = _mm256_set_m128i(k1, k0);
    const __m256i rgba = _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), k, 4);
    const __m256i bad = _mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(rgba, blank, bad));
  }
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

void colour_span(const colormap::Colormap& map, double vmin, double vmax, grid::F32View values, std::size_t begin,
                 std::size_t end, std::uint32_t* out) {
  for (std::size_t i = begin; i < end; ++i) out[i] = map.rgba_for(values[i], vmin, vmax);
}

}  // namespace

void colour_row(const colormap::Colormap& map, double vmin, double vmax, grid::F32View values, std::uint32_t* out) {
  const std::size_t n = values.size();
  if (n < kParallelRow) {
    colour_span(map, vmin, vmax, values, 0, n, out);
    return;
  }
  // Pieces of 256 pixels: the pool balances them; results land by index.
  constexpr std::size_t kPiece = 256;
  ql_base::parallel::for_each_index((n + kPiece - 1) / kPiece, [&](std::size_t k) {
    colour_span(map, vmin, vmax, values, k * kPiece, std::min(n, (k + 1) * kPiece), out);
  });
}

std::optional<std::pair<double, double>> finite_extremes(grid::F32View values) {
  const std::size_t n = values.size();
  // Pieces reduced in index order with strict comparisons, as one pass would: the first of two
  // equal extremes (-0.0 and +0.0) is kept.
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  struct Ext {
    float lo, hi;
    bool any;
  };
  std::vector<Ext> ext(pieces, Ext{0, 0, false});
  auto scan = [&](std::size_t k) {
    Ext e{0, 0, false};
    const std::size_t end = std::min(n, (k + 1) * kPiece);
    for (std::size_t i = k * kPiece; i < end; ++i) {
      const float v = values[i];
      if ((std::bit_cast<std::uint32_t>(v) & 0x7F800000U) == 0x7F800000U) continue;
      if (!e.any) {
        e = {v, v, true};
      } else {
        if (v < e.lo) e.lo = v;
        if (v > e.hi) e.hi = v;
      }
    }
    ext[k] = e;
  };
  if (pieces > 1)
    ql_base::parallel::for_each_index(pieces, scan);
  else if (pieces == 1)
    scan(0);
  Ext all{0, 0, false};
  for (const Ext& e : ext) {
    if (!e.any) continue;
    if (!all.any) {
      all = e;
      continue;
    }
    if (e.lo < all.lo) all.lo = e.lo;
    if (e.hi > all.hi) all.hi = e.hi;
  }
  if (!all.any) return std::nullopt;
  return std::pair{static_cast<double>(all.lo), static_cast<double>(all.hi)};
}

std::expected<encode::PieceBuffer, encode::EncodeError> draw(grid::F32View values, std::uint64_t width,
                                                             std::uint64_t height, const colormap::Colormap& map,
                                                             double vmin, double vmax,
                                                             std::optional<std::uint32_t> cap, bool reverse_rows) {
  const auto plan = resample::CapPlan::make(width, height, cap);
  auto png = encode::PngWriter::start(plan.width, plan.height);
  if (!png) return std::unexpected(png.error());
  const std::size_t out_w = plan.width;
  // A continuous map over a true range takes the eight-wide path where the processor has it.
  std::array<std::uint32_t, 256> words{};
  bool wide = false;
#ifdef QL_RENDER_AVX2
  wide = kHasAvx2 && map.mapping == colormap::Mapping::Continuous && vmin != vmax;
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = colormap::Colormap::word({map.table[i][0], map.table[i][1], map.table[i][2], map.alpha});
#endif
  return png->encode([&](std::uint64_t r, std::uint8_t* rgba) {
    const std::uint64_t plan_row = reverse_rows ? plan.height - 1 - r : r;
    const std::uint64_t src = plan.source_row(plan_row);
    grid::F32View row = values.sub(src * width, width);
    auto* pixels = reinterpret_cast<std::uint32_t*>(rgba);
    // The writer already makes blocks of rows side by side on the pool, so a row is coloured
    // where its block is made: splitting each row again into pool tasks only added a task
    // hand-over per 256 pixels. Same pixels either way.
    if (plan.one_to_one()) {
      std::size_t done = 0;
#ifdef QL_RENDER_AVX2
      if (wide)
        done = colour_continuous_avx2(words.data(), colormap::Colormap::word(map.no_data), map.count, vmin, vmax,
                                      row.bytes(), out_w, pixels);
#endif
      colour_span(map, vmin, vmax, row, done, out_w, pixels);
      return;
    }
    for (std::size_t j = 0; j < out_w; ++j) pixels[j] = map.rgba_for(row[plan.columns[j]], vmin, vmax);
  });
}

}  // namespace ql_raster::render
