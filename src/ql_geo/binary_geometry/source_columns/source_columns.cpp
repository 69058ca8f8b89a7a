/*
 * Splits GeoJSON source values into a skeleton and three columns, then rebuilds them. In the
 * skeleton, the coordinates of each geometry are replaced by null. The structure column holds u32
 * markers and array lengths, the coordinate column holds f64 values, and a bitmap marks which
 * coordinates are integral. extract and restore visit object members in byte order of their names,
 * so both walk the columns in the same order. Each geometry "coordinates" member takes a marker of
 * 1 followed by its lengths, depth first, or a marker of 0 when its value stays verbatim in the
 * skeleton. restore reads the columns back through a SourceCursor.
 */
#include "ql_geo/binary_geometry/source_columns/source_columns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "ql_base/le/le.hpp"

namespace ql_geo::binary_geometry::source_columns {

namespace {

// 2^53: every integer of this magnitude or less is exact as a double.
constexpr double kTwo53 = 9007199254740992.0;
constexpr std::uint64_t kTwo53Int = std::uint64_t{1} << 53;

// Calls f(k) for the member positions of an object in byte order of their names; most objects
// (every canonical skeleton) are in that order already and need no sort. Stops at the first
// false.
template <class F>
bool in_byte_order(const json::Object& object, F&& f) {
  bool sorted = true;
  for (std::size_t k = 1; k < object.size() && sorted; ++k) sorted = object[k - 1].key < object[k].key;
  if (sorted) {
    for (std::size_t k = 0; k < object.size(); ++k)
      if (!f(k)) return false;
    return true;
  }
  std::vector<std::size_t> order(object.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return object[a].key < object[b].key; });
  for (std::size_t k : order)
    if (!f(k)) return false;
  return true;
}

// Only members named "coordinates" of an object whose "type" is a known geometry are columnised.
bool is_coordinates_member(const GeometryDepth& d, const json::Member& m) noexcept {
  return d.is_geometry && m.key == "coordinates";
}

std::unexpected<GeometryFrameError> fail(const char* message) { return invalid(message); }

}  // namespace

void SourceColumns::truncate(std::size_t structure_size, std::size_t coordinate_count) {
  structure.resize(structure_size);
  coordinates.resize(coordinate_count);
  integral.resize((coordinate_count + 7) / 8);
  // Clears the bitmap bits beyond the kept count in the last byte, so discarded coordinates leave
  // no stale flags. For example, 10 coordinates keep 2 bytes and the last is masked with 0b11.
  if (coordinate_count % 8) integral.back() &= static_cast<std::uint8_t>((1u << (coordinate_count % 8)) - 1);
}

// The depth is the number of array levels above the numbers. A Point's coordinates are one number
// array (depth 0), and a MultiPolygon has three levels above that. The first "type" member
// decides; a non-string or unknown type gives the non-geometry default.
GeometryDepth depth(const json::Object& object) noexcept {
  for (const json::Member& m : object) {
    if (m.key != "type") continue;
    if (!m.value.is_string()) return {};
    const std::string& t = m.value.as_string();
    if (t == "Point") return {true, 0};
    if (t == "LineString" || t == "MultiPoint") return {true, 1};
    if (t == "Polygon" || t == "MultiLineString") return {true, 2};
    if (t == "MultiPolygon") return {true, 3};
    return {};
  }
  return {};
}

// Writes this array's length, then recurses, or at depth 0 appends its numbers. On false, some
// columns may already be written, and the caller rolls them back.
bool level_of(const json::Value& value, unsigned d, bool collapse_integral, SourceColumns& columns) {
  if (!value.is_array()) return false;
  const json::Array& items = value.as_array();
  if (items.size() > 0xFFFFFFFFu) return false;
  columns.structure.push_back(static_cast<std::uint32_t>(items.size()));
  if (d > 0) {
    for (const json::Value& item : items)
      if (!level_of(item, d - 1, collapse_integral, columns)) return false;
    return true;
  }
  for (const json::Value& item : items) {
    switch (item.kind()) {
      case json::Kind::U64:
        // Integers are accepted in the range [−2^53, 2^53] and always flagged integral. Doubles
        // are flagged only when collapse_integral is set and the value is a whole number below
        // 2^53 in magnitude.
        if (item.as_u64() > kTwo53Int) return false;
        columns.push(static_cast<double>(item.as_u64()), true);
        break;
      case json::Kind::I64: {
        const std::int64_t i = item.as_i64();
        if (i < -static_cast<std::int64_t>(kTwo53Int)) return false;
        columns.push(static_cast<double>(i), true);
        break;
      }
      case json::Kind::F64: {
        const double x = item.as_f64();
        columns.push(x, collapse_integral && x == std::trunc(x) && std::fabs(x) < kTwo53);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// Arrays are rebuilt element by element and scalars are copied. Objects are rebuilt with their
// members in byte order, which is also the order of their column writes.
json::Value extract(const json::Value& value, bool collapse_integral, SourceColumns& columns) {
  if (value.is_array()) {
    json::Array out;
    out.reserve(value.as_array().size());
    for (const json::Value& item : value.as_array()) out.push_back(extract(item, collapse_integral, columns));
    return json::Value(std::move(out));
  }
  if (!value.is_object()) return value;
  const json::Object& object = value.as_object();
  const GeometryDepth d = depth(object);
  json::Object out;
  out.reserve(object.size());
  in_byte_order(object, [&](std::size_t k) {
    const json::Member& m = object[k];
    if (is_coordinates_member(d, m)) {
      const std::size_t structure_at = columns.structure.size();
      const std::size_t coordinate_at = columns.coordinates.size();
      // The marker 1 is written before the walk. If the value does not fit the expected depth or
      // holds non-numbers, the columns are cut back to this point, a 0 is written instead, and the
      // value is kept in the skeleton.
      columns.structure.push_back(1);
      if (level_of(m.value, d.depth, collapse_integral, columns)) {
        out.push_back({m.key, json::Value(nullptr)});
      } else {
        columns.truncate(structure_at, coordinate_at);
        columns.structure.push_back(0);
        out.push_back({m.key, m.value});
      }
    } else {
      out.push_back({m.key, extract(m.value, collapse_integral, columns)});
    }
    return true;
  });
  return json::Value(std::move(out));
}

std::expected<std::uint32_t, GeometryFrameError> SourceCursor::next_structure() {
  if (structure_left() == 0) return fail("source structure column is truncated");
  // Each call reads the next little-endian u32 and advances the cursor.
  return ql_base::le::load<std::uint32_t>(structure_.data() + 4 * structure_at_++);
}

std::expected<json::Value, GeometryFrameError> SourceCursor::level(unsigned d) {
  auto length = next_structure();
  if (!length) return std::unexpected(std::move(length.error()));
  const std::size_t n = *length;
  json::Array items;
  if (d > 0) {
    // Each nested array takes at least one structure value, so this bounds the allocation.
    if (n > structure_left()) return fail("source structure length exceeds its column");
    items.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      auto item = level(d - 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return json::Value(std::move(items));
  }
  // Refuses a count larger than the coordinates left before reserving space for it.
  if (n > coordinates_left()) return fail("source structure length exceeds its column");
  items.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (coordinates_left() == 0) return fail("source coordinate column is truncated");
    const std::size_t i = coordinate_at_++;
    const double x = std::bit_cast<double>(ql_base::le::load<std::uint64_t>(coordinates_.data() + 8 * i));
    // Integral values return as JSON integers: i64 when negative, u64 otherwise, within the same
    // 2^53 bound that extract uses. All other values must be finite.
    if (integral(i)) {
      if (!(std::fabs(x) <= kTwo53) || x != std::trunc(x)) return fail("an integral source coordinate is not an integer");
      if (x < 0)
        items.emplace_back(static_cast<std::int64_t>(x));
      else
        items.emplace_back(static_cast<std::uint64_t>(x));
    } else {
      if (!std::isfinite(x)) return fail("source coordinates must be finite");
      items.emplace_back(x);
    }
  }
  return json::Value(std::move(items));
}

// Follows extract's member order and fills the skeleton in place. A marker of 0 leaves the stored
// value as it is; a marker of 1 requires null in the skeleton and replaces it with arrays rebuilt
// from the columns. `result` carries the first failure out of the callback, and returning false
// ends the walk.
std::expected<void, GeometryFrameError> restore(json::Value& skeleton, SourceCursor& cursor) {
  if (skeleton.is_array()) {
    for (json::Value& item : skeleton.as_array())
      if (auto ok = restore(item, cursor); !ok) return ok;
    return {};
  }
  if (!skeleton.is_object()) return {};
  json::Object& object = skeleton.as_object();
  const GeometryDepth d = depth(object);
  std::expected<void, GeometryFrameError> result;
  in_byte_order(object, [&](std::size_t k) {
    json::Member& m = object[k];
    if (!is_coordinates_member(d, m)) {
      result = restore(m.value, cursor);
      return result.has_value();
    }
    auto marker = cursor.next_structure();
    if (!marker) {
      result = std::unexpected(std::move(marker.error()));
      return false;
    }
    if (*marker == 0) return true;
    if (*marker != 1 || !m.value.is_null()) {
      result = fail("source structure header is invalid");
      return false;
    }
    auto coordinates = cursor.level(d.depth);
    if (!coordinates) {
      result = std::unexpected(std::move(coordinates.error()));
      return false;
    }
    m.value = std::move(*coordinates);
    return true;
  });
  return result;
}

}  // namespace ql_geo::binary_geometry::source_columns
