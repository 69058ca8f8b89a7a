// The ground-material layers of a whole area over the caller's rectangles: the area document is
// read once, each area feature's envelope computed once, and every rectangle composed as one
// tile with the roads of its key (its chunk, or its id) and the area features whose envelopes
// meet it. Either the per-rectangle documents come back, or they are merged one at a time and
// cleaned, never holding more than one rectangle's document besides the merged layers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ql_base/json/value.hpp"
#include "ql_geodata/ground/ground.hpp"
#include "ql_geodata/tiles/tiles.hpp"

namespace ql_geodata::ground::tiles {

class ComposeTilesError {
 public:
  enum class Kind : std::uint8_t { TileList, RoadMapNotObject, StrayKey, Overture, Rectangle };

  static ComposeTilesError tile_list(ql_geodata::tiles::TileError e) {
    return ComposeTilesError(Kind::TileList, e.message(), {});
  }
  static ComposeTilesError road_map_not_object() { return ComposeTilesError(Kind::RoadMapNotObject, {}, {}); }
  static ComposeTilesError stray_key(std::string key) { return ComposeTilesError(Kind::StrayKey, {}, std::move(key)); }
  static ComposeTilesError overture(const GroundError& e) { return ComposeTilesError(Kind::Overture, e.message(), {}); }
  static ComposeTilesError rectangle(std::string id, const GroundError& e) {
    return ComposeTilesError(Kind::Rectangle, e.message(), std::move(id));
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  ComposeTilesError(Kind kind, std::string inner, std::string name)
      : kind_(kind), inner_(std::move(inner)), name_(std::move(name)) {}

  Kind kind_;
  std::string inner_;  // the wrapped error's text
  std::string name_;   // the stray key, or the rectangle's id
};

// Rectangle key → that key's roads document (borrowed from `roads_by_tile`).
using RoadsMap = std::unordered_map<std::string_view, const ql_base::json::Value*>;

std::expected<RoadsMap, ComposeTilesError> roads_map(const ql_base::json::Value& roads_by_tile,
                                                     std::span<const ql_geodata::tiles::Tile> rectangles);

// One layer document (or null) per rectangle, in list order.
std::expected<ql_base::json::Value, ComposeTilesError> compose_tiles_json(const ql_base::json::Value& roads_by_tile,
                                                                          const ql_base::json::Value& overture,
                                                                          const ql_base::json::Value& tiles,
                                                                          double origin_lon, double origin_lat);

// The rectangles' documents pushed into one merger as they are composed: the merged layers (no
// members when no rectangle composed a feature).
std::expected<ql_base::json::Object, ComposeTilesError> compose_and_merge(
    const ql_base::json::Value& roads_by_tile, const ql_base::json::Value& overture,
    std::span<const ql_geodata::tiles::Tile> rectangles, double origin_lon, double origin_lat);

}  // namespace ql_geodata::ground::tiles
