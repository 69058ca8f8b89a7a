/*
 * Turns gbXML bytes into the analytical model in a fixed order. It decodes the text, parses it
 * under the XML limits, requires a gbXML root with a Campus, then reads units and the north
 * azimuth, spaces, thermal values, surfaces, openings and the zone analysis. Spaces and their
 * index must exist before surfaces resolve adjacencies, surfaces before openings find their hosts,
 * and every stage before the one Ctx's warnings are rendered. The north rotation touches only the
 * output: surface, opening and shade coordinates and normals, never what the reading stages see.
 * read_to_json runs read, then sizes the output once before writing JSON.
 */
#include "ql_geo/analytical/gbxml/read.hpp"

#include <cmath>

#include "ql_base/xml/xml.hpp"
#include "ql_geo/analytical/gbxml/openings.hpp"
#include "ql_geo/analytical/gbxml/zones.hpp"
#include "ql_geo/analytical/geom/plane.hpp"

namespace ql_geo::analytical::gbxml {

namespace {

using ql_schemas::analytical::AnalyticalModel;
using ql_schemas::analytical::Dimensions;
using ql_schemas::analytical::Point;
using ql_schemas::analytical::Polygon;
using warnings::Code;

// Every stage is iterative and the tree costs a bounded multiple of the text, so the limits
// only keep a single call's memory in proportion: 2 GiB of text, any depth.
constexpr ql_base::xml::Limits kXmlLimits{std::size_t{1} << 31, std::size_t{1} << 40, std::size_t{1} << 31};

// Rotation about the z axis by the north azimuth. identity skips the arithmetic, so files without
// an azimuth keep their coordinates exactly.
struct Rotation {
  double s = 0.0, c = 1.0;
  bool identity = true;
  Point apply(const Point& p) const noexcept {
    if (identity) return p;
    // With s = sin θ and c = cos θ: x' = x·c + y·s and y' = y·c − x·s. For 90°, (1, 0, z) becomes
    // (0, −1, z) up to rounding.
    return {p[0] * c + p[1] * s, p[1] * c - p[0] * s, p[2]};
  }
  Polygon apply(const geometry::Polygon& poly) const {
    Polygon out;
    out.reserve(poly.size());
    for (const auto& p : poly) out.push_back(apply(p));
    return out;
  }
};

// A missing or unknown SurfaceReferenceLocation leaves the model's dimensions unset.
std::optional<Dimensions> dimensions(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  if (*t == "InteriorSurface") return Dimensions::Internal;
  if (*t == "Centerline") return Dimensions::Centreline;
  if (*t == "ExteriorSurface") return Dimensions::External;
  return std::nullopt;
}

}  // namespace

std::string ReadError::message() const {
  switch (kind) {
    case Kind::NotText:
      return "gbXML is not UTF-8 or UTF-16 text";
    case Kind::NotXml:
      return "gbXML is not well-formed XML: " + detail;
    case Kind::NotGbxml:
      return "not a gbXML document: " + detail;
  }
  // Reached only for a kind value outside the three enumerators.
  return detail;
}

std::expected<AnalyticalModel, ReadError> read(std::string_view bytes) {
  auto text = ql_schemas::analytical::decode(bytes);
  // A decoding failure carries no detail.
  if (!text) return std::unexpected(ReadError{ReadError::Kind::NotText, {}});
  auto doc = ql_base::xml::parse(std::move(*text), kXmlLimits);
  if (!doc) return std::unexpected(ReadError{ReadError::Kind::NotXml, std::move(doc.error())});
  const dom::Node root = doc->root();
  // Compared by local name, so a prefixed gbXML root is accepted.
  if (root.local_name() != "gbXML")
    return std::unexpected(ReadError{ReadError::Kind::NotGbxml, "the root element is not gbXML"});
  const dom::Node campus = dom::child(root, "Campus");
  if (!campus) return std::unexpected(ReadError{ReadError::Kind::NotGbxml, "no Campus element"});

  Ctx ctx;
  // A missing lengthUnit is passed as an empty view. When units::length gives no factor, the
  // length stays 1 metre per unit and the default is counted.
  if (auto f = units::length(root.attribute("lengthUnit").value_or(std::string_view()))) ctx.length = *f;
  else ctx.warnings.add(Code::LengthUnitDefault, {});
  UnitDefaults defaults;
  // An unknown area or volume unit leaves the default empty, so read_spaces drops any value
  // without its own known unit.
  if (auto a = root.attribute("areaUnit")) defaults.area = units::area(*a);
  if (auto v = root.attribute("volumeUnit")) defaults.volume = units::volume(*v);
  double azimuth = 0.0;
  if (const dom::Node location = dom::child(campus, "Location")) {
    // A missing or unreadable azimuth means no rotation and no warning.
    if (auto a = dom::number_text(dom::child(location, "CADModelAzimuth"))) {
      azimuth = *a;
      if (azimuth != 0.0) ctx.warnings.add(Code::NorthRotationApplied, {});
    }
  }
  AnalyticalModel model;
  model.dimensions = dimensions(root.attribute("SurfaceReferenceLocation"));

  const std::vector<SpaceIn> spaces = read_spaces(ctx, campus, defaults);
  const SpaceIndex index = index_spaces(spaces);
  values::Thermal thermal;
  values::read_thermal(ctx, root, thermal);
  surfaces::Read surfaces_read;
  surfaces::read_surfaces(ctx, campus, spaces, index, thermal, surfaces_read);
  const auto openings_in = openings::read_openings(ctx, surfaces_read, thermal);
  // analysis.has_exterior is indexed like surfaces_read.sides, which the output loop relies on.
  zones::Analysis analysis = zones::analyse(ctx, spaces, surfaces_read.sides);
  // Must run before the loop below moves the side ids out, because it reads side.id for each
  // record.
  auto openings_out = openings::output_openings(openings_in, surfaces_read, spaces);

  Rotation rot;
  if (azimuth != 0.0) {
    // kDegree converts the azimuth's degrees to radians.
    const double theta = azimuth * geom::kDegree;
    rot = Rotation{std::sin(theta), std::cos(theta), false};
  }
  model.version = 1;
  model.source = ql_schemas::analytical::Source::Gbxml;
  // The azimuth in degrees as read, 0 when there is none.
  model.north_applied = azimuth;
  model.zones = std::move(analysis.zones);
  model.surfaces.reserve(surfaces_read.sides.size());
  for (std::size_t i = 0; i < surfaces_read.sides.size(); ++i) {
    // Fields are moved out of each side, so surfaces_read.sides must not be read after this loop.
    surfaces::Side& s = surfaces_read.sides[i];
    ql_schemas::analytical::Surface out;
    out.id = std::move(s.id);
    out.ref = std::move(s.ref);
    out.zone = spaces[s.zone].id;
    out.kind = s.kind;
    out.area = s.area;
    out.normal = rot.apply(s.normal);
    out.boundary = s.boundary;
    if (s.adjacent_zone) out.adjacent_zone = spaces[*s.adjacent_zone].id;
    out.pair = std::move(s.pair);
    out.has_exterior = analysis.has_exterior[i];
    out.construction = std::move(s.construction);
    out.polygon = rot.apply(s.polygon);
    model.surfaces.push_back(std::move(out));
  }
  for (auto& o : openings_out) {
    if (o.normal) o.normal = rot.apply(*o.normal);
    // Normals always go through apply, which returns them unchanged for identity. Polygons are
    // walked only when there is a real rotation.
    if (o.polygon && !rot.identity)
      for (auto& p : *o.polygon) p = rot.apply(p);
  }
  model.openings = std::move(openings_out);
  model.constructions = std::move(thermal.constructions);
  model.shades.reserve(surfaces_read.shades.size());
  for (const auto& poly : surfaces_read.shades) model.shades.push_back(rot.apply(poly));
  // Rendered last, so it holds the warnings of every stage.
  model.warnings = ctx.warnings.render();
  return model;
}

std::expected<std::string, ReadError> read_to_json(std::string_view bytes) {
  auto model = read(bytes);
  if (!model) return std::unexpected(std::move(model.error()));
  std::string out;
  // Sized once from the model: a point is at most 3 numbers of 24 bytes and 4 separators.
  std::size_t estimate = 256;
  // The fixed amounts per record cover the fields besides ids and points. Surface ids are counted
  // twice, opening ids once.
  for (const auto& s : model->surfaces) estimate += 256 + s.id.size() * 2 + (s.polygon ? s.polygon->size() * 76 : 0);
  for (const auto& o : model->openings) estimate += 320 + o.id.size() + (o.polygon ? o.polygon->size() * 76 : 0);
  for (const auto& p : model->shades) estimate += 4 + p.size() * 76;
  estimate += (model->zones.size() + model->constructions.size()) * 160;
  for (const auto& w : model->warnings) estimate += w.size() + 8;
  // The estimate only sets the capacity: if it is too small, the text simply grows while
  // write_json appends.
  out.reserve(estimate);
  ql_schemas::analytical::write_json(out, *model);
  return out;
}

}  // namespace ql_geo::analytical::gbxml
