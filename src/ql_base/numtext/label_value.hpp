// A text label (a category name, a string grid cell) read as a number, so that every reader of
// labels agrees: Unicode White_Space trimmed from both ends, a text left blank reads 0.0,
// anything else reads by `parse_decimal` (optional sign, digits with an optional fraction and
// exponent, or "inf", "infinity", "nan" in any letter case), and a text it refuses is NaN. Every
// NaN, "-nan" included, comes back as the one positive quiet NaN.
#pragma once

#include <string_view>

namespace ql_base::numtext {

double label_value(std::string_view text) noexcept;

}  // namespace ql_base::numtext
