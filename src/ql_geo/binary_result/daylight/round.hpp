// Four significant digits, exactly as every host computes them: daylight df values are stored
// as the nearest f32 and read back through this function, which gives the intended double.
// Inline: the frame writer and reader call it once per sensor.
//
// x to four significant digits (halves away from zero). ±0, NaN, ±inf, magnitudes of 10^26
// and above or below 10^-19, and quotients too large for an exact integer come back unchanged.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ql_geo::binary_result::daylight::round {
namespace detail {

// The exact doubles 10^0 .. 10^22.
inline constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a >= 10^m, for m in -22..44, in the fixed sequence of f64 operations every host uses.
inline bool reaches(double a, int m) noexcept {
  if (m >= 0 && m <= 22) return a >= kPow10[m];
  if (m >= 23) return a / kPow10[22] >= kPow10[m - 22];
  return a * kPow10[-m] >= 1.0;
}

constexpr bool testable(int m) noexcept { return m >= -22 && m <= 44; }

// floor(a / b) for b > 0.
constexpr int floor_div(int a, int b) noexcept { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace detail

inline double round_sig4(double x) noexcept {
  using namespace detail;
  if (x == 0.0 || !std::isfinite(x)) return x;
  const double a = std::fabs(x);
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7FF);
  const int k = floor_div((biased - 1023) * 1233, 4096);
  const int d1 = testable(k) && !reaches(a, k) ? k - 1 : k;
  const int d = testable(d1 + 1) && reaches(a, d1 + 1) ? d1 + 1 : d1;
  double q;
  int p = 0;
  int s = 0;
  if (d >= 4) {
    p = d - 3;
    if (p > 22) return x;
    q = x / kPow10[p];
  } else {
    s = 3 - d;
    if (s > 22) return x;
    q = x * kPow10[s];
  }
  if (!std::isfinite(q) || std::fabs(q) >= 9007199254740992.0) return x;
  // The nearest integer, halves away from zero; exact, since |q| < 2^53. Below 2^52, adding
  // and taking away 2^52 gives the nearest integer with halves to even, and a half left below
  // goes one up; from 2^52 on, |q| is an integer already. No branch on the value's digits: which
  // way a value rounds is as good as random, so such a branch is missed half the time.
  constexpr double kTwo52 = 4503599627370496.0;
  const double aq = std::fabs(q);
  double n = aq;
  if (aq < kTwo52) {
    n = (aq + kTwo52) - kTwo52;
    n += static_cast<double>(aq - n == 0.5);
  }
  n = std::copysign(n, q);
  return d >= 4 ? n * kPow10[p] : n / kPow10[s];
}

// round_sig4 of the double of each f32, remembered per distinct f32: stored df values have four
// significant digits, so a run of sensors holds few distinct ones. Two ways per set, the newest
// first. The empty slots hold a NaN pattern together with the answer round_sig4 gives for it, so
// every input, NaN included, reads the right value. About 48 KiB: one per thread or task.
class F32Sig4Memo {
 public:
  F32Sig4Memo() noexcept {
    std::fill(std::begin(f32_), std::end(f32_), kEmpty);
    std::fill(std::begin(rounded_), std::end(rounded_), round_sig4(static_cast<double>(std::bit_cast<float>(kEmpty))));
  }
  double operator()(float f) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    const std::size_t set = 2 * static_cast<std::size_t>((std::uint64_t{bits} * 0x9E3779B97F4A7C15ULL) >> 53);
    if (f32_[set] == bits) return rounded_[set];
    if (f32_[set + 1] == bits) return rounded_[set + 1];
    f32_[set + 1] = f32_[set];
    rounded_[set + 1] = rounded_[set];
    f32_[set] = bits;
    rounded_[set] = round_sig4(static_cast<double>(f));
    return rounded_[set];
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;
  static constexpr std::size_t kSets = 2048;
  std::uint32_t f32_[2 * kSets];
  double rounded_[2 * kSets];
};

}  // namespace ql_geo::binary_result::daylight::round
