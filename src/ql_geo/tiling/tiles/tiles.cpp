#include "ql_geo/tiling/tiles/tiles.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <span>
#include <limits>
#include <new>
#include <system_error>

#include "ql_base/digest/digest.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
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

// The largest grid built (about 400 bytes per tile between the tiles, their text and the host's
// copy of it).
constexpr double kMaxGridCells = 33554432.0;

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

// "{:.5}": the exact binary value rounded to five decimals, an exact tie to the even digit, a
// negative value keeping its sign even when it rounds to zero. Values of tile polygons (at most
// 180 in magnitude) are rounded in integers; anything larger goes through the library.
void push_fixed5(std::string& out, double x) {
  const double ax = std::fabs(x);
  if (!(ax < 1048576.0)) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 5);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  // ax = mant × 2^-shift exactly; ax × 10^5 = mant × 10^5 / 2^shift with mant × 10^5 < 2^70.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(ax);
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t mant = biased ? (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)
                                    : (bits & ((std::uint64_t{1} << 52) - 1));
  const int shift = biased ? 1075 - biased : 1074;  // >= 33 since ax < 2^20
  std::uint64_t q = 0;
  if (mant != 0 && shift < 128) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mant) * 100000u;
    const unsigned __int128 whole = scaled >> shift;
    const unsigned __int128 rest = scaled - (whole << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    q = static_cast<std::uint64_t>(whole);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  if (std::signbit(x)) out.push_back('-');
  ql_base::numtext::push_u64(out, q / 100000);
  char digits[6];
  std::uint64_t f = q % 100000;
  for (int k = 4; k >= 0; --k, f /= 10) digits[k + 1] = static_cast<char>('0' + f % 10);
  digits[0] = '.';
  out.append(digits, 6);
}

struct Vertex {
  double lat;
  double lon;
};

// Edges by the closed range they cover along one axis, in buckets of equal width: an edge is
// listed in every bucket its range touches, and the bucket map is monotone, so every edge whose
// range holds a value is listed in that value's bucket. Edges with long ranges make the lists
// long; past a bound every query is answered with every edge.
class EdgeBuckets {
 public:
  EdgeBuckets(const std::vector<Vertex>& v, bool by_lat) {
    const std::size_t m = v.size();
    auto at = [&](std::size_t k) { return by_lat ? v[k].lat : v[k].lon; };
    lo_ = INFINITY;
    hi_ = -INFINITY;
    for (std::size_t k = 0; k < m; ++k) {
      lo_ = std::min(lo_, at(k));
      hi_ = std::max(hi_, at(k));
    }
    buckets_ = std::max<std::size_t>(1, m / 2);
    scale_ = hi_ > lo_ ? static_cast<double>(buckets_) / (hi_ - lo_) : 0.0;
    // The map is monotone, so an edge's range maps to the buckets of its two ends.
    std::vector<std::uint32_t> of(m);
    for (std::size_t k = 0; k < m; ++k) of[k] = static_cast<std::uint32_t>(bucket(at(k)));
    std::vector<std::pair<std::size_t, std::size_t>> spans(m);
    std::size_t total = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t a = of[k], b = of[(k + 1) % m];
      spans[k] = {std::min(a, b), std::max(a, b)};
      total += spans[k].second - spans[k].first + 1;
      if (total > 16 * m + 64) {
        all_ = true;
        break;
      }
    }
    if (all_) {
      edges_.resize(m);
      for (std::size_t k = 0; k < m; ++k) edges_[k] = static_cast<std::uint32_t>(k);
      return;
    }
    start_.assign(buckets_ + 1, 0);
    for (const auto& [b0, b1] : spans)
      for (std::size_t b = b0; b <= b1; ++b) ++start_[b + 1];
    for (std::size_t b = 0; b < buckets_; ++b) start_[b + 1] += start_[b];
    edges_.resize(total);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < m; ++k)
      for (std::size_t b = spans[k].first; b <= spans[k].second; ++b) edges_[fill[b]++] = static_cast<std::uint32_t>(k);
  }

  // A superset of the edges whose closed range holds `t` (edge k joins vertex k and k + 1).
  std::span<const std::uint32_t> holding(double t) const noexcept {
    if (all_) return edges_;
    if (!(t >= lo_ && t <= hi_)) return {};
    const std::size_t b = bucket(t);
    return std::span<const std::uint32_t>(edges_).subspan(start_[b], start_[b + 1] - start_[b]);
  }

 private:
  std::size_t bucket(double t) const noexcept {
    const double f = std::floor((t - lo_) * scale_);
    if (!(f > 0)) return 0;
    return f >= static_cast<double>(buckets_ - 1) ? buckets_ - 1 : static_cast<std::size_t>(f);
  }

  double lo_ = 0, hi_ = 0, scale_ = 0;
  std::size_t buckets_ = 1;
  bool all_ = false;
  std::vector<std::uint32_t> start_, edges_;
};

// The polygon with the lookups that let each emptiness rule visit only the vertices and edges
// that can decide it; every rule gives the answer it gives over all vertices and edges.
struct Ring {
  std::vector<Vertex> v;
  std::vector<Vertex> by_lat;  // vertices sorted by latitude
  EdgeBuckets lat_edges;
  EdgeBuckets lon_edges;

  explicit Ring(std::vector<Vertex> vertices)
      : v(std::move(vertices)), by_lat(v), lat_edges(v, true), lon_edges(v, false) {
    std::sort(by_lat.begin(), by_lat.end(), [](const Vertex& a, const Vertex& b) { return a.lat < b.lat; });
  }

  // The grid's crossing rule: count the edges that a ray from the point eastwards crosses, each
  // edge taken as (vertex i, vertex j = i - 1); the latitude difference is nudged by 1e-12, so a
  // horizontal edge never divides by zero. Only edges whose latitude range holds y can flip,
  // and the parity does not depend on the order of the flips.
  bool inside(double y, double x) const noexcept {
    bool in = false;
    const std::size_t m = v.size();
    for (std::uint32_t k : lat_edges.holding(y)) {
      const std::size_t j = k, i = (k + 1) % m;
      if ((y < v[i].lat) != (y < v[j].lat) &&
          x < ((y - v[i].lat) * (v[j].lon - v[i].lon)) / ((v[j].lat - v[i].lat) + 1e-12) + v[i].lon)
        in = !in;
    }
    return in;
  }

  bool vertex_in(double lat_lo, double lat_hi, double lon_lo, double lon_hi) const noexcept {
    auto it = std::lower_bound(by_lat.begin(), by_lat.end(), lat_lo,
                               [](const Vertex& p, double t) { return p.lat < t; });
    for (; it != by_lat.end() && it->lat <= lat_hi; ++it)
      if (lon_lo <= it->lon && it->lon <= lon_hi) return true;
    return false;
  }

  // Whether polygon edge k meets the box edge r-s. A box edge keeps one coordinate fixed, and the
  // segment test can only succeed for an edge whose range along that axis holds it.
  bool edge_meets(std::span<const std::uint32_t> edges, geom::Point r, geom::Point s) const noexcept {
    const std::size_t m = v.size();
    for (std::uint32_t k : edges) {
      const Vertex& a = v[k];
      const Vertex& b = v[(k + 1) % m];
      if (geom::segments_intersect({a.lat, a.lon}, {b.lat, b.lon}, r, s)) return true;
    }
    return false;
  }
};

bool tile_empty(const Ring& ring, double c_lat, double c_lon, double lat_lo, double lat_hi, double lon_lo,
                double lon_hi) noexcept {
  if (ring.inside(c_lat, c_lon)) return false;
  if (ring.vertex_in(lat_lo, lat_hi, lon_lo, lon_hi)) return false;
  const geom::Point corners[4] = {{lat_lo, lon_lo}, {lat_lo, lon_hi}, {lat_hi, lon_hi}, {lat_hi, lon_lo}};
  for (const geom::Point& c : corners)
    if (ring.inside(c.x, c.y)) return false;
  // South and north keep their latitude, east and west their longitude.
  if (ring.edge_meets(ring.lat_edges.holding(lat_lo), corners[0], corners[1])) return false;
  if (ring.edge_meets(ring.lon_edges.holding(lon_hi), corners[1], corners[2])) return false;
  if (ring.edge_meets(ring.lat_edges.holding(lat_hi), corners[2], corners[3])) return false;
  if (ring.edge_meets(ring.lon_edges.holding(lon_lo), corners[3], corners[0])) return false;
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

std::string polygon_text(const validate::AcceptedRing& ring) {
  std::string text;
  const std::size_t m = ring.size() == 0 ? 0 : ring.size() - 1;
  text.reserve(m * 20);
  for (std::size_t k = 0; k < m; ++k) {
    if (k) text.push_back(';');
    push_fixed5(text, ring.lat(k));
    text.push_back(',');
    push_fixed5(text, ring.lon(k));
  }
  return text;
}

GridVerdict generate_tiles(const ql_base::json::Value& polygon, std::optional<std::string_view> analysis_type,
                           std::optional<std::uint64_t> max_tiles_override) {
  return generate_tiles(validate::validate_polygon_verdict(polygon), analysis_type, max_tiles_override);
}

GridVerdict generate_tiles(validate::PolygonVerdict ring, std::optional<std::string_view> analysis_type,
                           std::optional<std::uint64_t> max_tiles_override) {
  if (!ring) return ring.error();

  const bool wind = config::is_wind(analysis_type);
  const config::TilingConfig cfg = config::get_tiling_config(analysis_type);
  const double step = cfg.step_m;
  const std::string_view family = wind ? "wind" : "solar";
  const std::uint64_t limit = max_tiles_override.value_or(100);

  const std::size_t m = ring->size() - 1;
  std::vector<Vertex> v(m);
  double lat_min = INFINITY, lat_max = -INFINITY, lon_min = INFINITY, lon_max = -INFINITY;
  for (std::size_t k = 0; k < m; ++k) {
    v[k] = {ring->lat(k), ring->lon(k)};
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
  // A limit near 2^64 lets any area past the pre-cap; a grid this large could never be written
  // out, and building it would exhaust memory tile by tile, so it is refused as memory at once.
  if (static_cast<double>(rows) * static_cast<double>(cols) > kMaxGridCells) throw std::bad_alloc();
  const Ring shape(std::move(v));
  const double h_lat = kHalfSideLat;
  const double h_lon = (256.0 / (cos_min * kEarthRadius)) * kRadToDeg;

  // Every tile name shares the polygon text and its colon: hash that prefix once.
  ql_base::digest::Sha1Stream prefix;
  prefix.update(std::string_view(reinterpret_cast<const char*>(tile_namespace::NS().data()), 16));
  prefix.update(polygon_text(*ring));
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
      const bool empty = tile_empty(shape, c_lat, c_lon, lat_lo, lat_hi, lon_lo, lon_hi);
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
  if (!doc->is_array()) {
    // The reader's own typed text for a document of another kind, with its position.
    ql_base::json::PullReader r(text);
    auto opened = r.begin_array();
    return std::unexpected(opened ? std::string("invalid type, expected a sequence") : opened.error().message());
  }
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
