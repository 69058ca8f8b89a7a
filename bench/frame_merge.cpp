// The floors-tier frame join at kernel level: four range-chunk frames of 250 000 sensors each,
// with 40 rooms, half the sensors in the base form (finished by the join), rejoined into one
// floors frame; beside the memory floor of the same work: the four frames' coordinate and df
// columns copied into fresh lists, on one thread. Items are sensors.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/merge_binary.hpp"

namespace {

namespace dl = ql_geo::binary_result::daylight;
namespace tb = dl::table;
namespace ip = ql_simprep::interior_parts;

// Each chunk holds 250 000 sensors, so the four chunks together hold 1 000 000, the item count per
// iteration; kRooms also sets the room cycle below.
constexpr std::uint64_t kPer = 250000, kChunks = 4, kRooms = 40;

// Built once: four encoded frames, a decoded view of each, and a plan with one part per chunk. A
// deque keeps its earlier strings in place as it grows, so any view that refers into an earlier
// frame's bytes still points at them.
struct Fixture {
  std::deque<std::string> frames;
  std::vector<dl::view::DaylightView> views;
  ip::PartsPlan plan;

  Fixture() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> ids;
    for (std::uint64_t r = 0; r < kRooms; ++r) ids.push_back("room-" + std::to_string(r));
    for (std::uint64_t k = 0; k < kChunks; ++k) {
      std::vector<double> x, y, z, df, sc, base, raw;
      std::vector<std::uint16_t> codes;
      for (std::uint64_t i = 0; i < kPer; ++i) {
        // s is the sensor's index across all chunks; chunk k covers [k*kPer, (k+1)*kPer), e.g.
        // k=2, i=5 gives 500005.
        const std::uint64_t s = k * kPer + i;
        // x cycles over 1000 positions 0.5 apart, and y steps once per 1000 sensors: s=1234 gives
        // x=1117.0, y=-249.5.
        x.push_back(1000.0 + (s % 1000) * 0.5);
        y.push_back(-250.0 + (s / 1000) * 0.5);
        z.push_back(0.85);
        sc.push_back(0.5 + (s % 97) * 0.01);
        // Odd sensors are left in the base form (df and raw NaN, base set), which the join must
        // finish; even sensors carry a finished df and raw. s=3 gives base 101.11; s=4 gives df
        // 1.0 and raw 1.001.
        if (s % 2) {
          df.push_back(nan), base.push_back(100.0 + (s % 991) * 0.37), raw.push_back(nan);
        } else {
          df.push_back(0.25 * (s % 17)), base.push_back(nan), raw.push_back(0.25 * (s % 17) + 0.001);
        }
        // The room changes every 500 sensors and cycles through 41 values; the 41st becomes
        // kNoRoomCode. s=20000 gives 40, no room; s=20500 gives 41 % 41 = 0.
        const std::uint64_t room = (s / 500) % (kRooms + 1);
        codes.push_back(room < kRooms ? static_cast<std::uint16_t>(room) : tb::kNoRoomCode);
      }
      tb::DaylightTable t;
      // Every chunk gets the same floor-wide values; only the sensor span moves with k.
      t.chunk = tb::DaylightChunk{k * kPer, (k + 1) * kPer, kChunks * kPer, kPer, 6000, 120.5, 900.0, 0.45, 1.0};
      t.legend = {tb::LegendNumber{ql_base::json::NumberKind::U64, 0}, tb::LegendNumber{ql_base::json::NumberKind::U64, 100}};
      tb::DaylightGroup g;
      g.key = "F";
      g.x = x, g.y = y, g.z = z, g.df = df;
      g.room_codes = std::span<const std::uint16_t>(codes);
      g.chunk_columns = tb::ChunkColumns{sc, base, raw};
      // Each chunk lists the same 40 room entries in the same order, room-0 to room-39.
      for (std::uint64_t r = 0; r < kRooms; ++r) g.rooms.push_back({ids[r], "Room", {nan, nan, nan, nan, nan, 4.5, 22.0, 0.4}, 0});
      t.groups.push_back(std::move(g));
      // Encode or decode failure aborts the run before any timing.
      auto f = tb::DaylightTable::encode(t, dl::kDaylightLimits);
      if (!f) std::abort();
      frames.emplace_back(f->begin(), f->end());
      auto v = dl::view::decode_daylight(frames.back(), dl::kDaylightLimits);
      if (!v) std::abort();
      views.push_back(std::move(*v));
      ip::Part p;
      p.key = "part" + std::to_string(k);
      // Each part carries one floor whose key "F" matches the group key, and a range equal to its
      // chunk's sensor span.
      p.floors = std::vector<ql_base::json::Value>(1);
      p.floor_keys = {"F"};
      p.range = std::pair{k * kPer, (k + 1) * kPer};
      plan.parts.push_back(std::move(p));
    }
  }
};

// A function-local static is built on the first call, which each benchmark makes before its timed
// loop, so the fixture is never timed.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_FrameMerge(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The legend is taken from the first view; every chunk was encoded with the same one.
    auto r = ip::merge_binary::merge_floors(f.plan, f.views, f.views.front().metadata.legend);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times 1 000 000 sensors.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPer * kChunks));
}

void BM_ColumnCopyFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  namespace role = dl::view::role;
  for (auto _ : state) {
    std::vector<double> cols[4];
    // The four lists are allocated and sized inside the timed loop, as fresh output would be.
    for (auto& c : cols) c.resize(kPer * kChunks);
    for (std::uint64_t k = 0; k < kChunks; ++k) {
      const auto& v = f.views[k];
      for (int c = 0; c < 3; ++c)
        std::memcpy(cols[c].data() + k * kPer, v.section(static_cast<std::uint16_t>(role::x + c)).payload.data(), kPer * 8);
      // df goes through the view's per-sensor accessor; a sensor with no value stores 0.0.
      for (std::uint64_t i = 0; i < kPer; ++i) cols[3][k * kPer + i] = v.df(i).value_or(0.0);
    }
    benchmark::DoNotOptimize(cols);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPer * kChunks));
}

}  // namespace

// Wall-clock time with at least 2 s per benchmark.
BENCHMARK(BM_FrameMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ColumnCopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
