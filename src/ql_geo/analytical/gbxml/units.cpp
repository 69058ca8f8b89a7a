/*
 * Maps the unit names of a gbXML file to factors into metres, square metres or cubic metres. An
 * area or volume name is a prefix plus a length name, so its factor is the length factor squared
 * or cubed.
 */
#include "ql_geo/analytical/gbxml/units.hpp"

namespace ql_geo::analytical::gbxml::units {

std::optional<double> length(std::string_view name) noexcept {
  if (name == "Meters") return 1.0;
  if (name == "Centimeters") return 0.01;
  if (name == "Millimeters") return 0.001;
  if (name == "Kilometers") return 1000.0;
  if (name == "Feet") return 0.3048;
  if (name == "Inches") return 0.0254;
  if (name == "Yards") return 0.9144;
  if (name == "Miles") return 1609.344;
  return std::nullopt;
}

std::optional<double> area(std::string_view name) noexcept {
  if (!name.starts_with("Square")) return std::nullopt;
  // 6 is the length of "Square", so "SquareFeet" looks up "Feet" and gives 0.3048 squared, about
  // 0.0929.
  auto f = length(name.substr(6));
  if (!f) return std::nullopt;
  return *f * *f;
}

std::optional<double> volume(std::string_view name) noexcept {
  if (!name.starts_with("Cubic")) return std::nullopt;
  auto f = length(name.substr(5));
  if (!f) return std::nullopt;
  return *f * *f * *f;
}

}  // namespace ql_geo::analytical::gbxml::units
