// The daylight frame writer at kernel level: a 1 000 000-sensor floors table (100 floors of
// 10 000 sensors, 20 rooms each) encoded into its frame, beside a memcpy of the frame's bytes
// into a touched buffer (the memory floor), and the frame written back as the worker's JSON.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/json_out.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

namespace {

namespace tb = ql_geo::binary_result::daylight::table;

struct Columns {
  std::vector<double> x, y, z, df;
  std::vector<std::uint16_t> codes;
  std::vector<std::string> ids;
};

struct Fixture {
  std::deque<Columns> columns;
  tb::DaylightTable table;
  Fixture() {
    constexpr int kFloors = 100, kSensors = 10000, kRooms = 20;
    for (int f = 0; f < kFloors; ++f) {
      Columns& c = columns.emplace_back();
      for (int s = 0; s < kSensors; ++s) {
        c.x.push_back(1000.0 + s * 0.37);
        c.y.push_back(-250.0 + f * 0.91 + s * 1e-4);
        c.z.push_back(0.85 + f * 3.2);
        c.df.push_back(ql_geo::binary_result::daylight::round::round_sig4(
            static_cast<double>(static_cast<float>(0.01 * (s % 997) + 0.1))));
        c.codes.push_back(static_cast<std::uint16_t>(s % kRooms));
      }
      for (int r = 0; r < kRooms; ++r) c.ids.push_back("room-" + std::to_string(f) + "-" + std::to_string(r));
      tb::DaylightGroup g;
      g.key = "";  // set below, once the key storage is stable
      g.x = c.x;
      g.y = c.y;
      g.z = c.z;
      g.df = c.df;
      g.room_codes = std::span<const std::uint16_t>(c.codes);
      g.mean_df = 1.5;
      g.mean_df_all = 1.25;
      for (int r = 0; r < kRooms; ++r)
        g.rooms.push_back({c.ids[r], "Room", {1.5, 1.25, 0.5, 3.0, 40.0, 2.0, 20.0, 0.25}, kSensors / kRooms});
      table.groups.push_back(std::move(g));
    }
    for (int f = 0; f < kFloors; ++f) table.groups[f].key = columns[f].ids[0];
    table.legend = {tb::LegendNumber{ql_base::json::NumberKind::U64, 0}, tb::LegendNumber{ql_base::json::NumberKind::U64, 10}};
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

const ql_geo::binary_frame::FrameLimits kLimits{std::uint64_t{1} << 32, std::uint64_t{1} << 31, 1u << 24, 26, 8};

void BM_encode_1M(benchmark::State& state) {
  const auto& t = fixture().table;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = tb::DaylightTable::encode(t, kLimits);
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_encode_1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_memcpy_frame_floor(benchmark::State& state) {
  const auto frame = *tb::DaylightTable::encode(fixture().table, kLimits);
  std::vector<std::uint8_t> out(frame.size(), 1);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_memcpy_frame_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy into a fresh buffer of the frame's size, as the writer must return one: the
// page faults of a new 29 MB allocation are part of this floor.
void BM_memcpy_fresh_frame_floor(benchmark::State& state) {
  const auto frame = *tb::DaylightTable::encode(fixture().table, kLimits);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(frame.size());
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_memcpy_fresh_frame_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_json_1M(benchmark::State& state) {
  const auto frame = *tb::DaylightTable::encode(fixture().table, kLimits);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  auto view = ql_geo::binary_result::daylight::view::decode_daylight(bytes, kLimits);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string doc = ql_geo::binary_result::daylight::json_out::document(*view);
    size = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_write_json_1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
