// The wire-index rule: an element of a JSON "indices" array is accepted only as a non-negative
// JSON integer below 2^32. Nothing is coerced (2.0, "1", true), narrowed (2^32 would wrap to
// vertex 0) or skipped (dropping one element of a flat array re-triples everything after it).
#pragma once

#include <cstdint>
#include <cstring>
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

// check_mesh_indices for a caller that then wants the indices: the common document (a flat
// array of plain literals) is read once, in pieces on the shared pool, and its indices come
// back in runs; any other accepted text is kept as a view and read again by `for_each`.
struct CheckedIndices {
  std::uint64_t count = 0;
  std::vector<std::vector<std::uint32_t>> runs;
  std::string_view text;  // set when the indices are read from the text

  CheckedIndices() = default;
  CheckedIndices(CheckedIndices&&) = default;
  CheckedIndices& operator=(CheckedIndices&&) = default;
  // Small runs are kept for the next call (a few megabytes in all), larger ones freed.
  ~CheckedIndices();

  template <class F>
  void for_each(F&& f) const;
};
std::expected<CheckedIndices, IndicesError> check_mesh_indices_kept(std::string_view indices_json,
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
    if (end - p >= 8) {
      // Eight bytes at once: the digit run and, when it ends inside them, its value.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t flags = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      if (flags) {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
        std::uint64_t x = (w - 0x3030303030303030ull) << (8 * (8 - k));
        x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
        x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        x = ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
        f(static_cast<std::uint32_t>(x));
        p += k + 1;  // the byte after the run is not a digit
        continue;
      }
    }
    std::uint32_t v = d;
    for (++p; p < end && (d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0') <= 9; ++p) v = v * 10 + d;
    f(v);
  }
}

template <class F>
void CheckedIndices::for_each(F&& f) const {
  if (text.data()) {
    for_each_checked_index(text, f);
    return;
  }
  for (const auto& run : runs)
    for (const std::uint32_t i : run) f(i);
}

}  // namespace ql_geo::wire_index
