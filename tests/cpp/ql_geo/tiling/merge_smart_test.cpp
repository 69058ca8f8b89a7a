/*
 * Tests the building blocks of the smart merge and the FFT convolution. The reliability mask is
 * checked cell by cell against a written-out rule: a logistic of the fetch times a radial ramp.
 * The L1 distance transform is checked against a table and a brute-force search. The complex and
 * real FFTs are compared with a direct DFT, and Conv2dPlan with a direct 49x49 convolution,
 * shifting delta kernels and sixteen threads sharing one plan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "ql_geo/tiling/fft_conv/fft.hpp"
#include "ql_geo/tiling/fft_conv/fft_conv.hpp"
#include "ql_geo/tiling/merge_smart/merge_smart.hpp"

namespace {

namespace ms = ql_geo::tiling::merge_smart;
namespace fc = ql_geo::tiling::fft_conv;

// The reliability of a cell from its fetch, written out from the rule: logistic of the fetch
// around 0.3 N with scale 96, then the radial ramp from 216 to 240 cells off the centre.
double expected_reliability(double fetch, std::uint64_t n, std::uint64_t r, std::uint64_t k) {
  // For a 512 tile the logistic is centred at a fetch of 153.6 cells.
  const double z = (fetch - 0.3 * static_cast<double>(n)) / 96.0;
  // The two forms of the logistic keep the argument of exp at or below zero, so neither form
  // overflows for a large |z|.
  const double sigma = z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
  const double half = static_cast<double>(n) * 0.5;
  // Offsets are taken from the cell index, not its centre, so for n = 4 cell (2, 2) sits at
  // distance 0.
  const double dx = static_cast<double>(k) - half, dy = static_cast<double>(r) - half;
  const double d = std::sqrt(dx * dx + dy * dy);
  // The logistic part never drops below 0.01. The radial factor is 1 up to 216 cells, 0 from 240,
  // and 0.5 at 228.
  return (0.01 + 0.99 * sigma) * std::min(1.0, std::max(0.0, (240.0 - d) / 24.0));
}

TEST(ReliabilityMask, FetchAlongTheBearingAtN4) {
  // 0.017453292519943295 is π/180 and turns the 45 degrees into radians.
  const double s45 = std::sin(45 * 0.017453292519943295), c45 = std::cos(45 * 0.017453292519943295);
  // Each case gives the fetch of cell (r, k) in a 4x4 tile. At 0 and 90 it runs to edge 4 of the
  // rows or columns, and at 180 and -90 to edge 0. At 45 it is the shorter of the two diagonal
  // paths to the column edge and the row edge.
  const struct {
    double bearing;
    double (*fetch)(double r, double k, double s, double c);
  } cases[] = {
      {0, [](double r, double, double, double) { return 4 - (r + 0.5); }},
      {90, [](double, double k, double, double) { return 4 - (k + 0.5); }},
      {45, [](double r, double k, double s, double c) { return std::min((4 - k - 0.5) / s, (4 - r - 0.5) / c); }},
      {180, [](double r, double, double, double) { return r + 0.5; }},
      {-90, [](double, double k, double, double) { return k + 0.5; }},
  };
  for (const auto& t : cases) {
    const auto mask = ms::tile_reliability_mask(4, ms::ReliabilityParams::for_bearing(t.bearing));
    // At n = 4 no cell is more than about 2.8 cells from the centre, so the radial factor is 1 and
    // only the fetch shapes the mask.
    ASSERT_EQ(mask.size(), 16u);
    for (std::uint64_t r = 0; r < 4; ++r)
      for (std::uint64_t k = 0; k < 4; ++k)
        EXPECT_DOUBLE_EQ(mask[r * 4 + k],
                         expected_reliability(t.fetch(double(r), double(k), s45, c45), 4, r, k))
            << "bearing " << t.bearing << " cell " << r << "," << k;
  }
  // Northern rows are the least reliable for a north wind.
  const auto north = ms::tile_reliability_mask(4, ms::ReliabilityParams::for_bearing(0));
  // For bearing 0, row 0 has a fetch of 3.5 and row 3 only 0.5, so row 0 scores higher.
  EXPECT_GT(north[0], north[12]);
}

TEST(ReliabilityMask, Tile512CornersAndRows) {
  const auto mask = ms::tile_reliability_mask(512, ms::ReliabilityParams::for_bearing(0));
  ASSERT_EQ(mask.size(), 512u * 512u);
  // Every corner lies more than 360 cells from (256, 256), past 240, so the radial factor and the
  // value are exactly 0.
  for (std::size_t corner : {std::size_t{0}, std::size_t{511}, std::size_t{511} * 512, std::size_t{512} * 512 - 1})
    EXPECT_EQ(mask[corner], 0.0);
  for (std::uint64_t r : {0u, 100u, 256u, 300u, 511u})
    EXPECT_EQ(mask[r * 512 + 256], expected_reliability(511.5 - double(r), 512, r, 256)) << r;
  for (double v : mask) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
  // n = 0 gives no cells.
  EXPECT_TRUE(ms::tile_reliability_mask(0, ms::ReliabilityParams::for_bearing(0)).empty());
}

TEST(ReliabilityMask, NonFiniteBearingLeavesTheRadialFactorAlone) {
  for (double bearing : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    const auto mask = ms::tile_reliability_mask(8, ms::ReliabilityParams::for_bearing(bearing));
    for (std::uint64_t r = 0; r < 8; ++r)
      for (std::uint64_t k = 0; k < 8; ++k) EXPECT_EQ(mask[r * 8 + k], expected_reliability(0.0, 8, r, k));
  }
}

TEST(L1DistanceToFalse, Table) {
  const struct {
    std::vector<std::uint8_t> mask;
    std::size_t rows, cols;
    std::vector<double> want;
  } cases[] = {
      {{1, 1, 0, 1, 1}, 1, 5, {2, 1, 0, 1, 2}},
      {{1, 1, 1, 1, 1, 1}, 2, 3, {6, 6, 6, 6, 6, 6}},
      {{1, 0, 1}, 3, 1, {1, 0, 1}},
      {{7, 7, 7, 7, 0, 7, 7, 7, 7}, 3, 3, {2, 1, 2, 1, 0, 1, 2, 1, 2}},
  };
  // Any nonzero byte counts as true, as the 7s show. With no false cell every cell gets rows +
  // cols + 1, which is 6 for the 2x3 grid.
  for (const auto& t : cases) EXPECT_EQ(ms::l1_distance_to_false(t.mask, t.rows, t.cols), t.want);
}

TEST(L1DistanceToFalse, MatchesBruteForceOnRandomGrids) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const std::size_t rows = 1 + rng() % 13, cols = 1 + rng() % 17;
    std::vector<std::uint8_t> mask(rows * cols);
    // On average one cell in nine is false, so some grids have none and test the no-false value.
    for (auto& b : mask) b = rng() % 9 != 0;
    const auto d = ms::l1_distance_to_false(mask, rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        // rows + cols + 1 is larger than any L1 distance inside the grid, so it stands for no
        // false cell and matches the transform's value.
        double best = double(rows + cols + 1);
        for (std::size_t r2 = 0; r2 < rows; ++r2)
          for (std::size_t c2 = 0; c2 < cols; ++c2)
            if (!mask[r2 * cols + c2])
              best = std::min(best, std::fabs(double(r) - double(r2)) + std::fabs(double(c) - double(c2)));
        ASSERT_EQ(d[r * cols + c], best) << rows << "x" << cols << " at " << r << "," << c;
      }
  }
}

// The direct DFT, with exact angles reduced modulo n.
std::vector<std::complex<double>> dft(const std::vector<std::complex<double>>& x, bool inverse) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j*k modulo n keeps the angle below 2π, so cos and sin stay accurate for large
      // products. The inverse only flips the sign and does not divide by n.
      const double angle = 2 * std::numbers::pi * double((j * k) % n) / double(n) * (inverse ? 1 : -1);
      acc += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = acc;
  }
  return out;
}

double max_abs(const std::vector<std::complex<double>>& v) {
  double m = 0;
  for (auto z : v) m = std::max(m, std::abs(z));
  return m;
}

TEST(Conv2dPlan, ComplexTransformsMatchTheDirectDft) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t n : {1u, 2u, 4u, 8u, 32u, 64u, 128u, 512u}) {
    for (bool inverse : {false, true}) {
      fc::ComplexFft fft(n, inverse);
      // Batches of 1, 3 and kMaxBatch check that the batched path gives the same result as a
      // single signal.
      for (std::size_t batch : {std::size_t{1}, std::size_t{3}, fc::kMaxBatch}) {
        std::vector<std::vector<std::complex<double>>> signals(batch, std::vector<std::complex<double>>(n));
        std::vector<double> re(n * batch), im(n * batch), scratch(fft.scratch_len());
        for (std::size_t b = 0; b < batch; ++b)
          for (std::size_t e = 0; e < n; ++e) {
            signals[b][e] = {u(rng), u(rng)};
            // Element e of signal b sits at e*batch + b, so the batch is interleaved element by
            // element.
            re[e * batch + b] = signals[b][e].real();
            im[e * batch + b] = signals[b][e].imag();
          }
        fft.run(re.data(), im.data(), batch, scratch.data());
        for (std::size_t b = 0; b < batch; ++b) {
          const auto want = dft(signals[b], inverse);
          const double scale = max_abs(want);
          for (std::size_t e = 0; e < n; ++e)
            ASSERT_LE(std::abs(std::complex<double>(re[e * batch + b], im[e * batch + b]) - want[e]), 1e-12 * scale)
                << n << " " << inverse << " " << batch << " " << e;
        }
      }
    }
  }
}

TEST(Conv2dPlan, RealTransformsMatchTheDirectDftAndInvert) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t n : {2u, 4u, 8u, 64u, 128u, 1024u}) {
    fc::RealFft forward(n, false), inverse(n, true);
    const std::size_t batch = 5;
    std::vector<double> x(batch * n);
    for (auto& v : x) v = u(rng);
    std::vector<std::complex<double>> bins(batch * forward.bins());
    std::vector<double> scratch(std::max(forward.scratch_len(), inverse.scratch_len()));
    forward.forward(x.data(), n, n, bins.data(), forward.bins(), batch, scratch.data());
    for (std::size_t b = 0; b < batch; ++b) {
      std::vector<std::complex<double>> signal(n);
      for (std::size_t j = 0; j < n; ++j) signal[j] = x[b * n + j];
      const auto want = dft(signal, false);
      // Only the first bins() outputs are compared; for real input the remaining DFT bins are
      // complex conjugates of these.
      for (std::size_t k = 0; k < forward.bins(); ++k)
        ASSERT_LE(std::abs(bins[b * forward.bins() + k] - want[k]), 1e-12 * max_abs(want)) << n << " " << k;
    }
    std::vector<double> back(batch * n);
    inverse.inverse(bins.data(), forward.bins(), back.data(), n, batch, scratch.data());
    // The inverse does not normalise, so the round trip returns n times the input.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i] * double(n), 1e-12 * double(n)) << n;
  }
}

TEST(Conv2dPlan, PaddedSizes) {
  const struct {
    std::size_t size, padded;
  } cases[] = {{976, 1024}, {977, 2048}, {1, 64}, {16, 64}, {17, 128}};
  // Each padded size is the smallest power of two of at least size + 48, which leaves 48 spare
  // cells, one less than the 49-cell kernel width. For example 976 + 48 = 1024 stays 1024, 977 +
  // 48 = 1025 goes to 2048, 1 + 48 goes to 64, and 17 + 48 = 65 goes to 128.
  for (const auto& t : cases) EXPECT_EQ(fc::padded_size(t.size), t.padded) << t.size;
  std::vector<double> kernel(2401, 0.0);
  const fc::Conv2dPlan plan(kernel, 976, 977);
  EXPECT_EQ(plan.rows_pad(), 1024u);
  EXPECT_EQ(plan.cols_pad(), 2048u);
  // 2048 / 2 + 1 = 1025 spectrum columns for the real transform along the rows.
  EXPECT_EQ(plan.spectrum_cols(), 1025u);
  EXPECT_EQ(plan.kernel_spectrum().size(), 1024u * 1025u);
}

std::vector<double> direct_convolution(const std::vector<double>& kernel, const std::vector<double>& in,
                                       std::size_t rows, std::size_t cols) {
  std::vector<double> out(rows * cols, 0.0);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      double acc = 0;
      for (long a = 0; a < 49; ++a)
        for (long b = 0; b < 49; ++b) {
          // The kernel is centred at (24, 24) and indexed in reverse, which makes this a true
          // convolution; cells outside the input count as zero.
          const long y = long(i) + 24 - a, x = long(j) + 24 - b;
          if (y >= 0 && x >= 0 && y < long(rows) && x < long(cols)) acc += kernel[a * 49 + b] * in[y * cols + x];
        }
      out[i * cols + j] = acc;
    }
  return out;
}

std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-2, 3);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

TEST(Conv2dPlan, DeltaKernelsKeepAndShift) {
  const std::size_t rows = 37, cols = 53;
  const auto in = random_values(rows * cols, 11);
  const struct {
    int dy, dx;
  } shifts[] = {{0, 0}, {3, -5}, {-24, 24}, {10, 0}, {0, -7}};
  for (const auto& s : shifts) {
    std::vector<double> kernel(2401, 0.0);
    // A one at (24 + dy, 24 + dx) gives out[i][j] = in[i - dy][j - dx] by the direct formula;
    // {-24, 24} uses the kernel's corner (0, 48).
    kernel[(24 + s.dy) * 49 + (24 + s.dx)] = 1.0;
    const fc::Conv2dPlan plan(kernel, rows, cols);
    const auto out = plan.convolve_same(in, rows, cols);
    for (long i = 0; i < long(rows); ++i)
      for (long j = 0; j < long(cols); ++j) {
        const long y = i - s.dy, x = j - s.dx;
        const double want = (y >= 0 && x >= 0 && y < long(rows) && x < long(cols)) ? in[y * cols + x] : 0.0;
        ASSERT_NEAR(out[i * cols + j], want, 1e-12) << s.dy << "," << s.dx << " at " << i << "," << j;
      }
  }
}

TEST(Conv2dPlan, SmallInputsMatchTheDirectConvolution) {
  const auto kernel = random_values(2401, 5);
  const struct {
    std::size_t rows, cols, plan_rows, plan_cols;
  } cases[] = {
      {20, 30, 20, 30},    // a plan built for the input
      {20, 30, 100, 300},  // a larger plan: no wrap-around between opposite edges
      {1, 40, 1, 40},      // one row: only kernel row 24 meets it
      {40, 1, 64, 8},      // one column
      {17, 17, 17, 17},
  };
  for (const auto& t : cases) {
    const auto in = random_values(t.rows * t.cols, unsigned(t.rows * 31 + t.cols));
    // The plan's size may exceed the input's, and convolve_same is given the smaller input's
    // shape.
    const fc::Conv2dPlan plan(kernel, t.plan_rows, t.plan_cols);
    const auto got = plan.convolve_same(in, t.rows, t.cols);
    const auto want = direct_convolution(kernel, in, t.rows, t.cols);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-11 * (1 + std::fabs(want[i]))) << t.rows << "x" << t.cols << " at " << i;
  }
}

TEST(Conv2dPlan, ThreadsSharingOnePlanGiveIdenticalBytes) {
  const auto kernel = random_values(2401, 9);
  const std::size_t rows = 200, cols = 150;
  // One const plan is built once and then read by every thread.
  const fc::Conv2dPlan plan(kernel, rows, cols);
  const auto in = random_values(rows * cols, 10);
  const auto reference = plan.convolve_same(in, rows, cols);
  std::vector<std::vector<double>> results(16);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only its own slot of results, three times over.
      for (int round = 0; round < 3; ++round) results[t] = plan.convolve_same(in, rows, cols);
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), reference.size());
    // memcmp demands identical bytes, not near values, so the result must not depend on which
    // thread ran it.
    EXPECT_EQ(std::memcmp(r.data(), reference.data(), r.size() * sizeof(double)), 0);
  }
}

}  // namespace
