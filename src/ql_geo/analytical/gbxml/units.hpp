// The unit names of gbXML files and their factors to metres, square and cubic metres. Names are
// exact and case-sensitive.
#pragma once

#include <optional>
#include <string_view>

namespace ql_geo::analytical::gbxml::units {

std::optional<double> length(std::string_view name) noexcept;
std::optional<double> area(std::string_view name) noexcept;    // "Square" + a length name
std::optional<double> volume(std::string_view name) noexcept;  // "Cubic" + a length name

}  // namespace ql_geo::analytical::gbxml::units
