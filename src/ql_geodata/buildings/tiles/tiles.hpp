// An area's footprints over the host's rectangles: normalised once, assigned to every rectangle
// their envelope meets (closed test, edges and corners included), and extruded per rectangle in
// that rectangle's own frame (origin at its south-west corner). A footprint meeting several
// rectangles is present in each.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/extrude/extrude.hpp"
#include "ql_geodata/buildings/buildings.hpp"
#include "ql_geodata/tiles/tiles.hpp"

namespace ql_geodata::buildings::tiles {

inline constexpr std::string_view kMeshesOperation = "buildings_assign_and_extrude";
inline constexpr std::string_view kAttributesOperation = "buildings_assign_and_extrude_with_attributes";

struct AssignExtrudeError {
  enum class Kind : std::uint8_t { Tiles, Normalize, Extrude };
  Kind kind;
  std::optional<ql_geodata::tiles::TileError> tiles;
  std::optional<BuildingError> normalize;
  std::string tile_id;                               // Extrude
  std::optional<ql_geo::extrude::ExtrudeError> extrude;

  std::string message() const;
};

// The result text comes in pieces that give it when joined in order: rectangles are extruded and
// rendered on the shared pool.
using Pieces = std::vector<std::string>;

// Mesh maps per rectangle.
std::expected<Pieces, AssignExtrudeError> assign_and_extrude_bytes(ql_base::json::Value fc,
                                                                        std::string_view source,
                                                                        const ql_base::json::Value& tiles,
                                                                        double default_height);

// Meshes and attribute rows per rectangle, over rectangles already read.
std::expected<Pieces, AssignExtrudeError> assign_and_extrude_with_attributes(
    ql_base::json::Value fc, std::string_view source, const std::vector<ql_geodata::tiles::Tile>& rectangles,
    double default_height);

// The tile list read under this operation's name, then assign_and_extrude_with_attributes.
std::expected<Pieces, AssignExtrudeError> assign_and_extrude_with_attributes_json(
    ql_base::json::Value fc, std::string_view source, const ql_base::json::Value& tiles, double default_height);

// Both calls from their texts, in the calls' checking order: the footprint text's JSON, the tile
// list's JSON, the tile list, the label, the footprint document's shape, then the rectangles.
// Footprints are read a feature at a time (no tree of the whole document) and normalised on the
// shared pool.
std::expected<Pieces, std::string> assign_and_extrude_text(std::string_view fc, std::string_view source,
                                                          std::string_view tiles, double default_height,
                                                          bool with_attributes);

}  // namespace ql_geodata::buildings::tiles
