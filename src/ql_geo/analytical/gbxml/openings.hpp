// The Opening children of accepted surfaces, placed in their host's plane, and their output
// records (one per side of the host).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ql_geo/analytical/gbxml/surfaces.hpp"

namespace ql_geo::analytical::gbxml::openings {

struct OpeningIn {
  values::OpeningGlazing glazing;
  std::string id;
  geometry::Polygon polygon;
  std::optional<std::string> ref;
  std::optional<std::string> construction;
  double area = 0.0;
  std::size_t host = 0;
  ql_schemas::analytical::OpeningKind kind = ql_schemas::analytical::OpeningKind::Window;
};

std::vector<OpeningIn> read_openings(Ctx& ctx, const surfaces::Read& read, const values::Thermal& thermal);

// One output opening per side of each opening's host, wound like that side.
std::vector<ql_schemas::analytical::Opening> output_openings(const std::vector<OpeningIn>& openings,
                                                              const surfaces::Read& read,
                                                              const std::vector<SpaceIn>& spaces);

}  // namespace ql_geo::analytical::gbxml::openings
