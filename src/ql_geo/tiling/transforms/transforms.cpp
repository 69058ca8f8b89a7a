#include "ql_geo/tiling/transforms/transforms.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/tiling/scalar_port/scalar_port.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"

namespace ql_geo::tiling::transforms {

using ql_base::json::Value;

// The rendered number text of a finite value, as the plain writer writes it.
char* write_number(char* p, double x) noexcept { return ql_base::numtext::write_rendered(p, x); }

std::string AssignError::message() const {
  switch (kind_) {
    case Kind::MissingCoordinates: return "Building '" + a_ + "': missing or non-sequence coordinates";
    case Kind::InvalidCoordinates: return "Building '" + a_ + "': empty or invalid coordinates";
    case Kind::BuildingDetail: return "Building '" + a_ + "': " + b_;
    case Kind::TerrainDetail: return "Terrain '" + a_ + "': " + b_;
    case Kind::UuidMaterialKeys: {
      std::string m =
          "ground_materials keys must be material names (e.g. 'asphalt', 'vegetation', 'water', 'concrete', "
          "'soil'), not UUIDs. UUID keys found: [";
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i) m += ", ";
        m += '"';
        m += keys_[i];
        m += '"';
      }
      m += ']';
      return m;
    }
    case Kind::Other: return a_;
    case Kind::UnknownCategoryKind: return "unknown category kind '" + a_ + "'";
    case Kind::UnknownTerrainMode: return "unknown terrain mode '" + a_ + "'";
    case Kind::TerrainSolidsShape: return "terrain solids must be one [min_x, min_y, max_x, max_y] or null per tile";
  }
  return a_;
}

namespace {

using Shape = BuildingText::Shape;

// The assignment over `count` buildings; load(b, into) appends building b's coordinates to `into`
// and says whether they are usable, key(b) names it in an error.
template <class Load, class Key>
std::expected<BuildingAssignment, AssignError> assign_impl(std::size_t count, Load&& load, Key&& key,
                                                           std::span<const tiles::TileEntry> tiles,
                                                           const config::TilingConfig& config, bool strict,
                                                           std::size_t numbers) {
  const double inference = config.inference_size_m;
  const double margin = (config.context_size_m - inference) * 0.5;
  BuildingAssignment result;

  // Working records per tile list entry, and one result entry per distinct id.
  std::vector<std::array<double, 4>> squares(tiles.size());
  std::vector<std::size_t> entry_of(tiles.size());
  result.offsets.resize(tiles.size());
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(tiles.size());
  for (std::size_t p = 0; p < tiles.size(); ++p) {
    const auto [x_sw, y_sw] = scalar_port::tile_sw_offset(tiles[p].row, tiles[p].col, config.step_m, inference);
    result.offsets[p] = {x_sw, y_sw};
    squares[p] = {x_sw - margin, y_sw - margin, (inference + x_sw) + margin, (inference + y_sw) + margin};
    auto [it, fresh] = by_id.try_emplace(tiles[p].tile_id, result.tiles.size());
    if (fresh) result.tiles.push_back(TileBuildings{tiles[p].tile_id, {}});
    entry_of[p] = it->second;
  }
  const auto index = tile_index::TileGridIndex::with_margin(tiles, inference, config.step_m, margin);

  result.coordinates.reserve(numbers);
  result.ranges.assign(count, {0, 0});
  std::vector<std::size_t> candidates;
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t start = result.coordinates.size();
    const Shape shape = load(b, result.coordinates);
    if (shape != Shape::Points) {
      result.coordinates.resize(start);
      if (strict)
        return std::unexpected(shape == Shape::Missing ? AssignError::missing_coordinates(std::string(key(b)))
                                                       : AssignError::invalid_coordinates(std::string(key(b))));
      continue;
    }
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (std::size_t k = start; k < result.coordinates.size(); k += 3) {
      const double x = result.coordinates[k], y = result.coordinates[k + 1];
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    bool kept = false;
    index.candidates_into(x0, x1, y0, y1, candidates);
    for (std::size_t p : candidates) {
      const auto& c = squares[p];
      if (!(c[2] > x0 && c[0] < x1 && c[3] > y0 && c[1] < y1)) continue;
      auto& list = result.tiles[entry_of[p]].buildings;
      // A repeated tile id fills one entry from both tiles: the building keeps its place and
      // takes the later tile's move.
      if (!list.empty() && list.back().first == b)
        list.back().second = p;
      else
        list.emplace_back(b, p);
      kept = true;
    }
    if (kept)
      result.ranges[b] = {start, result.coordinates.size()};
    else
      result.coordinates.resize(start);
  }
  std::sort(result.tiles.begin(), result.tiles.end(),
            [](const TileBuildings& a, const TileBuildings& b) { return a.tile_id < b.tile_id; });
  return result;
}

// A building of a tree: its "coordinates" must be a non-empty array of numbers, three per point.
Shape load_value(const Value& building, std::vector<double>& into) {
  const Value* coords = building.find("coordinates");
  if (!coords || !coords->is_array()) return Shape::Missing;
  const auto& values = coords->as_array();
  const bool numbers = std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_number(); });
  if (!numbers || values.empty() || values.size() % 3 != 0) return Shape::Invalid;
  for (const Value& v : values) into.push_back(v.to_double());
  return Shape::Points;
}

const ql_base::json::Object& members_of(const Value& buildings) {
  static const ql_base::json::Object kNone;
  return buildings.is_object() ? buildings.as_object() : kNone;
}

}  // namespace

std::expected<BuildingAssignment, AssignError> assign_buildings_to_tiles(const Value& buildings,
                                                                         std::span<const tiles::TileEntry> tiles,
                                                                         const config::TilingConfig& config,
                                                                         bool strict) {
  const auto& members = members_of(buildings);
  std::size_t numbers = 0;
  for (const auto& m : members)
    if (const Value* c = m.value.find("coordinates"); c && c->is_array()) numbers += c->as_array().size();
  return assign_impl(
      members.size(), [&](std::size_t b, std::vector<double>& into) { return load_value(members[b].value, into); },
      [&](std::size_t b) -> std::string_view { return members[b].key; }, tiles, config, strict, numbers);
}

namespace {

// The answer text over `count` buildings: write_building(b, arena) appends building b's
// `"key":{members...,"coordinates":` and returns the arena size at that point, then the rest of
// its members and the closing brace.
template <class WriteBuilding>
void write_impl(std::string& out, std::size_t count, const BuildingAssignment& result, WriteBuilding&& write_building) {
  const std::size_t tiles = result.tiles.size();

  // The tiles each building reaches, building by building (entry, tile list position), in the
  // order of the result entries.
  std::vector<std::size_t> first(count + 1, 0);
  for (const auto& tile : result.tiles)
    for (const auto& [b, p] : tile.buildings) ++first[b + 1];
  for (std::size_t b = 0; b < count; ++b) first[b + 1] += first[b];
  std::vector<std::pair<std::size_t, std::size_t>> reach(first[count]);
  {
    std::vector<std::size_t> at(first.begin(), first.end() - 1);
    for (std::size_t t = 0; t < tiles; ++t)
      for (const auto& [b, p] : result.tiles[t].buildings) reach[at[b]++] = {t, p};
  }

  // Every assigned building is written once around its coordinates: `"key":{"member":value,...,
  // "coordinates":` before them and the rest of its members after; a building reaching several
  // tiles copies both texts.
  std::string arena;
  std::vector<std::array<std::size_t, 3>> parts(count, {0, 0, 0});  // start, coordinates, end
  std::vector<std::size_t> bound(tiles, 0);
  for (std::size_t b = 0; b < count; ++b) {
    if (first[b] == first[b + 1]) continue;
    auto& part = parts[b];
    part[0] = arena.size();
    part[1] = write_building(b, arena);
    part[2] = arena.size();
    const auto [lo, hi] = result.ranges[b];
    const std::size_t size = (part[2] - part[0]) + 3 + (hi - lo) * (ql_base::numtext::kMaxText + 1);
    for (std::size_t k = first[b]; k < first[b + 1]; ++k) bound[reach[k].first] += size;
  }

  // The answer is written into one buffer: each tile's members into a region of its bound,
  // building after building (so each moved number is formatted once per distinct offset, not
  // once per tile), then the regions are closed up in place. Pages past what is written are
  // never touched.
  std::vector<std::size_t> region(tiles + 1, 0);
  std::size_t total = 2;
  static_assert(ql_base::numtext::kMaxText >= 32, "a number's share of the bound covers its fixed-length copy");
  for (std::size_t t = 0; t < tiles; ++t) {
    total += ql_base::json::escaped_size(result.tiles[t].tile_id) + 4;
    region[t] = total;
    total += bound[t];
  }
  region[tiles] = total;
  std::vector<std::size_t> fill(region.begin(), region.end() - 1);

  const std::size_t base = out.size();
  out.resize_and_overwrite(base + total, [&](char* buffer, std::size_t) {
    char* const data = buffer + base;
    // Texts of one building's numbers: z once, x and y once per distinct offset among the tiles
    // it reaches (a building usually reaches two or four tiles sharing rows or columns).
    std::vector<std::array<std::uint32_t, 2>> text;  // (start, length) in `numbers`
    std::string numbers;
    std::vector<std::pair<std::uint64_t, std::size_t>> x_seen, y_seen;  // offset bits, first text
    std::vector<std::pair<std::size_t, std::size_t>> slots;             // per reached tile: x, y first text
    auto format = [&](double v) {
      char num[ql_base::numtext::kMaxText];
      std::size_t n = 4;
      if (std::isfinite(v))
        n = static_cast<std::size_t>(write_number(num, v) - num);
      else
        std::memcpy(num, "null", 4);
      text.push_back({static_cast<std::uint32_t>(numbers.size()), static_cast<std::uint32_t>(n)});
      numbers.append(num, n);
    };
    // The first text of axis `axis` moved by `offset`, formatted on first use.
    auto texts_of = [&](std::vector<std::pair<std::uint64_t, std::size_t>>& seen, double offset, const double* c,
                        std::size_t points, std::size_t axis) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(offset);
      for (const auto& [b, at] : seen)
        if (b == bits) return at;
      const std::size_t at = text.size();
      for (std::size_t i = 0; i < points; ++i) format(c[3 * i + axis] - offset);
      seen.emplace_back(bits, at);
      return at;
    };
    for (std::size_t b = 0; b < count; ++b) {
      if (first[b] == first[b + 1]) continue;
      const auto [lo, hi] = result.ranges[b];
      const std::size_t points = (hi - lo) / 3;
      const double* c = result.coordinates.data() + lo;
      text.clear();
      numbers.clear();
      x_seen.clear();
      y_seen.clear();
      slots.clear();
      for (std::size_t i = 0; i < points; ++i) format(c[3 * i + 2]);
      for (std::size_t k = first[b]; k < first[b + 1]; ++k) {
        const auto [x_sw, y_sw] = result.offsets[reach[k].second];
        const std::size_t xs = texts_of(x_seen, x_sw, c, points, 0);
        slots.emplace_back(xs, texts_of(y_seen, y_sw, c, points, 1));
      }
      numbers.append(32, '\0');  // the fixed-length copies read past the last text
      const auto& part = parts[b];
      for (std::size_t k = first[b]; k < first[b + 1]; ++k) {
        const std::size_t t = reach[k].first;
        char* q = data + fill[t];
        if (fill[t] != region[t]) *q++ = ',';
        std::memcpy(q, arena.data() + part[0], part[1] - part[0]);
        q += part[1] - part[0];
        *q++ = '[';
        // Each number text is copied as a fixed 32 bytes (inline, no call), then the pointer
        // moves by its length: every number has kMaxText + 1 bytes in the region's bound and
        // uses at most 25, so the excess stays inside this tile's region and is overwritten or
        // never copied out.
        auto put = [&](const std::array<std::uint32_t, 2>& x) {
          std::memcpy(q, numbers.data() + x[0], 32);
          q += x[1];
        };
        const auto [xs, ys] = slots[k - first[b]];
        for (std::size_t i = 0; i < points; ++i) {
          if (i) *q++ = ',';
          put(text[xs + i]);
          *q++ = ',';
          put(text[ys + i]);
          *q++ = ',';
          put(text[i]);
        }
        *q++ = ']';
        std::memcpy(q, arena.data() + part[1], part[2] - part[1]);
        q += part[2] - part[1];
        fill[t] = static_cast<std::size_t>(q - data);
      }
    }
    // Close up: "{" then per tile `"id":{members}` joined by ",", then "}".
    char* q = data;
    *q++ = '{';
    for (std::size_t t = 0; t < tiles; ++t) {
      if (t) *q++ = ',';
      q = ql_base::json::write_string(q, result.tiles[t].tile_id);
      *q++ = ':';
      *q++ = '{';
      const std::size_t n = fill[t] - region[t];
      std::memmove(q, data + region[t], n);
      q += n;
      *q++ = '}';
    }
    *q++ = '}';
    return static_cast<std::size_t>(q - buffer);
  });
}

// `"key":{members...,"coordinates":` of a building held as a tree, then the rest.
std::size_t write_value_building(std::string& arena, std::string_view key, const Value& building) {
  ql_base::json::push_string(arena, key);
  arena.push_back(':');
  arena.push_back('{');
  std::size_t split = arena.size();
  bool lead = true;
  for (const auto& m : building.as_object()) {
    if (!lead) arena.push_back(',');
    lead = false;
    ql_base::json::push_string(arena, m.key);
    arena.push_back(':');
    if (m.key == "coordinates")
      split = arena.size();
    else
      ql_base::json::write_plain(arena, m.value);
  }
  arena.push_back('}');
  return split;
}

}  // namespace

void write_assignment(std::string& out, const Value& buildings, const BuildingAssignment& result) {
  const auto& members = members_of(buildings);
  write_impl(out, members.size(), result, [&](std::size_t b, std::string& arena) {
    return write_value_building(arena, members[b].key, members[b].value);
  });
}

std::expected<BuildingText, ql_base::json::Error> read_buildings(std::string_view doc) {
  ql_base::json::PullReader r(doc);
  auto out = read_buildings(r);
  if (!out) return out;
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<BuildingText, ql_base::json::Error> read_buildings(ql_base::json::PullReader& r) {
  using ql_base::json::Next;
  using Shape = BuildingText::Shape;
  BuildingText out;
  const std::string_view doc = r.text();
  out.document = doc;
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  // Every number takes at least two bytes of text (a digit and a separator): reserved once (up
  // to 16 Mi numbers), so the numbers do not move while they are read; only the pages written
  // are ever touched.
  out.numbers.reserve(std::min<std::size_t>((doc.size() - r.offset()) / 2 + 1, std::size_t{1} << 24));
  // Open-addressed positions of the building keys met so far (slot value: position + 1), kept
  // below half full: a repeated key is rare, and a map of many buildings must stay linear.
  std::vector<std::uint32_t> slots(1024, 0);
  auto slot_of = [&](std::string_view k) {
    const std::size_t mask = slots.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(k) & mask;
    while (slots[s] != 0 && out.buildings[slots[s] - 1].key != k) s = (s + 1) & mask;
    return s;
  };
  std::string names;                                         // one building's member keys
  std::vector<std::pair<std::size_t, std::size_t>> name_at;  // (start, length) in `names`
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    BuildingText::Building b;
    b.key = std::string(**key);
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    b.begin = r.offset();
    if (*next != Next::Object) {
      if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
      names.clear();
      name_at.clear();
      const std::size_t numbers_at = out.numbers.size();
      // Whether the object repeats a key: compared pairwise while it is small; an object with
      // many members is simply read again as a tree, whose reader merges in linear time.
      bool repeats = false, seen = false;
      for (;;) {
        auto member = r.next_key();
        if (!member) return std::unexpected(std::move(member.error()));
        if (!*member) break;
        const std::string_view name = **member;
        if (!repeats && name_at.size() >= 32) repeats = true;
        if (!repeats) {
          for (const auto& [at, n] : name_at)
            if (std::string_view(names).substr(at, n) == name) repeats = true;
          name_at.emplace_back(names.size(), name.size());
          names += name;
        }
        if (name != "coordinates" || seen) {
          if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
          continue;
        }
        seen = true;
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind != Next::Array) {
          if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
          continue;
        }
        if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
        b.lo = out.numbers.size();
        bool numeric = true;
        for (;;) {
          auto done = r.numbers_in_array([&](const ql_base::json::Number& n) { out.numbers.push_back(n.to_double()); });
          if (!done) return std::unexpected(std::move(done.error()));
          if (*done) break;
          numeric = false;  // an element of another kind: read past it
          if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
        }
        b.hi = out.numbers.size();
        b.shape = numeric && b.hi > b.lo && (b.hi - b.lo) % 3 == 0 ? Shape::Points : Shape::Invalid;
        if (b.shape != Shape::Points) out.numbers.resize(b.lo);
      }
      if (repeats) {
        auto tree = ql_base::json::parse(doc.substr(b.begin, r.offset() - b.begin));
        if (!tree) return std::unexpected(std::move(tree.error()));  // not expected: the text just read
        b.tree = out.trees.size();
        out.trees.push_back(std::move(*tree));
        out.numbers.resize(numbers_at);
        b.lo = numbers_at;
        b.shape = load_value(out.trees.back(), out.numbers);
        b.hi = out.numbers.size();
      }
    }
    b.end = r.offset();
    if (const std::size_t s = slot_of(b.key); slots[s] != 0) {
      out.buildings[slots[s] - 1] = std::move(b);  // first place, last value
    } else {
      out.buildings.push_back(std::move(b));
      slots[s] = static_cast<std::uint32_t>(out.buildings.size());
      if (out.buildings.size() * 2 > slots.size()) {
        slots.assign(slots.size() * 2, 0);
        for (std::size_t i = 0; i < out.buildings.size(); ++i)
          slots[slot_of(out.buildings[i].key)] = static_cast<std::uint32_t>(i + 1);
      }
    }
  }
  return out;
}

std::expected<BuildingAssignment, AssignError> assign_buildings_to_tiles(const BuildingText& buildings,
                                                                         std::span<const tiles::TileEntry> tiles,
                                                                         const config::TilingConfig& config,
                                                                         bool strict) {
  const auto& list = buildings.buildings;
  return assign_impl(
      list.size(),
      [&](std::size_t b, std::vector<double>& into) {
        const auto& x = list[b];
        if (x.shape == BuildingText::Shape::Points)
          into.insert(into.end(), buildings.numbers.begin() + static_cast<std::ptrdiff_t>(x.lo),
                      buildings.numbers.begin() + static_cast<std::ptrdiff_t>(x.hi));
        return x.shape;
      },
      [&](std::size_t b) -> std::string_view { return list[b].key; }, tiles, config, strict,
      buildings.numbers.size());
}

void write_assignment(std::string& out, const BuildingText& buildings, const BuildingAssignment& result) {
  write_impl(out, buildings.buildings.size(), result,
             [&](std::size_t b, std::string& arena) { return write_building_parts(arena, buildings, b); });
}

std::size_t write_building_parts(std::string& arena, const BuildingText& buildings, std::size_t b) {
  const auto& x = buildings.buildings[b];
  if (x.tree != BuildingText::kNoTree) return write_value_building(arena, x.key, buildings.trees[x.tree]);
  // The members as the tree writer writes them, each value rewritten from its own text.
  const std::string_view text = buildings.document.substr(x.begin, x.end - x.begin);
  ql_base::json::PullReader r(text);
  const std::size_t start = arena.size();
  std::size_t split = 0;
  ql_base::json::push_string(arena, x.key);
  arena.push_back(':');
  arena.push_back('{');
  bool lead = true, read = static_cast<bool>(r.begin_object());
  while (read) {
    auto member = r.next_key();
    if (!member || !*member) {
      read = static_cast<bool>(member);
      break;
    }
    if (!lead) arena.push_back(',');
    lead = false;
    ql_base::json::push_string(arena, **member);
    arena.push_back(':');
    if (**member == "coordinates") {
      split = arena.size();
      read = static_cast<bool>(r.skip_value());
      continue;
    }
    auto raw = r.raw_value();
    if (raw && ql_base::json::already_plain(*raw))
      arena += *raw;  // the usual member, copied as it stands
    else
      read = raw && ql_base::json::rewrite_plain(arena, *raw);
  }
  if (read && split != 0) {
    arena.push_back('}');
    return split;
  }
  // Not expected (the text was read whole before): write the value's tree instead.
  arena.resize(start);
  auto tree = ql_base::json::parse(text);
  return write_value_building(arena, x.key, tree ? *tree : Value(ql_base::json::Object{}));
}

std::expected<std::vector<double>, AssignError> transform_building_coords(std::span<const double> coordinates,
                                                                          double offset_x, double offset_y) {
  if (coordinates.size() % 3 != 0)
    return std::unexpected(AssignError::other("Coordinate array length " + std::to_string(coordinates.size()) +
                                              " is not a multiple of 3"));
  std::vector<double> out(coordinates.size());
  for (std::size_t k = 0; k < coordinates.size(); k += 3) {
    out[k] = coordinates[k] - offset_x;
    out[k + 1] = coordinates[k + 1] - offset_y;
    out[k + 2] = coordinates[k + 2];
  }
  return out;
}

std::optional<std::pair<double, double>> polygon_sw(const Value& geometry) {
  const Value* coordinates = geometry.find("coordinates");
  if (!coordinates || !coordinates->is_array() || coordinates->as_array().empty()) return std::nullopt;
  const Value& ring = coordinates->as_array()[0];
  if (!ring.is_array() || ring.as_array().empty()) return std::nullopt;
  double lon = INFINITY, lat = INFINITY;
  for (const Value& p : ring.as_array()) {
    if (!p.is_array() || p.as_array().size() < 2) return std::nullopt;
    const Value& x = p.as_array()[0];
    const Value& y = p.as_array()[1];
    if (!x.is_number() || !y.is_number()) return std::nullopt;
    lon = std::min(lon, x.to_double());
    lat = std::min(lat, y.to_double());
  }
  return std::pair{lon, lat};
}

}  // namespace ql_geo::tiling::transforms
