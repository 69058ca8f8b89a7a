// Number texts of the system, all built on one generator of shortest round-trip digits.
//
//   push_js_number      ECMAScript Number-to-String (canonical JSON): 1, 0.1, 1e+21, 1.5e-7
//   push_rendered       frame metadata and plain JSON text: 1.0, 0.00001, 1e+16, 1.5e-7, -0.0
//   push_plain_decimal  human-readable messages: the shortest digits, positional, never an exponent
//
// Identities are hashed over these texts, so each form is fixed to the byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql_base::numtext {

// 10^0 … 10^19: every power of ten an unsigned 64-bit integer holds.
inline constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> p{};
  std::uint64_t v = 1;
  for (std::size_t k = 0; k < p.size(); ++k, v *= 10) p[k] = v;
  return p;
}();

// x = 0.d[0]d[1]..d[k-1] × 10^n: the shortest decimal digits that read back to x under
// round-to-nearest (ties between equally short candidates to the nearest, then to even), without
// leading or trailing zeros. Zero is the single digit '0' with n = 1.
struct Digits {
  char d[17];
  int k;
  int n;

  std::string_view view() const noexcept { return {d, static_cast<std::size_t>(k)}; }
};

// x finite; the sign is ignored (the digits of |x|).
Digits shortest_digits(double x) noexcept;

// ECMAScript Number-to-String of a finite double: "0" for ±0, no ".0", exponent form below 1e-6
// and from 1e21 on. A non-finite x is written "NaN", "Infinity" or "-Infinity" as that standard
// does; JSON writers write null before reaching here.
void push_js_number(std::string& out, double x);

// The rendered text of given digits: ".0" kept on integral values, positional for decimal point
// positions 1..16 and -4..0 (that is 1e-5 <= |x| < 1e16), otherwise d[.ddd]e±X.
void push_rendered(std::string& out, bool negative, std::string_view digits, int n);
// The rendered text of a finite double, negative when its sign bit is set (-0.0 gives "-0.0").
void push_rendered(std::string& out, double x);

// The shortest digits written positionally, never with an exponent and without a trailing ".0"
// (1e300 is "1" and 300 zeros, 1.5e-7 is "0.00000015", -0.0 is "-0"); "NaN", "inf", "-inf".
void push_plain_decimal(std::string& out, double x);
std::string plain_decimal(double x);

// The host language's float text for messages: "nan", "inf", "-inf", otherwise the plain decimal
// digits with ".0" appended when they hold no point (200.0, -0.0, 0.5, 0.0000001).
void push_py_num(std::string& out, double x);
std::string py_num(double x);

// The shortest digits in scientific form, for messages: d[.ddd]e{exponent}, the exponent in
// plain decimal with "-" only when negative (1.2345e-1, 1.2345e0, 1e30, -0e0); "NaN", "inf", "-inf".
void push_scientific(std::string& out, double x);

// The shortest digits with at least one fractional digit, for messages that show a value as
// given: positional while 1e-4 <= |x| < 1e16 (90.0, 0.0001, -0.0), otherwise d[.ddd]e{exponent}
// with "-" only when negative (1e-5, 1.5e-7, 1e16); "NaN", "inf", "-inf".
void push_short_float(std::string& out, double x);
std::string short_float(double x);

// Buffer forms of the texts above, for writers that check their own limits: each writes at
// most kMaxText bytes at p and returns the end. write_rendered takes at most 17 digits.
inline constexpr std::size_t kMaxText = 40;
char* write_js_number(char* p, double x) noexcept;
char* write_rendered(char* p, bool negative, std::string_view digits, int n) noexcept;
char* write_rendered(char* p, double x) noexcept;

// Exactly `decimals` digits after the point (none and no point for 0): the exact binary value
// rounded to that many decimals, ties to even, a minus sign kept when a negative value rounds to
// zero (-0.4 at 0 decimals is "-0"); "nan" (whatever its sign), "inf", "-inf".
void push_fixed(std::string& out, double x, int decimals);

// Decimal integers.
void push_u64(std::string& out, std::uint64_t v);
void push_i64(std::string& out, std::int64_t v);

// Reading number texts that people and other programs write into tag values and properties.
// The whole text must match; nothing is trimmed here (callers trim first where they should).
//
// parse_decimal: an optional "+" or "-", then either ASCII digits with at most one "." and at
// least one digit in all, followed by an optional exponent ("e" or "E", an optional sign, at least
// one digit); or one of the words "inf", "infinity", "nan" in any mix of ASCII letter case. The
// value is the correctly rounded double; a magnitude beyond the double range reads as an infinity
// of the text's sign, one below it as zero. "nan(...)", hexadecimal floats, digit separators and
// surrounding blanks do not read.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// parse_int64: an optional "+" or "-", then at least one ASCII digit, the value within the signed
// 64-bit range (leading zeros allowed); anything else does not read.
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

}  // namespace ql_base::numtext
