// The JSON documents of the category functions, read in one pull pass without a tree: the
// label list of build_cat_map, and the grid and map of encode_categorical_grid. Failures are the
// JSON reader's text with " at line L column C", or the ragged-grid text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::tiling::categorical {

inline constexpr std::string_view kRaggedGrid = "categorical grid rows must all have the same length";

// A JSON array of strings to its category map text.
std::expected<std::string, std::string> build_cat_map_json(std::string_view categories_json);

// A JSON array of rows of cells (only a string cell names a label) and a JSON object of label
// → number to the grid wire text {"rows":R,"cols":C,"data_bin":"…"}. The grid is read before
// the map; the ragged check comes after both.
std::expected<std::string, std::string> encode_categorical_grid_json(std::string_view grid_json,
                                                                     std::string_view cat_map_json);

}  // namespace ql_geo::tiling::categorical
