#include "ql_geo/tiling/policy/policy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <utility>

#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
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

// One item of a tile's share, by reference into the category's data: copied as it is, or with
// its "coordinates" replaced by the run at `coords` moved into the tile's frame. The item is a
// member of a tree or a building of a building text.
struct ItemRef {
  const Member* member = nullptr;
  const double* coords = nullptr;
  std::size_t count = 0;
  const transforms::BuildingText* buildings = nullptr;  // with the building's index
  std::size_t building = 0;
};

// The features of a captured map that reach tiles: each one's `"key":value` plain text.
struct CapturedTexts {
  const CapturedMap* map;
  std::vector<std::string_view> ready;
};

// A tile's share of one category: items by reference (its own, or a list every tile shares),
// features of a captured map by position, or a value built for the tile.
struct Share {
  std::vector<ItemRef> own;
  const std::vector<ItemRef>* common = nullptr;
  const CapturedTexts* captured = nullptr;  // with `features`
  std::vector<std::size_t> features;
  std::optional<Object> built;

  std::span<const ItemRef> items() const noexcept { return common ? std::span<const ItemRef>(*common) : own; }
};

// The shares of one category, one per tile list position.
using Shares = std::vector<Share>;

// Places shares keyed by tile id (every id once) at their list positions.
template <class Entry, class Take>
void place(std::vector<Entry>& by_id, const std::unordered_map<std::string_view, std::size_t>& position,
           Shares& shares, Take take) {
  for (Entry& e : by_id)
    if (auto it = position.find(e.tile_id); it != position.end()) take(e, shares[it->second]);
}

// What the shares point into and must outlive them: building assignments and the coordinates of
// context items.
struct Store {
  std::deque<transforms::BuildingAssignment> buildings;
  std::deque<std::vector<double>> coordinates;
  std::deque<std::string> texts;  // the plain texts of captured items
  std::deque<CapturedTexts> captured;
  std::deque<std::vector<ItemRef>> common;  // item lists every tile shares
};

struct Area {
  std::span<const tiles::TileEntry> tiles;
  const Value& polygon;
  const config::TilingConfig& config;
  std::vector<std::pair<double, double>> sw;  // per list position
  std::unordered_map<std::string_view, std::size_t> position;
};

std::expected<Shares, AssignError> buildings_shares(const Category& c, const Area& area, Store& store) {
  auto result = c.buildings ? transforms::assign_buildings_to_tiles(*c.buildings, area.tiles, area.config, c.kind.strict)
                            : transforms::assign_buildings_to_tiles(c.data, area.tiles, area.config, c.kind.strict);
  if (!result) return std::unexpected(std::move(result.error()));
  auto& a = store.buildings.emplace_back(std::move(*result));
  const Object& members = members_of(c.data);
  Shares shares(area.tiles.size());
  place(a.tiles, area.position, shares,
        [&](const transforms::TileBuildings& t, Share& share) {
          // Tile ids are distinct, so each building moves by its own tile's offset.
          share.own.reserve(t.buildings.size());
          for (const auto& [b, p] : t.buildings) {
            const auto [lo, hi] = a.ranges[b];
            ItemRef item{};
            if (c.buildings) {
              item.buildings = &*c.buildings;
              item.building = b;
            } else {
              item.member = &members[b];
            }
            item.coords = a.coordinates.data() + lo;
            item.count = hi - lo;
            share.own.push_back(item);
          }
        });
  return shares;
}

// A captured map: each feature that reaches a tile is rewritten once as plain text, straight from
// its text, and every tile's share views that text.
std::expected<Shares, AssignError> captured_vegetation_shares(const Category& c, const Area& area, Store& store) {
  const std::vector<CapturedItem>& items = c.captured->items;
  const std::vector<vegetation::FeatureView>& features = c.captured->features;
  auto tiles = vegetation::assign_vegetation_indices(features, area.tiles, area.polygon, area.config);
  if (!tiles) return std::unexpected(AssignError::other(tiles.error().message()));
  // Each feature that reaches a tile, in map order (the captured items are read forwards): one
  // already in plain form is copied from the document as it stands, the others are rewritten
  // into one text.
  std::vector<std::uint8_t> reached(items.size(), 0);
  for (const vegetation::TileIndices& t : *tiles)
    for (std::size_t f : t.features) reached[f] = 1;
  CapturedTexts& captured = store.captured.emplace_back(CapturedTexts{&*c.captured, {}});
  std::vector<std::string_view>& ready = captured.ready;
  ready.resize(items.size());
  std::vector<std::size_t> rewritten;  // features, then their texts' ends, in `text`
  std::string& text = store.texts.emplace_back();
  for (std::size_t f = 0; f < items.size(); ++f) {
    if (!reached[f]) continue;
    if (!items[f].member.empty()) {
      ready[f] = items[f].member;
      continue;
    }
    json::push_string(text, features[f].key);
    text += ':';
    if (auto ok = json::rewrite_plain(text, items[f].text); !ok)
      return std::unexpected(AssignError::other(ok.error().message()));
    rewritten.push_back(f);
    rewritten.push_back(text.size());
  }
  for (std::size_t k = 0, start = 0; k < rewritten.size(); k += 2) {
    ready[rewritten[k]] = std::string_view(text).substr(start, rewritten[k + 1] - start);
    start = rewritten[k + 1];
  }
  Shares shares(area.tiles.size());
  place(*tiles, area.position, shares, [&](vegetation::TileIndices& t, Share& share) {
    share.captured = &captured;
    share.features = std::move(t.features);
  });
  return shares;
}

std::expected<Shares, AssignError> vegetation_shares(const Category& c, const Area& area, Store& store) {
  if (c.captured) return captured_vegetation_shares(c, area, store);
  auto refs = vegetation::assign_vegetation_refs(members_of(c.data), area.tiles, area.polygon, area.config);
  if (!refs) return std::unexpected(AssignError::other(refs.error().message()));
  Shares shares(area.tiles.size());
  place(*refs, area.position, shares, [](const vegetation::TileRefs& t, Share& share) {
    share.own.reserve(t.features.size());
    for (const Member* m : t.features) {
      ItemRef item{};
      item.member = m;
      share.own.push_back(item);
    }
  });
  return shares;
}

std::expected<Shares, AssignError> ground_shares(const Category& c, const Area& area) {
  const Object& layers = members_of(c.data);
  if (auto uuids = ground::validate_ground_material_keys(layers); !uuids.empty())
    return std::unexpected(AssignError::uuid_material_keys(std::move(uuids)));
  auto tiles = ground::assign_ground_materials_to_tiles(layers, area.tiles, area.polygon, area.config);
  Shares shares(area.tiles.size());
  place(tiles, area.position, shares, [](ground::TileLayers& t, Share& share) { share.built = std::move(t.layers); });
  return shares;
}

// Every item is given to every tile: no overlap test, only its coordinates moved. Items that are
// no object with a flat run of whole numeric points are dropped.
Shares context_shares(const Category& c, const Area& area, Store& store) {
  std::vector<const Member*> items;
  std::vector<std::size_t> starts;
  std::vector<double>& coords = store.coordinates.emplace_back();
  for (const Member& m : members_of(c.data)) {
    const Value* run = m.value.find("coordinates");
    if (!run || !run->is_array()) continue;
    const Array& a = run->as_array();
    if (a.size() % 3 != 0 || !all_numbers(a)) continue;
    items.push_back(&m);
    starts.push_back(coords.size());
    for (const Value& v : a) coords.push_back(v.to_double());
  }
  starts.push_back(coords.size());
  std::vector<ItemRef>& common = store.common.emplace_back();
  common.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ItemRef item{};
    item.member = items[i];
    item.coords = coords.data() + starts[i];
    item.count = starts[i + 1] - starts[i];
    common.push_back(item);
  }
  Shares shares(area.tiles.size());
  for (Share& share : shares) share.common = &common;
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
  for (std::size_t p = 0; p < sliced->tiles.size() && p < shares.size(); ++p)
    shares[p].built = terrain_share(sliced->tiles[p]);
  return shares;
}

// Joins into `entry` the site-frame box of every item of a tile's share whose moved coordinates
// are at least one whole point of finite numbers (a value that is not finite would be written as
// null and so is no number). The share is in the tile frame; the box goes back by sw.
void fold_solids(const Share& share, double x_sw, double y_sw, std::optional<Box>& entry) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  bool found = false;
  for (const ItemRef& item : share.items()) {
    if (!item.coords || item.count < 3) continue;
    const double* c = item.coords;
    bool finite = true;
    for (std::size_t k = 0; k < item.count && finite; k += 3)
      finite = std::isfinite(c[k] - x_sw) && std::isfinite(c[k + 1] - y_sw) && std::isfinite(c[k + 2]);
    if (!finite) continue;
    for (std::size_t k = 0; k < item.count; k += 3) {
      const double x = c[k] - x_sw, y = c[k + 1] - y_sw;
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

// The composition before it is written: every tile's shares by slot, tiles by id.
struct Plan {
  Store store;
  std::vector<std::pair<double, double>> sw;  // per tile list position
  std::vector<std::string_view> keys;        // slot order
  std::vector<std::vector<Share>> payloads;  // per tile list position, per slot
  std::vector<std::size_t> by_id;            // tile list positions, ids ascending
};

std::expected<Plan, AssignError> compose_plan(std::span<const Category> categories,
                                              std::span<const tiles::TileEntry> tiles, const Value& polygon,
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

  Plan plan;
  // Every tile carries every key, in one shared order of first insertion.
  std::vector<std::size_t> slot_of(categories.size());
  {
    std::unordered_map<std::string_view, std::size_t> slot;
    for (std::size_t i : order) {
      auto [it, fresh] = slot.try_emplace(categories[i].key, plan.keys.size());
      if (fresh) plan.keys.push_back(categories[i].key);
      slot_of[i] = it->second;
    }
  }
  plan.payloads.assign(n, std::vector<Share>(plan.keys.size()));
  std::vector<std::optional<Box>> solids(n);

  for (std::size_t i : order) {
    const Category& c = categories[i];
    std::expected<Shares, AssignError> shares;
    switch (c.kind.tag) {
      case CategoryKind::Tag::Buildings: shares = buildings_shares(c, area, plan.store); break;
      case CategoryKind::Tag::Vegetation: shares = vegetation_shares(c, area, plan.store); break;
      case CategoryKind::Tag::GroundMaterials: shares = ground_shares(c, area); break;
      case CategoryKind::Tag::Context: shares = context_shares(c, area, plan.store); break;
      case CategoryKind::Tag::Terrain: shares = terrain_shares(c, area, solids); break;
    }
    if (!shares) return std::unexpected(std::move(shares.error()));
    const bool solid = c.kind.tag == CategoryKind::Tag::Buildings || c.kind.tag == CategoryKind::Tag::Context;
    for (std::size_t p = 0; p < n; ++p) {
      if (solid) fold_solids((*shares)[p], area.sw[p].first, area.sw[p].second, solids[p]);
      plan.payloads[p][slot_of[i]] = std::move((*shares)[p]);
    }
  }

  plan.sw = std::move(area.sw);
  plan.by_id.resize(n);
  for (std::size_t p = 0; p < n; ++p) plan.by_id[p] = p;
  std::sort(plan.by_id.begin(), plan.by_id.end(),
            [&](std::size_t a, std::size_t b) { return tiles[a].tile_id < tiles[b].tile_id; });
  return plan;
}

// The text of items met again and again: a copied item's `"key":value`, a moved item's text
// before and after its coordinates; written once per item, whatever the number of tiles.
class ItemTexts {
 public:
  struct Parts {
    std::size_t start = kNone, split = 0, end = 0;  // split: where the coordinates go
  };

  // Every category's members, so that an item is found by its place in them.
  explicit ItemTexts(std::span<const Category> categories) {
    for (const Category& c : categories) {
      const Object& members = members_of(c.data);
      if (members.empty()) continue;
      ranges_.push_back({members.data(), members.size(), parts_.size()});
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::size_t total = 0;
    for (Range& r : ranges_) {
      r.offset = total;
      total += r.size;
    }
    // The buildings of building texts after them.
    for (const Category& c : categories)
      if (c.buildings) {
        texts_.emplace_back(&*c.buildings, total);
        total += c.buildings->buildings.size();
      }
    parts_.resize(total);
  }

  const Parts& of(const ItemRef& item) {
    Parts& parts = parts_[slot(item)];
    if (parts.start != kNone) return parts;
    parts.start = text_.size();
    if (item.buildings) {
      parts.split = transforms::write_building_parts(text_, *item.buildings, item.building);
      parts.end = text_.size();
      return parts;
    }
    json::push_string(text_, item.member->key);
    text_ += ':';
    if (!item.coords) {
      json::write_plain(text_, item.member->value);
      parts.split = parts.end = text_.size();
      return parts;
    }
    text_ += '{';
    bool first = true;
    for (const Member& m : item.member->value.as_object()) {
      if (!first) text_ += ',';
      first = false;
      json::push_string(text_, m.key);
      text_ += ':';
      if (m.key == "coordinates")
        parts.split = text_.size();
      else
        json::write_plain(text_, m.value);
    }
    text_ += '}';
    parts.end = text_.size();
    return parts;
  }

  std::string_view text() const noexcept { return text_; }

  // Items known here (members of every category, buildings of building texts), each one place.
  std::size_t slots() const noexcept { return parts_.size(); }
  std::size_t slot(const ItemRef& item) const {
    if (!item.buildings) return slot(item.member);
    for (const auto& [buildings, offset] : texts_)
      if (buildings == item.buildings) return offset + item.building;
    return 0;  // not reached: every building text of the categories is listed
  }

  // Writes the texts of every item referenced in `shares` in member order: the tree was built in
  // text order, so its members are then read forwards through memory instead of tile by tile.
  void write_in_order(const std::vector<std::vector<Share>>& shares) {
    std::vector<const ItemRef*> first(parts_.size(), nullptr);
    for (const auto& tile : shares)
      for (const Share& share : tile)
        for (const ItemRef& item : share.items()) {
          if (!item.member && !item.buildings) continue;
          const ItemRef*& f = first[slot(item)];
          if (!f) f = &item;
        }
    for (const ItemRef* item : first)
      if (item) of(*item);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Range {
    const Member* first;
    std::size_t size;
    std::size_t offset;
  };

  // Two categories may share one data object only by copy, so member arrays never overlap.
  std::size_t slot(const Member* m) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), m,
                               [](const Member* p, const Range& r) { return std::less<>()(p, r.first); });
    const Range& r = *(it - 1);
    return r.offset + static_cast<std::size_t>(m - r.first);
  }

  std::string text_;
  std::vector<Range> ranges_;
  std::vector<std::pair<const transforms::BuildingText*, std::size_t>> texts_;  // first slot of each
  std::vector<Parts> parts_;
};

// The [lon, lat] of a geometry text (one the reader accepts) whose "type" is "Point" and whose
// "coordinates" are at least two numbers and nothing else, each member named once: the seat its
// tree gives, found without building the tree. nullopt for any other geometry.
std::optional<std::pair<double, double>> point_of(std::string_view text) {
  json::PullReader r(text);
  auto open = r.peek();
  if (!open || *open != json::Next::Object || !r.begin_object()) return std::nullopt;
  bool typed = false;
  std::optional<std::pair<double, double>> seat;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "type") {
      auto next = r.peek();
      if (typed || !next || *next != json::Next::String) return std::nullopt;
      auto type = r.read_string();
      if (!type || *type != "Point") return std::nullopt;
      typed = true;
    } else if (**key == "coordinates") {
      auto next = r.peek();
      if (seat || !next || *next != json::Next::Array || !r.begin_array()) return std::nullopt;
      std::size_t count = 0;
      double lon = 0.0, lat = 0.0;
      auto done = r.number_values_in_array([&](const json::Number& n) {
        if (count == 0) lon = n.to_double();
        if (count == 1) lat = n.to_double();
        ++count;
      });
      if (!done || !*done || count < 2) return std::nullopt;  // an element of another kind, or too few
      seat = std::pair{lon, lat};
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  return typed ? seat : std::nullopt;
}

// The members of the vegetation map at the reader's position (the reader reads `text`): key, exact
// value text, and an object's last "geometry"; nullopt when the map does not read or a key
// repeats, which only the tree merges (first place, last value).
std::optional<CapturedMap> capture_items(json::PullReader& r, std::string_view text) {
  if (!r.begin_object()) return std::nullopt;
  CapturedMap map;
  std::vector<CapturedItem>& out = map.items;
  std::vector<vegetation::FeatureView>& features = map.features;
  std::vector<std::pair<std::size_t, std::size_t>> trees;  // (member, geometry): the last per member
  // The member's `"key":value` text, when the key stands right before the value without escapes
  // and the value is already plain: judged while the text was just read.
  auto member_text = [&](std::size_t before, std::string_view key, const CapturedItem& item) -> std::string_view {
    std::string_view m = text.substr(before, static_cast<std::size_t>(item.text.data() - text.data()) - before);
    if (!m.empty() && m.front() == ',') m.remove_prefix(1);
    if (m.size() != key.size() + 3 || m.front() != '"' || m.substr(1, key.size()) != key) return {};
    if (!json::already_plain(item.text)) return {};
    return {m.data(), m.size() + item.text.size()};
  };
  for (;;) {
    const std::size_t before = r.offset();
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    // A key without escapes is a view of the document itself.
    std::string_view name = **key;
    if (name.data() < text.data() || name.data() + name.size() > text.data() + text.size())
      name = *map.keys.emplace_back(std::make_unique<const std::string>(name));
    const std::size_t at = out.size();
    CapturedItem& item = out.emplace_back();
    vegetation::FeatureView& feature = features.emplace_back();
    feature.key = name;
    auto next = r.peek();
    if (!next) return std::nullopt;
    if (*next != json::Next::Object) {
      auto raw = r.raw_value();
      if (!raw) return std::nullopt;
      item.text = *raw;
      item.member = member_text(before, name, item);
      continue;
    }
    const std::size_t start = r.offset();
    if (!r.begin_object()) return std::nullopt;
    for (;;) {
      auto member = r.next_key();
      if (!member) return std::nullopt;
      if (!*member) break;
      if (**member == "geometry") {
        auto raw = r.raw_value();
        if (!raw) return std::nullopt;
        if (!trees.empty() && trees.back().first == at) trees.pop_back();  // a later "geometry" wins
        feature.point = point_of(*raw);
        if (feature.point) continue;
        auto geometry = json::parse(*raw);
        if (!geometry) return std::nullopt;
        trees.emplace_back(at, map.geometries.size());
        map.geometries.push_back(std::move(*geometry));
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
    item.text = text.substr(start, r.offset() - start);
    item.member = member_text(before, name, item);
  }
  for (const auto& [f, g] : trees) features[f].geometry = &map.geometries[g];
  // Open addressing over the keys (slot value: item + 1), at most half full.
  if (out.size() >= UINT32_MAX) return std::nullopt;
  std::vector<std::uint32_t> slots(std::bit_ceil(2 * out.size() + 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t s = std::hash<std::string_view>{}(features[i].key) & mask;
    for (; slots[s] != 0; s = (s + 1) & mask)
      if (features[slots[s] - 1].key == features[i].key) return std::nullopt;
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
  return map;
}

}  // namespace

std::optional<std::vector<Category>> read_categories(std::string_view text) {
  json::PullReader r(text);
  if (!r.begin_array()) return std::nullopt;
  std::vector<Category> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    auto next = r.peek();
    if (!next || *next != json::Next::Object || !r.begin_object()) return std::nullopt;
    // The members a category reads, the last one of each name as in the tree.
    std::optional<Value> key, kind, strict, ctx;
    std::optional<std::string_view> data;
    // A vegetation or building map met after its kind is read where it stands, in the one pass.
    std::optional<CapturedMap> captured;
    std::optional<transforms::BuildingText> buildings;
    for (;;) {
      auto member = r.next_key();
      if (!member) return std::nullopt;
      if (!*member) break;
      const std::string_view name = **member;
      std::optional<Value>* target = name == "key"      ? &key
                                     : name == "kind"   ? &kind
                                     : name == "strict" ? &strict
                                     : name == "ctx"    ? &ctx
                                                        : nullptr;
      if (!target && name != "data") {
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      if (!target && kind && kind->is_string() && kind->as_string() == "vegetation") {
        auto next_value = r.peek();
        if (!next_value) return std::nullopt;
        if (*next_value == json::Next::Object) {
          const std::size_t start = r.offset();
          captured = capture_items(r, text);
          if (!captured) return std::nullopt;
          buildings.reset();
          data = text.substr(start, r.offset() - start);
          continue;
        }
      }
      if (!target && kind && kind->is_string() && kind->as_string() == "buildings") {
        auto next_value = r.peek();
        if (!next_value) return std::nullopt;
        if (*next_value == json::Next::Object) {
          const std::size_t start = r.offset();
          auto read = transforms::read_buildings(r);
          if (!read) return std::nullopt;
          captured.reset();
          buildings = std::move(*read);
          data = text.substr(start, r.offset() - start);
          continue;
        }
      }
      if (!target) {  // a later "data" replaces them
        captured.reset();
        buildings.reset();
      }
      auto raw = r.raw_value();
      if (!raw) return std::nullopt;
      if (!target) {
        data = *raw;
        continue;
      }
      auto v = json::parse(*raw);
      if (!v) return std::nullopt;
      *target = std::move(*v);
    }
    if (!key || !key->is_string() || !kind || !kind->is_string()) return std::nullopt;
    auto k = CategoryKind::from_tag(kind->as_string(), strict && strict->is_bool() && strict->as_bool(),
                                    ctx ? &*ctx : nullptr);
    if (!k) return std::nullopt;
    Category c{key->as_string(), std::move(*k), Value(Object{}), std::nullopt, std::nullopt};
    if (data && c.kind.tag == CategoryKind::Tag::Buildings && data->front() == '{') {
      if (!buildings) {
        auto read = transforms::read_buildings(*data);
        if (!read) return std::nullopt;
        buildings = std::move(*read);
      }
      c.buildings = std::move(buildings);
    } else if (data && c.kind.tag == CategoryKind::Tag::Vegetation && data->front() == '{') {
      if (captured) {
        c.captured = std::move(captured);
      } else {
        json::PullReader map(*data);
        c.captured = capture_items(map, *data);
        if (!c.captured || !map.finish()) return std::nullopt;
      }
    } else if (data) {
      auto v = json::parse(*data);
      if (!v) return std::nullopt;
      c.data = std::move(*v);
    }
    out.push_back(std::move(c));
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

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
  auto plan = compose_plan(categories, tiles, polygon, config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  PayloadMap out;
  out.reserve(tiles.size());
  for (std::size_t p : plan->by_id) {
    TilePayload t{tiles[p].tile_id, {}};
    t.payload.reserve(plan->keys.size());
    for (std::size_t s = 0; s < plan->keys.size(); ++s) {
      Share& share = plan->payloads[p][s];
      Object value;
      if (share.built) {
        value = std::move(*share.built);
      } else if (share.captured) {
        value.reserve(share.features.size());
        for (std::size_t f : share.features) {
          auto whole = json::parse(share.captured->map->items[f].text);  // it read when it was captured
          if (!whole) return std::unexpected(AssignError::other(whole.error().message()));
          value.push_back(Member{std::string(share.captured->map->features[f].key), std::move(*whole)});
        }
      } else {
        const auto [x_sw, y_sw] = plan->sw[p];
        value.reserve(share.items().size());
        for (const ItemRef& item : share.items()) {
          if (item.buildings) {
            const auto& b = item.buildings->buildings[item.building];
            std::optional<Value> read;
            if (b.tree == transforms::BuildingText::kNoTree) {
              auto whole = json::parse(item.buildings->document.substr(b.begin, b.end - b.begin));
              if (!whole) return std::unexpected(AssignError::other(whole.error().message()));
              read = std::move(*whole);
            }
            const Value& building = read ? *read : item.buildings->trees[b.tree];
            value.push_back(Member{b.key, moved_copy(building.as_object(), std::span<const double>(item.coords, item.count),
                                                     x_sw, y_sw)});
            continue;
          }
          value.push_back(Member{item.member->key,
                                 item.coords ? moved_copy(item.member->value.as_object(),
                                                          std::span<const double>(item.coords, item.count), x_sw,
                                                          y_sw)
                                             : item.member->value});
        }
      }
      t.payload.push_back(Member{std::string(plan->keys[s]), Value(std::move(value))});
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::expected<std::string, AssignError> compose_tile_payloads_json(std::span<const Category> categories,
                                                                   std::span<const tiles::TileEntry> tiles,
                                                                   const Value& polygon,
                                                                   const config::TilingConfig& config) {
  auto plan = compose_plan(categories, tiles, polygon, config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Every text the answer copies is made first (item texts, built shares, moved numbers), so
  // that the answer is sized exactly and written once.
  ItemTexts texts(categories);
  texts.write_in_order(plan->payloads);
  const std::size_t slots = plan->keys.size();
  std::vector<std::string> built(tiles.size() * slots);
  for (std::size_t p = 0; p < tiles.size(); ++p)
    for (std::size_t s = 0; s < slots; ++s)
      if (Share& share = plan->payloads[p][s]; share.built)
        json::write_plain(built[p * slots + s], Value(std::move(*share.built)));
  const std::string_view shared = texts.text();

  // The moved numbers of each item, formatted once per distinct offset of an axis (z once): a
  // context item reaches every tile, but the tiles of one column share x_sw and those of one
  // row y_sw. An axis moved by one offset is a run of consecutive texts.
  struct Run {
    std::uint64_t offset;  // its bits
    std::size_t first, length;
  };
  struct Moved {
    bool formatted = false;
    Run z{};
    std::vector<Run> x, y;
  };
  std::vector<Moved> moved(texts.slots());
  std::vector<std::array<std::uint32_t, 2>> text;  // (start, length) in `numbers`
  std::string numbers;
  auto format = [&](double v) {
    char num[ql_base::numtext::kMaxText];
    std::size_t n = 4;
    if (std::isfinite(v))
      n = static_cast<std::size_t>(transforms::write_number(num, v) - num);
    else
      std::memcpy(num, "null", 4);
    text.push_back({static_cast<std::uint32_t>(numbers.size()), static_cast<std::uint32_t>(n)});
    numbers.append(num, n);
    return n;
  };
  // The texts of one axis of an item moved by `offset` (z by 0, which changes no value). A value
  // met a few points before on the axis reuses that text: an extruded footprint repeats each of
  // its points at every height.
  auto format_axis = [&](const ItemRef& item, std::size_t axis, double offset) {
    Run r{std::bit_cast<std::uint64_t>(offset), text.size(), 0};
    constexpr std::size_t kLookBack = 8;
    for (std::size_t i = 0, points = item.count / 3; i < points; ++i) {
      const double v = item.coords[3 * i + axis] - offset;
      std::size_t same = i;
      for (std::size_t j = i > kLookBack ? i - kLookBack : 0; j < i && same == i; ++j)
        if (std::bit_cast<std::uint64_t>(item.coords[3 * j + axis] - offset) == std::bit_cast<std::uint64_t>(v)) same = j;
      if (same == i) {
        r.length += format(v);
        continue;
      }
      const auto again = text[r.first + same];
      text.push_back(again);
      r.length += again[1];
    }
    return r;
  };
  auto run_of = [&](std::vector<Run>& runs, const ItemRef& item, double offset, std::size_t axis) -> const Run& {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(offset);
    for (const Run& r : runs)
      if (r.offset == bits) return r;
    return runs.emplace_back(format_axis(item, axis, offset));
  };
  // The texts of an item's moved numbers: (x run, y run, z run).
  auto runs_of = [&](const ItemRef& item, std::pair<double, double> sw) {
    Moved& m = moved[texts.slot(item)];
    if (!m.formatted) {
      m.formatted = true;
      m.z = format_axis(item, 2, 0.0);
    }
    const Run& x = run_of(m.x, item, sw.first, 0);
    return std::array<const Run*, 3>{&x, &run_of(m.y, item, sw.second, 1), &m.z};
  };

  // At most one text per number of every reference, reserved once up to 16 Mi texts (only the
  // pages written are touched), with room for short texts.
  {
    std::size_t most = 0;
    for (const auto& tile : plan->payloads)
      for (const Share& share : tile)
        for (const ItemRef& item : share.items()) most += item.coords ? item.count : 0;
    most = std::min<std::size_t>(most, std::size_t{1} << 24);
    text.reserve(most);
    numbers.reserve(most * 8 + 32);
  }

  // The exact size of the answer, every number formatted on the way.
  std::size_t total = 2 + (tiles.empty() ? 0 : tiles.size() - 1);
  for (std::size_t p = 0; p < tiles.size(); ++p) {
    total += json::escaped_size(tiles[p].tile_id) + 3 + (slots ? slots - 1 : 0);
    for (std::size_t s = 0; s < slots; ++s) {
      total += json::escaped_size(plan->keys[s]) + 1;
      const Share& share = plan->payloads[p][s];
      if (share.built) {
        total += built[p * slots + s].size();
        continue;
      }
      if (share.captured) {
        total += 2 + (share.features.empty() ? 0 : share.features.size() - 1);
        for (std::size_t f : share.features) total += share.captured->ready[f].size();
        continue;
      }
      const auto items = share.items();
      total += 2 + (items.empty() ? 0 : items.size() - 1);
      for (const ItemRef& item : items) {
        const auto& parts = texts.of(item);
        total += parts.end - parts.start;
        if (!item.coords) continue;
        total += 2;
        if (item.count == 0) continue;
        const auto runs = runs_of(item, plan->sw[p]);
        total += runs[0]->length + runs[1]->length + runs[2]->length + item.count - 1;
      }
    }
  }

  numbers.append(32, '\0');  // the fixed-length copies read past the last text
  std::string out;
  // Room for one fixed-length copy past the end. The pages are not asked for as large pages: just
  // after a burst of allocation elsewhere the kernel may first compact memory for them, which
  // costs far more than the faults it saves.
  out.resize_and_overwrite(total + 32, [&](char* const data, std::size_t) {
    char* q = data;
    auto put = [&](std::string_view t) {
      std::memcpy(q, t.data(), t.size());
      q += t.size();
    };
    *q++ = '{';
    bool first_tile = true;
    for (std::size_t p : plan->by_id) {
      if (!first_tile) *q++ = ',';
      first_tile = false;
      q = json::write_string(q, tiles[p].tile_id);
      *q++ = ':';
      *q++ = '{';
      for (std::size_t s = 0; s < slots; ++s) {
        if (s) *q++ = ',';
        q = json::write_string(q, plan->keys[s]);
        *q++ = ':';
        const Share& share = plan->payloads[p][s];
        if (share.built) {
          put(built[p * slots + s]);
          continue;
        }
        *q++ = '{';
        if (share.captured) {
          for (std::size_t i = 0; i < share.features.size(); ++i) {
            if (i) *q++ = ',';
            put(share.captured->ready[share.features[i]]);
          }
        }
        const auto items = share.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
          const ItemRef& item = items[i];
          if (i) *q++ = ',';
          const auto& parts = texts.of(item);
          put(shared.substr(parts.start, parts.split - parts.start));
          if (!item.coords) continue;
          *q++ = '[';
          if (item.count != 0) {
            const auto runs = runs_of(item, plan->sw[p]);
            const std::size_t xs = runs[0]->first, ys = runs[1]->first, zs = runs[2]->first;
            for (std::size_t k = 0; k < item.count / 3; ++k) {
              if (k) *q++ = ',';
              // Each text is copied as a fixed 32 bytes (inline, no call) and the pointer moves
              // by its length: the excess is overwritten by what follows, and the last copy
              // ends inside the room past the answer.
              for (const std::size_t t : {xs + k, ys + k, zs + k}) {
                std::memcpy(q, numbers.data() + text[t][0], 32);
                q += text[t][1];
                if (t != zs + k) *q++ = ',';
              }
            }
          }
          *q++ = ']';
          put(shared.substr(parts.split, parts.end - parts.split));
        }
        *q++ = '}';
      }
      *q++ = '}';
    }
    *q++ = '}';
    return static_cast<std::size_t>(q - data);
  });
  return out;
}

}  // namespace ql_geo::tiling::policy
