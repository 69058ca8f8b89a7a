#include "ql_raster/render/render.hpp"

#include <algorithm>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_raster/resample/resample.hpp"

namespace ql_raster::render {

namespace {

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
  return png->encode([&](std::uint64_t r, std::uint8_t* rgba) {
    const std::uint64_t plan_row = reverse_rows ? plan.height - 1 - r : r;
    const std::uint64_t src = plan.source_row(plan_row);
    grid::F32View row = values.sub(src * width, width);
    auto* pixels = reinterpret_cast<std::uint32_t*>(rgba);
    // The writer already makes blocks of rows side by side on the pool, so a row is coloured
    // where its block is made: splitting each row again into pool tasks only added a task
    // hand-over per 256 pixels. Same pixels either way.
    if (plan.one_to_one()) {
      colour_span(map, vmin, vmax, row, 0, out_w, pixels);
      return;
    }
    for (std::size_t j = 0; j < out_w; ++j) pixels[j] = map.rgba_for(row[plan.columns[j]], vmin, vmax);
  });
}

}  // namespace ql_raster::render
