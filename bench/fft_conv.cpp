// The planned convolution of the wind blend: convolve_same of a 976 × 976 window (the window of
// a 928-cell block, padded to 1024 × 1024) with a plan built once, on one thread. bench/
// fft_conv.py runs this beside scipy.signal.fftconvolve on the same size.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ql_geo/tiling/fft_conv/fft_conv.hpp"
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

namespace {

void BM_ConvolveSame976(benchmark::State& state) {
  const std::size_t side = 976;
  const ql_geo::tiling::fft_conv::Conv2dPlan plan(ql_geo::tiling::merge_stream::wind_kernel(30.0), side, side);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 5);
  std::vector<double> input(side * side);
  for (auto& v : input) v = u(rng);
  for (auto _ : state) {
    auto out = plan.convolve_same(input, side, side);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvolveSame976)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Plan976(benchmark::State& state) {
  const auto kernel = ql_geo::tiling::merge_stream::wind_kernel(30.0);
  for (auto _ : state) {
    ql_geo::tiling::fft_conv::Conv2dPlan plan(kernel, 976, 976);
    benchmark::DoNotOptimize(&plan);
  }
}
BENCHMARK(BM_Plan976)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
