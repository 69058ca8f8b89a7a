#include "ql_geo/extrude/extrude.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::extrude {

namespace {

using ql_base::json::Kind;
using ql_base::json::Object;
using ql_base::json::Value;

// The id text of one candidate, or nothing when the candidate does not qualify.
std::optional<std::string> id_text(const Value* v) {
  if (v == nullptr) return std::nullopt;
  std::string out;
  switch (v->kind()) {
    case Kind::U64: ql_base::numtext::push_u64(out, v->as_u64()); return out;
    case Kind::I64: ql_base::numtext::push_i64(out, v->as_i64()); return out;
    case Kind::F64: ql_base::numtext::push_rendered(out, v->as_f64()); return out;
    case Kind::String:
      if (v->as_string().empty()) return std::nullopt;
      return v->as_string();
    default: return std::nullopt;
  }
}

Value copied(const Value* props, std::string_view key) {
  if (props == nullptr) return Value(nullptr);
  const Value* v = props->find(key);
  return v == nullptr ? Value(nullptr) : *v;
}

void push_number(std::string& out, double x) {
  if (std::isfinite(x))
    ql_base::numtext::push_rendered(out, x);
  else
    out += "null";
}

void write_mesh(std::string& out, const Built& b) {
  out += "{\"mesh_id\":";
  ql_base::numtext::push_u64(out, b.mesh_id);
  out += ",\"coordinates\":[";
  for (std::size_t i = 0; i < b.mesh.coordinates.size(); ++i) {
    if (i) out += ',';
    push_number(out, b.mesh.coordinates[i]);
  }
  out += "],\"indices\":[";
  for (std::size_t i = 0; i < b.mesh.indices.size(); ++i) {
    if (i) out += ',';
    ql_base::numtext::push_u64(out, b.mesh.indices[i]);
  }
  out += "]}";
}

// Room for the whole text, so it is sized once: each coordinate at most 24 bytes with its comma,
// each index at most 11.
std::size_t size_estimate(const Extruded& e) {
  std::size_t n = 64;
  for (const Built& b : e.buildings)
    n += 64 + ql_base::json::escaped_size(b.id) + 24 * b.mesh.coordinates.size() + 11 * b.mesh.indices.size();
  return n;
}

// {id: value, ...} over the buildings in mesh order, each value written by `value`.
template <typename F>
void write_by_id(std::string& out, const Extruded& e, F&& value) {
  out += '{';
  bool first = true;
  for (const Built& b : e.buildings) {
    if (!first) out += ',';
    first = false;
    ql_base::json::push_string(out, b.id);
    out += ':';
    value(b);
  }
  out += '}';
}

void write_meshes_into(std::string& out, const Extruded& e) {
  write_by_id(out, e, [&](const Built& b) { write_mesh(out, b); });
}

}  // namespace

std::string ExtrudeError::message() const {
  switch (kind) {
    case Kind::Shape: return "footprint input must be a FeatureCollection object with a `features` array";
    case Kind::Origin: {
      std::string out = "extrusion origin must be a finite lon/lat pair, got (";
      ql_base::numtext::push_plain_decimal(out, lon);
      out += ", ";
      ql_base::numtext::push_plain_decimal(out, lat);
      out += ')';
      return out;
    }
    case Kind::Footprint: return "footprint " + id + ": " + reason;
  }
  return {};
}

std::string building_id(const Value& feature, std::size_t n) {
  if (feature.is_object()) {
    const Value* props = feature.find("properties");
    if (props != nullptr && props->is_object()) {
      if (auto s = id_text(props->find("source_id"))) return std::move(*s);
      if (auto s = id_text(props->find("id"))) return std::move(*s);
    }
    if (auto s = id_text(feature.find("id"))) return std::move(*s);
  }
  return "unknown-" + std::to_string(n);
}

// The per-building bookkeeping of one extrusion: features are added one at a time, ids merged
// through a hash map, the order of first meeting kept in the result.
class Builder {
 public:
  Builder(const project::LocalFrame& frame, double default_height) : frame_(frame), default_height_(default_height) {}

  // Adds one feature at position p of its list; the footprint error when its prism fails.
  std::optional<ExtrudeError> add(const Value& feature, std::size_t p) {
    if (!feature.is_object()) return std::nullopt;
    const Value* geometry = feature.find("geometry");
    if (geometry == nullptr || geometry->is_null()) return std::nullopt;
    const Value* props = feature.find("properties");
    if (props != nullptr && !props->is_object()) props = nullptr;
    double height = default_height_;
    if (props != nullptr)
      if (const Value* h = props->find("height"); h != nullptr && h->is_number() && h->to_double() > 0)
        height = h->to_double();
    // A non-positive, NaN or infinite height builds nothing: an infinite prism has no coordinates
    // a mesh could hold.
    if (!(height > 0) || !std::isfinite(height)) return std::nullopt;

    const std::vector<mesh::Rings> polygons = mesh::polygon_rings(*geometry);
    if (polygons.empty()) return std::nullopt;
    std::string id = building_id(feature, p);
    auto [it, fresh] = index_.try_emplace(id, out_.buildings.size());
    if (fresh) {
      Object row;
      row.reserve(4);
      row.push_back({"height", Value(height)});
      row.push_back({"min_height", copied(props, "min_height")});
      row.push_back({"num_floors", copied(props, "num_floors")});
      row.push_back({"source_id", copied(props, "source_id")});
      out_.buildings.push_back(
          Built{std::move(id), {}, Value(std::move(row)), static_cast<std::uint32_t>(out_.buildings.size())});
    }
    Built& b = out_.buildings[it->second];
    for (const mesh::Rings& rings : polygons)
      if (auto failure = mesh::append_prism(b.mesh, rings, frame_, height))
        return ExtrudeError{ExtrudeError::Kind::Footprint, 0, 0, b.id, std::string(*failure)};
    return std::nullopt;
  }

  void clear() {
    out_.buildings.clear();
    index_.clear();
  }
  Extruded take() { return std::move(out_); }

 private:
  project::LocalFrame frame_;
  double default_height_;
  Extruded out_;
  std::unordered_map<std::string, std::size_t> index_;  // id -> position in out_.buildings
};

std::expected<Extruded, ExtrudeError> extrude_selected(std::span<const Value* const> features,
                                                       const project::LocalFrame& frame, double default_height) {
  Builder builder(frame, default_height);
  for (std::size_t p = 0; p < features.size(); ++p)
    if (auto failure = builder.add(*features[p], p)) return std::unexpected(std::move(*failure));
  return builder.take();
}

std::expected<std::string, std::string> extrude_text(std::string_view text, double origin_lon, double origin_lat,
                                                     double default_height, bool with_attributes) {
  const bool origin_ok = std::isfinite(origin_lon) && std::isfinite(origin_lat);
  Builder builder(project::LocalFrame::at(origin_ok ? origin_lon : 0.0, origin_ok ? origin_lat : 0.0),
                  default_height);
  std::size_t position = 0;
  std::optional<ExtrudeError> failure;
  auto restart = [&] {
    builder.clear();
    position = 0;
    failure.reset();
  };
  auto each = [&](Value&& feature) {
    if (!origin_ok) return false;
    failure = builder.add(feature, position++);
    return !failure.has_value();
  };
  auto shape = ql_base::json::stream_member_array(text, "features", restart, each);
  if (!shape) return std::unexpected(shape.error().message());
  if (!origin_ok) return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}}.message());
  if (*shape == ql_base::json::MemberShape::NotObject || *shape == ql_base::json::MemberShape::Other)
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}}.message());
  if (*shape != ql_base::json::MemberShape::Array) builder.clear();
  if (failure) return std::unexpected(failure->message());
  const Extruded e = builder.take();
  return with_attributes ? write_with_attributes(e) : write_meshes(e);
}

std::expected<Extruded, ExtrudeError> footprints_to_dotbim_parts_with_attributes(std::span<const Value> features,
                                                                                 double origin_lon, double origin_lat,
                                                                                 double default_height) {
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}});
  std::vector<const Value*> all;
  all.reserve(features.size());
  for (const Value& f : features) all.push_back(&f);
  return extrude_selected(all, project::LocalFrame::at(origin_lon, origin_lat), default_height);
}

std::expected<Extruded, ExtrudeError> extrude_document(const Value& top, double origin_lon, double origin_lat,
                                                       double default_height) {
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(ExtrudeError{ExtrudeError::Kind::Origin, origin_lon, origin_lat, {}, {}});
  if (!top.is_object()) return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}});
  const Value* features = top.find("features");
  if (features == nullptr || features->is_null())
    return footprints_to_dotbim_parts_with_attributes({}, origin_lon, origin_lat, default_height);
  if (!features->is_array()) return std::unexpected(ExtrudeError{ExtrudeError::Kind::Shape, 0, 0, {}, {}});
  return footprints_to_dotbim_parts_with_attributes(features->as_array(), origin_lon, origin_lat, default_height);
}

std::string write_meshes(const Extruded& e) {
  std::string out;
  out.reserve(size_estimate(e));
  write_meshes_into(out, e);
  return out;
}

void append_meshes(std::string& out, const Extruded& e) { write_meshes_into(out, e); }

std::string write_with_attributes(const Extruded& e) {
  std::string out;
  std::size_t rows = 0;
  for (const Built& b : e.buildings) rows += 2 * ql_base::json::escaped_size(b.id) + 128;
  out.reserve(size_estimate(e) + rows);
  append_with_attributes(out, e);
  return out;
}

void append_with_attributes(std::string& out, const Extruded& e) {
  out += "{\"meshes\":";
  write_meshes_into(out, e);
  out += ",\"attributes\":";
  write_by_id(out, e, [&](const Built& b) { ql_base::json::write_plain(out, b.attributes); });
  out += '}';
}

}  // namespace ql_geo::extrude
