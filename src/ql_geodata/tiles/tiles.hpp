// The caller's list of rectangles ("tiles") for the tiled map-data operations, and the
// longitude/latitude envelope rule that decides which rectangles a GeoJSON feature meets.
//
// parse_tiles is strict (the first malformed tile refuses the list with a TileError); the
// envelope functions are lenient (bad or missing geometry gives none, bad positions are skipped).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geodata::tiles {

// [west, south, east, north] in degrees; [min x, min y, max x, max y] for envelopes.
using Rect = std::array<double, 4>;

struct Tile {
  std::string id;                    // non-empty, unique within the list (byte comparison)
  std::optional<std::string> chunk;  // the read chunk the rectangle was cut from; non-empty
  Rect bbox;                         // finite, west <= east, south <= north
};

class TileError {
 public:
  enum class Kind : std::uint8_t { NotArray, BadId, BadBbox, BadChunk, DuplicateId, Empty };

  static TileError not_array() { return TileError(Kind::NotArray, 0, {}, {}); }
  static TileError bad_id(std::uint64_t index) { return TileError(Kind::BadId, index, {}, {}); }
  static TileError bad_bbox(std::string id, std::string value_json) {
    return TileError(Kind::BadBbox, 0, std::move(id), std::move(value_json));
  }
  static TileError bad_chunk(std::string id) { return TileError(Kind::BadChunk, 0, std::move(id), {}); }
  static TileError duplicate_id(std::string id) { return TileError(Kind::DuplicateId, 0, std::move(id), {}); }
  static TileError empty(std::string operation) { return TileError(Kind::Empty, 0, std::move(operation), {}); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  TileError(Kind kind, std::uint64_t index, std::string name, std::string value)
      : kind_(kind), index_(index), name_(std::move(name)), value_(std::move(value)) {}

  Kind kind_;
  std::uint64_t index_;  // BadId: the element's zero-based position
  std::string name_;     // the tile id, or the operation for Empty
  std::string value_;    // BadBbox: the member as compact JSON ("null" when absent)
};

// Reads the tile list. `operation` is the calling operation's name, shown only when the list
// is empty.
std::expected<std::vector<Tile>, TileError> parse_tiles(const ql_base::json::Value& list, std::string_view operation);

// Grows while positions are walked; empty (min > max) until a usable position is seen.
struct EnvelopeAccumulator {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(double x, double y) noexcept;
  void add(const Rect& r) noexcept;
  std::optional<Rect> envelope() const noexcept;
};

// Widens `acc` by every usable position of a nested coordinate array (positions, rings, lines,
// polygons at any depth). Never fails.
void walk_positions(const ql_base::json::Value& coordinates, EnvelopeAccumulator& acc);

// A feature's envelope: its own usable `bbox` (4 or 6 numbers) when it has one, else the
// envelope of its `geometry`.
std::optional<Rect> feature_envelope(const ql_base::json::Value& feature);

// A geometry's envelope from its `geometries` (collections, recursively) and `coordinates`;
// `type` is not read.
std::optional<Rect> geometry_envelope(const ql_base::json::Value& geometry);

// Reads one JSON document argument (members in document order); on failure the text
// "{name}: {reader message}".
std::expected<ql_base::json::Value, std::string> parse_document(std::string_view text, std::string_view name);

}  // namespace ql_geodata::tiles
