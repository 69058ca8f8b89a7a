#include "ql_geo/tessellate/tessellate.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_geo/earcut/earcut.hpp"
#include "ql_schemas/dotbim/flat_mesh.hpp"

namespace ql_geo::tessellate {

namespace {

using ql_base::json::Array;
using ql_base::json::Value;

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;

const Value* geometry_coordinates(const Value& feature) {
  const Value* g = feature.find("geometry");
  return g == nullptr ? nullptr : g->find("coordinates");
}

const Array* features_of(const Value& layer) {
  const Value* f = layer.find("features");
  return f != nullptr && f->is_array() ? &f->as_array() : nullptr;
}

}  // namespace

std::string TessellateError::message() const {
  if (kind == Kind::Triangulation) return "layer " + layer + ": earcut failed: " + message_text;
  return "layer " + layer + ": " + message_text;
}

TessellateError bad(std::string_view layer, std::string_view message) {
  return {TessellateError::Kind::Malformed, std::string(layer), std::string(message)};
}

void scan_min(const Value& value, double& min_x, double& min_y) {
  // An explicit stack: the depth is the reader's (at most 127), but no recursion is needed.
  std::vector<const Value*> stack{&value};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (!v->is_array() || v->as_array().empty()) continue;
    const Array& a = v->as_array();
    if (a[0].is_number()) {
      if (a.size() >= 2 && a[1].is_number()) {
        const double x = a[0].to_double(), y = a[1].to_double();
        if (x < min_x) min_x = x;
        if (y < min_y) min_y = y;
      }
      continue;
    }
    for (std::size_t i = a.size(); i-- > 0;) stack.push_back(&a[i]);
  }
}

std::expected<Rings, TessellateError> parse_rings(std::string_view layer, const Value& value) {
  if (!value.is_array()) return std::unexpected(bad(layer, "Polygon coordinates not an array"));
  Rings rings;
  rings.reserve(value.as_array().size());
  for (const Value& ring : value.as_array()) {
    if (!ring.is_array()) return std::unexpected(bad(layer, "ring is not an array"));
    auto& out = rings.emplace_back();
    out.reserve(ring.as_array().size());
    for (const Value& p : ring.as_array()) {
      if (!p.is_array()) return std::unexpected(bad(layer, "position is not an array"));
      const Array& a = p.as_array();
      if (a.size() < 2 || !a[0].is_number() || !a[1].is_number())
        return std::unexpected(bad(layer, "non-numeric position"));
      out.emplace_back(a[0].to_double(), a[1].to_double());
    }
  }
  return rings;
}

namespace {

// One layer as the document gives it: its polygons read (up to the first malformed one) and the
// least coordinates of its features, which feed the frame shared by all layers.
struct LayerWork {
  std::string id;
  std::vector<Rings> polygons;
  std::optional<TessellateError> failure;
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();

  void reset() {
    polygons.clear();
    failure.reset();
    min_x = min_y = std::numeric_limits<double>::infinity();
  }

  void add_feature(const Value& f) {
    if (const Value* c = geometry_coordinates(f)) scan_min(*c, min_x, min_y);
    if (failure || !f.is_object()) return;
    const Value* g = f.find("geometry");
    if (g == nullptr || !g->is_object()) return;
    const Value* t = g->find("type");
    const std::string_view type = t != nullptr && t->is_string() ? std::string_view(t->as_string()) : "";
    const Value* coordinates = g->find("coordinates");
    if (coordinates == nullptr) return;
    if (type == "MultiPolygon") {
      if (!coordinates->is_array()) {
        failure = bad(id, "MultiPolygon coordinates not an array");
        return;
      }
      for (const Value& member : coordinates->as_array()) {
        auto rings = parse_rings(id, member);
        if (!rings) {
          failure = std::move(rings.error());
          return;
        }
        polygons.push_back(std::move(*rings));
      }
    } else if (type == "Polygon") {
      auto rings = parse_rings(id, *coordinates);
      if (!rings) {
        failure = std::move(rings.error());
        return;
      }
      polygons.push_back(std::move(*rings));
    }
  }
};

std::expected<std::string, TessellateError> write_layers(const std::vector<LayerWork>& layers) {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  for (const LayerWork& l : layers) {
    if (l.min_x < min_x) min_x = l.min_x;
    if (l.min_y < min_y) min_y = l.min_y;
  }
  // Sized once: per position three coordinates of at most 24 bytes and at most three indices of 11.
  std::size_t size = 2;
  for (const LayerWork& l : layers) {
    size += 8 + ql_base::json::escaped_size(l.id);
    for (const Rings& rings : l.polygons) {
      size += 48;
      for (const auto& ring : rings) size += ring.size() * (3 * 24 + 3 * 11);
    }
  }
  std::string out;
  out.reserve(size);
  out += '{';
  bool first_layer = true;
  for (const LayerWork& layer : layers) {
    const std::string& id = layer.id;
    if (layer.failure) return std::unexpected(*layer.failure);
    if (!first_layer) out += ',';
    first_layer = false;
    ql_base::json::push_string(out, id);
    out += ":[";
    if (!layer.polygons.empty()) {
      if (!std::isfinite(min_x) || !std::isfinite(min_y)) return std::unexpected(bad(id, "no finite coordinates in layer"));
      const double lon0 = min_x * kDegToRad, lat0 = min_y * kDegToRad;
      const double c = std::cos(lat0);
      for (std::size_t k = 0; k < layer.polygons.size(); ++k) {
        const Rings& rings = layer.polygons[k];
        if (rings.empty()) return std::unexpected(bad(id, "empty polygon ring"));
        std::vector<double> xy;
        std::vector<std::uint32_t> holes;
        for (std::size_t r = 0; r < rings.size(); ++r) {
          if (r > 0) holes.push_back(static_cast<std::uint32_t>(xy.size() / 2));
          for (const auto& [lon, lat] : rings[r]) {
            xy.push_back(((lon * kDegToRad) - lon0) * kEarthRadius * c);
            xy.push_back(((lat * kDegToRad) - lat0) * kEarthRadius);
          }
        }
        if (xy.empty()) return std::unexpected(bad(id, "empty polygon ring"));
        auto triangles = earcut::triangulate(xy, holes);
        if (!triangles)
          return std::unexpected(TessellateError{TessellateError::Kind::Triangulation, id,
                                                 std::string(earcut::message(triangles.error()))});
        ql_schemas::dotbim::FlatMesh mesh;
        mesh.coordinates.reserve(xy.size() / 2 * 3);
        for (std::size_t v = 0; v < xy.size(); v += 2) mesh.coordinates.insert(mesh.coordinates.end(), {xy[v], xy[v + 1], 0.0});
        mesh.indices = std::move(*triangles);
        if (k) out += ',';
        ql_schemas::dotbim::write(out, mesh);
      }
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

std::expected<std::string, TessellateError> layers_to_dotbim(const Value& document) {
  std::vector<LayerWork> layers;
  layers.reserve(document.as_object().size());
  for (const auto& member : document.as_object()) {
    LayerWork& work = layers.emplace_back();
    work.id = member.key;
    if (const Array* features = features_of(member.value))
      for (const Value& f : *features) work.add_feature(f);
  }
  return write_layers(layers);
}

std::expected<std::string, std::string> layers_to_dotbim_text(std::string_view text) {
  ql_base::json::PullReader r(text);
  if (auto e = r.begin_object(); !e) return std::unexpected(e.error().message());
  // The members first, each layer's value as its source text: a name given twice keeps its first
  // place and its last value, as the tree reader has it.
  std::vector<std::pair<std::string, std::string_view>> members;
  std::unordered_map<std::string, std::size_t> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    std::string name(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(raw.error().message());
    auto [it, fresh] = seen.try_emplace(name, members.size());
    if (fresh)
      members.emplace_back(std::move(name), *raw);
    else
      members[it->second].second = *raw;
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error().message());

  std::vector<LayerWork> layers(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    LayerWork& work = layers[k];
    work.id = std::move(members[k].first);
    auto shape = ql_base::json::stream_member_array(
        members[k].second, "features", [&] { work.reset(); },
        [&](Value&& feature) {
          work.add_feature(feature);
          return true;
        });
    // The text was read whole above, so a fault here would be the reader's own.
    if (!shape) return std::unexpected(shape.error().message());
  }
  auto out = write_layers(layers);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

}  // namespace ql_geo::tessellate
