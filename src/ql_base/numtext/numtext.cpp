#include "ql_base/numtext/numtext.hpp"

#include <bit>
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

constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly four digits of v < 10^4 at p.
inline void four_digits(char* p, std::uint32_t v) noexcept {
  std::memcpy(p, kPairs + 2 * (v / 100), 2);
  std::memcpy(p + 2, kPairs + 2 * (v % 100), 2);
}

// The decimal digits of 0 < v < 10^4 without leading zeros at p; returns their count.
inline int up_to_four_digits(char* p, std::uint32_t v) noexcept {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return 1;
  }
  if (v < 100) {
    std::memcpy(p, kPairs + 2 * v, 2);
    return 2;
  }
  if (v < 1000) {
    *p = static_cast<char>('0' + v / 100);
    std::memcpy(p + 1, kPairs + 2 * (v % 100), 2);
    return 3;
  }
  four_digits(p, v);
  return 4;
}

// The decimal digits of 0 < v < 10^8 without leading zeros at p; returns their count.
inline int up_to_eight_digits(char* p, std::uint32_t v) noexcept {
  if (v < 10000) return up_to_four_digits(p, v);
  const int n = up_to_four_digits(p, v / 10000);
  four_digits(p + n, v % 10000);
  return n + 4;
}

// Exactly eight digits of v < 10^8 at p.
inline void eight_digits(char* p, std::uint32_t v) noexcept {
  four_digits(p, v / 10000);
  four_digits(p + 4, v % 10000);
}

// The decimal digits of 0 < m < 10^17 at p; returns their count. Groups of four and eight are
// written independently of each other.
int decimal_digits(char* p, std::uint64_t m) noexcept {
  if (m < 100000000) return up_to_eight_digits(p, static_cast<std::uint32_t>(m));
  const auto low = static_cast<std::uint32_t>(m % 100000000);
  const std::uint64_t high = m / 100000000;
  if (high < 100000000) {
    const int n = up_to_eight_digits(p, static_cast<std::uint32_t>(high));
    eight_digits(p + n, low);
    return n + 8;
  }
  *p = static_cast<char>('0' + high / 100000000);  // m < 10^17: one more digit
  eight_digits(p + 1, static_cast<std::uint32_t>(high % 100000000));
  eight_digits(p + 9, low);
  return 17;
}

// Exact search for values with at most 9 fraction digits (coordinates rounded to micrometres,
// heights in millimetres, ...), which fill most documents and cost a fraction of the general
// generator.
//
// x = M·2^E lies in the open interval ((2M-1)·2^(E-1), (2M+1)·2^(E-1)), closed when M is even
// (a decimal exactly halfway rounds to the even mantissa). The first j = 0, 1, ... with an
// integer m such that m / 10^j lies in that interval gives the shortest digits: every decimal of
// that magnitude with fewer fraction digits fell outside, and one with more fraction digits
// would have more significant digits. Among several such m the one nearest to x·10^j wins, the
// even one on a tie, as the shortest round-trip rule asks. The interval test is exact in 128
// bits: 2M+1 < 2^54, 10^j <= 10^9 < 2^30, m < 2^54 and the shift 1-E is at most 67.
//
// Outside its range (tiny or huge values, the lower-closer interval of a power-of-two mantissa,
// more than 9 fraction digits) it declines and the general generator answers.
class ShortDecimal {
 public:
  using u128 = unsigned __int128;

  explicit ShortDecimal(std::uint64_t m2, int s) : m2_(m2), s_(s), closed_((m2 & 2) == 0) {}

  // Whether m / 10^j rounds to x.
  bool reads_back(std::uint64_t m, int j) const noexcept {
    const u128 t = u128{m} << s_;
    const u128 lo = u128{m2_ - 1} * kPowersOfTen[j], hi = u128{m2_ + 1} * kPowersOfTen[j];
    return closed_ ? (lo <= t && t <= hi) : (lo < t && t < hi);
  }

  // The first j with a decimal that reads back, by walking j upwards.
  bool search(std::uint64_t& m_out, int& j_out) const noexcept {
    const u128 mask = (u128{1} << s_) - 1;
    for (int j = 0; j <= 9; ++j) {
      const u128 lo = u128{m2_ - 1} * kPowersOfTen[j], hi = u128{m2_ + 1} * kPowersOfTen[j];
      const u128 mid = u128{m2_} * kPowersOfTen[j];
      u128 m_lo = lo >> s_;
      if ((lo & mask) != 0 || !closed_) ++m_lo;  // smallest m with m·2^s above (or at) lo
      u128 m_hi = hi >> s_;
      if ((hi & mask) == 0 && !closed_) --m_hi;  // largest m with m·2^s below (or at) hi
      if (m_lo > m_hi) continue;
      u128 m = m_lo;
      if (m_lo != m_hi) {
        // Nearest to mid / 2^s, ties to even; the interval is symmetric about it, so the
        // nearest integer is inside.
        m = mid >> s_;
        const u128 rem = mid & mask, half = u128{1} << (s_ - 1);
        if (rem > half || (rem == half && (m & 1) != 0)) ++m;
      }
      m_out = static_cast<std::uint64_t>(m);
      j_out = j;
      return true;
    }
    return false;
  }

 private:
  std::uint64_t m2_;
  int s_;
  bool closed_;
};

bool short_decimal(double ax, Digits& r) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(ax);
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0 || frac == 0) return false;  // subnormal, or power of two: asymmetric interval
  const int e = biased - 1075;                  // ax = M·2^e
  if (e >= 0 || e < -66) return false;          // integers >= 2^52 or below about 6e-5
  const ShortDecimal sd(2 * (frac | (std::uint64_t{1} << 52)), 1 - e);

  // If some m / 10^j (j <= 9) reads back to ax, then y = ax·10^9 lies within the scaled half
  // ulp of ax of the integer m·10^(9-j), and the product's own rounding adds at most |y|·2^-53;
  // `bound` covers both with a factor of two to spare.
  const double y = ax * 1e9;
  // The nearest integer, ties to even, without a library call: adding and taking away 2^52
  // rounds away the fraction of a value below 2^52 (larger ones are integers already).
  const double nearest = y < 0x1p52 ? (y + 0x1p52) - 0x1p52 : y;
  // 2^e built from its bits (e is in [-66, -1], a normal exponent): no library call.
  const double two_e = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
  const double bound = two_e * 1e9 + y * 0x1p-52;
  if (std::fabs(y - nearest) > bound) return false;

  std::uint64_t m;
  int j;
  if (bound < 0.5) {
    // Then that integer is nearest(y) itself, and for the first j its m has no trailing zero
    // (else j - 1 would do): j and m follow from the trailing zeros of nearest(y), and a
    // second candidate at that j would be another integer within 0.5 of y. One exact test
    // decides.
    m = static_cast<std::uint64_t>(nearest);  // y < 2.3e15 here
    int tz = 0;
    while (tz < 9 && m != 0 && m % 10 == 0) {
      m /= 10;
      ++tz;
    }
    j = 9 - tz;
    if (m == 0 || !sd.reads_back(m, j)) return false;
  } else if (!sd.search(m, j)) {
    return false;
  }

  char buf[24];
  const int len = m < 100000000000000000ull ? decimal_digits(buf, m)
                                            : static_cast<int>(std::to_chars(buf, buf + sizeof buf, m).ptr - buf);
  int k = len;
  while (k > 1 && buf[k - 1] == '0') --k;
  if (k > 17) return false;
  std::memcpy(r.d, buf, sizeof r.d);  // a fixed length copies inline; digits past k are not read
  r.k = k;
  r.n = len - j;
  return true;
}

// The shortest digits of any non-integral value with 2^-10 <= ax < 2^52 (coordinates in metres,
// moved by an offset, need up to 17 digits and fill most documents), exactly and without the
// general generator's tables.
//
// With ax = M·2^-s (s in [1, 62]) and a symmetric rounding interval (M not a power of two), the
// interval scaled by 10^J is ((2M-1)·10^J, (2M+1)·10^J) / 2^(s+1), closed when M is even. The
// integers a..b inside it are the J-fraction-digit decimals that read back. Starting from a J at
// which the interval is wider than one, digits are removed while a multiple of ten stays inside
// (ceil and floor division by ten nest exactly); at the first J where none does, the integer
// nearest to ax·10^J (ties to even) is the answer: the interval is symmetric about that point, so
// the nearest integer lies inside. Every product fits in 128 bits: 2M+1 < 2^54 and
// 10^J <= 10^20 < 2^67.
bool interval_digits(double ax, Digits& r) noexcept {
  using u128 = unsigned __int128;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(ax);
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0 || frac == 0) return false;  // subnormal, or power of two: asymmetric interval
  const int s = 1075 - biased;                  // ax = M·2^-s
  if (s < 1 || s > 62) return false;
  const std::uint64_t m2 = 2 * (frac | (std::uint64_t{1} << 52));
  // J0 = ceil(s·log10 2) + 1, so that 10^J0 / 2^s > 1: the interval holds an integer.
  const int j0 = (s * 78913 >> 18) + 2;
  if (j0 > 19) return false;
  const bool closed = (m2 & 2) == 0;
  const int shift = s + 1;
  const u128 mask = (u128{1} << shift) - 1;
  const u128 lo = u128{m2 - 1} * kPowersOfTen[j0], hi = u128{m2 + 1} * kPowersOfTen[j0];
  u128 a128 = lo >> shift;
  if ((lo & mask) != 0 || !closed) ++a128;  // smallest integer above (or at) the low end
  u128 b128 = hi >> shift;
  if ((hi & mask) == 0 && !closed) --b128;  // largest integer below (or at) the high end
  if (a128 > b128 || b128 >> 63) return false;
  std::uint64_t a = static_cast<std::uint64_t>(a128), b = static_cast<std::uint64_t>(b128);
  int j = j0;
  // Remove digits, several at a time while that keeps a candidate, then one at a time (the
  // divisors are constants, so the divisions become multiplications).
  auto remove = [&]<std::uint64_t D, int Step>() {
    while (j >= Step) {
      const std::uint64_t na = (a + (D - 1)) / D, nb = b / D;
      if (na > nb) return;
      a = na;
      b = nb;
      j -= Step;
    }
  };
  remove.template operator()<100000000, 8>();
  remove.template operator()<10000, 4>();
  remove.template operator()<100, 2>();
  remove.template operator()<10, 1>();
  // The nearest integer to ax·10^j = (m2/2)·10^j / 2^s, ties to even.
  const u128 mid = u128{m2 >> 1} * kPowersOfTen[j];
  const u128 mid_mask = (u128{1} << s) - 1;
  std::uint64_t m = static_cast<std::uint64_t>(mid >> s);
  const u128 rem = mid & mid_mask, half = u128{1} << (s - 1);
  if (rem > half || (rem == half && (m & 1) != 0)) ++m;
  if (m < a || m > b || m == 0) return false;

  if (m >= kPowersOfTen[17]) return false;  // more digits than a double ever needs: not expected
  char buf[24];
  const int len = decimal_digits(buf, m);
  int k = len;
  while (k > 1 && buf[k - 1] == '0') --k;
  std::memcpy(r.d, buf, sizeof r.d);  // a fixed length copies inline; digits past k are not read
  r.k = k;
  r.n = len - j;
  return true;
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
  if (short_decimal(ax, r)) return r;
  if (interval_digits(ax, r)) return r;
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
  if (1 <= dg.n && dg.n < dg.k) {
    // The common positional form with a fraction, from fixed-length copies (inline, no calls):
    // the digits sit in a padded copy, 16 bytes go before the point and 16 after it, and the
    // pointer moves by the real lengths. At most 1 + 16 + 1 + 16 = 34 <= kMaxText bytes are
    // written.
    static_assert(kMaxText >= 34);
    char d[48] = {};
    std::memcpy(d, dg.d, sizeof dg.d);
    if (negative) *p++ = '-';
    std::memcpy(p, d, 16);
    p += dg.n;
    *p++ = '.';
    std::memcpy(p, d + dg.n, 16);
    return p + (dg.k - dg.n);
  }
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

void push_scientific(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  const Digits dg = shortest_digits(x);
  out.push_back(dg.d[0]);
  if (dg.k > 1) {
    out.push_back('.');
    out.append(dg.d + 1, static_cast<std::size_t>(dg.k - 1));
  }
  out.push_back('e');
  push_i64(out, x == 0.0 ? 0 : dg.n - 1);
}

void push_short_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  const Digits dg = shortest_digits(x);
  const int exponent = dg.n - 1;
  if (x != 0.0 && (exponent < -4 || exponent >= 16)) {
    out.push_back(dg.d[0]);
    if (dg.k > 1) {
      out.push_back('.');
      out.append(dg.d + 1, static_cast<std::size_t>(dg.k - 1));
    }
    out.push_back('e');
    push_i64(out, exponent);
    return;
  }
  const std::string_view d = dg.view();
  if (dg.n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dg.n), '0');
    out += d;
  } else if (dg.n < dg.k) {
    out += d.substr(0, static_cast<std::size_t>(dg.n));
    out.push_back('.');
    out += d.substr(static_cast<std::size_t>(dg.n));
  } else {
    out += d;
    out.append(static_cast<std::size_t>(dg.n - dg.k), '0');
    out += ".0";
  }
}

std::string short_float(double x) {
  std::string s;
  push_short_float(s, x);
  return s;
}

std::string plain_decimal(double x) {
  std::string s;
  push_plain_decimal(s, x);
  return s;
}

void push_py_num(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  const std::size_t start = out.size();
  push_plain_decimal(out, x);
  if (out.find('.', start) == std::string::npos) out += ".0";
}

std::string py_num(double x) {
  std::string s;
  push_py_num(s, x);
  return s;
}

void push_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  // The largest double has 309 integer digits; a fraction of `decimals` digits follows.
  char buf[320 + 64];
  const int d = decimals < 0 ? 0 : (decimals > 64 ? 64 : decimals);
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, d);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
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
