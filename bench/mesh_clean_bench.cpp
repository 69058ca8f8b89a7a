// The kernel of clean_meshes over 20000 building meshes of a few hundred faces: the shared pool
// with all its threads against a one-thread arena. Two forms: clean_batch (its own output lists,
// closed up in place), and the steps the binding takes. Counters: faces per second.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "ql_geo/mesh_clean/batch/batch.hpp"

namespace {

using ql_geo::mesh_clean::Face;
using P = std::array<float, 3>;

struct Batch {
  std::vector<P> pos;
  std::vector<std::uint32_t> vo{0};
  std::vector<Face> faces;
  std::vector<std::uint32_t> fo{0};
};

// A closed prism over a regular polygon, walls split into levels, fan floor and roof; half of
// the buildings authored inward, three faces reversed each, one duplicate position.
const Batch& buildings() {
  static const Batch b = [] {
    Batch out;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    for (int e = 0; e < 20000; ++e) {
      const std::uint32_t n = 8 + rng() % 9, levels = 6 + rng() % 7;
      const double cx = -500 + 1000 * u(rng), cy = -500 + 1000 * u(rng), r = 5 + 25 * u(rng), h = 3 + 57 * u(rng);
      std::vector<P> pts;
      for (std::uint32_t lv = 0; lv <= levels; ++lv)
        for (std::uint32_t i = 0; i < n; ++i)
          pts.push_back({float(cx + r * std::cos(2 * M_PI * i / n)), float(cy + r * std::sin(2 * M_PI * i / n)),
                         float(h * lv / levels)});
      auto at = [&](std::uint32_t lv, std::uint32_t i) { return lv * n + i % n; };
      std::vector<Face> faces;
      for (std::uint32_t lv = 0; lv < levels; ++lv)
        for (std::uint32_t i = 0; i < n; ++i) {
          const auto a = at(lv, i), b = at(lv, i + 1), c = at(lv + 1, i + 1), d = at(lv + 1, i);
          faces.push_back({a, b, c});
          faces.push_back({a, c, d});
        }
      const auto bottom = static_cast<std::uint32_t>(pts.size()), top = bottom + 1;
      pts.push_back({float(cx), float(cy), 0.0f});
      pts.push_back({float(cx), float(cy), float(h)});
      for (std::uint32_t i = 0; i < n; ++i) {
        faces.push_back({bottom, at(0, i + 1), at(0, i)});
        faces.push_back({top, at(levels, i), at(levels, i + 1)});
      }
      const bool inward = u(rng) < 0.5;
      for (auto& f : faces)
        if (inward) std::swap(f[1], f[2]);
      for (int k = 0; k < 3; ++k) {
        auto& f = faces[rng() % faces.size()];
        std::swap(f[1], f[2]);
      }
      pts.push_back(pts[0]);
      out.pos.insert(out.pos.end(), pts.begin(), pts.end());
      out.faces.insert(out.faces.end(), faces.begin(), faces.end());
      out.vo.push_back(static_cast<std::uint32_t>(out.pos.size()));
      out.fo.push_back(static_cast<std::uint32_t>(out.faces.size()));
    }
    return out;
  }();
  return b;
}

void run(benchmark::State& state, int threads) {
  const Batch& b = buildings();
  oneapi::tbb::task_arena arena(threads);
  for (auto _ : state) {
    auto r = arena.execute([&] { return ql_geo::mesh_clean::batch::clean_batch<float>(b.pos, b.vo, b.faces, b.fo); });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["faces/s"] = benchmark::Counter(static_cast<double>(b.faces.size()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

// The binding's route (positions counted by the weld first, then written to their exact place;
// faces into a room, closed up if any were dropped): fresh storage each time, as result objects.
void run_steps(benchmark::State& state, int threads) {
  namespace batch = ql_geo::mesh_clean::batch;
  const Batch& b = buildings();
  oneapi::tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      auto counts = batch::kept_position_counts<float>(b.pos, b.vo, b.faces, b.fo);
      if (!counts) return state.SkipWithError(counts.error().message().c_str());
      std::vector<std::uint32_t> vo{0}, fo(b.fo.size());
      for (std::uint32_t c : *counts) vo.push_back(vo.back() + c);
      std::unique_ptr<P[]> out_p(new P[vo.back()]);
      std::unique_ptr<Face[]> room_f(new Face[b.faces.size()]);
      const std::span<Face> rf(room_f.get(), b.faces.size());
      auto r = batch::clean_regions<float>(b.pos, b.vo, b.faces, b.fo, vo, std::span<P>(out_p.get(), vo.back()), rf);
      if (!r) return state.SkipWithError(r.error().message().c_str());
      const batch::Totals t = batch::totals(*r);
      batch::output_offsets(*r, vo, fo);
      if (t.faces != b.faces.size()) {
        std::unique_ptr<Face[]> out_f(new Face[t.faces]);
        batch::close_up<Face>(rf, b.fo, fo, std::span<Face>(out_f.get(), t.faces));
        benchmark::DoNotOptimize(out_f.get());
      }
      benchmark::DoNotOptimize(out_p.get());
    });
  }
  state.counters["faces/s"] = benchmark::Counter(static_cast<double>(b.faces.size()) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

void BM_CleanBatch_OneCore(benchmark::State& state) { run(state, 1); }
void BM_CleanSteps_OneCore(benchmark::State& state) { run_steps(state, 1); }
void BM_CleanSteps_AllCores(benchmark::State& state) {
  run_steps(state, static_cast<int>(std::thread::hardware_concurrency()));
}
void BM_CleanBatch_AllCores(benchmark::State& state) {
  run(state, static_cast<int>(std::thread::hardware_concurrency()));
}

BENCHMARK(BM_CleanBatch_OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CleanBatch_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CleanSteps_OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CleanSteps_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
