// Parallel capture batches: 64 capture documents (24 box buildings each on a flat terrain)
// re-synthesised with `batch` on every pool thread, beside the same batch on one thread (the
// sequential mode, as `serial` runs it). Target: speed-up >= 0.6 x the pool's threads. The peak
// resident size is reported beside the memory budget of the stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_capture_stream/surface_capture_stream.hpp"

namespace {

namespace sc = ql_simprep::surface_capture;

std::string capture(int k) {
  std::string meshes;
  for (int b = 0; b < 24; ++b) {
    const int x = (b % 6) * 25, y = (b / 6) * 25, w = 8 + (b + k) % 7, d = 6 + (b * 3 + k) % 5, h = 9 + (b + 2 * k) % 17;
    auto v = [](int a, int b2, int c) { return std::to_string(a) + "," + std::to_string(b2) + "," + std::to_string(c); };
    if (b) meshes += ",";
    meshes += "\"b" + std::to_string(b) + "\":{\"coordinates\":[" + v(x, y, 0) + "," + v(x + w, y, 0) + "," +
              v(x + w, y + d, 0) + "," + v(x, y + d, 0) + "," + v(x, y, h) + "," + v(x + w, y, h) + "," +
              v(x + w, y + d, h) + "," + v(x, y + d, h) +
              "],\"indices\":[0,2,1,0,3,2,4,5,6,4,6,7,0,1,5,0,5,4,1,2,6,1,6,5,2,3,7,2,7,6,3,0,4,3,4,7]}";
  }
  return R"({"v":1,"geometries":{)" + meshes +
         R"(},"ground-geometry":{"g":{"coordinates":[-10,-10,0,160,-10,0,160,110,0,-10,110,0],"indices":[0,1,2,0,2,3]}},"terrain-alignment":"as-is"})";
}

struct Input {
  std::vector<std::string> docs;
  std::vector<std::string_view> views;
  sc::CaptureSynthParams params;
  Input() {
    for (int k = 0; k < 64; ++k) docs.push_back(capture(k));
    views.assign(docs.begin(), docs.end());
    params.mode = "facades";
    params.mesh_cleaning = "auto";
    params.grid_size = 0.5;
    params.offset = 0.1;
    params.max_sensors = 10000000;
  }
};

const Input& input() {
  static const Input in;
  return in;
}

std::size_t run_batch() {
  std::size_t sensors = 0;
  sc::batch(input().views, input().params, [&](std::size_t, sc::CaptureResult r) {
    if (r) sensors += r->points.size() / 3;
    return false;
  });
  return sensors;
}

void report_memory(benchmark::State& state, std::size_t threads) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  state.counters["budget_MiB"] =
      static_cast<double>(ql_simprep::surface_capture_stream::budget(threads).value_or(0)) / (1024.0 * 1024.0);
}

void BM_BatchAllThreads(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_batch());
  state.counters["threads"] = static_cast<double>(ql_base::parallel::concurrency());
  report_memory(state, ql_base::parallel::concurrency());
}

void BM_BatchOneThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ql_base::parallel::serial([] { return run_batch(); }));
  report_memory(state, 1);
}

}  // namespace

BENCHMARK(BM_BatchOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BatchAllThreads)->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {
// Control: the pool's own parallel loop over the same 64 syntheses, to tell the stream's overhead
// from what the machine gives a parallel synthesis at all.
void BM_ForEachIndex(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<std::size_t> sensors{0};
    ql_base::parallel::for_each_index(64, [&](std::size_t i) {
      auto r = sc::synthesize_buffers_from_capture_at_version(input().views[i], input().params);
      if (r) sensors += r->points.size() / 3;
    });
    benchmark::DoNotOptimize(sensors.load());
  }
}
}  // namespace
BENCHMARK(BM_ForEachIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
