/*
 * Reads the Opening children of each accepted host surface, places their outlines in the host's
 * plane, then expands them into one output record per side of the host. read_openings builds a
 * HostFrame once for each host that has openings. It turns each Opening's type, geometry and
 * thermal values into an OpeningIn tied to the host's index, and warns about oversize or off-plane
 * results. output_openings depends on the hosts and sides made by surfaces::read_surfaces and on
 * the same space list those sides index. From these it gives each record its side's zone, boundary
 * and normal.
 */
#include "ql_geo/analytical/gbxml/openings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ql_geo/analytical/geom/plane.hpp"

namespace ql_geo::analytical::gbxml::openings {

namespace {

using geom::Vec3;
using ql_schemas::analytical::OpeningKind;
using warnings::Code;

// A missing openingType, or one not listed here, gives none, which the caller counts as an ignored
// air opening.
std::optional<OpeningKind> kind_of(std::optional<std::string_view> t) noexcept {
  if (!t) return std::nullopt;
  if (*t == "FixedWindow" || *t == "OperableWindow" || *t == "FixedSkylight" || *t == "OperableSkylight" ||
      *t == "SlidingDoor")
    return OpeningKind::Window;
  if (*t == "NonSlidingDoor") return OpeningKind::Door;
  return std::nullopt;
}

// The host's in-plane frame and its lower-left corner c.
struct HostFrame {
  geom::Frame frame;
  Vec3 h0;
  Vec3 corner;
};

// host.polygon must hold at least one point, because front() supplies h0, the point fixing the
// plane.
HostFrame host_frame(const surfaces::Host& host) {
  HostFrame hf{geom::frame_from_normal(host.normal), host.polygon.front(), {}};
  // The smallest u and v over all vertices give the lower-left of the host's bounding box in its
  // own frame.
  double umin = std::numeric_limits<double>::infinity(), vmin = umin;
  for (const Vec3& p : host.polygon) {
    const double pu = geom::dot(p, hf.frame.u), pv = geom::dot(p, hf.frame.v);
    if (pu < umin) umin = pu;
    if (pv < vmin) vmin = pv;
  }
  const Vec3& n = hf.frame.n;
  // corner = n·(n·h0) + u·umin + v·vmin. It combines the plane's offset along the normal with the
  // bounding-box minimum in u and v.
  hf.corner = geom::add(geom::add(geom::scale(n, geom::dot(n, hf.h0)), geom::scale(hf.frame.u, umin)),
                        geom::scale(hf.frame.v, vmin));
  return hf;
}

Vec3 place(const Vec3& origin, const geom::Frame& f, double x, double y) {
  return geom::add(geom::add(origin, geom::scale(f.u, x)), geom::scale(f.v, y));
}

// Distance of p from the host's plane through h0, measured along the frame normal.
double plane_distance(const Vec3& p, const HostFrame& hf) {
  return std::fabs(geom::dot(geom::sub(p, hf.h0), hf.frame.n));
}

std::optional<geometry::Polygon> opening_polygon(Ctx& ctx, dom::Node opening, std::string_view id,
                                                 const HostFrame& hf, std::optional<bool> absolute) {
  if (const dom::Node planar = dom::child(opening, "PlanarGeometry")) {
    // Coordinates are scaled by the PlanarGeometry's own unit, else by the document's.
    const double f = ctx.length_of(planar, id);
    if (const dom::Node loop = dom::child(planar, "PolyLoop")) {
      geometry::Polygon pts = geometry::poly_loop(loop, f);
      if (pts.size() >= 3) {
        // coordinatesAbsolute false forces local placement, and true keeps the points as read.
        bool local = absolute == std::optional<bool>(false);
        // With no attribute, the loop is taken as host-local only when every z is exactly 0 and
        // some point lies over 5 cm from the host plane. For example, (0,0,0), (1,0,0), (1,1,0) on
        // a wall whose plane lies 3 m from them is moved onto the wall and counted as guessed.
        if (!absolute) {
          bool flat = true, off = false;
          for (const Vec3& p : pts) {
            if (p[2] != 0.0) flat = false;
            if (plane_distance(p, hf) > 0.05) off = true;
          }
          if (flat && off) {
            local = true;
            ctx.warnings.add(Code::OpeningCoordinatesGuessed, id);
          }
        }
        if (local)
          for (Vec3& p : pts) p = place(hf.corner, hf.frame, p[0], p[1]);
        // A loop with no vector area falls through to RectangularGeometry instead of failing the
        // opening.
        if (geom::newell(pts)) return pts;
      }
    }
  }
  if (const dom::Node rect = dom::child(opening, "RectangularGeometry")) {
    const double f = ctx.length_of(rect, id);
    Vec3 origin{0.0, 0.0, 0.0};
    if (const dom::Node cp = dom::child(rect, "CartesianPoint"))
      if (auto p = geometry::point(cp, f)) origin = *p;
    if (auto outline = geometry::local_outline(rect, f)) {
      geometry::Polygon placed;
      placed.reserve(outline->size());
      for (const Vec3& q : *outline) {
        // When absolute, each outline point is placed from the origin point along the host frame.
        // Otherwise (false or missing), the origin's x and y are added as local offsets from the
        // host corner, and the origin's z is not used.
        if (absolute == std::optional<bool>(true)) placed.push_back(place(origin, hf.frame, q[0], q[1]));
        else placed.push_back(place(hf.corner, hf.frame, q[0] + origin[0], q[1] + origin[1]));
      }
      if (geom::newell(placed)) {
        // Counted only when the rectangle actually produced the polygon.
        ctx.warnings.add(Code::RectangularGeometryUsed, id);
        return placed;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<OpeningIn> read_openings(Ctx& ctx, const surfaces::Read& read, const values::Thermal& thermal) {
  std::vector<OpeningIn> out;
  for (std::size_t h = 0; h < read.hosts.size(); ++h) {
    const surfaces::Host& host = read.hosts[h];
    dom::Node o = dom::child(host.element, "Opening");
    // Hosts without openings skip host_frame's vertex scan.
    if (!o) continue;
    const HostFrame hf = host_frame(host);
    for (; o; o = dom::next_named(o, "Opening")) {
      // A missing id becomes an empty view, which is still used for warnings and as the output id.
      const std::string_view id = o.attribute("id").value_or(std::string_view());
      auto kind = kind_of(o.attribute("openingType"));
      if (!kind) {
        ctx.warnings.add(Code::OpeningAirIgnored, id);
        continue;
      }
      std::optional<bool> absolute;
      // Any value other than "1" or "true" means false, which forces local placement.
      if (auto a = o.attribute("coordinatesAbsolute")) absolute = *a == "1" || *a == "true";
      auto polygon = opening_polygon(ctx, o, id, hf, absolute);
      if (!polygon) {
        ctx.warnings.add(Code::OpeningNoGeometry, id);
        continue;
      }
      // opening_polygon returns a polygon only after geom::newell succeeded on it, so the result
      // is present here.
      const double area = geom::newell(*polygon)->area;
      // A 0.1% margin, so an opening the host's own size, with rounding, does not warn.
      if (area > 1.001 * host.area) ctx.warnings.add(Code::OpeningLargerThanHost, id);
      double worst = 0.0;
      for (const Vec3& p : *polygon) {
        const double d = plane_distance(p, hf);
        if (d > worst) worst = d;  // NaN distances never compare greater
      }
      // Checked after placement, so a local loop moved onto the host plane passes.
      if (worst > 0.05) ctx.warnings.add(Code::OpeningNotCoplanar, id);
      OpeningIn in;
      in.glazing = values::opening_glazing(ctx, thermal, o, id);
      in.construction = values::construction_ref(ctx, thermal, o, id);
      in.id = std::string(id);
      in.polygon = std::move(*polygon);
      in.ref = dom::reference(o);
      in.area = area;
      // host indexes read.hosts, and output_openings uses it to find the opening's sides.
      in.host = h;
      in.kind = *kind;
      out.push_back(std::move(in));
    }
  }
  return out;
}

std::vector<ql_schemas::analytical::Opening> output_openings(const std::vector<OpeningIn>& openings,
                                                              const surfaces::Read& read,
                                                              const std::vector<SpaceIn>& spaces) {
  std::vector<ql_schemas::analytical::Opening> out;
  std::size_t count = 0;
  // The exact record count: one per side, one or two per host.
  for (const OpeningIn& o : openings) count += read.hosts[o.host].side_count;
  out.reserve(count);
  for (const OpeningIn& o : openings) {
    const surfaces::Host& host = read.hosts[o.host];
    for (std::size_t k = 0; k < host.side_count; ++k) {
      const surfaces::Side& side = read.sides[host.sides[k]];
      ql_schemas::analytical::Opening r;
      // The second side's record takes the same "#2" suffix as that side's id.
      r.id = k == 0 ? o.id : o.id + "#2";
      r.ref = o.ref;
      r.zone = spaces[side.zone].id;
      r.surface = side.id;
      r.kind = o.kind;
      r.area = o.area;
      r.normal = side.normal;
      r.boundary = side.boundary;
      if (side.adjacent_zone) r.adjacent_zone = spaces[*side.adjacent_zone].id;
      r.u = o.glazing.u;
      r.shgc = o.glazing.shgc;
      r.vt = o.glazing.vt;
      r.glazing_basis = o.glazing.basis;
      r.construction = o.construction;
      geometry::Polygon poly = o.polygon;
      // The outline is reversed when its normal points against the side's. On the second side of a
      // shared host, whose polygon and normal are reversed, this gives the record that side's
      // winding.
      if (poly.size() >= 3) {
        if (auto va = geom::newell(poly); va && geom::dot(va->normal, side.normal) < 0.0)
          std::reverse(poly.begin(), poly.end());
      }
      r.polygon = std::move(poly);
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace ql_geo::analytical::gbxml::openings
