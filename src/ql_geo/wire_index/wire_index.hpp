// The wire-index rule: an element of a JSON "indices" array is accepted only as a non-negative
// JSON integer below 2^32. Nothing is coerced (2.0, "1", true), narrowed (2^32 would wrap to
// vertex 0) or skipped (dropping one element of a flat array re-triples everything after it).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::wire_index {

// A U64 below 2^32; a U64 from 2^32 is WireIndexDomain; anything else is NotWireIndex carrying
// describe_value(value).
std::expected<std::uint32_t, GeoError> index_from_json(const ql_base::json::Value& value);

// The rule over a list in order; the first refused element's error.
std::expected<std::vector<std::uint32_t>, GeoError> indices_from_json(std::span<const ql_base::json::Value> values);

// "a JSON float (2.0)": the kind of a refused value and its compact JSON text, cut to its first
// 40 characters with "…" appended inside the parentheses when cut.
std::string describe_value(const ql_base::json::Value& value);

// The error of validate_mesh_indices: a GeoError message or one of its own texts.
struct IndicesError {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const IndicesError&, const IndicesError&) = default;
};

// A JSON index array, flat ([0,1,2,...]) or nested ([[0,1,2],...], chosen by the first element),
// checked under the rule, for whole triangles and against the vertex count; the flat indices.
std::expected<std::vector<std::uint32_t>, IndicesError> validate_mesh_indices(std::string_view indices_json,
                                                                              std::uint64_t vertex_count);

// validate_mesh_indices without keeping the indices: their count. A text it accepts holds no
// digits but those of its indices, in order (each a plain decimal integer, nothing else is
// accepted), so a caller that wants the values in another form reads them with
// `for_each_checked_index` instead of holding a second list.
std::expected<std::uint64_t, IndicesError> check_mesh_indices(std::string_view indices_json,
                                                              std::uint64_t vertex_count);

// Calls f(index) for each index of a text that check_mesh_indices accepted, in order.
template <class F>
void for_each_checked_index(std::string_view checked_json, F&& f) {
  const char* p = checked_json.data();
  const char* const end = p + checked_json.size();
  while (p < end) {
    unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (d > 9) {
      ++p;
      continue;
    }
    std::uint32_t v = d;
    for (++p; p < end && (d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0') <= 9; ++p) v = v * 10 + d;
    f(v);
  }
}

}  // namespace ql_geo::wire_index
