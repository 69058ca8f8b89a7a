// Grid cells read straight from the little-endian bytes a host holds, without a widened copy:
// f64 and f32 cells loaded one by one (whatever the buffer's alignment), and the half and scaled
// 16-bit cells of a checked value column. Sources for order_stats and legend::measure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_raster/grid/f32_view.hpp"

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
  explicit F32Bytes(std::span<const std::uint8_t> bytes) : view(bytes) {}
  std::size_t size() const noexcept { return view.size(); }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    view.visit(begin, end, f);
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
