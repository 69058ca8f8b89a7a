// The metadata records of the grid and vector result families, read strictly from a frame's
// metadata text: members not listed, missing required members and values of the wrong type or
// out of their integer range are refused with the JSON reader's typed texts and positions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geo::binary_result::metadata {

enum class RootKind : std::uint8_t { Object, Array };

// One extra array of a numeric grid, placed at `path` in the attribute tree.
struct NumericArrayMetadata {
  std::vector<std::string> path;
  std::vector<std::uint64_t> shape;
  std::uint16_t data_role = 0;
  std::optional<std::uint32_t> value_divisor;
  std::optional<std::uint16_t> validity_role;
};

struct GridMetadata {
  std::uint8_t schema_version = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  RootKind root = RootKind::Object;
  std::optional<std::uint32_t> value_divisor;
  ql_base::json::Object attributes;  // insertion-ordered; empty when absent
  std::vector<NumericArrayMetadata> arrays;
};

struct VectorMetadata {
  std::uint8_t schema_version = 0;
  std::uint64_t length = 0;
  RootKind root = RootKind::Object;
  std::optional<std::uint32_t> value_divisor;
  ql_base::json::Object attributes;
};

struct CategoricalGridMetadata {
  std::uint8_t schema_version = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  RootKind root = RootKind::Object;
  std::vector<std::string> dictionary;
  ql_base::json::Object attributes;
};

std::expected<GridMetadata, ql_base::json::Error> read_grid(std::string_view text);
std::expected<VectorMetadata, ql_base::json::Error> read_vector(std::string_view text);
// The object form (no member twice) or the positional form [schemaVersion, shape, root,
// dictionary, attributes?].
std::expected<CategoricalGridMetadata, ql_base::json::Error> read_categorical(std::string_view text);

}  // namespace ql_geo::binary_result::metadata
