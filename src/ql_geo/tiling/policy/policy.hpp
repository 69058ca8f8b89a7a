// Tile payloads from typed site categories: every category (buildings, vegetation, ground
// materials, terrain, context) is handed to the tiles of an area by its kind's policy, and each
// tile's payload gathers, under every category's key, the share it receives. Buildings, context
// items and terrain arrive in the site frame and leave in the tile's own metre frame; vegetation
// and ground materials travel whole, in degrees.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"

namespace ql_geo::tiling::policy {

using transforms::AssignError;

// A site-frame box [min_x, min_y, max_x, max_y].
using Box = std::array<double, 4>;

// What a category is, with the options its policy reads.
struct CategoryKind {
  enum class Tag : std::uint8_t { Buildings, Vegetation, GroundMaterials, Terrain, Context };

  Tag tag = Tag::Context;
  bool strict = false;                                   // buildings: refuse bad buildings
  std::optional<double> margin_m;                        // terrain: reach beyond the tile
  std::optional<std::vector<std::optional<Box>>> solids; // terrain: one box (or none) per tile

  // The kind of a category document's "kind" text. `strict` counts for buildings only; `ctx`
  // (the document's "ctx", null when absent) for terrain only, and only when it is an object.
  static std::expected<CategoryKind, AssignError> from_tag(std::string_view kind, bool strict,
                                                           const ql_base::json::Value* ctx);
};

// A member of a category's data read without a tree, beside what the assignment reads of it:
// the exact text of its value, and `member`, the member's own `"key":value` text when it is
// already in plain form as the answer writes it (nothing between its parts, no escape in the key,
// the value plain), to be copied as it stands; empty otherwise.
struct CapturedItem {
  std::string_view text;
  std::string_view member;
};

// A map read without a tree, its members in map order and every key once: for the assignment,
// each member's key and, when the value is an object, its "geometry" (the last one when
// repeated) as a tree in `geometries`, or only the geometry's [lon, lat] as the point when it is
// a "Point" of numbers; and each member's texts. Keys and texts view the caller's document, or
// `keys` for a key written with escapes (each held on its own, so that the views stay valid when
// the map moves).
struct CapturedMap {
  std::vector<vegetation::FeatureView> features;
  std::vector<CapturedItem> items;
  std::vector<std::unique_ptr<const std::string>> keys;
  std::vector<ql_base::json::Value> geometries;
};

struct Category {
  std::string key;            // the member name of its share in every payload
  CategoryKind kind;
  ql_base::json::Value data;  // {item id: item}; any other value counts as an empty object
  // A vegetation map read without a tree, in place of `data` (which is then empty): every key
  // once, in map order; the texts live in the caller's document.
  std::optional<CapturedMap> captured;
  // A building map read without a tree, in place of `data` (which is then empty); it views the
  // caller's document.
  std::optional<transforms::BuildingText> buildings;
};

// The category documents of a JSON array text, read in one pass without a tree: vegetation maps
// are captured as items and building maps read as texts, every other member is read as its tree
// would be. Nothing is refused
// here: a document that does not read, a category that fails a check, or a vegetation map that
// repeats a key gives nullopt, and the caller reads the document through the tree, whose
// verdict and messages are the document's own. The categories view into `text`.
std::optional<std::vector<Category>> read_categories(std::string_view text);

// One tile's payload: category key -> the tile's share, keys in order of first insertion.
struct TilePayload {
  std::string tile_id;
  ql_base::json::Object payload;
};

// Every listed tile once, ids ascending by their UTF-8 bytes.
using PayloadMap = std::vector<TilePayload>;

// Runs every category that is not terrain in input order, then every terrain category in input
// order (its slicer reaching the solids the buildings and context categories put on each tile),
// and gathers the shares per tile; a key given twice keeps its first place and the share of the
// category that ran last. A tile id listed twice is refused before any category runs; otherwise
// the first failure of a policy is returned.
std::expected<PayloadMap, AssignError> compose_tile_payloads(std::span<const Category> categories,
                                                             std::span<const tiles::TileEntry> tiles,
                                                             const ql_base::json::Value& polygon,
                                                             const config::TilingConfig& config);

// The same composition as the compact JSON text of the map, {tile id: {key: share}}: each item
// that reaches several tiles is written once and its text copied, computed coordinates in the
// plain writer's number text (null where not finite).
std::expected<std::string, AssignError> compose_tile_payloads_json(std::span<const Category> categories,
                                                                   std::span<const tiles::TileEntry> tiles,
                                                                   const ql_base::json::Value& polygon,
                                                                   const config::TilingConfig& config);

}  // namespace ql_geo::tiling::policy
