/*
 * Assigns building footprints to rectangles and extrudes each rectangle's share, returning JSON
 * text in pieces. Footprints come either from a parsed collection (normalise) or from per-feature
 * byte spans of the raw text (normalise_spans). Both paths end in a Normalised record whose
 * index() pairs each feature with its envelope. extrude_all then selects features per rectangle by
 * envelope overlap, extrudes each rectangle on the pool, and writes one object keyed by rectangle
 * id. The public entry points differ in the operation name used to read the tiles and in whether
 * attributes are written; failures travel as an AssignExtrudeError tagged with its stage.
 */
#include "ql_geodata/buildings/tiles/tiles.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <utility>

#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/project/project.hpp"

namespace ql_geodata::buildings::tiles {

namespace {

using ql_base::json::Value;
using ql_geodata::tiles::Rect;
using ql_geodata::tiles::Tile;

// The normalised features and their envelopes, computed once per call.
struct Normalised {
  // `features` points into this vector, so it must not grow after index() runs; a move of the
  // whole struct keeps the pointers valid, but a copy's pointers would still aim at the original's
  // elements.
  std::vector<Value> owned;  // keeps the features alive
  std::vector<const Value*> features;
  // Parallel by position to `features`; an empty envelope means the feature is never assigned to
  // any rectangle.
  std::vector<std::optional<Rect>> envelopes;

  // Call once, after `owned` is final: a second call appends every feature and envelope again.
  void index() {
    features.reserve(owned.size());
    envelopes.reserve(owned.size());
    for (const Value& f : owned) {
      features.push_back(&f);
      envelopes.push_back(ql_geodata::tiles::feature_envelope(f));
    }
  }
};

// Any normalize failure becomes Kind::Normalize; only the "features" member is kept, the last one
// winning if the key repeats, and with no such member the result holds zero features.
std::expected<Normalised, AssignExtrudeError> normalise(Value fc, std::string_view source) {
  auto doc = normalize(std::move(fc), source);
  if (!doc) return std::unexpected(AssignExtrudeError{AssignExtrudeError::Kind::Normalize, {}, doc.error(), {}, {}});
  Normalised out;
  for (ql_base::json::Member& m : doc->as_object())
    if (m.key == "features") out.owned = std::move(m.value.as_array());
  out.index();
  return out;
}

// Footprints are read and normalised on the pool in runs of this many.
constexpr std::size_t kNormaliseRun = 256;

// The same from the footprint list's checked bytes: each feature read and normalised on the pool,
// kept in list order.
Normalised normalise_spans(std::span<const std::string_view> spans) {
  // One slot per span lets each worker write only its own indices without locking, and it keeps
  // list order regardless of which run finishes first.
  std::vector<std::optional<Value>> each(spans.size());
  // The run count is rounded up: for 600 spans, (600 + 255) / 256 = 3 runs, covering 0–255,
  // 256–511 and 512–599.
  ql_base::parallel::for_each_index((spans.size() + kNormaliseRun - 1) / kNormaliseRun, [&](std::size_t k) {
    const std::size_t end = std::min(spans.size(), (k + 1) * kNormaliseRun);
    for (std::size_t p = k * kNormaliseRun; p < end; ++p) {
      auto element = ql_base::json::parse(spans[p]);
      // The reader has already accepted these bytes as part of the whole text.
      if (!element) std::abort();
      // A feature that normalize_feature rejects leaves its slot empty and is dropped below, so
      // indices in `owned` may be fewer than the spans.
      each[p] = normalize_feature(*element);
    }
  });
  Normalised out;
  out.owned.reserve(spans.size());
  for (auto& f : each)
    if (f) out.owned.push_back(std::move(*f));
  out.index();
  return out;
}

// Closed overlap of [min x, min y, max x, max y] boxes: tile [0,0,1,1] and envelope [1,1,2,2] give
// 0<=2, 0<=2, 1<=1, 1<=1, so touching at a corner counts as meeting.
bool meets(const Rect& tile, const Rect& env) {
  return tile[0] <= env[2] && tile[1] <= env[3] && env[0] <= tile[2] && env[1] <= tile[3];
}

std::expected<Pieces, AssignExtrudeError> extrude_all(const Normalised& norm, const std::vector<Tile>& rectangles,
                                                      double default_height, bool with_attributes) {
  // Rectangles are independent (each its own selection and frame): they are extruded on the
  // pool, and the first failure in list order is the one reported.
  std::vector<std::expected<ql_geo::extrude::Extruded, ql_geo::extrude::ExtrudeError>> built(rectangles.size());
  // Each task scans every feature, so the cost is rectangles × features, and it writes only
  // built[r], which needs no lock.
  ql_base::parallel::for_each_index(rectangles.size(), [&](std::size_t r) {
    const Tile& tile = rectangles[r];
    std::vector<const Value*> taken;
    for (std::size_t i = 0; i < norm.features.size(); ++i)
      if (norm.envelopes[i] && meets(tile.bbox, *norm.envelopes[i])) taken.push_back(norm.features[i]);
    // The frame is anchored at the rectangle's first two bbox values, so the same footprint gets
    // different local coordinates in each rectangle that takes it.
    const auto frame = ql_geo::project::LocalFrame::at(tile.bbox[0], tile.bbox[1]);
    built[r] = ql_geo::extrude::extrude_selected(taken, frame, default_height);
  });
  // Errors are checked in list order only after all tasks finish, so the reported rectangle is the
  // lowest index that failed.
  for (std::size_t r = 0; r < rectangles.size(); ++r)
    if (!built[r])
      return std::unexpected(
          AssignExtrudeError{AssignExtrudeError::Kind::Extrude, {}, {}, rectangles[r].id, std::move(built[r].error())});
  Pieces out;
  out.emplace_back("{");
  for (std::size_t r = 0; r < rectangles.size(); ++r) {
    // The first key gets no comma; ids "a" and "b" give pieces "{", "a" key, its pieces, then ",b"
    // key, its pieces, and "}".
    std::string key = r ? "," : "";
    ql_base::json::push_string(key, rectangles[r].id);
    key += ':';
    out.push_back(std::move(key));
    Pieces text = ql_geo::extrude::write_pieces(*built[r], with_attributes);
    built[r] = {};  // freed as soon as it is written
    for (std::string& piece : text) out.push_back(std::move(piece));
  }
  out.emplace_back("}");
  return out;
}

// Shared by the two Value-based entry points once their rectangles are read; a normalise error is
// returned before any extrusion.
std::expected<Pieces, AssignExtrudeError> run(Value fc, std::string_view source, const std::vector<Tile>& rectangles,
                                              double default_height, bool with_attributes) {
  auto norm = normalise(std::move(fc), source);
  if (!norm) return std::unexpected(std::move(norm.error()));
  return extrude_all(*norm, rectangles, default_height, with_attributes);
}

// The operation name is passed through to parse_tiles; its failure becomes Kind::Tiles.
std::expected<std::vector<Tile>, AssignExtrudeError> read_tiles(const Value& tiles, std::string_view operation) {
  auto rects = ql_geodata::tiles::parse_tiles(tiles, operation);
  if (!rects) return std::unexpected(AssignExtrudeError{AssignExtrudeError::Kind::Tiles, rects.error(), {}, {}, {}});
  return std::move(*rects);
}

}  // namespace

// Each kind dereferences only the optional field that its constructor in this file sets: tiles for
// Tiles, normalize for Normalize, and tile_id with extrude for Extrude.
std::string AssignExtrudeError::message() const {
  switch (kind) {
    case Kind::Tiles: return tiles->message();
    case Kind::Normalize: return normalize->message();
    case Kind::Extrude: return "tile " + tile_id + ": " + extrude->message();
  }
  return {};
}

std::expected<Pieces, AssignExtrudeError> assign_and_extrude_bytes(Value fc, std::string_view source,
                                                                        const Value& tiles, double default_height) {
  // The mesh-only call reads tiles under kMeshesOperation and writes no attributes.
  auto rects = read_tiles(tiles, kMeshesOperation);
  if (!rects) return std::unexpected(std::move(rects.error()));
  return run(std::move(fc), source, *rects, default_height, false);
}

std::expected<Pieces, AssignExtrudeError> assign_and_extrude_with_attributes(Value fc, std::string_view source,
                                                                                  const std::vector<Tile>& rectangles,
                                                                                  double default_height) {
  return run(std::move(fc), source, rectangles, default_height, true);
}

std::expected<Pieces, AssignExtrudeError> assign_and_extrude_with_attributes_json(Value fc,
                                                                                       std::string_view source,
                                                                                       const Value& tiles,
                                                                                       double default_height) {
  auto rects = read_tiles(tiles, kAttributesOperation);
  if (!rects) return std::unexpected(std::move(rects.error()));
  return assign_and_extrude_with_attributes(std::move(fc), source, *rects, default_height);
}

std::expected<Pieces, std::string> assign_and_extrude_text(std::string_view fc, std::string_view source,
                                                          std::string_view tiles, double default_height,
                                                          bool with_attributes) {
  // The spans point into `fc`, so that text must outlive the normalised features built from them.
  std::vector<std::string_view> spans;
  auto shape = ql_base::json::member_array_spans(fc, "features", spans);
  if (!shape) return std::unexpected("fc: " + shape.error().message());
  auto tiles_doc = ql_geodata::tiles::parse_document(tiles, "tiles");
  if (!tiles_doc) return std::unexpected(std::move(tiles_doc.error()));
  auto rects = read_tiles(*tiles_doc, with_attributes ? kAttributesOperation : kMeshesOperation);
  if (!rects) return std::unexpected(rects.error().message());
  // The label is checked only after the tiles, so a bad tile list is reported even when the label
  // is also empty.
  if (source.empty()) return std::unexpected(BuildingError{BuildingError::Kind::EmptyLabel, std::string(source)}.message());
  // Only these two shapes are refused; any other shape goes on with whatever spans were collected,
  // possibly none.
  if (*shape == ql_base::json::MemberShape::NotObject || *shape == ql_base::json::MemberShape::Other)
    return std::unexpected(BuildingError{BuildingError::Kind::Shape, {}}.message());
  auto out = extrude_all(normalise_spans(spans), *rects, default_height, with_attributes);
  // Errors of every stage leave this function as message text only.
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

}  // namespace ql_geodata::buildings::tiles
