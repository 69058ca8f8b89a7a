/*
 * Normalises building footprint documents into a FeatureCollection whose kept features carry their
 * geometry unchanged and four coerced properties. `normalize` works on a parsed tree: it walks the
 * first `features` member and passes each element to `normalize_feature`. `normalize_pieces` works
 * from text instead: one pass collects each element's bytes, then runs of elements are parsed,
 * normalised and written on the pool into pieces framed by the collection's opening and closing
 * text, and `normalize_text` joins them. Both paths share `normalize_feature`, which filters out
 * elements without polygon geometry and then builds the output with `normalized_feature`.
 */
#include "ql_geodata/buildings/buildings.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "ql_base/json/list_rewrite.hpp"
#include "ql_base/json/member_stream.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geodata/geojson/reader.hpp"

namespace ql_geodata::buildings {

namespace {

using ql_base::json::Array;
using ql_base::json::Kind;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// Fractional floor counts are truncated only below this magnitude; beyond it a double no longer
// tells whole floors apart, so the count is unknown.
constexpr double kFloorsLimit = 9.2e18;

// A property source member, or nullptr when there is no source or no such member.
const Value* property(const Value* source, std::string_view key) {
  return source == nullptr ? nullptr : source->find(key);
}

// A U64 above the int64 maximum gives nullopt rather than wrapping, so 2^63 floors becomes null
// instead of a negative count.
std::optional<std::int64_t> to_i64(const Value& v) {
  switch (v.kind()) {
    case Kind::I64: return v.as_i64();
    case Kind::U64:
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v.as_u64());
    default: return std::nullopt;
  }
}

// Worked cases: true gives 1, 3.9 gives 3, -2.7 gives -2 (truncation toward zero), and " 12 "
// gives 12 once the white space is trimmed.
Value num_floors(const Value* v) {
  if (v == nullptr) return Value(nullptr);
  switch (v->kind()) {
    case Kind::Bool: return Value(static_cast<std::int64_t>(v->as_bool() ? 1 : 0));
    case Kind::U64:
    case Kind::I64: {
      auto i = to_i64(*v);
      return i ? Value(*i) : Value(nullptr);
    }
    case Kind::F64: {
      const double d = v->as_f64();
      // The negated comparison also sends NaN to null, as well as infinities and magnitudes from
      // 9.2e18 up, which keeps the int64 cast in range.
      if (!(std::abs(d) < kFloorsLimit)) return Value(nullptr);
      return Value(static_cast<std::int64_t>(std::trunc(d)));
    }
    case Kind::String: {
      auto i = ql_base::numtext::parse_int64(ql_base::unicode::trim_white_space(v->as_string()));
      return i ? Value(*i) : Value(nullptr);
    }
    default: return Value(nullptr);
  }
}

// Used only to choose `source_id`: 0, "", [] and {} all count as absent, so the next candidate is
// tried.
bool truthy(const Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v->as_bool();
    case Kind::U64: return v->as_u64() != 0;
    case Kind::I64: return v->as_i64() != 0;
    case Kind::F64: return v->as_f64() != 0.0;
    case Kind::String: return !v->as_string().empty();
    case Kind::Array: return !v->as_array().empty();
    case Kind::Object: return !v->as_object().empty();
  }
  return false;
}

// The geometry reads as polygons and at least one outer ring holds a position.
bool has_polygon(const Value& geometry) {
  auto polygons = geojson::parse_polygons(geometry);
  if (!polygons) return false;
  for (const auto& p : *polygons)
    if (!p.exterior.coords.empty()) return true;
  return false;
}

// Expects an object element, which `normalize_feature` checks before calling. Properties are read
// only when `properties` is an object; any other value is treated as no properties at all.
Value normalized_feature(Value& element) {
  Object& in = element.as_object();
  const Value* props = element.find("properties");
  if (props != nullptr && !props->is_object()) props = nullptr;

  const Value height_in = coerce_float(property(props, "height"));
  // A null, zero or negative height falls back, so "0" gives 9.0 while "12.5" gives 12.5.
  const double height = height_in.is_number() && height_in.as_f64() > 0 ? height_in.as_f64() : kFallbackHeight;

  Value source_id(nullptr);
  if (const Value* s = property(props, "source_id"); truthy(s)) {
    source_id = *s;
  } else if (const Value* i = property(props, "id"); truthy(i)) {
    source_id = *i;
  } else if (const Value* own = element.find("id")) {
    source_id = *own;
  }

  Object properties;
  properties.reserve(4);
  properties.push_back({"height", Value(height)});
  properties.push_back({"min_height", coerce_float(property(props, "min_height"))});
  properties.push_back({"num_floors", num_floors(property(props, "num_floors"))});
  properties.push_back({"source_id", std::move(source_id)});

  Value geometry;
  // Only the first `geometry` member is moved, which leaves the element holding a moved-from value
  // that must not be read again.
  for (Member& m : in)
    if (m.key == "geometry") {
      geometry = std::move(m.value);
      break;
    }
  Object out;
  out.reserve(3);
  out.push_back({"type", Value(std::string("Feature"))});
  out.push_back({"geometry", std::move(geometry)});
  out.push_back({"properties", Value(std::move(properties))});
  return Value(std::move(out));
}

}  // namespace

// The label is written as a JSON string literal, so quotes and control characters in it come out
// escaped.
std::string BuildingError::message() const {
  if (kind == Kind::EmptyLabel) {
    std::string out = "Unsupported building source: ";
    ql_base::json::push_string(out, label);
    out += "; the label must not be empty";
    return out;
  }
  return "building input must be a FeatureCollection object with a `features` array";
}

Value coerce_float(const Value* value) {
  if (value == nullptr) return Value(nullptr);
  double d;
  switch (value->kind()) {
    case Kind::U64:
    case Kind::I64:
    case Kind::F64: d = value->to_double(); break;
    case Kind::Bool: d = value->as_bool() ? 1.0 : 0.0; break;
    case Kind::String: {
      auto parsed = ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(value->as_string()));
      if (!parsed) return Value(nullptr);
      d = *parsed;
      break;
    }
    default: return Value(nullptr);
  }
  // A decimal text that overflows to infinity becomes null here, like any other non-finite number.
  return std::isfinite(d) ? Value(d) : Value(nullptr);
}

// Errors come in a fixed order: the reader's JSON fault first, then the empty label, then a
// document that is not an object or has an unusable `features` member.
std::expected<std::vector<std::string>, std::string> normalize_pieces(std::string_view text, std::string_view source) {
  // One pass checks the whole document and keeps each element's exact bytes; runs of elements are
  // then read, normalised and written on the pool, each run into a piece of its own.
  std::vector<std::string_view> spans;
  auto shape = ql_base::json::member_array_spans(text, "features", spans);
  if (!shape) return std::unexpected(shape.error().message());
  if (source.empty()) return std::unexpected(BuildingError{BuildingError::Kind::EmptyLabel, std::string(source)}.message());
  if (*shape == ql_base::json::MemberShape::NotObject || *shape == ql_base::json::MemberShape::Other)
    return std::unexpected(BuildingError{BuildingError::Kind::Shape, {}}.message());
  auto pieces = ql_base::json::kept_element_pieces(
      spans, R"({"type":"FeatureCollection","features":[)", "]}", [](std::string& out, Value&& element, std::size_t) {
        auto feature = normalize_feature(element);
        if (feature) ql_base::json::write_plain(out, *feature);
        return feature.has_value();
      });
  if (!pieces) return std::unexpected(pieces.error().message());
  return std::move(*pieces);
}

std::expected<std::string, std::string> normalize_text(std::string_view text, std::string_view source) {
  auto pieces = normalize_pieces(text, source);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return ql_base::json::joined(*pieces);
}

std::optional<Value> normalize_feature(Value& element) {
  if (!element.is_object()) return std::nullopt;
  const Value* geometry = element.find("geometry");
  if (geometry == nullptr || geometry->is_null() || !has_polygon(*geometry)) return std::nullopt;
  return normalized_feature(element);
}

// Unlike the text path, the label is checked before the shape. A missing or null `features` gives
// an empty collection, while any other non-array value is a shape error.
std::expected<Value, BuildingError> normalize(Value fc, std::string_view source) {
  if (source.empty()) return std::unexpected(BuildingError{BuildingError::Kind::EmptyLabel, std::string(source)});
  if (!fc.is_object()) return std::unexpected(BuildingError{BuildingError::Kind::Shape, {}});
  Value* features = nullptr;
  for (Member& m : fc.as_object())
    if (m.key == "features") {
      features = &m.value;
      break;
    }
  if (features != nullptr && !features->is_array() && !features->is_null())
    return std::unexpected(BuildingError{BuildingError::Kind::Shape, {}});

  Array out;
  if (features != nullptr && features->is_array()) {
    Array& in = features->as_array();
    out.reserve(in.size());
    for (Value& element : in)
      if (auto feature = normalize_feature(element)) out.push_back(std::move(*feature));
  }
  Object doc;
  doc.reserve(2);
  doc.push_back({"type", Value(std::string("FeatureCollection"))});
  doc.push_back({"features", Value(std::move(out))});
  return Value(std::move(doc));
}

}  // namespace ql_geodata::buildings
