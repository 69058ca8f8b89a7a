// Sensor arrays of a request body: lists of [x, y, z] triples of finite numbers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_geometry/sensors/sensors.hpp"

namespace ql_simprep::site_artifacts::sensors {

std::expected<std::vector<ql_geo::binary_geometry::sensors::Point>, std::string> triples(
    const ql_base::json::Value& value, std::string_view name);

}  // namespace ql_simprep::site_artifacts::sensors
