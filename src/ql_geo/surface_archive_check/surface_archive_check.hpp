// The checks of one surface entry of a JSON result: the nine scalar texts become checked
// numbers (`check_scalars`, also used for the rendered scalars of schema-1 frames), and the
// bulk runs of the entry are judged by length before their element faults (`check_entry`).
// Messages name the surface id as its plain text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ql_geo/surface_archive_entry/surface_archive_entry.hpp"

namespace ql_geo::surface_archive_check {

using Triple = std::array<double, 3>;
using Texts = std::array<std::optional<std::string_view>, surface_archive_entry::kScalarCount>;

struct Scalars {
  std::uint64_t cells = 0;  // nu × nv, below 2^53
  Triple origin{};
  Triple u_axis{};
  Triple v_axis{};
  double grid_size = 0.0;
  double area = 0.0;
  double mean = 0.0;
  double peak = 0.0;
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
};

// Reads one JSON value of any kind: a number gives its double, any other value nothing; only
// malformed JSON (or a number too large for a double) is an error.
struct Number {
  static std::expected<std::optional<double>, std::monostate> read(std::string_view text);
};

// A decimal literal (a literal too large for a double reads as an infinity), else the text as
// exactly one JSON value: a number gives its double; any other value, a syntax error or
// trailing text gives nothing. Never fails.
std::optional<double> number(std::string_view text);

// Present, and `number` finite: "surface {id} {key} must be a finite number".
std::expected<double, std::string> finite(std::optional<std::string_view> text, std::string_view key,
                                          std::string_view id);
// As `finite`, then integral in 0..4294967295: "surface {id} {key} must be an unsigned 32-bit integer".
std::expected<std::uint32_t, std::string> count(std::optional<std::string_view> text, std::string_view key,
                                                std::string_view id);
// Exactly a JSON array of three finite numbers.
std::expected<Triple, std::string> vector(std::optional<std::string_view> text, std::string_view key,
                                          std::string_view id);

// Origin, u-axis, v-axis, grid size (finite, then positive), nu, nv, the cell count (below
// 2^53), area, mean, peak, in this order.
std::expected<Scalars, std::string> check_scalars(std::string_view id, const Texts& texts);

// An object, its scalars, then "values", "cell-area" and "cell-tris" (each: length first, then
// its first element fault). `source` is the document the entry's scalar spans point into.
std::expected<Scalars, std::string> check_entry(std::string_view id, const surface_archive_entry::Entry& entry,
                                                std::string_view source);

}  // namespace ql_geo::surface_archive_check
