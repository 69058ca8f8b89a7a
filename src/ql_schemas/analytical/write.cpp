/*
 * Serialises an AnalyticalModel as one compact JSON object appended to a caller's string.
 * write_json walks the model in a fixed member order, and the small helpers each emit one key and
 * value through an ObjectWriter, skipping any optional member that is empty. Enums go out as fixed
 * lowercase names, and doubles go through number(), which writes null for values that are not
 * finite. Lists are always written, as [] when empty, so every top-level member is present.
 */
#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_schemas/analytical/model.hpp"

namespace ql_schemas::analytical {

namespace {

using ql_base::json::ObjectWriter;

std::string_view name_of(Dimensions d) {
  switch (d) {
    case Dimensions::Internal: return "internal";
    case Dimensions::Centreline: return "centreline";
    case Dimensions::External: return "external";
  }
  // Reached only by a value outside the listed enumerators; an empty name is then passed on.
  return "";
}
std::string_view name_of(SurfaceKind k) {
  switch (k) {
    case SurfaceKind::Wall: return "wall";
    case SurfaceKind::Roof: return "roof";
    case SurfaceKind::Floor: return "floor";
  }
  return "";
}
std::string_view name_of(Boundary b) {
  switch (b) {
    case Boundary::Outdoors: return "outdoors";
    case Boundary::Ground: return "ground";
    case Boundary::Adiabatic: return "adiabatic";
    case Boundary::Surface: return "surface";
    case Boundary::Unconditioned: return "unconditioned";
  }
  return "";
}
std::string_view name_of(OpeningKind k) { return k == OpeningKind::Window ? "window" : "door"; }
std::string_view name_of(GlazingBasis g) {
  return g == GlazingBasis::WholeWindow ? "whole-window" : "centre-of-glass";
}

// JSON has no NaN or infinity, so such values become null while finite ones take the shared
// rendered number text.
void number(std::string& out, double x) {
  if (std::isfinite(x)) ql_base::numtext::push_rendered(out, x);
  else out += "null";
}

// Writes exactly the three coordinates in x, y, z order with no spaces.
void point(std::string& out, const Point& p) {
  out.push_back('[');
  number(out, p[0]);
  out.push_back(',');
  number(out, p[1]);
  out.push_back(',');
  number(out, p[2]);
  out.push_back(']');
}

// An empty polygon gives [], and commas go only between points.
void polygon(std::string& out, const Polygon& poly) {
  out.push_back('[');
  for (std::size_t i = 0; i < poly.size(); ++i) {
    if (i) out.push_back(',');
    point(out, poly[i]);
  }
  out.push_back(']');
}

void text(ObjectWriter& o, std::string_view key, std::string_view value) {
  o.key(key);
  ql_base::json::push_string(o.out, value);
}
// opt_text, num, flag, vec and poly all drop the key as well as the value when the optional is
// empty, so absent members are missing rather than null.
void opt_text(ObjectWriter& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) text(o, key, *value);
}
void num(ObjectWriter& o, std::string_view key, std::optional<double> value) {
  if (value) ql_base::json::write_optional_number(o, key, value);
}
void flag(ObjectWriter& o, std::string_view key, std::optional<bool> value) {
  if (!value) return;
  o.key(key);
  o.out += *value ? "true" : "false";
}
void vec(ObjectWriter& o, std::string_view key, const std::optional<Point>& value) {
  if (!value) return;
  o.key(key);
  point(o.out, *value);
}
void poly(ObjectWriter& o, std::string_view key, const std::optional<Polygon>& value) {
  if (!value) return;
  o.key(key);
  polygon(o.out, *value);
}

// Shared comma placement for every array: write_one appends one element, list adds the brackets
// and separators, so an empty vector gives [].
template <class T, class F>
void list(std::string& out, const std::vector<T>& items, F write_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_one(items[i]);
  }
  out.push_back(']');
}

}  // namespace

void write_json(std::string& out, const AnalyticalModel& m) {
  out.push_back('{');
  // Each object's braces are pushed by hand around a writer built for that object alone, here and
  // in every lambda below.
  ObjectWriter top{out};
  top.key("version");
  ql_base::numtext::push_u64(out, m.version);
  // Any source other than Gbxml is written as "user".
  text(top, "source", m.source == Source::Gbxml ? "gbxml" : "user");
  if (m.dimensions) text(top, "dimensions", name_of(*m.dimensions));
  num(top, "northApplied", m.north_applied);
  top.key("zones");
  // Zones, surfaces, openings and constructions keep their vector order; inside each object the
  // members follow the order of these calls.
  list(out, m.zones, [&](const Zone& z) {
    out.push_back('{');
    ObjectWriter o{out};
    text(o, "id", z.id);
    opt_text(o, "ref", z.ref);
    opt_text(o, "name", z.name);
    num(o, "floorArea", z.floor_area);
    num(o, "volume", z.volume);
    flag(o, "conditioned", z.conditioned);
    num(o, "groundPerimeter", z.ground_perimeter);
    out.push_back('}');
  });
  top.key("surfaces");
  list(out, m.surfaces, [&](const Surface& s) {
    out.push_back('{');
    ObjectWriter o{out};
    text(o, "id", s.id);
    opt_text(o, "ref", s.ref);
    // zone, kind and boundary are always written, so a default-constructed surface still reports
    // wall and outdoors.
    text(o, "zone", s.zone);
    text(o, "kind", name_of(s.kind));
    num(o, "area", s.area);
    vec(o, "normal", s.normal);
    text(o, "boundary", name_of(s.boundary));
    opt_text(o, "adjacentZone", s.adjacent_zone);
    opt_text(o, "pair", s.pair);
    flag(o, "hasExterior", s.has_exterior);
    opt_text(o, "construction", s.construction);
    poly(o, "polygon", s.polygon);
    out.push_back('}');
  });
  top.key("openings");
  list(out, m.openings, [&](const Opening& s) {
    out.push_back('{');
    ObjectWriter o{out};
    text(o, "id", s.id);
    opt_text(o, "ref", s.ref);
    text(o, "zone", s.zone);
    opt_text(o, "surface", s.surface);
    text(o, "kind", name_of(s.kind));
    num(o, "area", s.area);
    vec(o, "normal", s.normal);
    text(o, "boundary", name_of(s.boundary));
    opt_text(o, "adjacentZone", s.adjacent_zone);
    num(o, "u", s.u);
    num(o, "shgc", s.shgc);
    num(o, "vt", s.vt);
    // glazingBasis is an optional enum, so it is named only when present.
    if (s.glazing_basis) text(o, "glazingBasis", name_of(*s.glazing_basis));
    num(o, "frameFraction", s.frame_fraction);
    opt_text(o, "construction", s.construction);
    poly(o, "polygon", s.polygon);
    out.push_back('}');
  });
  top.key("constructions");
  list(out, m.constructions, [&](const Construction& c) {
    out.push_back('{');
    ObjectWriter o{out};
    text(o, "id", c.id);
    num(o, "u", c.u);
    num(o, "r", c.r);
    out.push_back('}');
  });
  top.key("shades");
  // Shades are bare polygons, so each entry is an array of points rather than an object.
  list(out, m.shades, [&](const Polygon& p) { polygon(out, p); });
  top.key("warnings");
  list(out, m.warnings, [&](const std::string& w) { ql_base::json::push_string(out, w); });
  out.push_back('}');
}

}  // namespace ql_schemas::analytical
