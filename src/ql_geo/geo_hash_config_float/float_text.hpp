// The configuration identity's number text of a float: the shortest decimal that reads back to
// the same double (the nearest one of that length), rendered by push_rendered. Found by trying
// widths of significant digits, each with its correctly rounded candidate and the two decimal
// neighbours, every candidate read back with a correctly rounding reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ql_geo::geo_hash_config_float {

// G × 10^e: a correctly rounded to w significant digits (ties to even), 1 <= w <= 17, a >= 0
// and finite; G has exactly w digits, or is 0 when a is 0.
struct Rounded {
  std::uint64_t g = 0;
  std::int32_t e = 0;
  friend bool operator==(const Rounded&, const Rounded&) = default;
};
Rounded correctly_rounded(int w, double a);

// The text of a finite x; nothing for an infinity or a NaN.
std::optional<std::string> canonical_float_text(double x);

namespace detail {
// The same search started from one significant digit, for every width. canonical_float_text
// starts at the width of the shortest round-trip digits, below which no candidate can read
// back; tests hold the two equal.
std::optional<std::string> canonical_float_text_every_width(double x);
}  // namespace detail

}  // namespace ql_geo::geo_hash_config_float
