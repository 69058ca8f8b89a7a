#include "ql_geo/tessellate/tessellate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include "ql_base/json/list_rewrite.hpp"
#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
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

  // Takes in what a later part of the same layer's feature list gave, as if its features had
  // been added here one by one.
  void absorb(LayerWork&& later) {
    min_x = std::min(min_x, later.min_x);
    min_y = std::min(min_y, later.min_y);
    if (failure) return;
    for (Rings& r : later.polygons) polygons.push_back(std::move(r));
    failure = std::move(later.failure);
  }
};

// The shared frame: about the least longitude and latitude of every layer.
struct Frame {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double lon0 = 0, lat0 = 0, c = 1;
};

Frame frame_of(const std::vector<LayerWork>& layers) {
  Frame f;
  for (const LayerWork& l : layers) {
    if (l.min_x < f.min_x) f.min_x = l.min_x;
    if (l.min_y < f.min_y) f.min_y = l.min_y;
  }
  f.lon0 = f.min_x * kDegToRad;
  f.lat0 = f.min_y * kDegToRad;
  f.c = std::cos(f.lat0);
  return f;
}

// One polygon's flat mesh appended to `out`, or the layer's error.
std::optional<TessellateError> write_polygon(std::string& out, const Rings& rings, const Frame& f,
                                             const std::string& id) {
  if (rings.empty()) return bad(id, "empty polygon ring");
  std::vector<double> xy;
  std::vector<std::uint32_t> holes;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (r > 0) holes.push_back(static_cast<std::uint32_t>(xy.size() / 2));
    for (const auto& [lon, lat] : rings[r]) {
      xy.push_back(((lon * kDegToRad) - f.lon0) * kEarthRadius * f.c);
      xy.push_back(((lat * kDegToRad) - f.lat0) * kEarthRadius);
    }
  }
  if (xy.empty()) return bad(id, "empty polygon ring");
  auto triangles = earcut::triangulate(xy, holes);
  if (!triangles)
    return TessellateError{TessellateError::Kind::Triangulation, id, earcut::describe(triangles.error(), xy.size() / 2)};
  ql_schemas::dotbim::FlatMesh mesh;
  mesh.coordinates.reserve(xy.size() / 2 * 3);
  for (std::size_t v = 0; v < xy.size(); v += 2) mesh.coordinates.insert(mesh.coordinates.end(), {xy[v], xy[v + 1], 0.0});
  mesh.indices = std::move(*triangles);
  ql_schemas::dotbim::write(out, mesh);
  return std::nullopt;
}

// Polygons are triangulated and written on the pool in runs of about this many positions.
constexpr std::size_t kRunPositions = std::size_t{1} << 14;

// One run of one layer's polygons, written as a piece of the output text.
struct Run {
  std::size_t layer, begin, end;
  std::string text;
  std::optional<TessellateError> failure;
};

// The output document in pieces that give it when joined in order. The first failure is the one
// a layer-by-layer, polygon-by-polygon pass meets first.
std::expected<std::vector<std::string>, TessellateError> write_layers(const std::vector<LayerWork>& layers) {
  const Frame frame = frame_of(layers);
  std::vector<Run> runs;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const LayerWork& l = layers[k];
    if (l.failure) break;  // nothing after it is written
    std::size_t begin = 0, positions = 0;
    for (std::size_t p = 0; p < l.polygons.size(); ++p) {
      for (const auto& ring : l.polygons[p]) positions += ring.size() + 1;
      if (positions >= kRunPositions || p + 1 == l.polygons.size()) {
        runs.push_back(Run{k, begin, p + 1, {}, {}});
        begin = p + 1;
        positions = 0;
      }
    }
  }
  ql_base::parallel::for_each_index(runs.size(), [&](std::size_t i) {
    Run& run = runs[i];
    const LayerWork& l = layers[run.layer];
    std::size_t size = 0;
    for (std::size_t p = run.begin; p < run.end; ++p)
      for (const auto& ring : l.polygons[p]) size += 48 + ring.size() * (3 * 24 + 3 * 11);
    run.text.reserve(size);
    for (std::size_t p = run.begin; p < run.end; ++p) {
      if (p) run.text += ',';
      if (auto failure = write_polygon(run.text, l.polygons[p], frame, l.id)) {
        run.failure = std::move(failure);
        run.text = {};
        return;
      }
    }
  });
  std::vector<std::string> pieces;
  pieces.reserve(2 * layers.size() + runs.size() + 2);
  pieces.emplace_back("{");
  std::size_t next_run = 0;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const LayerWork& layer = layers[k];
    if (layer.failure) return std::unexpected(*layer.failure);
    std::string head = k ? "," : "";
    ql_base::json::push_string(head, layer.id);
    head += ":[";
    pieces.push_back(std::move(head));
    if (!layer.polygons.empty() && (!std::isfinite(frame.min_x) || !std::isfinite(frame.min_y)))
      return std::unexpected(bad(layer.id, "no finite coordinates in layer"));
    for (; next_run < runs.size() && runs[next_run].layer == k; ++next_run) {
      if (runs[next_run].failure) return std::unexpected(std::move(*runs[next_run].failure));
      pieces.push_back(std::move(runs[next_run].text));
    }
    pieces.emplace_back("]");
  }
  pieces.emplace_back("}");
  return pieces;
}


// Features of the layers are read and parsed on the pool in runs of this many.
constexpr std::size_t kFeatureRun = 256;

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
  auto pieces = write_layers(layers);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return ql_base::json::joined(*pieces);
}

std::expected<std::vector<std::string>, std::string> layers_to_dotbim_pieces(std::string_view text) {
  ql_base::json::PullReader r(text);
  if (auto e = r.begin_object(); !e) return std::unexpected(e.error().message());
  // One pass over the text: each layer's feature list kept as the bytes of its features. A name
  // given twice keeps its first place and its last value, as the tree reader has it.
  std::vector<std::string> names;
  std::vector<std::vector<std::string_view>> features;
  std::unordered_map<std::string, std::size_t> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    auto [it, fresh] = seen.try_emplace(std::string(**key), names.size());
    if (fresh) {
      names.push_back(it->first);
      features.emplace_back();
    }
    std::vector<std::string_view>& list = features[it->second];
    list.clear();
    auto shape = ql_base::json::stream_member_array_raw_at(
        r, "features", [&] { list.clear(); },
        [&](std::string_view raw) {
          list.push_back(raw);
          return true;
        });
    if (!shape) return std::unexpected(shape.error().message());
    if (*shape != ql_base::json::MemberShape::Array) list.clear();
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error().message());

  // Runs of features, each read on the pool into a work item of its own, then absorbed into its
  // layer in list order.
  struct FeatureRun {
    std::size_t layer, begin, end;
    LayerWork work;
  };
  std::vector<FeatureRun> runs;
  for (std::size_t k = 0; k < names.size(); ++k)
    for (std::size_t b = 0; b < features[k].size(); b += kFeatureRun)
      runs.push_back(FeatureRun{k, b, std::min(features[k].size(), b + kFeatureRun), {}});
  ql_base::parallel::for_each_index(runs.size(), [&](std::size_t i) {
    FeatureRun& run = runs[i];
    run.work.id = names[run.layer];
    for (std::size_t p = run.begin; p < run.end; ++p) {
      auto feature = ql_base::json::parse(features[run.layer][p]);
      // The reader has already accepted these bytes as part of the whole text.
      if (!feature) std::abort();
      run.work.add_feature(*feature);
    }
  });
  std::vector<LayerWork> layers(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) layers[k].id = std::move(names[k]);
  for (FeatureRun& run : runs) layers[run.layer].absorb(std::move(run.work));
  auto out = write_layers(layers);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

std::expected<std::string, std::string> layers_to_dotbim_text(std::string_view text) {
  auto pieces = layers_to_dotbim_pieces(text);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return ql_base::json::joined(*pieces);
}

}  // namespace ql_geo::tessellate
