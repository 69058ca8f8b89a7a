// Result contracts at kernel level: a 4096 x 4096 f32 numeric grid with validity checked in
// place beside a memcpy of the same frame bytes (the memory floor), and numeric grids carrying
// 10 000 and 30 000 extra arrays with two-segment paths (the check must stay linear).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/decode.hpp"

namespace {

namespace bf = ql_geo::binary_frame;

// total is 32 bytes, plus 32 per section, plus the metadata and every payload each rounded up to a
// multiple of 8: metadata of 57 bytes counts as (57+7)/8*8 = 64.
std::string make_frame(const std::string& metadata, const std::vector<bf::FrameSection>& sections) {
  std::uint64_t total = 32 + 32 * sections.size() + (metadata.size() + 7) / 8 * 8;
  for (const auto& s : sections) total += (s.payload.size() + 7) / 8 * 8;
  auto bytes = bf::encode::encode_after_metadata_check(2, metadata, sections, total);
  return std::string(bytes->begin(), bytes->end());
}

const bf::FrameLimits kLimits{std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1u << 30, 1u << 20, 64};

const std::string& big_grid() {
  static const std::string frame = [] {
    // 16 777 216 cells; the bit string has one bit per cell, 2 097 152 bytes, cell i at bit i % 8
    // of byte i / 8.
    const std::size_t n = 4096 * 4096;
    std::vector<float> values(n);
    std::string bits(n / 8, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      // Every 7th cell missing (zero), the rest finite values.
      if (i % 7 != 0) {
        // e.g. i=8 stores 3.0 and sets bit 0 of byte 1; i=7 keeps value 0 and a clear bit.
        values[i] = static_cast<float>(i % 1000) * 0.25f + 1.0f;
        bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
      }
    }
    // The float values as raw bytes in host order: 67 108 864 bytes.
    std::string payload(reinterpret_cast<const char*>(values.data()), n * 4);
    // Section role 1 holds the F32 values and role 2 the U8 validity bits.
    return make_frame(R"({"schemaVersion":1,"shape":[4096,4096],"root":"object"})",
                      {{payload, n, 1, bf::Dtype::F32}, {bits, n / 8, 2, bf::Dtype::U8}});
  }();
  return frame;
}

void BM_numeric_grid_4096(benchmark::State& state) {
  const std::string& frame = big_grid();
  for (auto _ : state) {
    auto decoded = bf::decode::decode_frame(frame, kLimits);
    auto view = ql_geo::binary_result::decode::decode_numeric_grid_frame(*decoded, std::uint64_t{1} << 32);
    if (!view) state.SkipWithError("refused");
    benchmark::DoNotOptimize(view);
  }
  // Throughput counts the whole frame, header and padding included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_numeric_grid_4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes copied once into a buffer already touched.
void BM_memcpy_4096_floor(benchmark::State& state) {
  const std::string& frame = big_grid();
  // Filled with '\1' ahead of time, so the target pages are touched before timing.
  std::string out(frame.size(), '\1');
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    // ClobberMemory keeps the copy from being dropped as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_memcpy_4096_floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// count extra arrays, path ["g","aN"], data role 3+N, one U32 each; count 30000 gives a top role
// of 30002, within uint16_t.
std::string arrays_frame(std::size_t count) {
  std::string md = R"({"schemaVersion":1,"shape":[1,1],"root":"object","attributes":{"g":{"x":1}},"arrays":[)";
  for (std::size_t a = 0; a < count; ++a) {
    if (a) md += ',';
    md += R"({"path":["g","a)" + std::to_string(a) + R"("],"shape":[1],"dataRole":)" + std::to_string(3 + a) + "}";
  }
  md += "]}";
  // Kept static, so any section that refers to these bytes still finds them after return.
  static const std::string one_value(4, '\0');
  static const std::string one_bit(1, '\1');
  static const std::string one_f32 = [] {
    float f = 1;
    return std::string(reinterpret_cast<const char*>(&f), 4);
  }();
  std::vector<bf::FrameSection> sections = {{one_f32, 1, 1, bf::Dtype::F32}, {one_bit, 1, 2, bf::Dtype::U8}};
  for (std::size_t a = 0; a < count; ++a)
    sections.push_back({one_value, 1, static_cast<std::uint16_t>(3 + a), bf::Dtype::U32});
  return make_frame(md, sections);
}

void BM_extra_arrays(benchmark::State& state) {
  // The frame is built before the loop, so only decoding and the check are timed.
  const std::string frame = arrays_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto decoded = bf::decode::decode_frame(frame, kLimits);
    auto view = ql_geo::binary_result::decode::decode_numeric_grid_frame(*decoded, std::uint64_t{1} << 32);
    if (!view) state.SkipWithError(view.error().message().c_str());
    benchmark::DoNotOptimize(view);
  }
}
// 30000 arrays is three times 10000, so times in about that ratio mean the check stays linear.
BENCHMARK(BM_extra_arrays)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
