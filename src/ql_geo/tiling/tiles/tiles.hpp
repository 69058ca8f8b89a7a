// The tile grid of an area polygon: rows of tiles over the polygon's bounding box at the
// preset's step, each marked empty or not and named by a version-5 UUID that every host (and the
// service) derives identically from the polygon's vertex text and the tile's grid position.
#pragma once

#include <array>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/validate/validate.hpp"

namespace ql_geo::tiling::tiles {

// The domain name of the service's tiles: it fixes every tile id, so every host and the service
// share it.
inline constexpr std::string_view kTileDomain = "tiles.quenlor.example";

struct Tile {
  std::string id;
  double latitude;   // centre, degrees
  double longitude;
  double size_x;     // metres: the inference size
  double size_y;
  bool empty;
};

// One entry of a tile list: a tile the host keeps, by grid position and id.
struct TileEntry {
  std::uint64_t row;  // 0 is the southernmost row
  std::uint64_t col;  // 0 is the westernmost column
  std::string tile_id;

  friend bool operator==(const TileEntry&, const TileEntry&) = default;
};

// Rows from the south, each row's tiles from the west.
struct Grid {
  std::vector<std::vector<Tile>> rows;
};

struct BboxTooLarge {
  std::uint64_t estimate;
  std::uint64_t limit;
  std::string_view family;  // "wind" or "solar"
  double step_m;
  std::uint64_t min_override;
};

struct TooManyNonEmpty {
  std::uint64_t count;
  std::uint64_t limit;
  std::string_view family;
  double step_m;
};

using GridVerdict = std::variant<Grid, validate::PolygonError, BboxTooLarge, TooManyNonEmpty>;

// Judges the polygon, then cuts it. `max_tiles_override` is the tile limit (100 when absent).
GridVerdict generate_tiles(const ql_base::json::Value& polygon, std::optional<std::string_view> analysis_type,
                           std::optional<std::uint64_t> max_tiles_override);
// The same from a polygon verdict already reached.
GridVerdict generate_tiles(validate::PolygonVerdict verdict, std::optional<std::string_view> analysis_type,
                           std::optional<std::uint64_t> max_tiles_override);

// The compact verdict text: "ok" first in a grid, last in a refusal.
std::string verdict_json(const GridVerdict& verdict);

// A tile list document: a JSON list of objects with non-negative integer "row" and "col" and a
// string "tileId" (other members ignored), entries in input order. Text that is not JSON or not
// a list gives the reader's text; any other element "each tile needs row, col, tileId".
std::expected<std::vector<TileEntry>, std::string> parse_tile_list(std::string_view text);

namespace tile_namespace {
// The tile-id namespace: uuid5(DNS namespace, kTileDomain), built once per process.
const std::array<std::uint8_t, 16>& NS();
}  // namespace tile_namespace

// The 36-character version-5 UUID of `name` in `ns`.
std::string uuid5(const std::array<std::uint8_t, 16>& ns, std::string_view name);

// The vertex text of tile names: "{lat:.5},{lon:.5}" per vertex (closing position left out),
// joined by ";".
std::string polygon_text(const validate::AcceptedRing& ring);

}  // namespace ql_geo::tiling::tiles
