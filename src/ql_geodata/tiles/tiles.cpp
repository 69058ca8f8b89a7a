/*
 * Checks a `tiles` list into Tile records and computes bounding envelopes for GeoJSON features and
 * geometries. parse_tiles walks the elements in order and stops at the first fault, returning a
 * TileError whose message names the tile index or id. EnvelopeAccumulator widens a rectangle point
 * by point or rectangle by rectangle, and is fed by walk_positions and by geometry_envelope, which
 * recurses through geometry collections. feature_envelope prefers a feature's own valid bbox and
 * falls back to its geometry, and parse_document prefixes a JSON fault with a given name.
 */
#include "ql_geodata/tiles/tiles.hpp"

#include <cmath>
#include <unordered_set>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_geodata::tiles {

using ql_base::json::Value;

std::string TileError::message() const {
  switch (kind_) {
    case Kind::NotArray:
      return "`tiles` must be a JSON array of {\"id\", \"bbox\", \"chunk\"?} objects";
    case Kind::BadId:
      return "tiles[" + std::to_string(index_) + "]: `id` must be a non-empty string";
    case Kind::BadBbox:
      return "tile " + name_ +
             ": `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got " +
             value_;
    case Kind::BadChunk:
      return "tile " + name_ + ": `chunk` must be a non-empty string when it is present";
    case Kind::DuplicateId:
      return "tile " + name_ + ": duplicate tile id";
    case Kind::Empty:
      return "`tiles` is empty: " + name_ + " needs at least one rectangle";
  }
  return {};
}

namespace {

// Four finite numbers with min ≤ max on both axes, else nothing.
std::optional<Rect> read_bbox(const Value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  const auto& a = v->as_array();
  if (a.size() != 4) return std::nullopt;
  Rect r;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!a[i].is_number()) return std::nullopt;
    r[i] = a[i].to_double();
    if (!std::isfinite(r[i])) return std::nullopt;
  }
  if (!(r[0] <= r[2] && r[1] <= r[3])) return std::nullopt;
  return r;
}

}  // namespace

std::expected<std::vector<Tile>, TileError> parse_tiles(const Value& list, std::string_view operation) {
  if (!list.is_array()) return std::unexpected(TileError::not_array());
  const auto& items = list.as_array();
  // The error names the operation that needs the rectangles.
  if (items.empty()) return std::unexpected(TileError::empty(std::string(operation)));

  std::vector<Tile> tiles;
  tiles.reserve(items.size());
  // Views into the input tree, which outlives this call; the tiles' own strings may move.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());

  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    const Value* id = item.find("id");  // nullptr for a non-object element too
    if (id == nullptr || !id->is_string() || id->as_string().empty())
      return std::unexpected(TileError::bad_id(i));
    const std::string& id_text = id->as_string();

    const Value* bbox_member = item.find("bbox");
    auto bbox = read_bbox(bbox_member);
    // The message shows the member as JSON text, or null when the member is absent.
    if (!bbox)
      return std::unexpected(
          TileError::bad_bbox(id_text, bbox_member ? ql_base::json::to_plain(*bbox_member) : std::string("null")));

    std::optional<std::string> chunk;
    // A null chunk counts as absent; present, it must be a non-empty string.
    if (const Value* c = item.find("chunk"); c != nullptr && !c->is_null()) {
      if (!c->is_string() || c->as_string().empty()) return std::unexpected(TileError::bad_chunk(id_text));
      chunk = c->as_string();
    }

    // The duplicate check runs after id, bbox and chunk pass, so a repeated id with a bad bbox
    // reports the bbox fault.
    if (!seen.insert(id_text).second) return std::unexpected(TileError::duplicate_id(id_text));
    tiles.push_back(Tile{id_text, std::move(chunk), *bbox});
  }
  return tiles;
}

// fmin and fmax return the other operand when one is NaN, so a NaN bound is replaced by the first
// real value added.
void EnvelopeAccumulator::add(double x, double y) noexcept {
  min_x = std::fmin(min_x, x);
  min_y = std::fmin(min_y, y);
  max_x = std::fmax(max_x, x);
  max_y = std::fmax(max_y, y);
}

void EnvelopeAccumulator::add(const Rect& r) noexcept {
  min_x = std::fmin(min_x, r[0]);
  min_y = std::fmin(min_y, r[1]);
  max_x = std::fmax(max_x, r[2]);
  max_y = std::fmax(max_y, r[3]);
}

std::optional<Rect> EnvelopeAccumulator::envelope() const noexcept {
  // Answers nothing while either range is unordered, as when nothing has been added; a NaN bound
  // also fails these comparisons.
  if (min_x <= max_x && min_y <= max_y) return Rect{min_x, min_y, max_x, max_y};
  return std::nullopt;
}

// An array starting with a number is a position and only its first two values are read; any other
// array is walked element by element, so [[1,2],[3,4]] adds (1,2) and (3,4). Positions with a
// non-finite coordinate are skipped.
void walk_positions(const Value& coordinates, EnvelopeAccumulator& acc) {
  if (!coordinates.is_array()) return;
  const auto& a = coordinates.as_array();
  if (a.empty()) return;
  if (a[0].is_number()) {
    if (a.size() < 2 || !a[1].is_number()) return;
    double x = a[0].to_double();
    double y = a[1].to_double();
    if (std::isfinite(x) && std::isfinite(y)) acc.add(x, y);
    return;
  }
  for (const Value& element : a) walk_positions(element, acc);
}

std::optional<Rect> geometry_envelope(const Value& geometry) {
  if (!geometry.is_object()) return std::nullopt;
  EnvelopeAccumulator acc;
  // A geometry collection's members widen the envelope, and any coordinates on the same object are
  // added as well.
  if (const Value* members = geometry.find("geometries"); members != nullptr && members->is_array()) {
    for (const Value& member : members->as_array())
      if (auto e = geometry_envelope(member)) acc.add(*e);
  }
  if (const Value* coordinates = geometry.find("coordinates")) walk_positions(*coordinates, acc);
  return acc.envelope();
}

std::optional<Rect> feature_envelope(const Value& feature) {
  if (!feature.is_object()) return std::nullopt;
  // The feature's own bbox wins only when it has 4 or 6 numbers, finite and ordered; otherwise the
  // geometry decides.
  if (const Value* bbox = feature.find("bbox"); bbox != nullptr && bbox->is_array()) {
    const auto& a = bbox->as_array();
    if (a.size() == 4 || a.size() == 6) {
      bool numbers = true;
      for (const Value& v : a) numbers = numbers && v.is_number();
      if (numbers) {
        // The 6-number form is [minx, miny, minz, maxx, maxy, maxz]; the z values are not read.
        std::size_t hi = a.size() / 2;
        // With six numbers hi is 3, so the maxima come from a[3] and a[4].
        Rect r{a[0].to_double(), a[1].to_double(), a[hi].to_double(), a[hi + 1].to_double()};
        bool finite = std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(r[3]);
        if (finite && r[0] <= r[2] && r[1] <= r[3]) return r;
      }
    }
  }
  if (const Value* geometry = feature.find("geometry"); geometry != nullptr && !geometry->is_null())
    return geometry_envelope(*geometry);
  return std::nullopt;
}

// The error reads as the name, a colon and the reader's message.
std::expected<Value, std::string> parse_document(std::string_view text, std::string_view name) {
  auto value = ql_base::json::parse(text);
  if (!value) {
    std::string out(name);
    out += ": ";
    out += value.error().message();
    return std::unexpected(std::move(out));
  }
  return std::move(*value);
}

}  // namespace ql_geodata::tiles
