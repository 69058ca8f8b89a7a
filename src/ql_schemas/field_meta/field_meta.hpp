// The kernel's view of the request-field registry: per analysis, the wire keys a request body
// may carry, in registry order, with the hash class, group and server default that the
// configuration hash needs. No types, constraints or texts live here; the host-facing document
// (field_registry) carries those and is written from the same committed source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ql_schemas::field_meta {

// How a field takes part in a request's configuration hash.
enum class HashClass : std::uint8_t {
  Value = 0,    // its value (or, when unset, its server default) is hashed
  Exclude = 1,  // never hashed
  Group = 2,    // a geometry-like group whose own group hash stands in for it
};

struct FieldRecord {
  std::string_view key;
  // The value the service assumes when the field is absent, as compact JSON text; none when
  // the service assumes nothing.
  std::optional<std::string_view> server_default;
  std::optional<std::string_view> group;  // "weather" for the hourly weather series
  HashClass hash = HashClass::Value;
};

using FieldBlock = std::span<const FieldRecord>;

struct ModelEntry {
  std::string_view wire_name;
  std::string_view request_type;
  std::span<const FieldBlock> blocks;  // iterating blocks, then records, gives registry order
};

inline constexpr std::size_t MODEL_COUNT = 10;

// The ten analyses in registry order.
extern const std::array<ModelEntry, MODEL_COUNT> FIELD_META;

// The entry whose wire name equals `analysis_type` byte for byte; nullptr for any other text.
const ModelEntry* model_fields(std::string_view analysis_type) noexcept;

}  // namespace ql_schemas::field_meta
