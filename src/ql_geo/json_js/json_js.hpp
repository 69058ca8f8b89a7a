// The canonical JSON writer: the text an ECMAScript host produces when it sorts object keys by
// UTF-16 code units and prints numbers with Number-to-String. Per-tile geometry texts, tile
// artifact bodies and facade jobs are hashed over these bytes, so they must match every host.
//
// Not the frame-metadata form (keys by UTF-8 bytes, ".0" kept, see binary_frame/canonical).
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::json_js {

using Digits = ql_base::numtext::Digits;

// Appends the canonical text: keys in cmp_js_keys order, no whitespace, integers up to 2^53 in
// magnitude as plain digits, every other number by push_js_number, non-finite doubles as null.
void write_canonical(std::string& out, const ql_base::json::Value& value);

// Appends a JSON array of doubles; NaN and the infinities become null.
void write_numbers(std::string& out, std::span<const double> values);

// ECMAScript Number-to-String of a finite double ("0" for both zeros).
inline void push_js_number(std::string& out, double x) { ql_base::numtext::push_js_number(out, x); }

// Shortest round-trip digits of a finite x >= 0 and n with x = 0.d1..dk × 10^n ("0", 1 for 0).
inline Digits digits_and_n(double x) noexcept { return ql_base::numtext::shortest_digits(x); }

// Order of two UTF-8 texts by their UTF-16 code units (a character above U+FFFF sorts before
// U+E000..U+FFFF and after everything below U+D800).
std::strong_ordering cmp_js_keys(std::string_view a, std::string_view b) noexcept;

// Strict-weak "less" over cmp_js_keys, for sorting.
struct JsKeyLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return cmp_js_keys(a, b) < 0; }
};

// The label of one categorical JSON grid cell: no label for null and the empty string, the
// string itself, or the ECMAScript text of a number (2 and 2.0 both give "2"). Other kinds fail
// with the fixed message.
std::expected<std::optional<std::string>, std::string> cell_label(const ql_base::json::Value& cell);

}  // namespace ql_geo::json_js
