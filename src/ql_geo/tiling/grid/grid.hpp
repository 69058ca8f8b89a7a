// A rows × cols grid of double cells and its wire encoding: the cells as little-endian single
// precision values in row-major order, in standard Base64. Row 0 is the southern edge, column 0
// the western one. Every tile merge reads and writes grids in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::tiling::grid {

// The single-precision quiet NaN every encoded NaN becomes, whatever bits it had.
inline constexpr std::uint32_t kQuietNaN = 0x7FC00000u;

// True when the single-precision bits are a NaN (all exponent bits set, a non-zero fraction).
constexpr bool is_nan_bits(std::uint32_t bits) noexcept { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

// A grid whose cell count or byte size cannot be addressed.
struct SizeOverflow {
  std::string message() const { return "grid allocation size overflows"; }
  friend bool operator==(const SizeOverflow&, const SizeOverflow&) = default;
};

// rows × cols, refused when it or its byte size at `cell_bytes` per cell exceeds what a buffer
// can hold.
std::expected<std::size_t, SizeOverflow> cell_count(std::uint64_t rows, std::uint64_t cols,
                                                    std::size_t cell_bytes) noexcept;

struct Grid {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> cells;  // rows × cols, row-major; NaN means no data

  // The wire text decoded and widened exactly, in this order of checks: Base64 (its fault as
  // "invalid base64 in packed payload: …"), byte count a multiple of 4, value count equal to
  // rows × cols.
  static std::expected<Grid, GeoError> from_base64_f32(std::string_view text, std::uint64_t rows, std::uint64_t cols);

  // Each cell rounded to single precision (ties to even, NaN as the quiet NaN), little-endian,
  // in standard padded Base64.
  static std::string to_base64_f32(std::span<const double> cells);

  friend bool operator==(const Grid&, const Grid&) = default;
};

// The wire text decoded into `scratch` (reused between calls, grown to the decoded size) as
// little-endian single-precision bytes, checked as from_base64_f32 checks it: the returned span
// holds exactly rows × cols values (4 bytes each).
std::expected<std::span<const std::uint8_t>, GeoError> decode_f32_bytes(std::string_view text, std::uint64_t rows,
                                                                         std::uint64_t cols,
                                                                         std::vector<std::uint8_t>& scratch);

}  // namespace ql_geo::tiling::grid
