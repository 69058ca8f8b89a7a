// The colour of one grid value: a fixed-size colour map (no heap storage) that turns a value and
// a range into one RGBA pixel, continuous (n equal-width bins between the bounds) or categorical
// (ordinals spread over the colours). Read-only once built, so many threads colour with one map.
//
// A pixel is a 32-bit word with r in the lowest byte, then g, b and a: stored little-endian it
// is the bytes r, g, b, a of a PNG RGBA scanline.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ql_raster::colormap {

enum class Mapping : std::uint8_t { Continuous, Categorical };

using Rgb = std::array<std::uint8_t, 3>;
using Rgba = std::array<std::uint8_t, 4>;

struct Colormap {
  Mapping mapping = Mapping::Continuous;
  std::uint64_t categories = 0;  // K, categorical maps only
  std::uint64_t colours = 0;     // M, categorical maps only
  std::array<Rgb, 256> table{};  // entries at and after `count` are zero
  std::uint64_t count = 1;       // entries in use, 1..256
  Rgba no_data{255, 255, 255, 255};
  std::uint8_t alpha = 255;

  // The table index of a finite value (the index rule alone, without the pixel).
  std::size_t index_for(float value, double vmin, double vmax) const noexcept {
    const std::uint64_t n = count;
    if (mapping == Mapping::Continuous) {
      const double v = value;
      double t = vmin == vmax ? 0.0 : (v - vmin) / (vmax - vmin);
      // Clamped below then above; a NaN t stays NaN (both comparisons are false).
      if (t < 0.0) t = 0.0;
      if (t > 1.0) t = 1.0;
      const double nf = static_cast<double>(n);
      double x = t * nf;
      if (x == nf) x = nf - 1.0;
      if (!(x >= 0.0)) return 0;  // below 0 or NaN
      if (x >= nf) return static_cast<std::size_t>(n - 1);
      return static_cast<std::size_t>(std::floor(x));
    }
    const double v = value;
    std::uint64_t index;
    if (v < 0.0) {
      index = 0;
    } else if (v >= static_cast<double>(categories)) {
      index = colours;
    } else {
      const auto k = static_cast<std::uint64_t>(std::floor(v));
      if (colours > categories) {
        if (categories == 1)
          index = (colours - 1) / 2;
        else
          index = static_cast<std::uint64_t>(std::trunc(
              static_cast<double>(k) * (static_cast<double>(colours - 1) / static_cast<double>(categories - 1))));
      } else {
        index = k;
      }
    }
    return static_cast<std::size_t>(index < n - 1 ? index : n - 1);
  }

  // The pixel of a value: the no-data colour (alpha included) for NaN and both infinities,
  // else the table entry's r, g, b with the map's alpha.
  std::uint32_t rgba_for(float value, double vmin, double vmax) const noexcept {
    if ((std::bit_cast<std::uint32_t>(value) & 0x7F800000U) == 0x7F800000U) return word(no_data);
    const Rgb& c = table[index_for(value, vmin, vmax)];
    return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{alpha} << 24;
  }

  static constexpr std::uint32_t word(const Rgba& c) noexcept {
    return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
  }
};

// The default map: the 256-entry magma map reversed (entry i is magma entry 255 - i, channels
// truncated to bytes), continuous, opaque white for no data, alpha 255.
const Colormap& magma_r() noexcept;

// A continuous map over `table` (1..256 entries; more are ignored) with the given no-data colour
// and alpha.
Colormap continuous(const Rgb* table, std::size_t n, Rgba no_data, std::uint8_t alpha) noexcept;

}  // namespace ql_raster::colormap
