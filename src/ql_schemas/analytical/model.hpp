// The analytical building model, version 1: zones, the sides of their bounding surfaces,
// openings, constructions, shading polygons and counted import warnings. Lengths in metres,
// +Y true north, +X east, +Z up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql_schemas::analytical {

using Point = std::array<double, 3>;
using Polygon = std::vector<Point>;

enum class Source { Gbxml, User };
enum class Dimensions { Internal, Centreline, External };
enum class SurfaceKind { Wall, Roof, Floor };
enum class Boundary { Outdoors, Ground, Adiabatic, Surface, Unconditioned };
enum class OpeningKind { Window, Door };
enum class GlazingBasis { WholeWindow, CentreOfGlass };

struct Zone {
  std::string id;
  std::optional<std::string> ref;
  std::optional<std::string> name;
  std::optional<double> floor_area;
  std::optional<double> volume;
  std::optional<bool> conditioned;
  std::optional<double> ground_perimeter;
};

struct Surface {
  std::string id;
  std::optional<std::string> ref;
  std::string zone;
  SurfaceKind kind = SurfaceKind::Wall;
  std::optional<double> area;
  std::optional<Point> normal;
  Boundary boundary = Boundary::Outdoors;
  std::optional<std::string> adjacent_zone;
  std::optional<std::string> pair;
  std::optional<bool> has_exterior;
  std::optional<std::string> construction;
  std::optional<Polygon> polygon;
};

struct Opening {
  std::string id;
  std::optional<std::string> ref;
  std::string zone;
  std::optional<std::string> surface;
  OpeningKind kind = OpeningKind::Window;
  std::optional<double> area;
  std::optional<Point> normal;
  Boundary boundary = Boundary::Outdoors;
  std::optional<std::string> adjacent_zone;
  std::optional<double> u;
  std::optional<double> shgc;
  std::optional<double> vt;
  std::optional<GlazingBasis> glazing_basis;
  std::optional<double> frame_fraction;
  std::optional<std::string> construction;
  std::optional<Polygon> polygon;
};

struct Construction {
  std::string id;
  std::optional<double> u;
  std::optional<double> r;
};

struct AnalyticalModel {
  std::uint32_t version = 1;
  Source source = Source::Gbxml;
  std::optional<Dimensions> dimensions;
  std::optional<double> north_applied;
  std::vector<Zone> zones;
  std::vector<Surface> surfaces;
  std::vector<Opening> openings;
  std::vector<Construction> constructions;
  std::vector<Polygon> shades;
  std::vector<std::string> warnings;
};

// The compact JSON text of the model, appended to `out`.
void write_json(std::string& out, const AnalyticalModel& model);

// A file's bytes as UTF-8 text: UTF-16 (either order) after its byte-order mark, UTF-8 with or
// without its mark, otherwise none. The mark is not part of the text.
std::optional<std::string> decode(std::string_view bytes);

}  // namespace ql_schemas::analytical
