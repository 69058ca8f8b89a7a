/*
 * Places client-model tree templates at tree point positions and emits them either as mesh values
 * or as JSON array text. ModelLookup checks each model's triangles once per call. place_tree
 * chooses a model by modelId, scales its template by the tree's height and crown diameter, and
 * shifts it by the point's metre offset from the reference point. convert_points_to_mesh_buffers
 * collects VegetationMesh values. points_to_mesh_pieces instead writes runs of trees straight into
 * text pieces, which points_to_meshes joins. Both hand the work to the worker pool from
 * kParallelFrom trees on.
 */
#include "ql_simprep/vegetation_convert/vegetation_convert.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_simprep::vegetation_convert {

namespace json = ql_base::json;
using vegetation::ModelNotFound;
using vegetation::VegetationError;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;

// A linear scan that returns the first member whose key matches.
const json::Value* find(const json::Object& o, std::string_view key) noexcept {
  for (const auto& m : o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A coordinate: a JSON number, or a text whose trimmed form is number text.
std::optional<double> coordinate(const json::Value& v) {
  if (v.is_number()) return v.to_double();
  // Whitespace is trimmed before parse_decimal, so " 12.5 " reads as 12.5; any value that is
  // neither a number nor a string gives none.
  if (v.is_string()) return ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(v.as_string()));
  return std::nullopt;
}

}  // namespace

const json::Object* properties_of(const json::Value& feature) noexcept {
  if (!feature.is_object()) return nullptr;
  const json::Value* p = find(feature.as_object(), "properties");
  return p && p->is_object() ? &p->as_object() : nullptr;
}

std::pair<double, double> tree_offset(const json::Value& feature, double reference_lon, double reference_lat,
                                      double c0) {
  // Every unusable shape gives (0, 0) rather than failing: a feature that is not an object, no
  // geometry object, coordinates that are not an array of at least two, or entries that are not
  // numeric. Such a tree stands at the reference point.
  if (!feature.is_object()) return {0.0, 0.0};
  const json::Value* g = find(feature.as_object(), "geometry");
  const json::Value* coords = g && g->is_object() ? find(g->as_object(), "coordinates") : nullptr;
  if (!coords || !coords->is_array() || coords->as_array().size() < 2) return {0.0, 0.0};
  const auto lon = coordinate(coords->as_array()[0]);
  const auto lat = coordinate(coords->as_array()[1]);
  if (!lon || !lat) return {0.0, 0.0};
  // The parentheses fix the order of the multiplications. As a worked number, 0.001 degrees of
  // latitude gives about 111.19 m, and the longitude term is further scaled by c0.
  return {(((*lon - reference_lon) * kDegToRad) * kEarthRadius) * c0, ((*lat - reference_lat) * kDegToRad) * kEarthRadius};
}

// by_id_ holds views of the id strings inside models, and models_ is a reference, so the models
// must outlive the lookup. Entry i of faces_ belongs to model i.
ModelLookup::ModelLookup(const vegetation::ClientModels& models) : models_(models) {
  faces_.reserve(models.size());
  by_id_.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    faces_.push_back(vegetation_mesh::template_faces(models[i].second));
    by_id_.emplace(models[i].first, i);  // ids are unique: the reader keeps one member per key
  }
}

std::expected<ModelLookup::Entry, VegetationError> ModelLookup::choose(const json::Object* properties) const {
  // Model 0 is used when properties are absent, hold no modelId, or hold a null modelId.
  std::size_t at = 0;  // the default model
  if (properties) {
    if (const json::Value* id = find(*properties, "modelId")) {
      if (id->is_string()) {
        const auto it = by_id_.find(id->as_string());
        if (it == by_id_.end()) return std::unexpected(VegetationError(ModelNotFound{id->as_string()}));
        at = it->second;
      } else if (!id->is_null()) {
        return std::unexpected(VegetationError(ModelNotFound{json::to_plain(*id)}));
      }
    }
  }
  return Entry{&models_[at].first, &models_[at].second, &faces_[at]};
}

std::expected<PlacedTree, VegetationError> place_tree(const json::Value& feature, const ModelLookup& lookup,
                                                      double reference_lon, double reference_lat, double c0) {
  const json::Object* props = properties_of(feature);
  auto entry = lookup.choose(props);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A template whose triangle check failed fails only the trees that choose it; the stored error
  // is copied out for each of them.
  if (!entry->faces->has_value()) return std::unexpected(entry->faces->error());
  const vegetation::ClientModel& model = *entry->model;
  const auto [h, c] = vegetation::resolve_dims(props, model);
  // The scales are ratios to the template's own dimensions: a 7 m tree on a 3.5 m template gives
  // scale_z = 2.
  const double scale_z = h / model.height;
  const double scale_xy = c / model.crown_diameter;

  const auto [tx, ty] = tree_offset(feature, reference_lon, reference_lat, c0);

  PlacedTree out;
  const auto& t = model.coordinates;
  out.vertices.resize(t.size() / 3);
  for (std::size_t v = 0; v < out.vertices.size(); ++v) {
    const double x = t[3 * v] * scale_xy;
    const double y = t[3 * v + 1] * scale_xy;
    const double z = t[3 * v + 2] * scale_z;
    // Under default rounding, adding 0.0 turns a -0.0 product into +0.0.
    out.vertices[v] = {x + tx, y + ty, z + 0.0};
  }
  out.faces = &**entry->faces;
  // faces points into the lookup and transmissivity into the feature, so neither may be gone while
  // the PlacedTree is used.
  out.transmissivity = props ? find(*props, "transmissivity") : nullptr;
  out.mesh_id = model.mesh_id;
  return out;
}

std::expected<std::vector<vegetation_mesh::VegetationMesh>, VegetationError> convert_points_to_mesh_buffers(
    const std::vector<std::pair<std::string, const json::Value*>>& trees, const vegetation::ClientModels& models,
    double reference_lon, double reference_lat) {
  const ModelLookup lookup(models);
  const double c0 = std::cos(reference_lat * kDegToRad);
  const auto one = [&](std::size_t i) -> std::expected<vegetation_mesh::VegetationMesh, VegetationError> {
    auto placed = place_tree(*trees[i].second, lookup, reference_lon, reference_lat, c0);
    if (!placed) return std::unexpected(std::move(placed.error()));
    vegetation_mesh::VegetationMesh m;
    m.id = trees[i].first;
    m.coordinates = std::move(placed->vertices);
    // The triangles are copied, since the lookup they point into ends with this call.
    m.faces = *placed->faces;
    if (placed->transmissivity) m.transmissivity = *placed->transmissivity;
    m.mesh_id = placed->mesh_id;
    return m;
  };
  // Below kParallelFrom trees, the loop runs in order and returns the first failing tree's error.
  if (trees.size() >= kParallelFrom) return ql_base::parallel::ordered_map(trees.size(), one);
  std::vector<vegetation_mesh::VegetationMesh> out;
  out.reserve(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    auto m = one(i);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<json::Array, json::Error> parse_array(std::string_view text) {
  json::PullReader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // Peeking at the first token lets a non-array document be refused with the reader's type message
  // before a full parse.
  if (*next != json::Next::Array) return std::unexpected(r.invalid_type("a sequence"));
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(doc->as_array());
}

std::expected<std::vector<std::string>, std::string> points_to_mesh_pieces(std::string_view features_text,
                                                                           std::string_view registry_text,
                                                                           double reference_lon, double reference_lat) {
  auto features = parse_array(features_text);
  if (!features) return std::unexpected(features.error().message());
  auto registry = json::parse(registry_text);
  if (!registry) return std::unexpected(registry.error().message());
  auto models = vegetation::parse_client_models(*registry);
  if (!models) return std::unexpected(models.error().message());
  const ModelLookup lookup(*models);
  const double c0 = std::cos(reference_lat * kDegToRad);
  const std::size_t n = features->size();
  // A run of trees is placed and written into one piece of the array text: "[" opens the first
  // piece, each tree after the first is preceded by ",", and "]" closes the last. Nothing is
  // sized ahead: a piece holds only the text it was given.
  const std::size_t runs = n == 0 ? 1 : (n + kTreesPerPiece - 1) / kTreesPerPiece;
  // With n = 130 there are 3 runs, holding trees 0–63, 64–127 and 128–129. With n = 0 the single
  // run writes "[]".
  const auto run = [&](std::size_t r) -> std::expected<std::string, VegetationError> {
    std::string text;
    if (r == 0) text.push_back('[');
    const std::size_t end = std::min(n, (r + 1) * kTreesPerPiece);
    for (std::size_t i = r * kTreesPerPiece; i < end; ++i) {
      auto placed = place_tree((*features)[i], lookup, reference_lon, reference_lat, c0);
      if (!placed) return std::unexpected(std::move(placed.error()));
      // The comma goes before every tree but the very first, so every piece after the first begins
      // with ','.
      if (i != 0) text.push_back(',');
      // After the first tree of a run, its text size sets the run's reservation. For example, 1000
      // bytes in a run of 64 reserves 1000 * 64 / 8 * 9 + 64 = 72064 bytes, an eighth above the
      // estimate.
      vegetation_mesh::write_mesh_parts(text, placed->mesh_id, placed->vertices, *placed->faces,
                                        placed->transmissivity);
      // Trees of one template write texts of about one size: the run's room is taken once from
      // its first tree instead of by doubling (pages never written are never touched).
      if (i == r * kTreesPerPiece && text.size() < (std::size_t{1} << 20))
        text.reserve(text.size() * (end - i) / 8 * 9 + 64);
    }
    if (r + 1 == runs) text.push_back(']');
    return text;
  };
  std::vector<std::string> pieces;
  if (n >= kParallelFrom) {
    auto all = ql_base::parallel::ordered_map(runs, run);
    if (!all) return std::unexpected(all.error().message());
    pieces = std::move(*all);
  } else {
    pieces.reserve(runs);
    for (std::size_t r = 0; r < runs; ++r) {
      auto t = run(r);
      if (!t) return std::unexpected(t.error().message());
      pieces.push_back(std::move(*t));
    }
  }
  return pieces;
}

std::expected<std::string, std::string> points_to_meshes(std::string_view features_text, std::string_view registry_text,
                                                         double reference_lon, double reference_lat) {
  auto pieces = points_to_mesh_pieces(features_text, registry_text, reference_lon, reference_lat);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  std::size_t total = 0;
  for (const auto& p : *pieces) total += p.size();
  std::string out;
  out.reserve(total);
  // Swapping with an empty string releases each piece right after it is appended, so the pieces
  // and the joined text are never both held in full.
  for (auto& p : *pieces) {
    out.append(p);
    std::string().swap(p);
  }
  return out;
}

}  // namespace ql_simprep::vegetation_convert
