// Terrain queries on an adaptive terrain: a fine core (1 m triangles) inside a coarse surround
// (100 m triangles), the shape that puts triangles of very different sizes in one index.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace {

using ql_geo::terrain_sample::TerrainMesh;

double ground(double x, double y) { return 20.0 * std::sin(x / 70.0) + 15.0 * std::cos(y / 90.0) + 0.01 * x; }

struct Terrain {
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;

  void square(double x, double y, double size) {
    const auto base = static_cast<std::uint32_t>(xyz.size() / 3);
    for (auto [dx, dy] : {std::pair{0.0, 0.0}, {size, 0.0}, {size, size}, {0.0, size}}) {
      xyz.insert(xyz.end(), {x + dx, y + dy, ground(x + dx, y + dy)});
    }
    idx.insert(idx.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
};

// A 300 m core of 1 m squares (180 000 triangles) and a 3 km surround of 100 m squares (1 782
// triangles) around it.
const Terrain& adaptive() {
  static const Terrain t = [] {
    Terrain t;
    for (int j = 0; j < 300; ++j)
      for (int i = 0; i < 300; ++i) t.square(i, j, 1.0);
    for (int j = -14; j < 16; ++j)
      for (int i = -14; i < 16; ++i)
        if (!(i >= 0 && i < 3 && j >= 0 && j < 3)) t.square(i * 100.0, j * 100.0, 100.0);
    return t;
  }();
  return t;
}

std::vector<std::pair<double, double>> core_points() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 300.0);
  std::vector<std::pair<double, double>> p(4096);
  for (auto& q : p) q = {u(rng), u(rng)};
  return p;
}

void BM_SampleZ(benchmark::State& state) {
  const auto& t = adaptive();
  auto mesh = TerrainMesh::create(t.xyz, t.idx);
  const auto pts = core_points();
  std::size_t k = 0;
  for (auto _ : state) {
    auto [x, y] = pts[k++ & 4095];
    benchmark::DoNotOptimize(mesh->sample_z(x, y));
  }
}
BENCHMARK(BM_SampleZ);

// Points above the ground: the cell's height bound answers without sampling.
void BM_BelowSurfaceAbove(benchmark::State& state) {
  const auto& t = adaptive();
  auto mesh = TerrainMesh::create(t.xyz, t.idx);
  const auto pts = core_points();
  std::vector<double> z;
  for (auto [x, y] : pts) z.push_back(ground(x, y) + 2.0);
  std::size_t k = 0;
  for (auto _ : state) {
    ++k;
    auto [x, y] = pts[k & 4095];
    benchmark::DoNotOptimize(mesh->below_surface(x, y, z[k & 4095]));
  }
}
BENCHMARK(BM_BelowSurfaceAbove);

void BM_Build(benchmark::State& state) {
  const auto& t = adaptive();
  for (auto _ : state) benchmark::DoNotOptimize(TerrainMesh::create(t.xyz, t.idx));
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

}  // namespace
