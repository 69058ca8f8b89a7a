// The coordinates of GeoJSON sources, cut out of their JSON into three numeric columns
// (structure, coordinates, integral bitmap) and put back. Only a plain coordinates array of a
// geometry is cut: nested exactly as its type demands, JSON numbers at the innermost level,
// integers within 2^53; anything else stays in the skeleton as written, so every value can be
// stored. Objects are walked member by member in byte order of the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_geometry/metadata.hpp"

namespace ql_geo::binary_geometry::source_columns {

namespace json = ql_base::json;

// The columns of all source entries of one document, as the writer collects them.
struct SourceColumns {
  std::vector<std::uint32_t> structure;
  std::vector<double> coordinates;
  // Bit i (bit i mod 8 of byte i div 8) is coordinate i's integral flag; bits past the last
  // coordinate stay zero.
  std::vector<std::uint8_t> integral;

  void push(double x, bool integral_flag) {
    const std::size_t i = coordinates.size();
    if (i % 8 == 0) integral.push_back(0);
    if (integral_flag) integral.back() |= static_cast<std::uint8_t>(1u << (i % 8));
    coordinates.push_back(x);
  }
  // Drops everything appended after the columns held these sizes.
  void truncate(std::size_t structure_size, std::size_t coordinate_count);
};

struct GeometryDepth {
  bool is_geometry = false;
  unsigned depth = 0;  // array levels above a position
};

// From the object's "type": Point 0, LineString and MultiPoint 1, Polygon and MultiLineString 2,
// MultiPolygon 3; any other object is no geometry.
GeometryDepth depth(const json::Object& object) noexcept;

// The skeleton of `value` (coordinates arrays cut out replaced by null); appends to `columns`.
json::Value extract(const json::Value& value, bool collapse_integral, SourceColumns& columns);

// Appends one coordinates array of `depth` levels; false when it does not have the plain shape
// (the caller discards what was appended).
bool level_of(const json::Value& value, unsigned depth, bool collapse_integral, SourceColumns& columns);

// Reads the columns of one document back, entry after entry. The views must outlive it.
class SourceCursor {
 public:
  // structure: u32 little-endian values; coordinates: f64 little-endian values; integral: the
  // bitmap, at least ceil(n / 8) bytes.
  SourceCursor(std::string_view structure, std::string_view coordinates, std::string_view integral) noexcept
      : structure_(structure), coordinates_(coordinates), integral_(integral) {}

  // Rebuilds one coordinates array of `depth` levels.
  std::expected<json::Value, GeometryFrameError> level(unsigned depth);
  std::expected<std::uint32_t, GeometryFrameError> next_structure();

  std::size_t structure_left() const noexcept { return structure_.size() / 4 - structure_at_; }
  std::size_t coordinates_left() const noexcept { return coordinates_.size() / 8 - coordinate_at_; }

 private:
  bool integral(std::size_t i) const noexcept { return (static_cast<unsigned char>(integral_[i / 8]) >> (i % 8)) & 1u; }

  std::string_view structure_;
  std::string_view coordinates_;
  std::string_view integral_;
  std::size_t structure_at_ = 0;
  std::size_t coordinate_at_ = 0;
};

// Puts the coordinates back into `skeleton`, in place. On failure the skeleton may be partly
// restored.
std::expected<void, GeometryFrameError> restore(json::Value& skeleton, SourceCursor& cursor);

}  // namespace ql_geo::binary_geometry::source_columns
