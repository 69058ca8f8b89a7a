// Whole-file conversion of a map-data (FlatGeobuf) file held in memory: every feature in file
// order, or the features that the file's packed R-tree selects for a box (the index decides
// alone; decoded geometries are not tested again). The result is a bare JSON array of GeoJSON
// Features.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_geodata/fgb/feature_json.hpp"

namespace ql_geodata::fgb {

// Reading stops after the declared count (none when it is 0), after the last selected feature,
// or at a clean end where fewer than four bytes remain; a record running past the end of the data
// is "failed to fill whole buffer". The array comes back as ordered text pieces.
std::expected<std::vector<std::string>, DecodeError> to_features(std::span<const std::uint8_t> file,
                                                     const std::optional<std::array<double, 4>>& bbox,
                                                     const DecodeLimits& limits);

// A header that declares features with an index node size of 1 cannot describe a packed R-tree
// (its size rule would never end): "index node size 1 cannot describe a packed R-tree".
FgbError node_size_one();

}  // namespace ql_geodata::fgb
