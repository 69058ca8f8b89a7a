// JSON grid responses: one value arm ("output" or "values", or a bare array) decoded into one
// flat typed column, f32 for a numeric grid, u8 Lawson class codes for a categorical one.
// Strict: one arm, a rectangular array, one value domain per grid; a caller's declared kind is
// checked, never used to reinterpret data; retired `*_bin` fields are refused by name.
//
//   auto hint = parse_expected_kind(text_or_none);          // before the response is read
//   auto arm = decode_grid_response(response_text, *hint);  // streams, builds no tree
//
// `decode_arm` decodes an arm already held as a value tree; both paths give the same results
// and the same first error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/decode_grid/grid_decode_error.hpp"
#include "ql_geo/decode_grid/plain_rows.hpp"

namespace ql_geo::decode_grid {

// The fixed, append-only Lawson legend; a label's code is its position, 255 marks a missing cell.
inline constexpr std::array<std::string_view, 8> kLawsonLegend = {"A", "B", "C", "D", "E", "S", "S15", "S20"};
inline constexpr std::uint8_t kMissingCode = 255;

struct DecodedArm {
  ValueKind kind = ValueKind::Numeric;
  // Numeric: one f32 per cell (missing and overflowing cells are NaN 0x7FC00000);
  // categorical: one code per cell; row-major order.
  std::vector<float> values;
  std::vector<std::uint8_t> codes;
  // Numeric, when the column was written into the caller's ColumnStore: its storage, holding
  // the shape's cells (`values` is then empty).
  const float* stored = nullptr;
  // One dimension (n) or two (rows, columns).
  std::vector<std::uint32_t> shape;
  // Absent for numeric, the whole Lawson legend for categorical.
  bool has_legend() const noexcept { return kind == ValueKind::Categorical; }
};

// No text: no hint; "numeric" / "categorical": that kind; anything else the bad-expected-kind error.
std::expected<std::optional<ValueKind>, GridDecodeError> parse_expected_kind(std::optional<std::string_view> text);

std::expected<DecodedArm, GridDecodeError> decode_arm(const ql_base::json::Value& arm, std::string_view arm_name,
                                                      std::optional<ValueKind> hint);

// The whole response text: exactly one JSON value (whitespace around it allowed).
std::expected<DecodedArm, GridDecodeError> decode_grid_response(std::string_view response_text,
                                                                std::optional<ValueKind> hint);

// The same with a large arm cut into pieces as `sizes` says (small sizes let tests and fuzzing
// take the parallel route on small texts), its column written into `store` where it offers room.
std::expected<DecodedArm, GridDecodeError> decode_grid_response(std::string_view response_text,
                                                                std::optional<ValueKind> hint, const PieceSizes& sizes,
                                                                ColumnStore* store = nullptr);

// The same through a value tree (parse, then the response shapes, then decode_arm).
std::expected<DecodedArm, GridDecodeError> decode_grid_response_tree(std::string_view response_text,
                                                                     std::optional<ValueKind> hint);

// The retired mixed-result fields, in the order in which a response is checked for them.
inline constexpr std::array<std::string_view, 8> kRetiredFields = {
    "output_bin", "output_bin_dtype", "output_bin_shape", "output_bin_encoding",
    "values_bin", "values_bin_dtype", "values_bin_shape", "values_bin_encoding"};

}  // namespace ql_geo::decode_grid
