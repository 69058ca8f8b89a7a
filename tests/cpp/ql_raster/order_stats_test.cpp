/*
 * Checks that order_stats::finite_percentiles gives bit-identical results to a plain sort: count,
 * min, max and both percentiles. It reads values through a size/visit adapter, and the reference
 * sorts the finite values and calls registry_cmap::percentile. Inputs range from empty and all
 * non-finite lists to 400000 cells of uniform, clustered, few-valued and widely scaled data.
 */
#include "ql_raster/order_stats/order_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "ql_raster/registry_cmap/registry_cmap.hpp"

namespace {

using namespace ql_raster;

// Adapter over a span. size() gives the cell count, and visit(b, e, f) calls f on cells b up to
// but not including e.
struct Doubles {
  std::span<const double> v;
  std::size_t size() const { return v.size(); }
  template <class F>
  void visit(std::size_t b, std::size_t e, F&& f) const {
    for (std::size_t i = b; i < e; ++i) f(v[i]);
  }
};

// The rule written plainly: the finite values sorted by their total order, then the percentiles.
std::optional<order_stats::Trim> by_sort(const std::vector<double>& v, double plo, double phi) {
  std::vector<double> s;
  for (double x : v)
    if (std::isfinite(x)) s.push_back(x);
  if (s.empty()) return std::nullopt;
  // Sorting on key_of rather than < gives -0.0 and +0.0 a fixed order, so the min and max of mixed
  // zeros are definite bit patterns.
  std::sort(s.begin(), s.end(), [](double a, double b) { return order_stats::key_of(a) < order_stats::key_of(b); });
  order_stats::Trim t;
  t.count = s.size();
  t.min = s.front();
  t.max = s.back();
  t.lo = registry_cmap::percentile(s, plo);
  t.hi = registry_cmap::percentile(s, phi);
  return t;
}

// Compares bit patterns, so a zero of the wrong sign or any rounding difference fails.
void expect_same(const std::vector<double>& v, double plo = 2, double phi = 98) {
  auto want = by_sort(v, plo, phi);
  auto got = order_stats::finite_percentiles(Doubles{v}, plo, phi);
  ASSERT_EQ(want.has_value(), got.has_value());
  if (!want) return;
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  EXPECT_EQ(bits(got->lo), bits(want->lo));
  EXPECT_EQ(bits(got->hi), bits(want->hi));
  EXPECT_EQ(bits(got->min), bits(want->min));
  EXPECT_EQ(bits(got->max), bits(want->max));
  EXPECT_EQ(got->count, want->count);
}

TEST(OrderStats, SelectionEqualsSort) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(5);
  auto gen = [&](std::size_t n, auto dist) {
    std::vector<double> v(n);
    for (auto& x : v) x = dist();
    return v;
  };
  std::uniform_real_distribution<double> u(0, 100);
  std::normal_distribution<double> g(3, 1e-3);
  std::uniform_int_distribution<int> small(-3, 3);
  for (std::size_t n : {1u, 2u, 3u, 50u, 1000u, 70000u, 400000u}) {
    expect_same(gen(n, [&] { return u(rng); }));
    // Mostly one bucket of a coarse histogram: zeros beside a narrow cluster.
    expect_same(gen(n, [&] { return rng() % 3 == 0 ? 0.0 : g(rng); }));
    // Few distinct values, signed zeros, non-finite cells.
    expect_same(gen(n, [&] {
      switch (rng() % 8) {
        case 0: return -0.0;
        case 1: return 0.0;
        case 2: return nan;
        case 3: return rng() % 2 ? inf : -inf;
        default: return static_cast<double>(small(rng));
      }
    }));
    expect_same(gen(n, [&] { return 7.0; }));
    // Scaling by 2^k for k in -1000..999 spreads values over a vast range of magnitudes; these
    // lists are checked at the 50th and 99.9th percentiles.
    expect_same(gen(n, [&] { return std::ldexp(u(rng) - 50, static_cast<int>(rng() % 2000) - 1000); }), 50, 99.9);
  }
  expect_same({});
  expect_same({nan, inf, -inf});
  expect_same({-1e308, 1e308});
}

}  // namespace
