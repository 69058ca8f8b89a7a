// Constructing a SiteAssignment of 200000 buildings over a 20 x 20 tile grid (wind preset, so
// neighbouring tiles overlap and most buildings are members of several tiles), with 20000 context
// entries. Reports microseconds per building.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "numbered.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"

namespace {

using ql_geo::tiling::site_assign::PackedGroup;
using ql_geo::tiling::site_assign::SiteAssignment;
using ql_geo::tiling::tiles::TileEntry;

// Builds n rectangle footprints with one id and 12 coordinates (four corners of x, y, z) per
// building. The offsets start at 0 and grow by 12, so two buildings give {0, 12, 24}.
PackedGroup group(std::size_t n, std::uint32_t seed, double extent) {
  // Seeds 1 and 2 make the buildings and the context differ from each other but repeat from run to
  // run.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> at(0.0, extent), size(5.0, 40.0), z(0.0, 60.0);
  PackedGroup g;
  g.offsets.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    g.ids.push_back(bench::numbered("b", i));
    const double x = at(rng), y = at(rng), w = size(rng), h = size(rng);
    // Corners run (x, y), (x+w, y), (x+w, y+h), (x, y+h), and each corner draws its own random
    // height.
    for (auto [dx, dy] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
      g.coordinates.push_back(x + dx);
      g.coordinates.push_back(y + dy);
      g.coordinates.push_back(z(rng));
    }
    g.offsets.push_back(g.coordinates.size());
  }
  return g;
}

void BM_SiteAssignment(benchmark::State& state) {
  std::vector<TileEntry> tiles;
  for (std::uint64_t r = 0; r < 20; ++r)
    for (std::uint64_t c = 0; c < 20; ++c) tiles.push_back({r, c, std::to_string(r) + ":" + std::to_string(c)});
  // Corners are drawn over 20 * 256 = 5120 on each axis.
  const double extent = 20 * 256.0;
  const PackedGroup buildings = group(200000, 1, extent), context = group(20000, 2, extent);
  // Only build is timed; the tile list and both groups are made once above.
  for (auto _ : state) {
    auto s = SiteAssignment::build(tiles, 512.0, 512.0, 256.0, 8.54, 47.37, buildings, context);
    benchmark::DoNotOptimize(s);
  }
  // The count, iterations * 200000, is divided by elapsed time (kIsRate) and then inverted
  // (kInvert), which gives time per building.
  state.counters["us_per_building"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 200000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SiteAssignment)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
