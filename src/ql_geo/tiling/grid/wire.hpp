// The grid wire object {"rows":H,"cols":W,"data_bin":"…"}, written compact with its keys in
// that order, the counts in plain decimal and the cells as in Grid::to_base64_f32. The text is
// sized exactly first and written once.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ql_geo::tiling::grid {

// Cells given as single-precision bits (host order); every NaN is written as the quiet NaN.
std::string wire_json_f32(std::uint64_t rows, std::uint64_t cols, std::span<const std::uint32_t> cells);

// Cells given as little-endian single-precision bytes (4 per cell); every NaN as the quiet NaN.
std::string wire_json_f32_le(std::uint64_t rows, std::uint64_t cols, std::span<const std::uint8_t> cells);

// Cells given as doubles, each rounded to single precision (NaN as the quiet NaN).
std::string wire_json_f64(std::uint64_t rows, std::uint64_t cols, std::span<const double> cells);

}  // namespace ql_geo::tiling::grid
