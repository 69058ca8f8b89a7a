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

// An upper bound of what one rectangle adds to the text (a coordinate takes at most 24 bytes
// with its comma, an index 11), so the whole result is sized once and never copied as it grows.
std::size_t upper_bound(const ql_geo::extrude::Extruded& e, const Tile& tile) {
  std::size_t n = 64 + ql_base::json::escaped_size(tile.id);
  for (const auto& b : e.buildings)
    n += 160 + 3 * ql_base::json::escaped_size(b.id) + 24 * b.mesh.coordinates.size() + 11 * b.mesh.indices.size();
  return n;
}

std::expected<std::string, AssignExtrudeError> run(Value fc, std::string_view source,
                                                   const std::vector<Tile>& rectangles, double default_height,
                                                   bool with_attributes) {
  auto norm = normalise(std::move(fc), source);
  if (!norm) return std::unexpected(std::move(norm.error()));
  // Every rectangle is extruded before anything is written, so the text is sized once.
  std::vector<ql_geo::extrude::Extruded> built_all;
  built_all.reserve(rectangles.size());
  std::size_t size = 2;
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
    size += upper_bound(*built, tile);
    built_all.push_back(std::move(*built));
  }
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t r = 0; r < rectangles.size(); ++r) {
    if (r) out += ',';
    ql_base::json::push_string(out, rectangles[r].id);
    out += ':';
    if (with_attributes)
      ql_geo::extrude::append_with_attributes(out, built_all[r]);
    else
      ql_geo::extrude::append_meshes(out, built_all[r]);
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
