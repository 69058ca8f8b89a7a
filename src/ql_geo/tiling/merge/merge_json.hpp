// The centre-crop merge on the JSON path: tile records in, the merged grid's wire object out.
// Each tile is checked by decoding it whole into a reused buffer; the merge then decodes only its
// crop's cells again, as single-precision bits, so no tile of doubles is built; a value other
// than NaN goes out bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::tiling::merge {

// Checks every record in array order (fields, shape N × N, place inside the tile grid, then
// "data_bin"), merges the crops in that order and writes {"rows":H,"cols":W,"data_bin":"…"}.
// The error is the message of the first fault. N = inference_size_cells, n = step_cells,
// 1 <= n <= N.
std::expected<std::string, std::string> merge_tiles_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                         std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                         std::uint64_t step_cells);

}  // namespace ql_geo::tiling::merge
