/*
 * Reads the thermal part of a gbXML document into a Thermal record and answers later lookups on
 * it. read_thermal indexes Layer and Material elements by id, turns each Construction into a
 * U-value or a summed resistance, and then fills the id set and the window types. construction_ref
 * and opening_glazing rely on that finished record while surfaces and openings are read. Values
 * are converted to SI units, and each problem is counted in ctx.warnings against the id of the
 * construction or opening concerned instead of stopping the read.
 */
#include "ql_geo/analytical/gbxml/values.hpp"

#include <cstdint>

#include "ql_base/unicode/unicode.hpp"

namespace ql_geo::analytical::gbxml::values {

namespace {

using warnings::Code;

std::optional<double> u_factor(std::string_view unit) noexcept {
  if (unit == "WPerSquareMeterK") return 1.0;
  if (unit == "BtuPerHourSquareFtF") return 5.6782633408;
  return std::nullopt;
}
std::optional<double> r_factor(std::string_view unit) noexcept {
  if (unit == "SquareMeterKPerW") return 1.0;
  if (unit == "HrSquareFtFPerBTU") return 0.1761101836920286;
  return std::nullopt;
}
std::optional<double> conductivity_factor(std::string_view unit) noexcept {
  if (unit == "WPerMeterK") return 1.0;
  if (unit == "WPerCmC") return 100.0;
  if (unit == "BtuPerHourFtF") return 1.7307346664;
  return std::nullopt;
}

using Table = std::unordered_map<std::string_view, dom::Node>;

// A number in its unit: the factor of a known unit (1.0 without one), or none after counting
// an unknown unit against `owner`.
template <class Factor>
std::optional<double> in_unit(Ctx& ctx, const dom::Number& n, Factor factor, std::string_view owner) {
  if (!n.unit) return n.value;
  if (auto f = factor(*n.unit)) return n.value * *f;
  ctx.warnings.add(Code::UnitUnknown, owner);
  return std::nullopt;
}

// The resistance of one material, or none when it makes its construction incomplete. Unknown
// units are counted into `unknown` (their warnings name the construction, added by the caller).
std::optional<double> material_resistance(double doc_length, dom::Node material, std::uint64_t& unknown) {
  // An R-value with a known unit, or with no unit, wins. One with an unknown unit is counted, and
  // the material then falls back to thickness over conductivity, as a material with no R-value
  // does.
  if (auto r = dom::child_number(material, "R-value")) {
    if (!r->unit) return r->value;
    if (auto f = r_factor(*r->unit)) return r->value * *f;
    ++unknown;
  }
  const dom::Node thickness_el = dom::child(material, "Thickness");
  if (!thickness_el) return std::nullopt;
  auto thickness = dom::number_text(thickness_el);
  if (!thickness) return std::nullopt;
  // A Thickness with no unit attribute of its own is read in the document's length unit.
  double length = doc_length;
  if (auto unit = thickness_el.attribute("unit")) {
    if (auto f = units::length(*unit)) length = *f;
    else ++unknown;
  }
  const double t = *thickness * length;
  auto k = dom::child_number(material, "Conductivity");
  if (!k) return std::nullopt;
  double kf = 1.0;
  if (k->unit) {
    auto f = conductivity_factor(*k->unit);
    if (!f) {
      ++unknown;
      return std::nullopt;
    }
    kf = *f;
  }
  // A zero, negative or NaN conductivity leaves the material with no resistance. For example, 0.2
  // m at 0.04 W/(m·K) gives 5.0 m2·K/W.
  if (!(k->value > 0.0)) return std::nullopt;
  return t / (k->value * kf);
}

// A layer as every construction naming it reads it: the resistances of its materials in order up
// to the first that fails, the unknown units met on the way, and whether one failed. Worked out
// once per layer, so a layer named by many LayerIds costs its materials once.
struct LayerValues {
  std::vector<double> resistances;
  std::uint64_t unknown = 0;
  bool incomplete = false;
};

LayerValues layer_values(double doc_length, dom::Node layer, const Table& materials) {
  LayerValues out;
  // A MaterialId with no materialIdRef is skipped. One that names no Material, or a material with
  // no resistance, stops the layer and marks it incomplete, keeping the resistances read before
  // it.
  for (dom::Node m = dom::child(layer, "MaterialId"); m; m = dom::next_named(m, "MaterialId")) {
    auto mref = m.attribute("materialIdRef");
    if (!mref) continue;
    auto material = materials.find(*mref);
    std::optional<double> r;
    if (material != materials.end()) r = material_resistance(doc_length, material->second, out.unknown);
    if (!r) {
      out.incomplete = true;
      break;
    }
    out.resistances.push_back(*r);
  }
  return out;
}

using LayerCache = std::unordered_map<std::string_view, LayerValues>;

ql_schemas::analytical::Construction read_construction(Ctx& ctx, dom::Node c, std::string_view id,
                                                       const Table& layers, const Table& materials,
                                                       LayerCache& cache) {
  ql_schemas::analytical::Construction out{std::string(id), std::nullopt, std::nullopt};
  // A U-value with a known or absent unit ends the read. One with an unknown unit is counted by
  // in_unit, and the layers are used instead.
  if (auto u = dom::child_number(c, "U-value")) {
    if (auto v = in_unit(ctx, *u, u_factor, id)) {
      out.u = v;
      return out;
    }
  }
  double sum = 0.0;
  bool any = false;
  for (dom::Node l = dom::child(c, "LayerId"); l; l = dom::next_named(l, "LayerId")) {
    auto ref = l.attribute("layerIdRef");
    if (!ref) continue;
    auto layer = layers.find(*ref);
    // A layerIdRef that names no Layer makes the whole construction incomplete, so neither u nor r
    // is written.
    if (layer == layers.end()) {
      ctx.warnings.add(Code::ConstructionIncomplete, id);
      return out;
    }
    // The cache key is the Table's own key, a view into the document, so it outlives this call and
    // each layer's materials are worked out once per read_thermal.
    auto cached = cache.find(layer->first);
    if (cached == cache.end())
      cached = cache.emplace(layer->first, layer_values(ctx.length, layer->second, materials)).first;
    const LayerValues& values = cached->second;
    // A cached layer's unknown units are counted again for every construction that uses it, so
    // each count goes under that construction's id.
    ctx.warnings.add_n(Code::UnitUnknown, values.unknown, id);
    if (values.incomplete) {
      ctx.warnings.add(Code::ConstructionIncomplete, id);
      return out;
    }
    for (double r : values.resistances) {
      sum += r;
      any = true;
    }
  }
  // r stays empty when no layer gave a resistance, as with a construction that has no LayerId. Two
  // layers of 2.0 and 0.5 give r = 2.5.
  if (any) out.r = sum;
  return out;
}

}  // namespace

void read_thermal(Ctx& ctx, dom::Node root, Thermal& out) {
  Table layers, materials;
  LayerCache cache;
  for (dom::Node n = root.first_child(); n; n = n.next_sibling()) {
    if (!n.is_element()) continue;
    const std::string_view name = n.local_name();
    if (name != "Layer" && name != "Material") continue;
    // A later element with the same id replaces the earlier one in its table.
    if (auto id = n.attribute("id")) (name == "Layer" ? layers : materials)[*id] = n;
  }
  for (dom::Node c = dom::child(root, "Construction"); c; c = dom::next_named(c, "Construction")) {
    auto id = c.attribute("id");
    if (!id) continue;
    out.constructions.push_back(read_construction(ctx, c, *id, layers, materials, cache));
  }
  // The id set is built only after every construction is pushed, because its views point into the
  // vector's strings, and growing the vector could move them.
  out.construction_ids.reserve(out.constructions.size());
  for (const auto& c : out.constructions) out.construction_ids.insert(c.id);
  for (dom::Node w = dom::child(root, "WindowType"); w; w = dom::next_named(w, "WindowType")) {
    auto id = w.attribute("id");
    if (!id) continue;
    out.window_types[*id] = glazing(ctx, w, *id);
  }
}

Glazing glazing(Ctx& ctx, dom::Node element, std::string_view owner) {
  Glazing g;
  if (auto u = dom::child_number(element, "U-value")) g.u = in_unit(ctx, *u, u_factor, owner);
  dom::Node taken;
  const dom::Node first = dom::child(element, "SolarHeatGainCoeff");
  for (dom::Node s = first; s; s = dom::next_named(s, "SolarHeatGainCoeff")) {
    auto angle = s.attribute("solarIncidentAngle");
    // A coefficient with no angle, or with angle "0" after trimming, is preferred. Failing that,
    // the first SolarHeatGainCoeff is used.
    if (!angle || ql_base::unicode::trim_white_space(*angle) == "0") {
      taken = s;
      break;
    }
  }
  if (!taken) taken = first;
  if (taken) g.shgc = fraction(ctx, taken, owner);
  for (dom::Node t = dom::child(element, "Transmittance"); t; t = dom::next_named(t, "Transmittance")) {
    auto type = t.attribute("type");
    if (type && *type == "Visible") {
      g.vt = fraction(ctx, t, owner);
      break;
    }
  }
  return g;
}

std::optional<double> fraction(Ctx& ctx, dom::Node element, std::string_view owner) {
  auto v = dom::number_text(element);
  if (!v) return std::nullopt;
  auto unit = element.attribute("unit");
  // Percent values above 1 are divided by 100, so 70 gives 0.7. Those of at most 1 are kept as
  // fractions and counted, so 0.7 Percent stays 0.7 and 1 stays 1.
  if (unit && *unit == "Percent") {
    if (*v > 1.0) return *v / 100.0;
    ctx.warnings.add(Code::PercentAsFraction, owner);
  }
  return v;
}

std::optional<std::string> construction_ref(Ctx& ctx, const Thermal& thermal, dom::Node element,
                                            std::string_view owner) {
  auto ref = element.attribute("constructionIdRef");
  if (!ref) return std::nullopt;
  if (thermal.construction_ids.contains(*ref)) return std::string(*ref);
  ctx.warnings.add(Code::ConstructionDangling, owner);
  return std::nullopt;
}

OpeningGlazing opening_glazing(Ctx& ctx, const Thermal& thermal, dom::Node opening, std::string_view id) {
  const Glazing own = glazing(ctx, opening, id);
  std::optional<Glazing> typed;
  if (auto ref = opening.attribute("windowTypeIdRef")) {
    auto it = thermal.window_types.find(*ref);
    if (it != thermal.window_types.end()) typed = it->second;
    else ctx.warnings.add(Code::WindowTypeDangling, id);
  }
  OpeningGlazing g;
  using ql_schemas::analytical::GlazingBasis;
  // Any own U-value or SHGC makes both own values whole-window figures, even if one of them is
  // empty. Only when both are missing are the window type's values used, and they get the
  // centre-of-glass basis only if one of them exists.
  if (own.u || own.shgc) {
    g.u = own.u;
    g.shgc = own.shgc;
    g.basis = GlazingBasis::WholeWindow;
  } else if (typed) {
    g.u = typed->u;
    g.shgc = typed->shgc;
    if (g.u || g.shgc) g.basis = GlazingBasis::CentreOfGlass;
  }
  // Visible transmittance is chosen separately: the opening's own value, else its window type's.
  g.vt = own.vt ? own.vt : (typed ? typed->vt : std::nullopt);
  return g;
}

}  // namespace ql_geo::analytical::gbxml::values
