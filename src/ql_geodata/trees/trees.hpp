// Tree records from OpenStreetMap and from city tree inventories, normalised into one feature
// form: an id, the geometry, and a height, crown diameter, height source and confidence (map
// trees) or the city's own measurements (inventory trees).
//
// Every input feature gives exactly one output feature, in input order; nothing inside a feature
// is an error. A pure function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geodata::trees {

class TreeError {
 public:
  enum class Kind : std::uint8_t { NotFeatureCollection, EmptySource };

  explicit TreeError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

// A tree name, its usual height in metres and its crown diameter over height.
struct GenusDefault {
  std::string_view name;
  double height;
  double crown_ratio;
};
extern const std::array<GenusDefault, 55> GENUS_DEFAULTS;
// Names renamed before any lookup: (from, to).
extern const std::array<std::pair<std::string_view, std::string_view>, 2> GENUS_ALIASES;

// The input document's features normalised: "osm" selects the map parser, any other non-empty
// source the inventory parser with `id_prefix` (None or empty: "city"). The document is consumed
// (geometries move into the result).
std::expected<ql_base::json::Value, TreeError> normalize(ql_base::json::Value fc, std::string_view source,
                                                         std::optional<std::string_view> id_prefix);

// The normalised text of a document, measured but not yet written: its size is known first, so
// that a caller can have it written straight into memory of its own (an interpreter's bytes
// object, say) and no copy of the whole text is ever held. Holds views of the document and of
// the source and prefix texts, which must outlive it.
class NormalizedText {
 public:
  struct Plan;  // the writer's own

  explicit NormalizedText(std::unique_ptr<Plan> plan) noexcept;
  NormalizedText(NormalizedText&&) noexcept;
  NormalizedText& operator=(NormalizedText&&) noexcept;
  ~NormalizedText();

  std::size_t size() const noexcept;
  // Writes the text at `out` (room for size() bytes), on the pool. False when a part did not come
  // out as long as it was measured (a broken invariant: the bytes at `out` are then not to be used).
  bool place(char* out) const;

 private:
  std::unique_ptr<Plan> plan_;
};

// The same from the document's text to the compact JSON text of the result, with no value tree:
// one pass checks the text and keeps each feature's bytes, then runs of features are normalised
// on the shared pool, each feature written straight from its text (the values that pass through
// are copied, or rewritten where their text is not in the plain form). Every run is written once
// to be measured and once into place. Failures are message texts: the JSON reader's (the whole
// document is read first, so a syntax fault anywhere wins), then the TreeError's.
std::expected<NormalizedText, std::string> normalize_measured(std::string_view document, std::string_view source,
                                                              std::optional<std::string_view> id_prefix);
std::expected<std::string, std::string> normalize_text(std::string_view document, std::string_view source,
                                                       std::optional<std::string_view> id_prefix);

ql_base::json::Value osm_feature(ql_base::json::Value feature);
ql_base::json::Value overlay_feature(ql_base::json::Value feature, std::string_view source, std::string_view prefix);

namespace overlay {
// "unknown-{n}": n folded from a hash of the geometry's coordinates text (or the whole geometry).
std::string fallback_id(const ql_base::json::Value& geometry);
// A measurement property kept as text: null, or a JSON string. `value` null when absent.
ql_base::json::Value measurement(const ql_base::json::Value* value);
}  // namespace overlay

namespace hstore {
// The pairs of an HSTORE text, in first-seen order, each value a JSON string; a repeated key
// keeps its first position and its last value. Reading stops at the first fault, keeping the
// pairs read before it.
ql_base::json::Object parse(std::string_view text);
// The double-quoted token at or after byte `start` (backslash escapes undone) and the byte just
// after its closing quote; none at an "=" or at the end before a token closes.
std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view text, std::size_t start);
}  // namespace hstore

namespace tags {
// The host language's text of a value: None, True, False, integer digits, float digits with a
// point, strings as themselves, arrays and objects as compact JSON.
std::string python_str(const ql_base::json::Value& value);
// A length in metres from a tag value: only a non-empty string reads ("12 m", "12m", "12").
std::optional<double> parse_meters(const ql_base::json::Value* value);
}  // namespace tags

}  // namespace ql_geodata::trees
