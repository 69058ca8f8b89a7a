// A tile's share of the vegetation and ground-material layers, made once per site: each entry
// keeps its key and its value twice, as canonical text (what tile bodies paste) and as plain
// text in stored member order (what the upload artifacts read back). A tile source parses those
// texts back into maps only when an encoder asks, at most once per form.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::site_assign::layers::text {

struct TileEntry {
  std::string entry_key;
  std::string canonical;
  std::string plain;  // the JSON writer's own number forms: 2.0 stays "2.0"

  friend bool operator==(const TileEntry&, const TileEntry&) = default;
};

struct TileEntries {
  std::vector<TileEntry> entries;  // in the order the layer's assignment gave them
  std::string layer_hash;          // ground materials only, when computed

  static TileEntry entry(std::string_view key, const ql_base::json::Value& value);
  // The object of the entries in stable JavaScript key order; "{}" for none.
  static void write(std::span<const TileEntry> entries, std::string& out);
};

// One tile's entries parsed back, each form once. Belongs to one query on one thread; refers to
// the entries and lives no longer than them.
class TileSource {
 public:
  explicit TileSource(const TileEntries* tile_entries) : tile_entries_(tile_entries) {}

  // Entry order, values read from their plain texts (2.0 stays a float).
  std::expected<std::reference_wrapper<const ql_base::json::Object>, std::string> map();
  // Key order, values read from their canonical texts (2.0 reads back as the integer 2).
  std::expected<std::reference_wrapper<const ql_base::json::Object>, std::string> canonical_map();

  const TileEntries* tile_entries() const noexcept { return tile_entries_; }

 private:
  const TileEntries* tile_entries_;
  std::optional<ql_base::json::Object> stored_map_;
  std::optional<ql_base::json::Object> sorted_map_;
};

// What the vegetation assignment hands over: per tile id, its (key, value) pairs in order.
using VegetationByTile =
    std::unordered_map<std::string, std::vector<ql_base::json::Member>, id_map::TextHash, std::equal_to<>>;

// One TileEntries per tile of `tiles`, in tile order (mapped on the pool); a tile id the
// assignment does not list has no entries. The layer hash stays empty.
std::vector<TileEntries> vegetation_entries(std::span<const tiles::TileEntry> tiles, const VegetationByTile& assigned);

// One TileEntries per tile from its map of material name to layer document (absent or not an
// object: no entries), with the ground-materials layer hash of a non-empty map when it succeeds.
std::vector<TileEntries> ground_material_entries(std::span<const std::optional<ql_base::json::Value>> maps);

}  // namespace ql_geo::tiling::site_assign::layers::text
