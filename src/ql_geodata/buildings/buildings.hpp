// Building footprints from a map-data source or a city overlay, normalised: only features whose
// geometry reads as polygons are kept, each with its geometry unchanged and exactly four
// properties (`height`, `min_height`, `num_floors`, `source_id`) coerced by fixed rules, so every
// source reaches the extruder in one shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geodata::buildings {

// The height given to a footprint without a positive height of its own.
inline constexpr double kFallbackHeight = 9.0;

struct BuildingError {
  enum class Kind : std::uint8_t { EmptyLabel, Shape };
  Kind kind;
  std::string label;  // the source label as given (EmptyLabel)

  std::string message() const;
};

// A property value as a finite double, or null: numbers as they are, texts read as decimals after
// trimming Unicode white space, true as 1.0 and false as 0.0; anything else, and any value that is
// not finite, null. `value` is null when the property is missing.
ql_base::json::Value coerce_float(const ql_base::json::Value* value);

// One element of a footprint list normalised, or nothing for an element the collection leaves out
// (not an object, or no polygon with a position). The geometry is moved out of `element`.
std::optional<ql_base::json::Value> normalize_feature(ql_base::json::Value& element);

// The normalised FeatureCollection of a parsed footprint document. Geometries are moved out of
// `fc` into the result.
std::expected<ql_base::json::Value, BuildingError> normalize(ql_base::json::Value fc, std::string_view source);

// The same normalisation read from the document text and written as compact JSON, one feature at
// a time (no tree of the whole document). Fails with the message of the call:
// the JSON reader's text first, then the label error, then the shape error.
std::expected<std::string, std::string> normalize_text(std::string_view text, std::string_view source);

// The same as ordered text pieces, to be joined once by the caller (the elements are read and
// written on the shared pool in runs).
std::expected<std::vector<std::string>, std::string> normalize_pieces(std::string_view text, std::string_view source);

}  // namespace ql_geodata::buildings
