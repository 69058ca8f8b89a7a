/*
 * Reads a label as a number after trimming it; a blank label gives 0.0.
 */
#include "ql_base/numtext/label_value.hpp"

#include <cmath>
#include <limits>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"

namespace ql_base::numtext {

double label_value(std::string_view text) noexcept {
  const std::string_view t = ql_base::unicode::trim_white_space(text);
  if (t.empty()) return 0.0;
  const auto x = parse_decimal(t);
  // A refused parse and every parsed NaN, "-nan" included, return the same quiet NaN.
  if (!x || std::isnan(*x)) return std::numeric_limits<double>::quiet_NaN();
  return *x;
}

}  // namespace ql_base::numtext
