#include <cmath>
#include <limits>

#include <fast_float/fast_float.h>

#include "ql_base/numtext/numtext.hpp"

namespace ql_base::numtext {
namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII case-insensitive equality with a lower-case word.
bool word_is(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::string_view body = text.substr(i);
  if (word_is(body, "inf") || word_is(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word_is(body, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // The grammar is checked here in full, so the converter below only ever sees a text that it
  // reads whole.
  std::size_t digits = 0;
  while (i < n && digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The converter takes no leading "+"; it reads the digits and the exponent, saturating to an
  // infinity or to zero beyond the double range.
  const char* first = text.data() + (n - body.size()) - (negative ? 1 : 0);
  double x = 0.0;
  const auto r = fast_float::from_chars(first, text.data() + n, x, fast_float::chars_format::general);
  if (r.ec != std::errc() || r.ptr != text.data() + n) {
    // A huge exponent the converter refuses still names a value: an infinity or a zero.
    if (r.ec == std::errc::result_out_of_range) return x;
    return std::nullopt;
  }
  return x;
}

std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) return std::nullopt;
  // Accumulate the magnitude as unsigned and stop as soon as it leaves the range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (; i < n; ++i) {
    if (!digit(text[i])) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace ql_base::numtext
