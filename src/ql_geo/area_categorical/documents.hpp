// The document shapes of the area categorical normalisation, read in one pull pass: arrays of
// arrays of strings (dense legends) and arrays of arrays of strings or null (label tiles, each
// distinct text kept once). Only whitespace may follow the value. Failures are the JSON
// reader's, with their position.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_geo/area_categorical/area_categorical.hpp"

namespace ql_geo::area_categorical {

std::expected<std::vector<std::vector<std::string>>, ql_base::json::Error> read_string_arrays(std::string_view text);

std::expected<LabelTiles, ql_base::json::Error> read_label_arrays(std::string_view text);

}  // namespace ql_geo::area_categorical
