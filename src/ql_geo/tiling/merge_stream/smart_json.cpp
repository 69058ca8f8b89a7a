#include "ql_geo/tiling/merge_stream/smart_json.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

namespace ql_geo::tiling::merge_stream {

std::expected<std::string, std::string> merge_tiles_smart_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                               std::uint64_t num_cols,
                                                               std::uint64_t inference_size_cells,
                                                               std::uint64_t step_cells, double wind_direction_deg,
                                                               std::uint64_t block) {
  const std::uint64_t N = inference_size_cells, n = step_cells;
  // Every tile decoded once and kept as floats: the blocks read any of them, from any thread.
  std::vector<TilePlace> places;
  std::vector<float> cells;
  std::vector<std::uint8_t> scratch;
  auto read = merge::read_checked_tiles(tiles_json, num_rows, num_cols, N, scratch, [&](const merge::CheckedTile& t) {
    places.push_back({t.row, t.col});
    const std::size_t at = cells.size();
    cells.resize(at + t.cells.size() / 4);
    // Little-endian single precision, as the host keeps floats.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(cells.data() + at, t.cells.data(), t.cells.size());
  });
  if (!read) return std::unexpected(std::move(read.error()));

  std::uint64_t H = 0, W = 0;
  const std::string overflow = grid::SizeOverflow{}.message();
  if (__builtin_mul_overflow(num_rows, n, &H) || __builtin_mul_overflow(num_cols, n, &W))
    return std::unexpected(overflow);
  const auto count = grid::cell_count(H, W, places.empty() ? 6 : sizeof(double) + 6);
  if (!count) return std::unexpected(overflow);
  if (places.empty() || *count == 0) {
    std::vector<std::uint32_t> nan(*count, grid::kQuietNaN);
    return grid::wire_json_f32(H, W, nan);
  }

  const std::size_t tile_cells = static_cast<std::size_t>(N * N);
  const float* data = cells.data();
  const std::vector<double> merged = merge_tiles_streamed_cells<double>(
      places, Layout{N, n, num_rows, num_cols}, wind_direction_deg, Mode::Blend, block,
      std::numeric_limits<double>::quiet_NaN(),
      [data, tile_cells](std::size_t t, std::size_t i) { return static_cast<double>(data[t * tile_cells + i]); },
      [](double v) { return v; });
  std::vector<float>().swap(cells);
  return grid::wire_json_f64(H, W, merged);
}

}  // namespace ql_geo::tiling::merge_stream
