#include "ql_geo/tiling/merge/merge_json.hpp"

#include <vector>

#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_geo/tiling/merge/merge.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"

namespace ql_geo::tiling::merge {

std::expected<std::string, std::string> merge_tiles_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                         std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                         std::uint64_t step_cells) {
  const std::uint64_t N = inference_size_cells, n = step_cells;
  std::vector<TileCrop> crops;
  std::vector<std::uint8_t> scratch;  // one decoded tile at a time
  auto read = read_tile_records(tiles_json, [&](const TileRecord& t) -> std::optional<std::string> {
    if (t.rows != N || t.cols != N) return MergeError::wrong_tile_shape(t.row, t.col, t.rows, t.cols, N).message();
    if (t.row >= num_rows || t.col >= num_cols)
      return MergeError::tile_outside_grid(t.row, t.col, num_rows, num_cols).message();
    auto bytes = grid::decode_f32_bytes(t.data_bin, N, N, scratch);
    if (!bytes) return bytes.error().message();
    crops.push_back(crop_of(t.row, t.col, *bytes, N, n));
    return std::nullopt;
  });
  scratch = {};
  if (!read) return std::unexpected(std::move(read.error()));
  auto merged = merge_crops(crops, num_rows, num_cols, n);
  crops = {};
  if (!merged) return std::unexpected(merged.error().message());
  return grid::wire_json_f32(num_rows * n, num_cols * n, *merged);
}

}  // namespace ql_geo::tiling::merge
