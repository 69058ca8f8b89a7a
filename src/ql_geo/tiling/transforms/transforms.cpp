#include "ql_geo/tiling/transforms/transforms.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/tiling/scalar_port/scalar_port.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"

namespace ql_geo::tiling::transforms {

using ql_base::json::Value;

// The rendered number text of a finite value (as the plain writer writes it). Inside [1e-5, 1e16)
// the rendered form is the shortest round-trip digits written positionally, which the library's
// fixed shortest form gives in one step; ".0" is added when there is no point.
char* write_number(char* p, double x) noexcept {
  const double ax = std::fabs(x);
  if (!(ax >= 1e-5 && ax < 1e16)) return ql_base::numtext::write_rendered(p, x);
  const auto r = std::to_chars(p, p + ql_base::numtext::kMaxText, x, std::chars_format::fixed);
  for (char* q = p; q < r.ptr; ++q)
    if (*q == '.') return r.ptr;
  r.ptr[0] = '.';
  r.ptr[1] = '0';
  return r.ptr + 2;
}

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

std::expected<BuildingAssignment, AssignError> assign_buildings_to_tiles(const Value& buildings,
                                                                         std::span<const tiles::TileEntry> tiles,
                                                                         const config::TilingConfig& config,
                                                                         bool strict) {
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

  static const ql_base::json::Object kNone;
  const auto& members = buildings.is_object() ? buildings.as_object() : kNone;
  std::size_t numbers = 0;
  for (const auto& m : members)
    if (const Value* c = m.value.find("coordinates"); c && c->is_array()) numbers += c->as_array().size();
  result.coordinates.reserve(numbers);
  result.ranges.assign(members.size(), {0, 0});
  std::vector<std::size_t> candidates;
  for (std::size_t b = 0; b < members.size(); ++b) {
    const Value& building = members[b].value;
    const Value* coords = building.find("coordinates");
    if (!coords || !coords->is_array()) {
      if (strict) return std::unexpected(AssignError::missing_coordinates(members[b].key));
      continue;
    }
    const auto& values = coords->as_array();
    const bool numbers = std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_number(); });
    if (!numbers || values.empty() || values.size() % 3 != 0) {
      if (strict) return std::unexpected(AssignError::invalid_coordinates(members[b].key));
      continue;
    }
    const std::size_t start = result.coordinates.size();
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (std::size_t k = 0; k < values.size(); k += 3) {
      const double x = values[k].to_double(), y = values[k + 1].to_double();
      result.coordinates.push_back(x);
      result.coordinates.push_back(y);
      result.coordinates.push_back(values[k + 2].to_double());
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

void write_assignment(std::string& out, const Value& buildings, const BuildingAssignment& result) {
  static const ql_base::json::Object kNone;
  const auto& members = buildings.is_object() ? buildings.as_object() : kNone;
  // Every assigned building's other members are written once, as the text before and after its
  // coordinates ("{key":value,...,"coordinates":); a building reaching several tiles copies them.
  std::string arena;
  std::vector<std::array<std::size_t, 3>> parts(members.size(), {0, 0, 0});  // start, coordinates, end
  std::vector<char> done(members.size(), 0);
  std::size_t bound = 2;
  for (const auto& tile : result.tiles) {
    bound += ql_base::json::escaped_size(tile.tile_id) + 4;
    for (const auto& [b, p] : tile.buildings) {
      if (!done[b]) {
        done[b] = 1;
        auto& part = parts[b];
        part[0] = arena.size();
        arena.push_back('{');
        bool first = true;
        for (const auto& m : members[b].value.as_object()) {
          if (!first) arena.push_back(',');
          first = false;
          ql_base::json::push_string(arena, m.key);
          arena.push_back(':');
          if (m.key == "coordinates")
            part[1] = arena.size();
          else
            ql_base::json::write_plain(arena, m.value);
        }
        arena.push_back('}');
        part[2] = arena.size();
      }
      const auto [lo, hi] = result.ranges[b];
      bound += ql_base::json::escaped_size(members[b].key) + 2 + (parts[b][2] - parts[b][0]) + 2 +
               (hi - lo) * (ql_base::numtext::kMaxText + 1);
    }
  }
  // The text is written once into its final buffer: no growth, no copies of what was written.
  out.reserve(out.size() + bound);
  char num[ql_base::numtext::kMaxText];
  out.push_back('{');
  for (std::size_t t = 0; t < result.tiles.size(); ++t) {
    if (t) out.push_back(',');
    ql_base::json::push_string(out, result.tiles[t].tile_id);
    out += ":{";
    bool first = true;
    for (const auto& [b, p] : result.tiles[t].buildings) {
      if (!first) out.push_back(',');
      first = false;
      ql_base::json::push_string(out, members[b].key);
      out.push_back(':');
      const auto& part = parts[b];
      out.append(arena, part[0], part[1] - part[0]);
      const auto [x_sw, y_sw] = result.offsets[p];
      out.push_back('[');
      const auto [lo, hi] = result.ranges[b];
      for (std::size_t k = lo; k < hi; ++k) {
        if (k != lo) out.push_back(',');
        const double v = result.coordinates[k];
        const std::size_t axis = (k - lo) % 3;
        const double moved = axis == 0 ? v - x_sw : axis == 1 ? v - y_sw : v;
        if (std::isfinite(moved))
          out.append(num, static_cast<std::size_t>(write_number(num, moved) - num));
        else
          out += "null";
      }
      out.push_back(']');
      out.append(arena, part[1], part[2] - part[1]);
    }
    out.push_back('}');
  }
  out.push_back('}');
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
