/*
 * Turns each tile's layer members into TileEntry records that hold canonical and plain text. It
 * writes one tile's entries as a single object in JavaScript key order, and lets a TileSource
 * parse those texts back into maps when asked. vegetation_entries and ground_material_entries fill
 * one TileEntries per tile on the pool, and each index writes only its own slot. TileSource caches
 * each parsed form in its own optional. A failed parse caches nothing, so the next call parses
 * again.
 */
#include "ql_geo/tiling/site_assign/layers/text/text.hpp"

#include <algorithm>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/json_js/json_js.hpp"

namespace ql_geo::tiling::site_assign::layers::text {
namespace {

using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// Sorts pointers rather than the entries, so the span keeps its order. stable_sort keeps entries
// with equal keys in their given order: keys "b", "a", "b" give a, then the first b, then the
// second b.
std::vector<const TileEntry*> key_order(std::span<const TileEntry> entries) {
  std::vector<const TileEntry*> order;
  order.reserve(entries.size());
  for (const TileEntry& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const TileEntry* a, const TileEntry* b) {
    return json_js::cmp_js_keys(a->entry_key, b->entry_key) < 0;
  });
  return order;
}

// Parses each entry's chosen text in the given order; a key met again keeps its first place and
// takes the later value.
template <class Text>
std::expected<Object, std::string> parse_entries(std::span<const TileEntry* const> order, Text text) {
  id_map::IdMap map;
  for (const TileEntry* e : order) {
    // The first text that fails to parse ends the whole parse, and nothing parsed before it is
    // returned. The message puts the entry key before the reader's message.
    auto value = ql_base::json::parse(text(*e));
    if (!value) return std::unexpected(e->entry_key + ": " + value.error().message());
    map.insert_or_assign(e->entry_key, std::move(*value));
  }
  return std::move(map).take_members();
}

}  // namespace

TileEntry TileEntries::entry(std::string_view key, const Value& value) {
  TileEntry e;
  // Both texts come from the same value. Only plain gets room reserved up front; canonical grows
  // as it is written.
  json_js::write_canonical(e.canonical, value);
  e.plain.reserve(128);
  ql_base::json::write_plain(e.plain, value);
  e.entry_key.assign(key);
  return e;
}

// Appends to out rather than replacing it. Keys are escaped by push_string, while values are
// pasted as their canonical text without being encoded again.
void TileEntries::write(std::span<const TileEntry> entries, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const TileEntry* e : key_order(entries)) {
    if (!first) out.push_back(',');
    first = false;
    ql_base::json::push_string(out, e->entry_key);
    out.push_back(':');
    out += e->canonical;
  }
  out.push_back('}');
}

// Parses the plain texts in stored entry order. With a null tile_entries_ the order is empty, so
// an empty object is parsed and cached.
std::expected<std::reference_wrapper<const Object>, std::string> TileSource::map() {
  if (stored_map_) return std::cref(*stored_map_);
  std::vector<const TileEntry*> order;
  if (tile_entries_) {
    order.reserve(tile_entries_->entries.size());
    for (const TileEntry& e : tile_entries_->entries) order.push_back(&e);
  }
  auto parsed = parse_entries(order, [](const TileEntry& e) -> std::string_view { return e.plain; });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  stored_map_ = std::move(*parsed);
  return std::cref(*stored_map_);
}

// Works like map but over key_order and the canonical texts, cached separately in sorted_map_, so
// the two forms never share a parse.
std::expected<std::reference_wrapper<const Object>, std::string> TileSource::canonical_map() {
  if (sorted_map_) return std::cref(*sorted_map_);
  std::vector<const TileEntry*> order;
  if (tile_entries_) order = key_order(tile_entries_->entries);
  auto parsed = parse_entries(order, [](const TileEntry& e) -> std::string_view { return e.canonical; });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  sorted_map_ = std::move(*parsed);
  return std::cref(*sorted_map_);
}

// Each pool index writes only out[t] and only reads assigned, so the loop needs no locking. The
// lookup by string_view depends on the transparent TextHash and std::equal_to<>.
std::vector<TileEntries> vegetation_entries(std::span<const tiles::TileEntry> tiles, const VegetationByTile& assigned) {
  std::vector<TileEntries> out(tiles.size());
  ql_base::parallel::for_each_index(tiles.size(), [&](std::size_t t) {
    auto it = assigned.find(std::string_view(tiles[t].tile_id));
    if (it == assigned.end()) return;
    auto& entries = out[t].entries;
    entries.reserve(it->second.size());
    for (const Member& m : it->second) entries.push_back(TileEntries::entry(m.key, m.value));
  });
  return out;
}

// A tile whose map is absent or not an object keeps an empty TileEntries. The layer hash is asked
// for only for a non-empty object, and it stays empty when the hash call gives nothing.
std::vector<TileEntries> ground_material_entries(std::span<const std::optional<Value>> maps) {
  std::vector<TileEntries> out(maps.size());
  ql_base::parallel::for_each_index(maps.size(), [&](std::size_t t) {
    if (!maps[t] || !maps[t]->is_object()) return;
    const Object& layers = maps[t]->as_object();
    auto& entries = out[t].entries;
    entries.reserve(layers.size());
    for (const Member& m : layers) entries.push_back(TileEntries::entry(m.key, m.value));
    if (!layers.empty())
      if (auto hash = geo_hash_ground::ground_materials_layer_hash(*maps[t])) out[t].layer_hash = std::move(*hash);
  });
  return out;
}

}  // namespace ql_geo::tiling::site_assign::layers::text
