#include "ql_geo/tiling/policy/policy.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/scalar_port/scalar_port.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"

namespace ql_geo::tiling::policy {
namespace {

namespace json = ql_base::json;
using json::Array;
using json::Member;
using json::Object;
using json::Value;

const Object kEmpty;

const Object& members_of(const Value& data) { return data.is_object() ? data.as_object() : kEmpty; }

bool all_numbers(const Array& a) {
  return std::all_of(a.begin(), a.end(), [](const Value& v) { return v.is_number(); });
}

std::optional<Box> read_box(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  const Array& a = v.as_array();
  if (a.size() != 4 || !all_numbers(a)) return std::nullopt;
  return Box{a[0].to_double(), a[1].to_double(), a[2].to_double(), a[3].to_double()};
}

// A number of a moved coordinate: null where the value is not finite, as the text will have it.
Value coordinate(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

// The item with its members in order and "coordinates", in its own place, replaced by the flat
// x, y, z run moved by (-x_sw, -y_sw).
Value moved_copy(const Object& item, std::span<const double> coords, double x_sw, double y_sw) {
  Object out;
  out.reserve(item.size());
  for (const Member& m : item) {
    if (m.key != "coordinates") {
      out.push_back(m);
      continue;
    }
    Array moved;
    moved.reserve(coords.size());
    for (std::size_t k = 0; k < coords.size(); k += 3) {
      moved.push_back(coordinate(coords[k] - x_sw));
      moved.push_back(coordinate(coords[k + 1] - y_sw));
      moved.push_back(coordinate(coords[k + 2]));
    }
    out.push_back(Member{m.key, Value(std::move(moved))});
  }
  return Value(std::move(out));
}

// Joins into `entry` the site-frame box of every item of a tile's share whose "coordinates" hold
// at least one whole point of numbers. The share is in the tile frame; the box goes back by sw.
void fold_solids(const Object& share, double x_sw, double y_sw, std::optional<Box>& entry) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  bool found = false;
  for (const Member& item : share) {
    const Value* c = item.value.find("coordinates");
    if (!c || !c->is_array()) continue;
    const Array& a = c->as_array();
    if (a.size() < 3 || a.size() % 3 != 0 || !all_numbers(a)) continue;
    for (std::size_t k = 0; k < a.size(); k += 3) {
      const double x = a[k].to_double(), y = a[k + 1].to_double();
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    found = true;
  }
  if (!found) return;
  const Box box{x0 + x_sw, y0 + y_sw, x1 + x_sw, y1 + y_sw};
  if (!entry) {
    entry = box;
    return;
  }
  Box& e = *entry;
  e = {std::min(e[0], box[0]), std::min(e[1], box[1]), std::max(e[2], box[2]), std::max(e[3], box[3])};
}

// The shares of one category, one object per tile list position.
using Shares = std::vector<Object>;

// Places shares keyed by tile id (ascending, every id once) at their list positions.
template <class Entry, class Take>
void place(std::vector<Entry>& by_id, const std::unordered_map<std::string_view, std::size_t>& position,
           Shares& shares, Take take) {
  for (Entry& e : by_id)
    if (auto it = position.find(e.tile_id); it != position.end()) shares[it->second] = take(e);
}

struct Area {
  std::span<const tiles::TileEntry> tiles;
  const Value& polygon;
  const config::TilingConfig& config;
  std::vector<std::pair<double, double>> sw;  // per list position
  std::unordered_map<std::string_view, std::size_t> position;
};

std::expected<Shares, AssignError> buildings_shares(const Category& c, const Area& area) {
  auto result = transforms::assign_buildings_to_tiles(c.data, area.tiles, area.config, c.kind.strict);
  if (!result) return std::unexpected(std::move(result.error()));
  const Object& members = members_of(c.data);
  Shares shares(area.tiles.size());
  place(result->tiles, area.position, shares, [&](const transforms::TileBuildings& t) {
    Object share;
    share.reserve(t.buildings.size());
    for (const auto& [b, p] : t.buildings) {
      const auto [lo, hi] = result->ranges[b];
      const auto [x_sw, y_sw] = result->offsets[p];
      share.push_back(Member{members[b].key,
                             moved_copy(members[b].value.as_object(),
                                        std::span<const double>(result->coordinates).subspan(lo, hi - lo), x_sw, y_sw)});
    }
    return share;
  });
  return shares;
}

std::expected<Shares, AssignError> vegetation_shares(const Category& c, const Area& area) {
  auto refs = vegetation::assign_vegetation_refs(members_of(c.data), area.tiles, area.polygon, area.config);
  if (!refs) return std::unexpected(AssignError::other(refs.error().message()));
  Shares shares(area.tiles.size());
  place(*refs, area.position, shares, [](const vegetation::TileRefs& t) {
    Object share;
    share.reserve(t.features.size());
    for (const Member* m : t.features) share.push_back(*m);
    return share;
  });
  return shares;
}

std::expected<Shares, AssignError> ground_shares(const Category& c, const Area& area) {
  const Object& layers = members_of(c.data);
  if (auto uuids = ground::validate_ground_material_keys(layers); !uuids.empty())
    return std::unexpected(AssignError::uuid_material_keys(std::move(uuids)));
  auto tiles = ground::assign_ground_materials_to_tiles(layers, area.tiles, area.polygon, area.config);
  Shares shares(area.tiles.size());
  place(tiles, area.position, shares, [](ground::TileLayers& t) { return std::move(t.layers); });
  return shares;
}

// Every item is given to every tile: no overlap test, only its coordinates moved. Items that are
// no object with a flat run of whole numeric points are dropped.
Shares context_shares(const Category& c, const Area& area) {
  struct Item {
    const Member* member;
    std::vector<double> coords;
  };
  std::vector<Item> items;
  for (const Member& m : members_of(c.data)) {
    const Value* coords = m.value.find("coordinates");
    if (!coords || !coords->is_array()) continue;
    const Array& a = coords->as_array();
    if (a.size() % 3 != 0 || !all_numbers(a)) continue;
    Item item{&m, {}};
    item.coords.reserve(a.size());
    for (const Value& v : a) item.coords.push_back(v.to_double());
    items.push_back(std::move(item));
  }
  Shares shares(area.tiles.size());
  for (std::size_t p = 0; p < area.tiles.size(); ++p) {
    const auto [x_sw, y_sw] = area.sw[p];
    Object& share = shares[p];
    share.reserve(items.size());
    for (const Item& item : items)
      share.push_back(Member{item.member->key, moved_copy(item.member->value.as_object(), item.coords, x_sw, y_sw)});
  }
  return shares;
}

// One tile's terrain: under each mesh key, a value passed through as it is, or the mesh's other
// members followed by its tile-frame coordinates and re-indexed triangles.
Object terrain_share(std::vector<terrain::TileMesh>& meshes) {
  Object share;
  share.reserve(meshes.size());
  for (terrain::TileMesh& m : meshes) {
    if (m.verbatim) {
      share.push_back(Member{std::move(m.key), std::move(*m.verbatim)});
      continue;
    }
    Object mesh = std::move(m.siblings);
    mesh.push_back(Member{"coordinates", terrain_prepare::numbers(m.coordinates)});
    Array indices;
    indices.reserve(m.indices.size());
    for (std::uint32_t i : m.indices) indices.emplace_back(std::uint64_t{i});
    mesh.push_back(Member{"indices", Value(std::move(indices))});
    share.push_back(Member{std::move(m.key), Value(std::move(mesh))});
  }
  return share;
}

std::expected<Shares, AssignError> terrain_shares(const Category& c, const Area& area,
                                                  const std::vector<std::optional<Box>>& gathered) {
  const auto& given = c.kind.solids;
  if (given && given->size() != area.tiles.size()) return std::unexpected(AssignError::terrain_solids_shape());
  const Object& meshes = members_of(c.data);
  if (auto ok = terrain::validate_terrain(meshes); !ok) return std::unexpected(std::move(ok.error()));
  const auto slicer = terrain_prepare::TerrainSlicer::from_document(meshes);
  auto sliced = slicer.slice(area.tiles, area.config, c.kind.margin_m, given ? *given : gathered, std::nullopt);
  if (!sliced) return std::unexpected(std::move(sliced.error()));
  Shares shares(area.tiles.size());
  for (std::size_t p = 0; p < sliced->tiles.size() && p < shares.size(); ++p) shares[p] = terrain_share(sliced->tiles[p]);
  return shares;
}

}  // namespace

std::expected<CategoryKind, AssignError> CategoryKind::from_tag(std::string_view kind, bool strict,
                                                                const Value* ctx) {
  CategoryKind out;
  if (kind == "buildings") {
    out.tag = Tag::Buildings;
    out.strict = strict;
  } else if (kind == "vegetation") {
    out.tag = Tag::Vegetation;
  } else if (kind == "ground-materials") {
    out.tag = Tag::GroundMaterials;
  } else if (kind == "context") {
    out.tag = Tag::Context;
  } else if (kind == "terrain") {
    out.tag = Tag::Terrain;
    if (ctx && ctx->is_object()) {
      // No mode name is accepted: a mode is a promise the slicer cannot keep.
      if (const Value* mode = ctx->find("mode"); mode && mode->is_string())
        return std::unexpected(AssignError::unknown_terrain_mode(mode->as_string()));
      if (const Value* margin = ctx->find("margin_m"); margin && margin->is_number()) out.margin_m = margin->to_double();
      if (const Value* solids = ctx->find("solids")) {
        if (!solids->is_array()) return std::unexpected(AssignError::terrain_solids_shape());
        std::vector<std::optional<Box>> boxes;
        boxes.reserve(solids->as_array().size());
        for (const Value& entry : solids->as_array()) {
          if (entry.is_null()) {
            boxes.emplace_back();
            continue;
          }
          auto box = read_box(entry);
          if (!box) return std::unexpected(AssignError::terrain_solids_shape());
          boxes.emplace_back(*box);
        }
        out.solids = std::move(boxes);
      }
    }
  } else {
    return std::unexpected(AssignError::unknown_category_kind(std::string(kind)));
  }
  return out;
}

std::expected<PayloadMap, AssignError> compose_tile_payloads(std::span<const Category> categories,
                                                             std::span<const tiles::TileEntry> tiles,
                                                             const Value& polygon,
                                                             const config::TilingConfig& config) {
  const std::size_t n = tiles.size();
  Area area{tiles, polygon, config, {}, {}};
  area.sw.reserve(n);
  area.position.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    // Two tiles of one id would share one payload, and the later would silently blank the
    // earlier's shares: refused instead.
    if (!area.position.try_emplace(tiles[p].tile_id, p).second)
      return std::unexpected(AssignError::other("tile id '" + tiles[p].tile_id + "' is listed more than once"));
    area.sw.push_back(scalar_port::tile_sw_offset(tiles[p].row, tiles[p].col, config.step_m, config.inference_size_m));
  }

  // Terrain runs last, whatever the input order, so that it reaches every solid placed on a tile.
  std::vector<std::size_t> order;
  order.reserve(categories.size());
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (categories[i].kind.tag != CategoryKind::Tag::Terrain) order.push_back(i);
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (categories[i].kind.tag == CategoryKind::Tag::Terrain) order.push_back(i);

  // Every tile carries every key, in one shared order of first insertion.
  std::vector<std::string_view> keys;
  std::vector<std::size_t> slot_of(categories.size());
  {
    std::unordered_map<std::string_view, std::size_t> slot;
    for (std::size_t i : order) {
      auto [it, fresh] = slot.try_emplace(categories[i].key, keys.size());
      if (fresh) keys.push_back(categories[i].key);
      slot_of[i] = it->second;
    }
  }
  std::vector<std::vector<Object>> payloads(n, std::vector<Object>(keys.size()));
  std::vector<std::optional<Box>> solids(n);

  for (std::size_t i : order) {
    const Category& c = categories[i];
    std::expected<Shares, AssignError> shares;
    switch (c.kind.tag) {
      case CategoryKind::Tag::Buildings: shares = buildings_shares(c, area); break;
      case CategoryKind::Tag::Vegetation: shares = vegetation_shares(c, area); break;
      case CategoryKind::Tag::GroundMaterials: shares = ground_shares(c, area); break;
      case CategoryKind::Tag::Context: shares = context_shares(c, area); break;
      case CategoryKind::Tag::Terrain: shares = terrain_shares(c, area, solids); break;
    }
    if (!shares) return std::unexpected(std::move(shares.error()));
    const bool solid = c.kind.tag == CategoryKind::Tag::Buildings || c.kind.tag == CategoryKind::Tag::Context;
    for (std::size_t p = 0; p < n; ++p) {
      if (solid) fold_solids((*shares)[p], area.sw[p].first, area.sw[p].second, solids[p]);
      payloads[p][slot_of[i]] = std::move((*shares)[p]);
    }
  }

  std::vector<std::size_t> by_id(n);
  for (std::size_t p = 0; p < n; ++p) by_id[p] = p;
  std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return tiles[a].tile_id < tiles[b].tile_id; });
  PayloadMap out;
  out.reserve(n);
  for (std::size_t p : by_id) {
    TilePayload t{tiles[p].tile_id, {}};
    t.payload.reserve(keys.size());
    for (std::size_t s = 0; s < keys.size(); ++s) t.payload.push_back(Member{std::string(keys[s]), Value(std::move(payloads[p][s]))});
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ql_geo::tiling::policy
