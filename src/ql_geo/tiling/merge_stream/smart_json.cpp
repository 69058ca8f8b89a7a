#include "ql_geo/tiling/merge_stream/smart_json.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <limits>
#include <vector>

#include "ql_base/le/le.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/merge/merge.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

namespace ql_geo::tiling::merge_stream {

std::expected<std::string, std::string> merge_tiles_smart_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                               std::uint64_t num_cols,
                                                               std::uint64_t inference_size_cells,
                                                               std::uint64_t step_cells, double wind_direction_deg,
                                                               std::uint64_t block) {
  const std::uint64_t N = inference_size_cells, n = step_cells;
  // The records are read and checked in array order; the "data_bin" texts are decoded after,
  // all at once on the pool, each into a buffer the tile keeps. Every record visited precedes
  // the first record fault, so a decoding fault (the lowest index of them) is reported before
  // it, as a decoding in array order would; a JSON fault anywhere wins over both.
  std::vector<TilePlace> places;
  std::vector<std::string_view> texts;
  std::deque<std::string> owned;  // texts written with escapes, decoded
  std::optional<std::string> visit_fault;
  auto read = merge::read_tile_records(tiles_json, [&](const merge::TileRecord& t) -> std::optional<std::string> {
    if (t.rows != N || t.cols != N)
      visit_fault = merge::MergeError::wrong_tile_shape(t.row, t.col, t.rows, t.cols, N).message();
    else if (t.row >= num_rows || t.col >= num_cols)
      visit_fault = merge::MergeError::tile_outside_grid(t.row, t.col, num_rows, num_cols).message();
    if (visit_fault) return visit_fault;
    std::string_view text = t.data_bin;
    const bool in_document =
        text.data() >= tiles_json.data() && text.data() + text.size() <= tiles_json.data() + tiles_json.size();
    if (!in_document) text = owned.emplace_back(text);
    places.push_back({t.row, t.col});
    texts.push_back(text);
    return std::nullopt;
  });
  const bool record_fault = !read && (read.error() == merge::kRecordFault || read.error() == visit_fault);
  if (!read && !record_fault) return std::unexpected(std::move(read.error()));
  using Decoded = std::expected<std::vector<std::uint8_t>, std::string>;
  auto decoded = ql_base::parallel::ordered_map(texts.size(), [&](std::size_t i) -> Decoded {
    std::vector<std::uint8_t> buffer;
    auto bytes = grid::decode_f32_bytes(texts[i], N, N, buffer);
    if (!bytes) return std::unexpected(bytes.error().message());
    return buffer;
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<const std::uint8_t*> cells;
  for (const auto& b : *decoded) cells.push_back(b.data());

  std::uint64_t H = 0, W = 0;
  const std::string overflow = grid::SizeOverflow{}.message();
  if (__builtin_mul_overflow(num_rows, n, &H) || __builtin_mul_overflow(num_cols, n, &W))
    return std::unexpected(overflow);
  const auto count = grid::cell_count(H, W, places.empty() ? 6 : 10);
  if (!count) return std::unexpected(overflow);
  if (places.empty() || *count == 0) {
    std::vector<std::uint32_t> nan(*count, grid::kQuietNaN);
    return grid::wire_json_f32(H, W, nan);
  }

  // The blend runs in double; each result is narrowed to single precision as it is written,
  // which gives the bits a narrowing of the finished double grid would.
  const std::vector<std::uint32_t> merged = merge_tiles_streamed_cells<std::uint32_t>(
      places, Layout{N, n, num_rows, num_cols}, wind_direction_deg, Mode::Blend, block, grid::kQuietNaN,
      [&cells](std::size_t t, std::size_t i) {
        return static_cast<double>(std::bit_cast<float>(ql_base::le::load<std::uint32_t>(cells[t] + 4 * i)));
      },
      [](double v) { return v != v ? grid::kQuietNaN : std::bit_cast<std::uint32_t>(static_cast<float>(v)); });
  decoded->clear();
  return grid::wire_json_f32(H, W, merged);
}

}  // namespace ql_geo::tiling::merge_stream
