#include "ql_geo/tiling/tiles/tiles.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "ql_base/digest/digest.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/geom/geom.hpp"

namespace ql_geo::tiling::tiles {
namespace {

using project::kDegToRad;
using project::kEarthRadius;
using project::kRadToDeg;
using Uuid = std::array<std::uint8_t, 16>;

constexpr Uuid kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// (256 ÷ R) × r: half the inference side in degrees of latitude.
constexpr double kHalfSideLat = 0.0023022633111519503;

Uuid finish_uuid5(ql_base::digest::Sha1Stream& stream) {
  const auto h = stream.finish();
  Uuid u;
  std::memcpy(u.data(), h.data(), 16);
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x50);  // version 5
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

void push_uuid(std::string& out, const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 15]);
  }
}

void push_fixed5(std::string& out, double x) {
  char buf[400];  // fixed form of the largest finite double with 5 decimals fits
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 5);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

struct Vertex {
  double lat;
  double lon;
};

// The grid's crossing rule: count the edges that a ray from the point eastwards crosses. The
// edge's latitude difference is nudged by 1e-12, so a horizontal edge never divides by zero.
bool inside(const std::vector<Vertex>& v, double y, double x) noexcept {
  bool in = false;
  const std::size_t m = v.size();
  std::size_t j = m - 1;
  for (std::size_t i = 0; i < m; ++i) {
    if ((y < v[i].lat) != (y < v[j].lat) &&
        x < ((y - v[i].lat) * (v[j].lon - v[i].lon)) / ((v[j].lat - v[i].lat) + 1e-12) + v[i].lon)
      in = !in;
    j = i;
  }
  return in;
}

bool tile_empty(const std::vector<Vertex>& v, double c_lat, double c_lon, double lat_lo, double lat_hi, double lon_lo,
                double lon_hi) noexcept {
  if (inside(v, c_lat, c_lon)) return false;
  for (const Vertex& p : v)
    if (lat_lo <= p.lat && p.lat <= lat_hi && lon_lo <= p.lon && p.lon <= lon_hi) return false;
  const geom::Point corners[4] = {{lat_lo, lon_lo}, {lat_lo, lon_hi}, {lat_hi, lon_hi}, {lat_hi, lon_lo}};
  for (const geom::Point& c : corners)
    if (inside(v, c.x, c.y)) return false;
  const std::size_t m = v.size();
  for (std::size_t k = 0; k < m; ++k) {
    const Vertex& a = v[k];
    const Vertex& b = v[(k + 1) % m];
    const geom::Point p{a.lat, a.lon}, q{b.lat, b.lon};
    for (int e = 0; e < 4; ++e)
      if (geom::segments_intersect(p, q, corners[e], corners[(e + 1) % 4])) return false;
  }
  return true;
}

// a × b, saturating at 2^64 − 1.
std::uint64_t to_u64_saturating(double x) noexcept {
  if (!(x < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

namespace tile_namespace {
const Uuid& NS() {
  // A function-local static: initialised once, safely under concurrent first calls.
  static const Uuid ns = [] {
    ql_base::digest::Sha1Stream s;
    s.update(std::string_view(reinterpret_cast<const char*>(kDnsNamespace.data()), 16));
    s.update(kTileDomain);
    return finish_uuid5(s);
  }();
  return ns;
}
}  // namespace tile_namespace

std::string uuid5(const Uuid& ns, std::string_view name) {
  ql_base::digest::Sha1Stream s;
  s.update(std::string_view(reinterpret_cast<const char*>(ns.data()), 16));
  s.update(name);
  std::string out;
  out.reserve(36);
  push_uuid(out, finish_uuid5(s));
  return out;
}

std::string polygon_text(const std::vector<std::vector<double>>& ring) {
  std::string text;
  const std::size_t m = ring.empty() ? 0 : ring.size() - 1;
  text.reserve(m * 20);
  for (std::size_t k = 0; k < m; ++k) {
    if (k) text.push_back(';');
    push_fixed5(text, ring[k][1]);
    text.push_back(',');
    push_fixed5(text, ring[k][0]);
  }
  return text;
}

GridVerdict generate_tiles(const ql_base::json::Value& polygon, std::optional<std::string_view> analysis_type,
                           std::optional<std::uint64_t> max_tiles_override) {
  auto ring = validate::validate_polygon_verdict(polygon);
  if (!ring) return ring.error();

  const bool wind = config::is_wind(analysis_type);
  const config::TilingConfig cfg = config::get_tiling_config(analysis_type);
  const double step = cfg.step_m;
  const std::string_view family = wind ? "wind" : "solar";
  const std::uint64_t limit = max_tiles_override.value_or(100);

  const auto& pts = ring->positions;
  const std::size_t m = pts.size() - 1;
  std::vector<Vertex> v(m);
  double lat_min = INFINITY, lat_max = -INFINITY, lon_min = INFINITY, lon_max = -INFINITY;
  for (std::size_t k = 0; k < m; ++k) {
    v[k] = {pts[k][1], pts[k][0]};
    lat_min = std::min(lat_min, v[k].lat);
    lat_max = std::max(lat_max, v[k].lat);
    lon_min = std::min(lon_min, v[k].lon);
    lon_max = std::max(lon_max, v[k].lon);
  }

  const double d_lat = (step / kEarthRadius) * kRadToDeg;
  const double a = std::max(std::ceil((lat_max - lat_min) / d_lat), 1.0);
  const double b = std::max(std::ceil((lon_max - lon_min) / d_lat), 1.0);
  const std::uint64_t estimate = to_u64_saturating(a * b);
  // 100 × L without overflow: a limit that large lets every estimate pass.
  const bool precap_passes = limit > std::numeric_limits<std::uint64_t>::max() / 100 || estimate <= 100 * limit;
  if (!precap_passes)
    return BboxTooLarge{estimate, limit, family, step, estimate / 100 + (estimate % 100 != 0 ? 1 : 0)};

  const double cos_min = std::cos(lat_min * kDegToRad);
  const double d_lon = (step / (cos_min * kEarthRadius)) * kRadToDeg;
  const auto rows = static_cast<std::uint64_t>(std::max(1.0, std::ceil((lat_max - lat_min) / d_lat)));
  const auto cols = static_cast<std::uint64_t>(std::max(1.0, std::ceil((lon_max - lon_min) / d_lon)));
  const double h_lat = kHalfSideLat;
  const double h_lon = (256.0 / (cos_min * kEarthRadius)) * kRadToDeg;

  // Every tile name shares the polygon text and its colon: hash that prefix once.
  ql_base::digest::Sha1Stream prefix;
  prefix.update(std::string_view(reinterpret_cast<const char*>(tile_namespace::NS().data()), 16));
  prefix.update(polygon_text(pts));
  prefix.update(":");

  Grid grid;
  grid.rows.resize(rows);
  std::uint64_t non_empty = 0;
  std::string pos;
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto& row = grid.rows[r];
    row.reserve(cols);
    const double c_lat = (static_cast<double>(r) + 0.5) * d_lat + lat_min;
    const double lat_lo = c_lat + (-h_lat), lat_hi = c_lat + h_lat;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const double c_lon = (static_cast<double>(c) + 0.5) * d_lon + lon_min;
      const double lon_lo = c_lon - h_lon, lon_hi = h_lon + c_lon;
      const bool empty = tile_empty(v, c_lat, c_lon, lat_lo, lat_hi, lon_lo, lon_hi);
      non_empty += empty ? 0 : 1;
      pos.clear();
      ql_base::numtext::push_u64(pos, r);
      pos.push_back(':');
      ql_base::numtext::push_u64(pos, c);
      ql_base::digest::Sha1Stream s(prefix);
      s.update(pos);
      std::string id;
      id.reserve(36);
      push_uuid(id, finish_uuid5(s));
      row.push_back(Tile{std::move(id), c_lat, c_lon, cfg.inference_size_m, cfg.inference_size_m, empty});
    }
  }
  if (non_empty > limit) return TooManyNonEmpty{non_empty, limit, family, step};
  return grid;
}

std::string verdict_json(const GridVerdict& verdict) {
  using ql_base::numtext::push_rendered;
  using ql_base::numtext::push_u64;
  std::string out;
  if (const auto* g = std::get_if<Grid>(&verdict)) {
    std::size_t n = 0;
    for (const auto& row : g->rows) n += row.size();
    out.reserve(24 + n * 150);
    out += "{\"ok\":true,\"tiles\":[";
    for (std::size_t r = 0; r < g->rows.size(); ++r) {
      if (r) out.push_back(',');
      out.push_back('[');
      const auto& row = g->rows[r];
      for (std::size_t c = 0; c < row.size(); ++c) {
        const Tile& t = row[c];
        if (c) out.push_back(',');
        out += "{\"tileId\":";
        ql_base::json::push_string(out, t.id);
        out += t.empty ? ",\"empty\":true" : ",\"empty\":false";
        out += ",\"centroid\":{\"latitude\":";
        push_rendered(out, t.latitude);
        out += ",\"longitude\":";
        push_rendered(out, t.longitude);
        out += "},\"size\":{\"x\":";
        push_rendered(out, t.size_x);
        out += ",\"y\":";
        push_rendered(out, t.size_y);
        out += "}}";
      }
      out.push_back(']');
    }
    out += "]}";
  } else if (const auto* e = std::get_if<validate::PolygonError>(&verdict)) {
    validate::push_refusal(out, *e);
  } else if (const auto* b = std::get_if<BboxTooLarge>(&verdict)) {
    out += "{\"kind\":\"bbox_too_large\",\"estimate\":";
    push_u64(out, b->estimate);
    out += ",\"limit\":";
    push_u64(out, b->limit);
    out += ",\"family\":\"";
    out += b->family;
    out += "\",\"step_m\":";
    push_rendered(out, b->step_m);
    out += ",\"min_override\":";
    push_u64(out, b->min_override);
    out += ",\"ok\":false}";
  } else if (const auto* t = std::get_if<TooManyNonEmpty>(&verdict)) {
    out += "{\"kind\":\"too_many_non_empty\",\"count\":";
    push_u64(out, t->count);
    out += ",\"limit\":";
    push_u64(out, t->limit);
    out += ",\"family\":\"";
    out += t->family;
    out += "\",\"step_m\":";
    push_rendered(out, t->step_m);
    out += ",\"ok\":false}";
  }
  return out;
}

std::expected<std::vector<TileEntry>, std::string> parse_tile_list(std::string_view text) {
  auto doc = ql_base::json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_array())
    return std::unexpected(ql_base::json::invalid_type_text(ql_base::json::Unexpected::of(*doc), "a sequence"));
  std::vector<TileEntry> out;
  out.reserve(doc->as_array().size());
  for (ql_base::json::Value& e : doc->as_array()) {
    const ql_base::json::Value* row = e.find("row");
    const ql_base::json::Value* col = e.find("col");
    ql_base::json::Value* id = nullptr;
    if (e.is_object())
      for (auto& m : e.as_object())
        if (m.key == "tileId") id = &m.value;
    if (!row || !col || !id || row->kind() != ql_base::json::Kind::U64 || col->kind() != ql_base::json::Kind::U64 ||
        !id->is_string())
      return std::unexpected(std::string("each tile needs row, col, tileId"));
    out.push_back({row->as_u64(), col->as_u64(), std::move(id->as_string())});
  }
  return out;
}

}  // namespace ql_geo::tiling::tiles
