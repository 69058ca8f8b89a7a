#include "ql_geo/tiling/grid/grid.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "ql_base/base64/base64.hpp"
#include "ql_base/le/le.hpp"

namespace ql_geo::tiling::grid {

namespace base64 = ql_base::base64;

std::expected<std::size_t, SizeOverflow> cell_count(std::uint64_t rows, std::uint64_t cols,
                                                    std::size_t cell_bytes) noexcept {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) return std::unexpected(SizeOverflow{});
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(cells, static_cast<std::uint64_t>(cell_bytes), &bytes)) return std::unexpected(SizeOverflow{});
  // No buffer may exceed PTRDIFF_MAX bytes.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return std::unexpected(SizeOverflow{});
  return static_cast<std::size_t>(cells);
}

std::expected<std::span<const std::uint8_t>, GeoError> decode_f32_bytes(std::string_view text, std::uint64_t rows,
                                                                         std::uint64_t cols,
                                                                         std::vector<std::uint8_t>& scratch) {
  // The decoded size is known from the text's length before anything is allocated; it is at
  // most three quarters of a text the caller already holds.
  const auto shape = base64::layout(text);
  if (!shape) return std::unexpected(GeoError::invalid_base64(shape.error().message()));
  const std::size_t size = shape->decoded_size;
  // The fast decoder stores whole words past the last decoded byte: keep eight bytes of room.
  if (scratch.size() < size + 8) {
    if (scratch.capacity() < size + 8) {  // a caller may have reserved (and mapped) the room
      scratch.clear();
      scratch.shrink_to_fit();
    }
    scratch.resize(size + 8);
  }
  if (auto ok = base64::decode_into(text, scratch.data()); !ok)
    return std::unexpected(GeoError::invalid_base64(ok.error().message()));
  if (size % 4 != 0) return std::unexpected(GeoError::packed_length(size, 4));
  const std::uint64_t values = size / 4;
  std::uint64_t stated = 0;
  const bool overflow = __builtin_mul_overflow(rows, cols, &stated);
  if (overflow || values != stated) {
    // rows × cols beyond 64 bits cannot equal any count that fits in memory; say so with the
    // largest count.
    return std::unexpected(GeoError::decoded_count(values, overflow ? std::numeric_limits<std::uint64_t>::max() : stated));
  }
  return std::span<const std::uint8_t>(scratch.data(), size);
}

std::expected<Grid, GeoError> Grid::from_base64_f32(std::string_view text, std::uint64_t rows, std::uint64_t cols) {
  std::vector<std::uint8_t> scratch;
  auto bytes = decode_f32_bytes(text, rows, cols, scratch);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Grid g;
  g.rows = rows;
  g.cols = cols;
  const std::size_t n = bytes->size() / 4;
  g.cells.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    g.cells[i] = static_cast<double>(std::bit_cast<float>(ql_base::le::load<std::uint32_t>(bytes->data() + 4 * i)));
  return g;
}

}  // namespace ql_geo::tiling::grid
