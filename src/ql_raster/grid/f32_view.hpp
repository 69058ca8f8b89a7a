// A grid of 32-bit floats viewed in the little-endian bytes a host holds (a `bytes` object read
// in place, or a list the binding decoded): cells are loaded one by one, whatever the alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ql_raster::grid {

static_assert(std::endian::native == std::endian::little, "cells are read as little-endian floats");

class F32View {
 public:
  F32View() = default;
  // `bytes` holds whole cells (its length a multiple of 4; a trailing partial cell is not read).
  explicit F32View(std::span<const std::uint8_t> bytes) noexcept : p_(bytes.data()), n_(bytes.size() / 4) {}
  explicit F32View(std::span<const float> cells) noexcept
      : p_(reinterpret_cast<const std::uint8_t*>(cells.data())), n_(cells.size()) {}

  std::size_t size() const noexcept { return n_; }
  // The cells' bytes (4 × size()).
  const std::uint8_t* bytes() const noexcept { return p_; }
  float operator[](std::size_t i) const noexcept {
    float f;
    std::memcpy(&f, p_ + 4 * i, 4);
    return f;
  }
  // Calls f(double) with cells begin..end-1 widened, in order (the cell source of order_stats).
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t i = begin; i < end; ++i) f(static_cast<double>((*this)[i]));
  }
  F32View sub(std::size_t start, std::size_t count) const noexcept {
    F32View v;
    v.p_ = p_ + 4 * start;
    v.n_ = count;
    return v;
  }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace ql_raster::grid
