/*
 * Classifies each Campus Surface by its surfaceType and builds its polygon from PlanarGeometry,
 * else from a placed RectangularGeometry. It then stores the polygon as a shade, or as a Host with
 * one or two Sides tied to the spaces it names. Sides are appended to Read::sides and the host
 * records their positions, which openings and the final output use to reach a host's sides. A
 * two-space surface gives a pair: the second side has the reversed polygon, the negated normal and
 * an id ending in #2, and each side names the other's zone. Problems are counted in ctx's warnings
 * instead of stopping the read.
 */
#include "ql_geo/analytical/gbxml/surfaces.hpp"

#include "ql_geo/analytical/geom/plane.hpp"

namespace ql_geo::analytical::gbxml::surfaces {

namespace {

using warnings::Code;

enum class Class { Exterior, Interior, Shade, Ignored };

struct TypeRow {
  Class cls;
  SurfaceKind kind;
  Boundary boundary;
};

TypeRow type_row(std::optional<std::string_view> t) noexcept {
  // A missing surfaceType is ignored like an unknown one. Only exterior rows' kind and boundary
  // are used later.
  if (!t) return {Class::Ignored, SurfaceKind::Wall, Boundary::Outdoors};
  const std::string_view s = *t;
  if (s == "ExteriorWall") return {Class::Exterior, SurfaceKind::Wall, Boundary::Outdoors};
  if (s == "Roof") return {Class::Exterior, SurfaceKind::Roof, Boundary::Outdoors};
  if (s == "ExposedFloor" || s == "RaisedFloor") return {Class::Exterior, SurfaceKind::Floor, Boundary::Outdoors};
  if (s == "SlabOnGrade" || s == "UndergroundSlab") return {Class::Exterior, SurfaceKind::Floor, Boundary::Ground};
  if (s == "UndergroundWall") return {Class::Exterior, SurfaceKind::Wall, Boundary::Ground};
  if (s == "UndergroundCeiling") return {Class::Exterior, SurfaceKind::Roof, Boundary::Ground};
  // Air is treated as an interior surface.
  if (s == "InteriorWall" || s == "InteriorFloor" || s == "Ceiling" || s == "Air")
    return {Class::Interior, SurfaceKind::Wall, Boundary::Surface};
  if (s == "Shade") return {Class::Shade, SurfaceKind::Wall, Boundary::Outdoors};
  return {Class::Ignored, SurfaceKind::Wall, Boundary::Outdoors};
}

// The surface's polygon: its planar loop when that has an area, else its placed rectangle.
std::optional<geometry::Polygon> surface_polygon(Ctx& ctx, dom::Node surface, std::string_view id) {
  if (const dom::Node planar = dom::child(surface, "PlanarGeometry")) {
    const double f = ctx.length_of(planar, id);
    // A loop without a vector area falls through to the rectangle.
    geometry::Polygon p = geometry::poly_loop(dom::child(planar, "PolyLoop"), f);
    if (geom::newell(p)) return p;
  }
  if (const dom::Node rect = dom::child(surface, "RectangularGeometry")) {
    const double f = ctx.length_of(rect, id);
    auto origin = geometry::point(dom::child(rect, "CartesianPoint"), f);
    auto azimuth = dom::number_text(dom::child(rect, "Azimuth"));
    auto tilt = dom::number_text(dom::child(rect, "Tilt"));
    // The rectangle can be placed only with all of origin, Azimuth and Tilt; without any of them
    // the surface has no geometry.
    if (origin && azimuth && tilt) {
      const geom::Frame fr = geom::frame_from_azimuth_tilt(*azimuth, *tilt);
      if (auto outline = geometry::local_outline(rect, f)) {
        geometry::Polygon placed;
        placed.reserve(outline->size());
        for (const auto& q : *outline)
          placed.push_back(geom::add(geom::add(*origin, geom::scale(fr.u, q[0])), geom::scale(fr.v, q[1])));
        if (auto ok = geometry::usable(std::move(placed))) {
          ctx.warnings.add(Code::RectangularGeometryUsed, id);
          return ok;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Kind from an AdjacentSpaceId's own surfaceType. Air, Shade and unknown types give none, so the
// normal decides.
std::optional<SurfaceKind> kind_of(std::string_view t) noexcept {
  if (t == "ExteriorWall" || t == "InteriorWall" || t == "UndergroundWall") return SurfaceKind::Wall;
  if (t == "Roof" || t == "Ceiling" || t == "UndergroundCeiling") return SurfaceKind::Roof;
  if (t == "SlabOnGrade" || t == "RaisedFloor" || t == "ExposedFloor" || t == "InteriorFloor" ||
      t == "UndergroundSlab")
    return SurfaceKind::Floor;
  return std::nullopt;
}

SurfaceKind kind_from_normal(const geom::Vec3& n) noexcept {
  // 0.7071… is cos 45°: a normal within 45° of straight up is a roof, and within 45° of straight
  // down a floor. So (0, 0.6, 0.8) is a roof and (0.8, 0, 0.6) a wall.
  if (n[2] >= 0.7071067811865476) return SurfaceKind::Roof;
  if (n[2] <= -0.7071067811865476) return SurfaceKind::Floor;
  return SurfaceKind::Wall;
}

void read_surfaces(Ctx& ctx, dom::Node campus, const std::vector<SpaceIn>& spaces, const SpaceIndex& index,
                   const values::Thermal& thermal, Read& out) {
  struct Entry {
    std::size_t zone;
    std::optional<std::string_view> type;
  };
  // Reused across surfaces and cleared for each one, keeping its allocation.
  std::vector<Entry> valid;
  for (dom::Node s = dom::child(campus, "Surface"); s; s = dom::next_named(s, "Surface")) {
    const std::string_view id = s.attribute("id").value_or(std::string_view());
    const auto surface_type = s.attribute("surfaceType");
    const TypeRow row = type_row(surface_type);
    if (row.cls == Class::Ignored) {
      ctx.warnings.add(Code::SurfaceIgnored, id);
      continue;
    }
    auto polygon = surface_polygon(ctx, s, id);
    if (!polygon) {
      ctx.warnings.add(Code::SurfaceNoGeometry, id);
      continue;
    }
    if (row.cls == Class::Shade) {
      if (dom::child(s, "AdjacentSpaceId")) ctx.warnings.add(Code::ShadeWithSpace, id);
      out.shades.push_back(std::move(*polygon));
      continue;
    }
    // surface_polygon returns only polygons that geom::newell accepted, so the vector area is
    // present.
    const auto va = *geom::newell(*polygon);
    valid.clear();
    std::size_t named = 0;
    for (dom::Node a = dom::child(s, "AdjacentSpaceId"); a; a = dom::next_named(a, "AdjacentSpaceId")) {
      const std::string_view ref = a.attribute("spaceIdRef").value_or(std::string_view());
      auto it = index.find(ref);
      // A dangling reference does not count toward named.
      if (it == index.end()) {
        ctx.warnings.add(Code::AdjacencyDangling, id);
        continue;
      }
      // Only the first two valid entries are used; the rest are counted.
      if (++named <= 2) valid.push_back(Entry{it->second, a.attribute("surfaceType")});
    }
    // No side can be made when every AdjacentSpaceId dangles or none is present.
    if (named == 0) {
      ctx.warnings.add(Code::SurfaceNoSpace, id);
      continue;
    }
    if (named >= 3) ctx.warnings.add(Code::SurfaceTooManySpaces, id);
    // Two entries naming one space would make a surface between a zone and itself, so the surface
    // is dropped.
    if (valid.size() == 2 && valid[0].zone == valid[1].zone) {
      ctx.warnings.add(Code::SurfaceSameSpace, id);
      continue;
    }
    auto construction = values::construction_ref(ctx, thermal, s, id);
    // Only the exact value "true" counts as exposed.
    const bool exposed = s.attribute("exposedToSun") == std::optional<std::string_view>("true");
    auto ref = dom::reference(s);

    Host host;
    host.element = s;
    host.normal = va.normal;
    host.area = va.area;
    auto make_side = [&](std::size_t zone) {
      Side side;
      side.id = std::string(id);
      // Each side takes its own copy; the host receives the original polygon at the end.
      side.polygon = *polygon;
      side.ref = ref;
      side.construction = construction;
      side.zone = zone;
      side.normal = va.normal;
      side.area = va.area;
      return side;
    };
    auto typed_kind = [](std::optional<std::string_view> t) -> std::optional<SurfaceKind> {
      return t ? kind_of(*t) : std::nullopt;
    };
    if (valid.size() == 1) {
      Side side = make_side(valid[0].zone);
      // An interior surface with only one space has no neighbour to pair with, so it becomes an
      // adiabatic side.
      if (row.cls == Class::Interior) {
        ctx.warnings.add(Code::AdjacencyOneSided, id);
        if (exposed) ctx.warnings.add(Code::ExposedToSun, id);
        side.boundary = Boundary::Adiabatic;
        side.kind = typed_kind(valid[0].type).value_or(kind_from_normal(va.normal));
      } else {
        // For one-space exterior surfaces, exposure is reported only when the boundary is the
        // ground.
        if (exposed && row.boundary == Boundary::Ground) ctx.warnings.add(Code::ExposedToSun, id);
        side.kind = row.kind;
        side.boundary = row.boundary;
      }
      host.sides[0] = out.sides.size();
      host.side_count = 1;
      out.sides.push_back(std::move(side));
    } else {
      // An exterior surface that names two spaces is still shared between them, with a warning.
      if (row.cls == Class::Exterior) ctx.warnings.add(Code::ExteriorTwoSpaces, id);
      if (exposed) ctx.warnings.add(Code::ExposedToSun, id);
      const std::size_t za = valid[0].zone, zb = valid[1].zone;
      Side a = make_side(za);
      a.adjacent_zone = zb;
      a.pair = std::string(id);
      a.kind = typed_kind(valid[0].type).value_or(kind_from_normal(va.normal));
      // Side a faces zone b. It is Unconditioned only when b is explicitly unconditioned; an
      // unknown condition counts as Surface.
      a.boundary = spaces[zb].conditioned == std::optional<bool>(false) ? Boundary::Unconditioned : Boundary::Surface;
      Side b = make_side(zb);
      b.id += "#2";
      b.adjacent_zone = za;
      b.pair = std::string(id);
      // Reversing the loop flips its winding, so b's polygon faces its negated normal.
      b.polygon.assign(polygon->rbegin(), polygon->rend());
      b.normal = geom::neg(va.normal);
      b.kind = typed_kind(valid[1].type).value_or(kind_from_normal(b.normal));
      b.boundary = spaces[za].conditioned == std::optional<bool>(false) ? Boundary::Unconditioned : Boundary::Surface;
      // Indices are taken before push_back, so they are the positions the two sides are about to
      // occupy.
      host.sides[0] = out.sides.size();
      host.sides[1] = out.sides.size() + 1;
      host.side_count = 2;
      out.sides.push_back(std::move(a));
      out.sides.push_back(std::move(b));
    }
    host.polygon = std::move(*polygon);
    out.hosts.push_back(std::move(host));
  }
}

}  // namespace ql_geo::analytical::gbxml::surfaces
