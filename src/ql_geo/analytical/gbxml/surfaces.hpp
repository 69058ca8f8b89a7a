// The Surface elements of a Campus as sides (a surface seen from one zone), host records that
// later carry the surface's openings, and shade polygons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/analytical/gbxml/geometry.hpp"
#include "ql_geo/analytical/gbxml/spaces.hpp"
#include "ql_geo/analytical/gbxml/values.hpp"

namespace ql_geo::analytical::gbxml::surfaces {

using ql_schemas::analytical::Boundary;
using ql_schemas::analytical::SurfaceKind;

struct Side {
  std::optional<std::size_t> adjacent_zone;
  std::string id;
  geometry::Polygon polygon;
  std::optional<std::string> ref;
  std::optional<std::string> pair;
  std::optional<std::string> construction;
  std::size_t zone = 0;
  geom::Vec3 normal{};
  double area = 0.0;
  SurfaceKind kind = SurfaceKind::Wall;
  Boundary boundary = Boundary::Outdoors;
};

struct Host {
  geometry::Polygon polygon;  // as read, before any flip of its sides
  std::size_t sides[2]{};
  std::size_t side_count = 0;
  dom::Node element;
  geom::Vec3 normal{};
  double area = 0.0;
};

struct Read {
  std::vector<Side> sides;
  std::vector<Host> hosts;
  std::vector<geometry::Polygon> shades;
};

std::optional<SurfaceKind> kind_of(std::string_view surface_type) noexcept;
SurfaceKind kind_from_normal(const geom::Vec3& n) noexcept;

void read_surfaces(Ctx& ctx, dom::Node campus, const std::vector<SpaceIn>& spaces, const SpaceIndex& index,
                   const values::Thermal& thermal, Read& out);

}  // namespace ql_geo::analytical::gbxml::surfaces
