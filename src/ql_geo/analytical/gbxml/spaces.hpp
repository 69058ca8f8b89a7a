// The spaces of a gbXML file, read from every Building of the Campus, and the index from a
// space id to its position (a repeated id names its last space).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql_geo/analytical/gbxml/ctx.hpp"

namespace ql_geo::analytical::gbxml {

struct SpaceIn {
  std::optional<double> area;    // declared floor area, m²
  std::optional<double> volume;  // declared volume, m³
  std::string id;
  std::optional<std::string> ref;
  std::optional<std::string> name;
  std::optional<bool> conditioned;
  dom::Node element;
};

struct UnitDefaults {
  std::optional<double> area;    // m² per area unit of the file
  std::optional<double> volume;  // m³ per volume unit of the file
};

using SpaceIndex = std::unordered_map<std::string_view, std::size_t>;

std::vector<SpaceIn> read_spaces(Ctx& ctx, dom::Node campus, const UnitDefaults& defaults);
SpaceIndex index_spaces(const std::vector<SpaceIn>& spaces);

}  // namespace ql_geo::analytical::gbxml
