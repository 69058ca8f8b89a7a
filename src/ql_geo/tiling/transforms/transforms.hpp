// Moving geometry between the site frame and tile frames: the building assignment to tiles,
// the flat coordinate shift, the south-west corner of an area polygon (the site frame's origin)
// and the error of these transforms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::transforms {

// The error of the tiling transforms; message() is the text raised to Python.
class AssignError {
 public:
  enum class Kind : std::uint8_t {
    MissingCoordinates,   // building key
    InvalidCoordinates,   // building key
    BuildingDetail,       // building key, detail
    TerrainDetail,        // terrain key, detail
    UuidMaterialKeys,     // keys
    Other,                // text
    UnknownCategoryKind,  // tag
    UnknownTerrainMode,   // mode
    TerrainSolidsShape,
  };

  static AssignError missing_coordinates(std::string key) { return {Kind::MissingCoordinates, std::move(key)}; }
  static AssignError invalid_coordinates(std::string key) { return {Kind::InvalidCoordinates, std::move(key)}; }
  static AssignError building_detail(std::string key, std::string detail) {
    return {Kind::BuildingDetail, std::move(key), std::move(detail)};
  }
  static AssignError terrain_detail(std::string key, std::string detail) {
    return {Kind::TerrainDetail, std::move(key), std::move(detail)};
  }
  static AssignError uuid_material_keys(std::vector<std::string> keys) {
    AssignError e{Kind::UuidMaterialKeys};
    e.keys_ = std::move(keys);
    return e;
  }
  static AssignError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static AssignError unknown_category_kind(std::string tag) { return {Kind::UnknownCategoryKind, std::move(tag)}; }
  static AssignError unknown_terrain_mode(std::string mode) { return {Kind::UnknownTerrainMode, std::move(mode)}; }
  static AssignError terrain_solids_shape() { return {Kind::TerrainSolidsShape}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const AssignError&, const AssignError&) = default;

 private:
  AssignError(Kind kind, std::string a = {}, std::string b = {}) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  std::vector<std::string> keys_;
};

// One tile's share of the buildings: (building member index in the input object, tile list
// position whose offset moves it), in the order of the input buildings.
struct TileBuildings {
  std::string tile_id;
  std::vector<std::pair<std::size_t, std::size_t>> buildings;
};

// The assignment: one entry per distinct tile id, ordered by the ids' UTF-8 bytes. `coordinates`
// holds every assigned building's numbers as read (site frame), `ranges` the element range of
// each input member (empty for skipped buildings).
struct BuildingAssignment {
  std::vector<TileBuildings> tiles;
  std::vector<double> coordinates;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<std::pair<double, double>> offsets;  // per tile list position: (x_sw, y_sw)
};

// Hands every tile the buildings whose box strictly overlaps its context square. `buildings` is a
// JSON object of building key -> object with a flat "coordinates" array; bad buildings fail
// under `strict` and are skipped otherwise.
std::expected<BuildingAssignment, AssignError> assign_buildings_to_tiles(const ql_base::json::Value& buildings,
                                                                         std::span<const tiles::TileEntry> tiles,
                                                                         const config::TilingConfig& config,
                                                                         bool strict);

// The compact JSON text of the result map: {tile id: {building key: moved building}}; moved
// buildings keep their members in order, "coordinates" becoming (x - x_sw, y - y_sw, z) as floats
// (null where not finite).
void write_assignment(std::string& out, const ql_base::json::Value& buildings, const BuildingAssignment& result);

// A building map read from its text in one pass without a tree: per building (in map order, a
// repeated key keeping its first place and last value) its key, its value's text and its usable
// coordinates. An object that repeats one of its own keys is kept as a tree instead, as the
// reader's tree would hold it.
struct BuildingText {
  enum class Shape : std::uint8_t { Points, Missing, Invalid };
  struct Building {
    std::string key;
    std::size_t begin = 0, end = 0;  // the value's text in the document
    Shape shape = Shape::Missing;
    std::size_t lo = 0, hi = 0;      // its numbers in `numbers` when Points
    std::size_t tree = kNoTree;      // its tree in `trees`, for an object repeating a key
  };
  static constexpr std::size_t kNoTree = static_cast<std::size_t>(-1);
  std::string_view document;
  std::vector<Building> buildings;
  std::vector<double> numbers;
  std::vector<ql_base::json::Value> trees;
};

// Reads a document whose first value is an object (the reader's errors, texts and positions, as
// for the whole document read into a tree). `doc` must outlive the result.
std::expected<BuildingText, ql_base::json::Error> read_buildings(std::string_view doc);
// The same for the object at the reader's position, read up to its end; the reading views the
// reader's whole text, which must outlive it.
std::expected<BuildingText, ql_base::json::Error> read_buildings(ql_base::json::PullReader& r);

// The same assignment and text as for the document's tree, from the one-pass reading.
std::expected<BuildingAssignment, AssignError> assign_buildings_to_tiles(const BuildingText& buildings,
                                                                         std::span<const tiles::TileEntry> tiles,
                                                                         const config::TilingConfig& config,
                                                                         bool strict);
void write_assignment(std::string& out, const BuildingText& buildings, const BuildingAssignment& result);

// Appends building b of the reading as the answer writes a moved building, `"key":{members}`,
// with the value of its "coordinates" left out: returns the size of `arena` at the place where
// that value goes.
std::size_t write_building_parts(std::string& arena, const BuildingText& buildings, std::size_t b);

// x - offset_x, y - offset_y, z for every point; refuses a length not a multiple of 3.
std::expected<std::vector<double>, AssignError> transform_building_coords(std::span<const double> coordinates,
                                                                          double offset_x, double offset_y);

// The plain writer's text of a finite double at p (at most ql_base::numtext::kMaxText bytes);
// returns the end.
char* write_number(char* p, double x) noexcept;

// (min longitude, min latitude) over the outer ring of a GeoJSON polygon geometry; absent unless
// "coordinates" holds a non-empty first ring of positions with at least two numbers each. The
// "type" is not read, holes are ignored.
std::optional<std::pair<double, double>> polygon_sw(const ql_base::json::Value& geometry);

}  // namespace ql_geo::tiling::transforms
