// Floor sensor grid throughput: a 1000 x 1000 raw grid (spacing 0.1 m over a 100 m x 100 m floor)
// filtered against a floor of 20 000 triangles, on all cores and on the calling thread alone.
// The figure is raw grid points per second (items_per_second); every point of this floor passes.
// `sensors` returns the kept points as one list (24 MB here, whose fresh pages dominate on these
// machines); the counting form streams them as the counts and the plan do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/interior_parts/grid.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;

// 100 x 100 quads of 1 m, two triangles each, with a few millimetres of relief (inside the top band).
std::vector<ip::mesh::WorldMesh> floor_mesh() {
  ip::mesh::WorldMesh m;
  constexpr int n = 100;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) m.vertices.push_back({double(i), double(j), 0.004 * std::sin(0.37 * i + 0.11 * j)});
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const auto a = static_cast<std::uint32_t>(j * (n + 1) + i);
      m.triangles.push_back({a, a + 1, a + n + 2});
      m.triangles.push_back({a, a + n + 2, a + n + 1});
    }
  return {m};
}

ip::counts::GridSettings settings() {
  ip::counts::GridSettings g;
  g.grid_size = 0.1;
  g.analysis_height = 0.8;
  g.use_obb = true;
  return g;
}

void FloorGridAllCores(benchmark::State& s) {
  const auto floor = floor_mesh();
  const auto g = settings();
  std::size_t kept = 0;
  for (auto _ : s) {
    auto r = g.sensors(floor);
    kept = r ? r->size() : 0;
    benchmark::DoNotOptimize(kept);
  }
  s.counters["sensors"] = static_cast<double>(kept);
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()) * 1000000);
}
BENCHMARK(FloorGridAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same grid streamed as the counts stream it (no list of sensors is made): layout, cell index
// and filter, kept points counted in raw order.
void FloorGridCountAllCores(benchmark::State& s) {
  const auto floor = floor_mesh();
  const auto g = settings();
  std::uint64_t kept = 0;
  for (auto _ : s) {
    kept = 0;
    auto layout = ip::grid::layout(g, floor);
    const auto buckets = ip::grid::Buckets::build(floor, layout->z);
    ip::grid::for_each_kept(*layout, buckets, [&](std::span<const ip::counts::Sensor> run) { kept += run.size(); });
    benchmark::DoNotOptimize(kept);
  }
  s.counters["sensors"] = static_cast<double>(kept);
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()) * 1000000);
}
BENCHMARK(FloorGridCountAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorGridOneThread(benchmark::State& s) {
  const auto floor = floor_mesh();
  const auto g = settings();
  for (auto _ : s) {
    auto r = ql_base::parallel::serial([&] { return g.sensors(floor); });
    benchmark::DoNotOptimize(r);
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()) * 1000000);
}
BENCHMARK(FloorGridOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
