// Grid cells read straight from the little-endian bytes a host holds, without a widened copy:
// f64 and f32 cells loaded one by one (whatever the buffer's alignment), and the half and scaled
// 16-bit cells of a checked value column. Sources for order_stats and legend::measure.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_raster/grid/f32_view.hpp"
#include "ql_raster/legend/f32_keys.hpp"
#include "ql_raster/order_stats/order_stats.hpp"

namespace ql_raster::legend {

// Little-endian f64 cells (a trailing partial cell is not read).
struct F64Bytes {
  std::span<const std::uint8_t> bytes;
  std::size_t size() const noexcept { return bytes.size() / 8; }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = begin; i < end; ++i) {
      double d;
      std::memcpy(&d, p + 8 * i, 8);
      f(d);
    }
  }
};

// Little-endian f32 cells, each widened exactly when it is read.
struct F32Bytes {
  grid::F32View view;
  std::span<const std::uint8_t> bytes;
  explicit F32Bytes(std::span<const std::uint8_t> b) : view(b), bytes(b) {}
  std::size_t size() const noexcept { return view.size(); }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    view.visit(begin, end, f);
  }
  // Count and extremes of the finite cells begin..end-1, from the cells' order keys (f32_keys.hpp);
  // widening keeps the keys' order, so the result is the one a cell-by-cell pass finds.
  order_stats::Extremes extremes(std::size_t begin, std::size_t end) const {
    const F32Keys k = f32_finite_keys(bytes.data() + 4 * begin, end - begin);
    order_stats::Extremes x{0, ~std::uint64_t{0}, 0};
    if (k.count == 0) return x;
    auto value = [](std::int32_t key) {
      const auto u = static_cast<std::uint32_t>(key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
      return static_cast<double>(std::bit_cast<float>(u));
    };
    x.count = k.count;
    x.lo = order_stats::key_of(value(k.lo));
    x.hi = order_stats::key_of(value(k.hi));
    return x;
  }
};

// The cells of a checked value column (half, scaled 16-bit with validity, ...), converted a small
// block at a time into a buffer on the stack.
struct ColumnCells {
  const ql_geo::surface_values::ValueBytes* column;
  std::size_t size() const noexcept { return column->size(); }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    std::array<double, 512> block;
    while (begin < end) {
      const std::size_t n = std::min(block.size(), end - begin);
      column->write_f64(begin, begin + n, block.data());
      for (std::size_t i = 0; i < n; ++i) f(block[i]);
      begin += n;
    }
  }
};

}  // namespace ql_raster::legend
