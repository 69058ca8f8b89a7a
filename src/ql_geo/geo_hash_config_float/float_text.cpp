#include "ql_geo/geo_hash_config_float/float_text.hpp"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash_config_float/push_rendered.hpp"

namespace ql_geo::geo_hash_config_float {

namespace {

using ql_base::numtext::kPowersOfTen;

// Whether "{d}e{e}" reads back to exactly a.
bool reads_back(std::uint64_t d, std::int32_t e, double a) {
  char text[48];
  char* p = std::to_chars(text, text + 24, d).ptr;
  *p++ = 'e';
  p = std::to_chars(p, p + 16, e).ptr;
  double x = 0;
  const auto r = fast_float::from_chars(text, p, x);
  return r.ec == std::errc() && r.ptr == p && x == a;
}

// Renders D × 10^E: D's digits without trailing zeros (one kept), the point after
// E + (digits of D) places.
std::string render(bool negative, std::uint64_t d, std::int32_t e) {
  char digits[24];
  char* end = std::to_chars(digits, digits + 24, d).ptr;
  const int count = static_cast<int>(end - digits);
  while (end - digits > 1 && end[-1] == '0') --end;
  std::string out;
  push_rendered(out, negative, std::string_view(digits, static_cast<std::size_t>(end - digits)), e + count);
  return out;
}

std::optional<std::string> search(double x, int first_width) {
  if (!std::isfinite(x)) return std::nullopt;
  const bool negative = std::signbit(x);
  const double a = std::fabs(x);
  for (int w = first_width; w <= 16; ++w) {
    const Rounded r = correctly_rounded(w, a);
    if (reads_back(r.g, r.e, a)) return render(negative, r.g, r.e);
    if (reads_back(r.g + 1, r.e, a)) return render(negative, r.g + 1, r.e);
    if (r.g != 0) {
      const Rounded below = r.g == kPowersOfTen[w - 1] ? Rounded{kPowersOfTen[w] - 1, r.e - 1} : Rounded{r.g - 1, r.e};
      if (reads_back(below.g, below.e, a)) return render(negative, below.g, below.e);
    }
  }
  const Rounded r = correctly_rounded(17, a);
  return render(negative, r.g, r.e);
}

}  // namespace

Rounded correctly_rounded(int w, double a) {
  // The exact formatter rounds the binary value to w - 1 fraction digits with ties to even.
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific, w - 1);
  Rounded out;
  const char* p = text;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.g = out.g * 10 + static_cast<std::uint64_t>(*p - '0');
  int n = 0;
  if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, n);
  out.e = n - w + 1;
  return out;
}

std::optional<std::string> canonical_float_text(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // No width below that of the shortest round-trip digits has a candidate that reads back.
  return search(x, ql_base::numtext::shortest_digits(x).k);
}

namespace detail {
std::optional<std::string> canonical_float_text_every_width(double x) { return search(x, 1); }
}  // namespace detail

}  // namespace ql_geo::geo_hash_config_float
