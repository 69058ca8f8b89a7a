#include "ql_base/numtext/numtext.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ql_base::numtext {
namespace {

constexpr double kTwo53 = 9007199254740992.0;

// Whole numbers below 2^53 in magnitude are printed exactly by their integer digits, which is
// both the shortest round-trip form and much cheaper than the general generator.
inline bool small_integral(double ax) noexcept { return ax < kTwo53 && ax == std::trunc(ax); }

char* write_u64(char* p, std::uint64_t v) noexcept {
  // 20 digits at most; callers size their buffers for it.
  return std::to_chars(p, p + 20, v).ptr;
}

char* write_zeros(char* p, int count) noexcept {
  std::memset(p, '0', static_cast<std::size_t>(count));
  return p + count;
}

char* write_exponent(char* p, long long e) noexcept {
  *p++ = 'e';
  if (e >= 0) {
    *p++ = '+';
  } else {
    *p++ = '-';
    e = -e;
  }
  return std::to_chars(p, p + 12, e).ptr;
}

// d[.ddd]e±X for the digits d0..d(k-1) of 0.d × 10^n.
char* write_exponent_form(char* p, const char* d, int k, int n) noexcept {
  *p++ = d[0];
  if (k > 1) {
    *p++ = '.';
    std::memcpy(p, d + 1, static_cast<std::size_t>(k - 1));
    p += k - 1;
  }
  return write_exponent(p, static_cast<long long>(n) - 1);
}

char* copy_text(char* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

Digits shortest_digits(double x) noexcept {
  Digits r{};
  double ax = std::fabs(x);
  if (ax == 0.0) {
    r.d[0] = '0';
    r.k = 1;
    r.n = 1;
    return r;
  }
  // Shortest round-trip scientific form: "d[.ddd]e±XX", digits free of trailing zeros.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  int k = 0;
  r.d[k++] = *p++;
  if (*p == '.') {
    ++p;
    while (p < end && *p != 'e') r.d[k++] = *p++;
  }
  while (k > 1 && r.d[k - 1] == '0') --k;
  ++p;  // 'e'
  bool neg = *p == '-';
  ++p;  // sign
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  r.k = k;
  r.n = (neg ? -e : e) + 1;
  return r;
}

char* write_js_number(char* p, double x) noexcept {
  if (std::isnan(x)) return copy_text(p, "NaN");
  if (std::isinf(x)) return copy_text(p, x < 0 ? "-Infinity" : "Infinity");
  if (x == 0.0) {
    *p++ = '0';
    return p;
  }
  if (x < 0) {
    *p++ = '-';
    x = -x;
  }
  if (small_integral(x)) return write_u64(p, static_cast<std::uint64_t>(x));
  const Digits dg = shortest_digits(x);
  const int k = dg.k, n = dg.n;
  if (k <= n && n <= 21) {
    std::memcpy(p, dg.d, k);
    return write_zeros(p + k, n - k);
  }
  if (0 < n && n <= 21) {
    std::memcpy(p, dg.d, n);
    p += n;
    *p++ = '.';
    std::memcpy(p, dg.d + n, k - n);
    return p + (k - n);
  }
  if (-6 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = write_zeros(p, -n);
    std::memcpy(p, dg.d, k);
    return p + k;
  }
  return write_exponent_form(p, dg.d, k, n);
}

void push_js_number(std::string& out, double x) {
  char buf[kMaxText];
  out.append(buf, static_cast<std::size_t>(write_js_number(buf, x) - buf));
}

char* write_rendered(char* p, bool negative, std::string_view digits, int n) noexcept {
  const int k = static_cast<int>(digits.size());
  const char* d = digits.data();
  if (negative) *p++ = '-';
  if (1 <= n && n <= 16 && n >= k) {
    std::memcpy(p, d, k);
    p = write_zeros(p + k, n - k);
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  if (1 <= n && n <= 16) {
    std::memcpy(p, d, n);
    p += n;
    *p++ = '.';
    std::memcpy(p, d + n, k - n);
    return p + (k - n);
  }
  if (-4 <= n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = write_zeros(p, -n);
    std::memcpy(p, d, k);
    return p + k;
  }
  return write_exponent_form(p, d, k, n);
}

char* write_rendered(char* p, double x) noexcept {
  const bool negative = std::signbit(x);
  const double ax = std::fabs(x);
  if (small_integral(ax)) {
    if (negative) *p++ = '-';
    p = write_u64(p, static_cast<std::uint64_t>(ax));
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  const Digits dg = shortest_digits(ax);
  return write_rendered(p, negative, dg.view(), dg.n);
}

void push_rendered(std::string& out, bool negative, std::string_view digits, int n) {
  if (digits.size() <= 17) {
    char buf[kMaxText];
    out.append(buf, static_cast<std::size_t>(write_rendered(buf, negative, digits, n) - buf));
    return;
  }
  // Longer digit strings than any double needs: same rules, written piece by piece.
  const std::size_t k = digits.size();
  if (negative) out.push_back('-');
  if (1 <= n && n <= 16) {
    // n <= 16 < k here.
    out.append(digits.substr(0, static_cast<std::size_t>(n)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(n)));
  } else if (-4 <= n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    char buf[16];
    out.append(buf, static_cast<std::size_t>(write_exponent(buf, static_cast<long long>(n) - 1) - buf));
  }
}

void push_rendered(std::string& out, double x) {
  char buf[kMaxText];
  out.append(buf, static_cast<std::size_t>(write_rendered(buf, x) - buf));
}

void push_plain_decimal(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  Digits dg = shortest_digits(x);
  const int k = dg.k, n = dg.n;
  if (n >= k) {
    out.append(dg.d, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(dg.d, n);
    out.push_back('.');
    out.append(dg.d + n, k - n);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(dg.d, k);
  }
}

std::string plain_decimal(double x) {
  std::string s;
  push_plain_decimal(s, x);
  return s;
}

void push_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(write_u64(buf, v) - buf));
}

void push_i64(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

}  // namespace ql_base::numtext
