#include "ql_geo/wire_index/wire_index.hpp"

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_geo::wire_index {

namespace json = ql_base::json;

namespace {

const char* kind_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::U64: return "an integer";  // never refused as "not a wire index"
    case json::Kind::I64: return "a negative integer";
    case json::Kind::F64: return "a JSON float";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
  }
  return "a value";
}

// The first `max_chars` characters (code points) of UTF-8 text, and whether it was cut.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars, bool* cut) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      *cut = true;
      return s.substr(0, i);
    }
    ++chars;
  }
  *cut = false;
  return s;
}

}  // namespace

std::string describe_value(const json::Value& value) {
  const std::string text = json::to_plain(value);
  bool cut = false;
  const std::string_view shown = utf8_prefix(text, 40, &cut);
  std::string out = kind_text(value);
  out += " (";
  out += shown;
  if (cut) out += "\u2026";
  out += ")";
  return out;
}

std::expected<std::uint32_t, GeoError> index_from_json(const json::Value& value) {
  if (value.kind() == json::Kind::U64) {
    const std::uint64_t u = value.as_u64();
    if (u > 0xFFFFFFFFull) return std::unexpected(GeoError::wire_index_domain(u));
    return static_cast<std::uint32_t>(u);
  }
  return std::unexpected(GeoError::not_wire_index(describe_value(value)));
}

std::expected<std::vector<std::uint32_t>, GeoError> indices_from_json(std::span<const json::Value> values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto i = index_from_json(v);
    if (!i) return std::unexpected(i.error());
    out.push_back(*i);
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, IndicesError> validate_mesh_indices(std::string_view indices_json,
                                                                              std::uint64_t vertex_count) {
  auto fail = [](std::string text) { return std::unexpected(IndicesError{std::move(text)}); };

  auto doc = json::parse(indices_json);
  if (!doc) return fail("indices are not valid JSON: " + doc.error().message());
  if (!doc->is_array()) return fail("indices must be a JSON array");
  const json::Array& items = doc->as_array();

  std::vector<std::uint32_t> flat;
  if (!items.empty() && items.front().is_array()) {
    flat.reserve(items.size() * 3);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_array()) return fail("indices[" + std::to_string(i) + "] must be a triangle array");
      const json::Array& tri = items[i].as_array();
      if (tri.size() != 3)
        return fail("indices[" + std::to_string(i) + "] has " + std::to_string(tri.size()) +
                    " values, not one triangle of 3 indices");
      for (const auto& v : tri) {
        auto idx = index_from_json(v);
        if (!idx) return fail(idx.error().message());
        flat.push_back(*idx);
      }
    }
  } else {
    auto all = indices_from_json(items);
    if (!all) return fail(all.error().message());
    flat = std::move(*all);
  }

  if (flat.size() % 3 != 0)
    return fail("indices has " + std::to_string(flat.size()) + " values, not a whole number of triangles");
  for (const std::uint32_t i : flat)
    if (i >= vertex_count) return fail(GeoError::index_out_of_range(i, vertex_count).message());
  return flat;
}

}  // namespace ql_geo::wire_index
