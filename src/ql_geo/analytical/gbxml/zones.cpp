/*
 * Checks and completes the zones once the surfaces are read. analyse groups sides per zone with
 * zone_sides, turns sides whose normals point into their zone, and then builds one Zone record per
 * space with its floor area, volume and ground perimeter. Last, it marks sides toward
 * unconditioned zones that have outdoor sides. Flips are made in place in the sides vector before
 * anything is measured, so the later steps use the corrected polygons and normals. Doubtful data
 * is counted in ctx.warnings under the zone or side id instead of being rejected.
 */
#include "ql_geo/analytical/gbxml/zones.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ql_geo/analytical/geom/plane.hpp"

namespace ql_geo::analytical::gbxml::zones {

namespace {

using geom::Vec3;
using ql_schemas::analytical::Boundary;
using ql_schemas::analytical::SurfaceKind;
using surfaces::Side;
using warnings::Code;

// Nearest integer, halves away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t key_part(double x) noexcept {
  // The range checks come before the cast, because converting an out-of-range double to int64 is
  // undefined.
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

struct Key {
  std::int64_t v[4];
  bool operator==(const Key& o) const noexcept {
    return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2] && v[3] == o.v[3];
  }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t x : k.v) {
      h ^= static_cast<std::uint64_t>(x) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
      h *= 0xBF58476D1CE4E5B9ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// (zone index, base id) of a floor side.
struct FloorKey {
  std::size_t zone;
  std::string_view base;
  bool operator==(const FloorKey&) const noexcept = default;
};
struct FloorKeyHash {
  std::size_t operator()(const FloorKey& k) const noexcept {
    return std::hash<std::string_view>()(k.base) ^ (k.zone * 0x9E3779B97F4A7C15ULL);
  }
};

// Second-level floor boundaries of every space, summed per zone where they match a floor side.
std::vector<std::optional<double>> second_level_areas(Ctx& ctx, const std::vector<SpaceIn>& spaces,
                                                      const std::vector<Side>& sides) {
  std::vector<std::optional<double>> out(spaces.size());
  std::unordered_set<FloorKey, FloorKeyHash> floors;
  for (const Side& s : sides) {
    if (s.kind != SurfaceKind::Floor) continue;
    std::string_view base = s.id;
    // Text from "#2" onward is cut off, so "F1#2" and "F1" give the same key in one zone.
    if (auto cut = base.find("#2"); cut != std::string_view::npos) base = base.substr(0, cut);
    floors.insert(FloorKey{s.zone, base});  // the first floor side of a key stands for it
  }
  for (std::size_t z = 0; z < spaces.size(); ++z) {
    for (dom::Node b = dom::child(spaces[z].element, "SpaceBoundary"); b; b = dom::next_named(b, "SpaceBoundary")) {
      if (b.attribute("isSecondLevelBoundary") != std::optional<std::string_view>("true")) continue;
      auto ref = b.attribute("surfaceIdRef");
      if (!ref) continue;
      const dom::Node planar = dom::child(b, "PlanarGeometry");
      if (!planar) continue;
      const double f = ctx.length_of(planar, *ref);
      const dom::Node loop = dom::child(planar, "PolyLoop");
      if (!loop) continue;
      const geometry::Polygon poly = geometry::poly_loop(loop, f);
      // A boundary counts only when its surfaceIdRef equals a floor side's base id in this same
      // zone. A polygon whose area newell cannot give leaves the total unchanged, so a zone where
      // every boundary fails stays empty.
      if (!floors.contains(FloorKey{z, *ref})) continue;
      if (auto va = geom::newell(poly)) out[z] = out[z].value_or(0.0) + va->area;
    }
  }
  return out;
}

// Whether the point lies on wall w: within 0.05 m of its plane and, projected onto it, inside
// its polygon or within 0.05 m of one of its edges.
bool touches(const Vec3& m, const Side& w) {
  const double d = geom::dot(geom::sub(m, w.polygon[0]), w.normal);
  if (!(std::fabs(d) <= 0.05)) return false;
  const Vec3 h = geom::sub(m, geom::scale(w.normal, d));
  if (geom::point_in_polygon(h, w.polygon, w.normal)) return true;
  const std::size_t n = w.polygon.size();
  for (std::size_t i = 0; i < n; ++i)
    if (geom::segment_distance(h, w.polygon[i], w.polygon[(i + 1) % n]) <= 0.05) return true;
  return false;
}

}  // namespace

std::vector<std::vector<std::size_t>> zone_sides(const std::vector<Side>& sides, std::size_t zone_count) {
  // Each side's zone must be below zone_count. Indices are pushed in side order, so each list
  // keeps the order of the sides.
  std::vector<std::size_t> counts(zone_count, 0);
  for (const Side& s : sides) ++counts[s.zone];
  std::vector<std::vector<std::size_t>> out(zone_count);
  for (std::size_t z = 0; z < zone_count; ++z) out[z].reserve(counts[z]);
  for (std::size_t i = 0; i < sides.size(); ++i) out[sides[i].zone].push_back(i);
  return out;
}

Analysis analyse(Ctx& ctx, const std::vector<SpaceIn>& spaces, std::vector<Side>& sides) {
  const auto by_zone = zone_sides(sides, spaces.size());

  // Centroids are taken once per side with the side's normal as read.
  std::vector<Vec3> centre(sides.size());
  // This is shared by the flip test, the duplicate keys, the zone centres and the shell volume.
  for (std::size_t i = 0; i < sides.size(); ++i) centre[i] = geom::centroid(sides[i].polygon, sides[i].normal);

  // 1. Sides whose normal points into their zone: collected over all zones, flipped after.
  std::vector<std::size_t> flips;
  for (const auto& list : by_zone) {
    if (list.empty()) continue;
    double total = 0.0;
    Vec3 weighted{0.0, 0.0, 0.0};
    for (std::size_t i : list) {
      total += sides[i].area;
      weighted = geom::add(weighted, geom::scale(centre[i], sides[i].area));
    }
    if (!(total > 0.0)) continue;
    const Vec3 c{weighted[0] / total, weighted[1] / total, weighted[2] / total};
    for (std::size_t s : list) {
      const Side& side = sides[s];
      const Vec3& p = centre[s];
      // Only sides whose normal points toward the area-weighted zone centre are tested. For each,
      // a ray from the side's centre along its normal is counted against every other side whose
      // plane it meets ahead, inside that side's polygon. An odd count means the ray crosses the
      // shell, so the normal points inward. In a box, an inward wall meets the opposite wall once
      // and is flipped. In an L-shaped zone, a wall that faces the centre but points out meets no
      // side and stays.
      if (!(geom::dot(geom::sub(c, p), side.normal) > 1e-9)) continue;
      std::size_t crossings = 0;
      for (std::size_t o : list) {
        if (o == s) continue;
        const Side& other = sides[o];
        const double denom = geom::dot(side.normal, other.normal);
        if (std::fabs(denom) < 1e-9) continue;
        const double t = geom::dot(geom::sub(other.polygon[0], p), other.normal) / denom;
        if (!(t > 1e-9)) continue;
        const Vec3 hit = geom::add(p, geom::scale(side.normal, t));
        if (geom::point_in_polygon(hit, other.polygon, other.normal)) ++crossings;
      }
      if (crossings % 2 == 1) flips.push_back(s);
    }
  }
  // Flips are applied only after every zone is tested, so each test sees the sides as read.
  for (std::size_t s : flips) {
    Side& side = sides[s];
    std::reverse(side.polygon.begin(), side.polygon.end());
    side.normal = geom::neg(side.normal);
    ctx.warnings.add(Code::NormalFlipped, side.id);
  }
  // The later steps see each side as it now stands.
  for (std::size_t s : flips) centre[s] = geom::centroid(sides[s].polygon, sides[s].normal);

  // 2. Second-level floor areas.
  const auto second = second_level_areas(ctx, spaces, sides);

  // 3. Zone records.
  Analysis out;
  out.zones.reserve(spaces.size());
  std::uint64_t small = 0;
  std::string_view first_small;
  std::unordered_set<Key, KeyHash> seen;
  for (std::size_t z = 0; z < spaces.size(); ++z) {
    const SpaceIn& space = spaces[z];
    const auto& list = by_zone[z];
    ql_schemas::analytical::Zone zone;
    zone.id = space.id;
    zone.ref = space.ref;
    zone.name = space.name;
    zone.conditioned = space.conditioned;
    if (list.empty()) ctx.warnings.add(Code::ZoneNoSurfaces, space.id);
    // seen is cleared for each zone, so duplicates are found only within one zone.
    seen.clear();
    for (std::size_t s : list) {
      const Side& side = sides[s];
      if (side.area < 0.01) ctx.warnings.add(Code::Sliver, side.id);
      if (side.area < 0.5) {
        // Small sides are counted across all zones, and the first one's id is kept for the
        // warning.
        if (small++ == 0) first_small = side.id;
      }
      const Vec3& p = centre[s];
      // Centres are keyed to the centimetre and areas to 0.01 m2. Centres (1.004, 2, 3) and
      // (1.002, 2, 3) with areas 4.001 and 4.003 both give (100, 200, 300, 400), so the later side
      // is counted as a duplicate.
      const Key key{{key_part(100.0 * p[0]), key_part(100.0 * p[1]), key_part(100.0 * p[2]),
                     key_part(100.0 * side.area)}};
      if (!seen.insert(key).second) ctx.warnings.add(Code::DuplicateSurface, side.id);
    }
    // Floor area.
    double floor_sum = 0.0;
    for (std::size_t s : list)
      if (sides[s].kind == SurfaceKind::Floor) floor_sum += sides[s].area;
    // Second-level boundary areas replace the floor-side sum when any matched. has_geo is then
    // true even at 0; otherwise it needs a positive floor sum.
    const double geo = second[z] ? *second[z] : floor_sum;
    const bool has_geo = second[z].has_value() || geo > 0.0;
    if (space.area) {
      const double d = *space.area;
      zone.floor_area = d;
      // The Area attribute is kept. For example, 100 against 106 from geometry differs by 6 % and
      // is counted. A zero or negative attribute is never compared.
      if (has_geo && d > 0.0 && std::fabs(geo - d) / d > 0.05) ctx.warnings.add(Code::FloorAreaMismatch, space.id);
    } else if (has_geo) {
      zone.floor_area = geo;
      ctx.warnings.add(Code::FloorAreaFromGeometry, space.id);
    }
    // Shell and volume, about the zone centre.
    zone.volume = space.volume;
    if (!list.empty()) {
      double a_sum = 0.0;
      Vec3 weighted{0.0, 0.0, 0.0};
      Vec3 vector_area{0.0, 0.0, 0.0};
      for (std::size_t s : list) {
        a_sum += sides[s].area;
        weighted = geom::add(weighted, geom::scale(centre[s], sides[s].area));
        vector_area = geom::add(vector_area, geom::scale(sides[s].normal, sides[s].area));
      }
      const Vec3 c = a_sum != 0.0 ? Vec3{weighted[0] / a_sum, weighted[1] / a_sum, weighted[2] / a_sum} : weighted;
      double v = 0.0;
      // Volume by the divergence theorem: each side adds its centre's distance from c along its
      // normal, times its area, over 3. A unit cube about its centre gives 6 × 0.5 × 1 / 3 = 1.
      for (std::size_t s : list)
        v += geom::dot(geom::sub(centre[s], c), sides[s].normal) * sides[s].area / 3.0;
      // The shell counts as closed when the area-weighted normals cancel to within 1 % of the
      // total area and the volume is positive. An open or inside-out shell is counted as unclosed
      // and keeps only the Volume attribute, if any.
      const bool closed = a_sum > 0.0 && geom::norm(vector_area) <= 0.01 * a_sum && v > 0.0;
      if (closed) {
        // A given Volume is always kept; a closed shell only checks it to 5 %, or fills it in when
        // it is absent.
        if (space.volume) {
          const double d = *space.volume;
          if (d > 0.0 && std::fabs(v - d) / d > 0.05) ctx.warnings.add(Code::VolumeMismatch, space.id);
        } else {
          zone.volume = v;
          ctx.warnings.add(Code::VolumeFromGeometry, space.id);
        }
      } else {
        ctx.warnings.add(Code::ZoneUnclosed, space.id);
      }
      // Ground perimeter.
      std::vector<std::size_t> ground, walls;
      for (std::size_t s : list) {
        if (sides[s].kind == SurfaceKind::Floor && sides[s].boundary == Boundary::Ground) ground.push_back(s);
        if (sides[s].kind == SurfaceKind::Wall && sides[s].boundary == Boundary::Outdoors) walls.push_back(s);
      }
      // Only zones with a ground floor get a perimeter, and it is 0 with no outdoor wall. An edge
      // counts once, at its full length, when its midpoint touches any outdoor wall.
      if (!ground.empty()) {
        double perimeter = 0.0;
        if (!walls.empty()) {
          for (std::size_t g : ground) {
            const auto& poly = sides[g].polygon;
            for (std::size_t i = 0; i < poly.size(); ++i) {
              const Vec3& a = poly[i];
              const Vec3& b = poly[(i + 1) % poly.size()];
              const Vec3 m = geom::scale(geom::add(a, b), 0.5);
              for (std::size_t w : walls) {
                if (touches(m, sides[w])) {
                  perimeter += geom::norm(geom::sub(b, a));
                  break;
                }
              }
            }
          }
        }
        zone.ground_perimeter = perimeter;
      }
    }
    out.zones.push_back(std::move(zone));
  }
  // SmallSurfaces is added only at ten or more small sides, and then with the whole count.
  if (small > 9) ctx.warnings.add_n(Code::SmallSurfaces, small, first_small);

  // 5. Exterior flags of sides facing unconditioned zones.
  std::vector<bool> outdoors(spaces.size(), false);
  for (const Side& s : sides)
    if (s.boundary == Boundary::Outdoors) outdoors[s.zone] = true;
  out.has_exterior.resize(sides.size());
  // A side toward an unconditioned zone is flagged when that zone has any outdoor side; every
  // other side stays false. adjacent_zone must index spaces.
  for (std::size_t i = 0; i < sides.size(); ++i)
    if (sides[i].boundary == Boundary::Unconditioned && sides[i].adjacent_zone)
      out.has_exterior[i] = outdoors[*sides[i].adjacent_zone];
  return out;
}

}  // namespace ql_geo::analytical::gbxml::zones
