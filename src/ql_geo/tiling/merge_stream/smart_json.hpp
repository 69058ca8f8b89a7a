// The blended wind merge on the JSON path: tile records in, the merged grid's wire object out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::tiling::merge_stream {

// Checks every record in array order as the centre-crop merge does (an empty array with
// num_rows or num_cols 0 is no fault), then runs the selection and blend over blocks of at most
// block × block output cells (0 counts as 1) on the shared pool, and writes the result narrowed
// to single precision as {"rows":H,"cols":W,"data_bin":"…"}. The error is the message of the
// first fault. N = inference_size_cells, n = step_cells, 1 <= n <= N.
std::expected<std::string, std::string> merge_tiles_smart_json(std::string_view tiles_json, std::uint64_t num_rows,
                                                               std::uint64_t num_cols,
                                                               std::uint64_t inference_size_cells,
                                                               std::uint64_t step_cells, double wind_direction_deg,
                                                               std::uint64_t block);

}  // namespace ql_geo::tiling::merge_stream
