// The tile records of a tile merge's `tiles_json`: one JSON array of objects holding "row",
// "col", "rows" and "cols" as integer literals that fit in 64 bits and "data_bin" as a string,
// other keys ignored, a repeated key taking its last value. Read in one pull pass without a
// tree; the whole text is checked as JSON before any record's fault is reported.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace ql_geo::tiling::merge {

inline constexpr std::string_view kRecordFault = "each tile needs row,col,rows,cols,data_bin";

struct TileRecord {
  std::uint64_t row;
  std::uint64_t col;
  std::uint64_t rows;
  std::uint64_t cols;
  std::string_view data_bin;  // valid while `visit` runs
};

// Calls visit for each record in array order; the first record that lacks a field (or is no
// object) ends the visits with kRecordFault, the first message visit returns ends them with
// that message. The reading goes on to the end of the array either way, and a JSON fault
// anywhere in the text (" at line L column C" appended) wins over a record's fault.
std::expected<void, std::string> read_tile_records(
    std::string_view tiles_json, const std::function<std::optional<std::string>(const TileRecord&)>& visit);

// One record that passed every per-tile check of the tile merges.
struct CheckedTile {
  std::uint64_t row;
  std::uint64_t col;
  std::string_view data_bin;             // valid while `visit` runs
  std::span<const std::uint8_t> cells;   // N × N little-endian f32 values, valid while `visit` runs
};

// read_tile_records with the per-tile checks every tile merge makes, in this order: shape
// N × N ("tile ({}, {}) grid shape {}x{} != ({}, {})"), place inside the num_rows × num_cols
// tile grid ("tile ({}, {}) is outside the {}x{} tile grid"), then "data_bin" decoded into
// `scratch` (its wire fault). `visit` sees each tile that passes, in array order.
std::expected<void, std::string> read_checked_tiles(std::string_view tiles_json, std::uint64_t num_rows,
                                                    std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                    std::vector<std::uint8_t>& scratch,
                                                    const std::function<void(const CheckedTile&)>& visit);

}  // namespace ql_geo::tiling::merge
