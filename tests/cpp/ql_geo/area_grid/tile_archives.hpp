// Tile result archives for the area grid tests: GZIP members around QLBF grid frames or JSON
// grid documents, and numeric tiles built directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../binary_result/frames.hpp"
#include "ql_base/deflate/deflate.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"

namespace tile_archives {

using result_frames::Dtype;
using result_frames::le;

// Wraps raw deflate output in one GZIP member: the ten-byte header with deflate method 8, no
// flags, zero time and OS byte 3, then the CRC-32 and the input length, both little-endian.
inline std::string gzip(std::string_view content) {
  std::string g = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  const auto raw = ql_base::deflate::deflate_raw(content);
  g.append(raw.begin(), raw.end());
  const std::uint32_t crc = ql_base::deflate::crc32(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  // Least significant byte first; the cast wraps the length modulo 2^32.
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(size >> (8 * i)));
  return g;
}

// Packs the flags eight to a byte, lowest bit first, rounding up; {true, false, true} gives 0x05,
// and an empty list gives no bytes.
inline std::string bitmap(const std::vector<bool>& valid) {
  std::string bits((valid.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  return bits;
}

// A numeric-grid frame (family 2, or the family given) of rows × cols cells.
inline std::string numeric_frame(std::uint64_t rows, std::uint64_t cols, Dtype dtype, std::string values,
                                 const std::vector<bool>& valid, std::string divisor = "", std::uint16_t family = 2) {
  // The divisor text goes into the metadata as raw JSON, and only when it is non-empty.
  const std::string md = R"({"schemaVersion":1,"shape":[)" + std::to_string(rows) + "," + std::to_string(cols) +
                         R"(],"root":"object")" + (divisor.empty() ? "" : R"(,"valueDivisor":)" + divisor) + "}";
  // Column 1 holds the values as given, column 2 the validity bitmap.
  return result_frames::frame(family, md, {{1, dtype, std::move(values)}, {2, Dtype::U8, bitmap(valid)}});
}

inline std::string categorical_frame(std::uint64_t rows, std::uint64_t cols, const std::string& dictionary,
                                     const std::vector<std::uint32_t>& codes, const std::vector<bool>& valid) {
  const std::string md = R"({"schemaVersion":1,"shape":[)" + std::to_string(rows) + "," + std::to_string(cols) +
                         R"(],"root":"object","dictionary":)" + dictionary + "}";
  // Family 3, with u32 codes in column 1; dictionary is spliced in as JSON array text.
  return result_frames::frame(3, md, {{1, Dtype::U32, le(codes)}, {2, Dtype::U8, bitmap(valid)}});
}

namespace agt = ql_geo::area_grid_tile;

// Builds a square side x side tile directly, with no decoding; the value count is not checked
// against the side.
inline agt::GridTile f32_tile(std::uint64_t side, std::vector<float> v) { return {agt::F32Cells{std::move(v)}, side, side}; }
inline agt::GridTile f64_tile(std::uint64_t side, std::vector<double> v) { return {agt::F64Cells{std::move(v)}, side, side}; }
inline agt::GridTile f16_tile(std::uint64_t side, std::vector<std::uint16_t> v) {
  return {agt::F16Cells{std::move(v)}, side, side};
}
inline agt::GridTile i16_tile(std::uint64_t side, std::vector<std::int16_t> v, const std::vector<bool>& valid,
                              std::uint32_t divisor) {
  const std::string bits = bitmap(valid);
  // The bitmap string becomes the byte vector that I16Cells holds.
  return {agt::I16Cells{std::move(v), std::vector<std::uint8_t>(bits.begin(), bits.end()), divisor}, side, side};
}

}  // namespace tile_archives
