#include "ql_geodata/buildings/tiles/tiles.hpp"

#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_geo/project/project.hpp"

namespace ql_geodata::buildings::tiles {

namespace {

using ql_base::json::Value;
using ql_geodata::tiles::Rect;
using ql_geodata::tiles::Tile;

// The normalised features and their envelopes, computed once per call.
struct Normalised {
  Value document;                      // keeps the features alive
  std::vector<const Value*> features;
  std::vector<std::optional<Rect>> envelopes;
};

std::expected<Normalised, AssignExtrudeError> normalise(Value fc, std::string_view source) {
  auto doc = normalize(std::move(fc), source);
  if (!doc) return std::unexpected(AssignExtrudeError{AssignExtrudeError::Kind::Normalize, {}, doc.error(), {}, {}});
  Normalised out{std::move(*doc), {}, {}};
  const Value* features = out.document.find("features");
  const auto& list = features->as_array();
  out.features.reserve(list.size());
  out.envelopes.reserve(list.size());
  for (const Value& f : list) {
    out.features.push_back(&f);
    out.envelopes.push_back(ql_geodata::tiles::feature_envelope(f));
  }
  return out;
}

bool meets(const Rect& tile, const Rect& env) {
  return tile[0] <= env[2] && tile[1] <= env[3] && env[0] <= tile[2] && env[1] <= tile[3];
}

// What one rectangle's buildings add to the text: 2 bytes, then per building 48 bytes, its id,
// 16 bytes per coordinate value and 7 per index value.
std::size_t estimate(const ql_geo::extrude::Extruded& e) {
  std::size_t n = 2;
  for (const auto& b : e.buildings)
    n += 48 + b.id.size() + 16 * b.mesh.coordinates.size() + 7 * b.mesh.indices.size();
  return n;
}

std::expected<std::string, AssignExtrudeError> run(Value fc, std::string_view source,
                                                   const std::vector<Tile>& rectangles, double default_height,
                                                   bool with_attributes) {
  auto norm = normalise(std::move(fc), source);
  if (!norm) return std::unexpected(std::move(norm.error()));
  std::string out = "{";
  std::vector<const Value*> taken;
  for (std::size_t r = 0; r < rectangles.size(); ++r) {
    const Tile& tile = rectangles[r];
    taken.clear();
    for (std::size_t i = 0; i < norm->features.size(); ++i)
      if (norm->envelopes[i] && meets(tile.bbox, *norm->envelopes[i])) taken.push_back(norm->features[i]);
    const auto frame = ql_geo::project::LocalFrame::at(tile.bbox[0], tile.bbox[1]);
    auto built = ql_geo::extrude::extrude_selected(taken, frame, default_height);
    if (!built)
      return std::unexpected(
          AssignExtrudeError{AssignExtrudeError::Kind::Extrude, {}, {}, tile.id, std::move(built.error())});
    out.reserve(out.size() + estimate(*built) + ql_base::json::escaped_size(tile.id) + 32);
    if (r) out += ',';
    ql_base::json::push_string(out, tile.id);
    out += ':';
    if (with_attributes)
      ql_geo::extrude::append_with_attributes(out, *built);
    else
      ql_geo::extrude::append_meshes(out, *built);
  }
  out += '}';
  return out;
}

std::expected<std::vector<Tile>, AssignExtrudeError> read_tiles(const Value& tiles, std::string_view operation) {
  auto rects = ql_geodata::tiles::parse_tiles(tiles, operation);
  if (!rects) return std::unexpected(AssignExtrudeError{AssignExtrudeError::Kind::Tiles, rects.error(), {}, {}, {}});
  return std::move(*rects);
}

}  // namespace

std::string AssignExtrudeError::message() const {
  switch (kind) {
    case Kind::Tiles: return tiles->message();
    case Kind::Normalize: return normalize->message();
    case Kind::Extrude: return "tile " + tile_id + ": " + extrude->message();
  }
  return {};
}

std::expected<std::string, AssignExtrudeError> assign_and_extrude_bytes(Value fc, std::string_view source,
                                                                        const Value& tiles, double default_height) {
  auto rects = read_tiles(tiles, kMeshesOperation);
  if (!rects) return std::unexpected(std::move(rects.error()));
  return run(std::move(fc), source, *rects, default_height, false);
}

std::expected<std::string, AssignExtrudeError> assign_and_extrude_with_attributes(Value fc, std::string_view source,
                                                                                  const std::vector<Tile>& rectangles,
                                                                                  double default_height) {
  return run(std::move(fc), source, rectangles, default_height, true);
}

std::expected<std::string, AssignExtrudeError> assign_and_extrude_with_attributes_json(Value fc,
                                                                                       std::string_view source,
                                                                                       const Value& tiles,
                                                                                       double default_height) {
  auto rects = read_tiles(tiles, kAttributesOperation);
  if (!rects) return std::unexpected(std::move(rects.error()));
  return assign_and_extrude_with_attributes(std::move(fc), source, *rects, default_height);
}

}  // namespace ql_geodata::buildings::tiles
