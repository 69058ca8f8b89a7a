#include "ql_geo/tiling/grid/wire.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "ql_base/base64/base64.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/grid/grid.hpp"

namespace ql_geo::tiling::grid {

namespace base64 = ql_base::base64;

namespace {

// Cells go through a small buffer of 4-byte values whose byte count is a multiple of 3, so every
// block but the last encodes to whole Base64 quads without padding and the blocks join into
// the one padded text of all the bytes.
constexpr std::size_t kBlockValues = 3 * 4096;

inline std::uint32_t bits_of(std::uint32_t bits) noexcept { return is_nan_bits(bits) ? kQuietNaN : bits; }
struct LeCell {
  std::uint8_t b[4];
};
inline std::uint32_t bits_of(LeCell c) noexcept { return bits_of(ql_base::le::load<std::uint32_t>(c.b)); }
inline std::uint32_t bits_of(double v) noexcept {
  // The conversion rounds to nearest, ties to even, and overflows to the infinities.
  return v != v ? kQuietNaN : std::bit_cast<std::uint32_t>(static_cast<float>(v));
}

std::size_t decimal_size(std::uint64_t v) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* put(char* out, std::uint64_t v) { return std::to_chars(out, out + 24, v).ptr; }

template <class Cell>
std::string wire_json(std::uint64_t rows, std::uint64_t cols, std::span<const Cell> cells) {
  constexpr std::string_view kRows = "{\"rows\":", kCols = ",\"cols\":", kData = ",\"data_bin\":\"", kEnd = "\"}";
  const std::size_t b64 = base64::encoded_size(cells.size() * 4);
  const std::size_t total = kRows.size() + decimal_size(rows) + kCols.size() + decimal_size(cols) + kData.size() + b64 + kEnd.size();
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    // A large text lands on fresh pages: map them in large pieces first.
    ql_base::parallel::prefault(p, total);
    char* q = put(p, kRows);
    q = put(q, rows);
    q = put(q, kCols);
    q = put(q, cols);
    q = put(q, kData);
    std::uint8_t block[kBlockValues * 4];
    for (std::size_t at = 0; at < cells.size(); at += kBlockValues) {
      const std::size_t k = std::min(kBlockValues, cells.size() - at);
      for (std::size_t i = 0; i < k; ++i) ql_base::le::store(block + 4 * i, bits_of(cells[at + i]));
      base64::encode_into(std::span<const std::uint8_t>(block, 4 * k), q);
      q += base64::encoded_size(4 * k);
    }
    put(q, kEnd);
    return total;
  });
  return out;
}

}  // namespace

std::string wire_json_f32(std::uint64_t rows, std::uint64_t cols, std::span<const std::uint32_t> cells) {
  return wire_json(rows, cols, cells);
}

std::string wire_json_f32_le(std::uint64_t rows, std::uint64_t cols, std::span<const std::uint8_t> cells) {
  static_assert(sizeof(LeCell) == 4);
  return wire_json(rows, cols, std::span<const LeCell>(reinterpret_cast<const LeCell*>(cells.data()), cells.size() / 4));
}

std::string wire_json_f64(std::uint64_t rows, std::uint64_t cols, std::span<const double> cells) {
  return wire_json(rows, cols, cells);
}

std::string Grid::to_base64_f32(std::span<const double> cells) {
  std::string out(base64::encoded_size(cells.size() * 4), '\0');
  std::uint8_t block[kBlockValues * 4];
  char* q = out.data();
  for (std::size_t at = 0; at < cells.size(); at += kBlockValues) {
    const std::size_t k = std::min(kBlockValues, cells.size() - at);
    for (std::size_t i = 0; i < k; ++i) ql_base::le::store(block + 4 * i, bits_of(cells[at + i]));
    base64::encode_into(std::span<const std::uint8_t>(block, 4 * k), q);
    q += base64::encoded_size(4 * k);
  }
  return out;
}

}  // namespace ql_geo::tiling::grid
