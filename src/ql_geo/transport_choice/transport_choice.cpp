/*
 * Both public functions look up the analysis type in one fixed table with a linear scan and read
 * one flag of the matching row.
 */
#include "ql_geo/transport_choice/transport_choice.hpp"

#include <iterator>

namespace ql_geo::transport_choice {

namespace {

// json marks a type whose default transport is JSON; located marks a payload that carries its tile
// location.
struct Row {
  std::string_view type;
  bool json;
  bool located;
};

constexpr Row kTable[] = {
    {"sky-view-factors", false, true},
    {"direct-sun-hours", false, true},
    {"daylight-availability", false, true},
    {"solar-radiation", false, true},
    {"thermal-comfort-index", false, true},
    {"thermal-comfort-statistics", false, true},
    {"daylight-factor", true, false},
    {"energy-balance", true, false},
    {"wind-speed", false, true},
    {"pedestrian-wind-comfort", false, true},
};

const Row* find(std::string_view type) noexcept {
  for (const Row& r : kTable)
    if (r.type == type) return &r;
  // Returns nullptr for a name not in the table.
  return nullptr;
}

}  // namespace

std::string_view default_transport(std::string_view analysis_type) noexcept {
  const Row* r = find(analysis_type);
  return r && r->json ? "json" : "binary";
}

bool tile_location_applies(std::string_view analysis_type) noexcept {
  const Row* r = find(analysis_type);
  return r && r->located;
}

}  // namespace ql_geo::transport_choice
