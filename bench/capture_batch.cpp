// Parallel capture batches: 64 capture documents (24 box buildings each on a flat terrain)
// re-synthesised with `batch` on every pool thread, beside the same batch on one thread (the
// sequential mode, as `serial` runs it). Target: speed-up >= 0.6 x the pool's threads (printed as
// `speedup` and `x_threads`, with `cores_busy`, the process's CPU time per wall second). The peak
// resident size is reported beside the memory budget of the stream, under the module's allocator
// settings and as the surface join runs a batch (pages freed during it kept until it ends, so the
// peak holds the batch's working memory as well as the results the budget bounds).
// `BM_StreamSchedule` shows the stream's schedule apart from the machine's load, `BM_FirstTouch` what
// the machine gives fresh pages on one thread and on the pool.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ql_base/alloc/alloc.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_capture_stream/surface_capture_stream.hpp"
#include "support/release.hpp"

namespace {

namespace sc = ql_simprep::surface_capture;

// The module's allocator settings (unless the environment names them): freed memory purged at
// once, arenas not committed eagerly, so that the resident size is what the batch holds.
[[maybe_unused]] const bool allocator_set = [] {
  namespace alloc = ql_base::alloc;
  if (std::getenv("MIMALLOC_PURGE_DELAY") == nullptr) alloc::option_set(alloc::kPurgeDelay, 0);
  if (std::getenv("MIMALLOC_ARENA_EAGER_COMMIT") == nullptr) alloc::option_set(alloc::kArenaEagerCommit, 0);
  return true;
}();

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

// One batch as the module's only caller, the surface join, runs it: pages freed during the
// batch are kept for reuse while it runs and all of them are handed back once it is over, so
// nothing it freed outlives it.
std::size_t run_batch() {
  std::size_t sensors = 0;
  {
    const quenlor_core::release::HoldFreed hold;
    sc::batch(input().views, input().params, [&](std::size_t, sc::CaptureResult& r) {
      if (r) sensors += r->points.size() / 3;
      return false;
    });
  }
  quenlor_core::release::release_freed();
  return sensors;
}

void report_memory(benchmark::State& state, std::size_t threads) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  state.counters["budget_MiB"] =
      static_cast<double>(ql_simprep::surface_capture_stream::budget(threads).value_or(0)) / (1024.0 * 1024.0);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Wall seconds per batch, and the process's CPU seconds per wall second (the cores kept busy).
template <class F>
std::pair<double, double> timed_batches(benchmark::State& state, F&& run) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t batches = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run());
    ++batches;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall / static_cast<double>(std::max<std::int64_t>(batches, 1)), (cpu_seconds() - cpu0) / wall};
}

void BM_BatchOneThread(benchmark::State& state) {
  timed_batches(state, [] { return ql_base::parallel::serial([] { return run_batch(); }); });
  report_memory(state, 1);
}

// The cores the batch kept busy (on a loaded machine this tells how much of the machine the run
// had) and the peak resident size beside the budget.
void BM_BatchAllThreads(benchmark::State& state) {
  const auto [seconds, busy] = timed_batches(state, [] { return run_batch(); });
  state.counters["threads"] = static_cast<double>(ql_base::parallel::concurrency());
  state.counters["cores_busy"] = busy;
  report_memory(state, ql_base::parallel::concurrency());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The speed-up (target >= 0.6 x threads): one-thread and all-thread batches interleaved (A B B A
// A B ...), so a change in what the machine gives the process over the run, and what the batch
// before left behind, falls on both sides alike; the medians are compared, and the extremes shown
// beside them.
void BM_BatchSpeedup(benchmark::State& state) {
  std::vector<double> one, all;
  auto seconds = [](auto&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto one_thread = [&] { one.push_back(seconds([] { return ql_base::parallel::serial([] { return run_batch(); }); })); };
  auto all_threads = [&] { all.push_back(seconds([] { return run_batch(); })); };
  std::size_t round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      one_thread();
      all_threads();
    } else {
      all_threads();
      one_thread();
    }
  }
  const auto threads = static_cast<double>(ql_base::parallel::concurrency());
  const double speedup = median(one) / median(all);
  for (const auto& [name, times] : {std::pair{"one", &one}, std::pair{"all", &all}}) {
    const auto [lo, hi] = std::minmax_element(times->begin(), times->end());
    state.counters[std::string(name) + "_ms"] = median(*times) * 1e3;
    state.counters[std::string(name) + "_min_ms"] = *lo * 1e3;
    state.counters[std::string(name) + "_max_ms"] = *hi * 1e3;
  }
  state.counters["speedup"] = speedup;
  state.counters["x_threads"] = speedup / threads;
}

}  // namespace

BENCHMARK(BM_BatchOneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BatchAllThreads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BatchSpeedup)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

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
BENCHMARK(BM_ForEachIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace {
// The stream's own schedule, apart from the machine's load: the batch's 64 documents (their
// lengths and the measured bytes of their real results) run as tasks that sleep 20 ms per
// document instead of synthesising, on the same workers as `batch` (as many as the pool has
// threads; the calling thread only delivers). `in_progress` = documents x 20 ms / wall: how many
// tasks the stream keeps going on average.
// The speed-up of the real batch on an idle machine is about this figure.
void BM_StreamSchedule(benchmark::State& state) {
  namespace cs = ql_simprep::surface_capture_stream;
  static const std::vector<std::uint64_t> measured = [] {
    std::vector<std::uint64_t> out;
    for (std::string_view doc : input().views) {
      auto r = sc::synthesize_buffers_from_capture_at_version(doc, input().params);
      out.push_back(r ? sc::measured_bytes(*r) : 0);
    }
    return out;
  }();
  std::vector<std::uint64_t> lengths;
  for (std::string_view doc : input().views) lengths.push_back(doc.size());
  static constexpr auto kTask = std::chrono::milliseconds(20);
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t batches = 0;
  for (auto _ : state) {
    ql_base::parallel::Workers workers;
    cs::stream_parallel<std::uint64_t>(
        lengths, ql_base::parallel::concurrency(),
        [](std::size_t x, std::size_t y, const std::function<bool(std::size_t, std::uint64_t)>& emit) {
          for (std::size_t i = x; i < y; ++i) {
            std::this_thread::sleep_for(kTask);
            if (emit(i, measured[i])) return;
          }
        },
        [](const std::uint64_t& bytes) -> std::optional<std::uint64_t> { return bytes; },
        [](std::size_t, std::uint64_t) { return false; }, nullptr, {}, &workers);
    ++batches;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["in_progress"] =
      static_cast<double>(batches) * static_cast<double>(lengths.size()) * 0.020 / wall;
  state.counters["threads"] = static_cast<double>(ql_base::parallel::concurrency());
}
}  // namespace
BENCHMARK(BM_StreamSchedule)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace {
// Control: what this machine gives the first touch of fresh pages, one thread against the pool.
// The batch's all-thread run faults in several times the fresh memory of the one-thread run, so
// where this speed-up is low, so is the batch's.
void BM_FirstTouch(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{256} << 20, kPage = 4096, kChunk = std::size_t{2} << 20;
  auto touch = [&](bool pool) {
    void* map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 0.0;
    auto* p = static_cast<volatile char*>(map);
    const auto t0 = std::chrono::steady_clock::now();
    auto chunk = [&](std::size_t c) {
      for (std::size_t i = c * kChunk; i < (c + 1) * kChunk; i += kPage) p[i] = 1;
    };
    if (pool) {
      ql_base::parallel::for_each_index(kBytes / kChunk, chunk);
    } else {
      for (std::size_t c = 0; c < kBytes / kChunk; ++c) chunk(c);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    munmap(map, kBytes);
    return s;
  };
  std::vector<double> one, all;
  for (auto _ : state) {
    one.push_back(touch(false));
    all.push_back(touch(true));
  }
  state.counters["one_us_per_page"] = median(one) * 1e6 / (kBytes / kPage);
  state.counters["speedup"] = median(one) / median(all);
  state.counters["x_threads"] = median(one) / median(all) / static_cast<double>(ql_base::parallel::concurrency());
}
}  // namespace
BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
