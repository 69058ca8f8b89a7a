/*
 * Reads a JSON value as a list of [x, y, z] points of finite numbers, failing at the first bad
 * element with a message that gives its path, such as name[2][1] must be finite.
 */
#include "ql_simprep/site_artifacts/sensors.hpp"

#include <cmath>

namespace ql_simprep::site_artifacts::sensors {

std::expected<std::vector<ql_geo::binary_geometry::sensors::Point>, std::string> triples(
    const ql_base::json::Value& value, std::string_view name) {
  const std::string_view n = name;
  if (!value.is_array()) return std::unexpected(std::string(n) + " must be an array of [x, y, z] triples");
  const auto& items = value.as_array();
  std::vector<ql_geo::binary_geometry::sensors::Point> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The path text is built only when an error is returned.
    auto at = [&] { return std::string(n) + "[" + std::to_string(i) + "]"; };
    if (!items[i].is_array() || items[i].as_array().size() != 3)
      return std::unexpected(at() + " must be a [x, y, z] triple");
    ql_geo::binary_geometry::sensors::Point p{};
    for (std::size_t j = 0; j < 3; ++j) {
      const auto& c = items[i].as_array()[j];
      if (!c.is_number()) return std::unexpected(at() + "[" + std::to_string(j) + "] must be a number");
      p[j] = c.to_double();
      // The check comes after conversion, so NaN and infinite values are refused as well as
      // non-numbers.
      if (!std::isfinite(p[j])) return std::unexpected(at() + "[" + std::to_string(j) + "] must be finite");
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace ql_simprep::site_artifacts::sensors
