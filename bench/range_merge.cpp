// The byte-scanning rejoin of a divided floor at kernel level: four chunks of 250 000 sensors
// each, with rooms, in the base form the worker writes for range parts (each factor finished
// here), beside the project's JSON reader building the tree of the same chunks (the cost of the
// tree route before any merging), on one thread. Bytes are the chunk texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"

namespace {

namespace rm = ql_simprep::interior_parts::range_merge;

struct Fixture {
  std::vector<std::string> texts;
  std::vector<std::string_view> chunks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> planned;
  std::size_t bytes = 0;

  Fixture() {
    constexpr std::uint64_t kPer = 250000, kChunks = 4, kRooms = 40;
    std::string meta = "{";
    for (std::uint64_t r = 0; r < kRooms; ++r) {
      if (r) meta += ',';
      meta += "\"room-" + std::to_string(r) + R"(":{"name":"Room )" + std::to_string(r) +
              R"(","window-area":4.5,"floor-area":22.0,"irc":0.4})";
    }
    meta += '}';
    char buf[160];
    for (std::uint64_t k = 0; k < kChunks; ++k) {
      std::string t = R"({"output":[)";
      t.reserve(kPer * 90);
      for (std::uint64_t i = 0; i < kPer; ++i) {
        const std::uint64_t s = k * kPer + i;
        if (i) t += ',';
        const std::uint64_t room = (s / 500) % (kRooms + 1);
        const std::string room_text = room < kRooms ? "\"room-" + std::to_string(room) + "\"" : "null";
        std::snprintf(buf, sizeof buf, R"({"x":%.3f,"y":%.3f,"z":0.85,"room":%s,"sc":%.4f,"df-base":%.5f})",
                      1000.0 + (s % 1000) * 0.5, -250.0 + (s / 1000) * 0.5, room_text.c_str(), 0.5 + (s % 97) * 0.01,
                      100.0 + (s % 991) * 0.37);
        t += buf;
      }
      t += R"(],"min-legend":0,"max-legend":100,"sensor-range":{"start":)" + std::to_string(k * kPer) +
           R"(,"end":)" + std::to_string((k + 1) * kPer) + R"(,"total":)" + std::to_string(kChunks * kPer) +
           R"(},"irc-floor-wide":{"window-area":120.5,"floor-area":900.0,"rho-avg":0.45,"sum-sc":1.0,"count":250000,)"
           R"("free-count":6000},"room-meta":)" + meta + "}";
      bytes += t.size();
      texts.push_back(std::move(t));
      planned.emplace_back(k * kPer, (k + 1) * kPer);
    }
    chunks.assign(texts.begin(), texts.end());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_RangeMerge(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto r = rm::merge_floor_fast("F", f.chunks, f.planned);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_JsonTreeOfChunks(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (std::string_view c : f.chunks) {
      auto v = ql_base::json::parse(c);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

}  // namespace

BENCHMARK(BM_RangeMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JsonTreeOfChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
