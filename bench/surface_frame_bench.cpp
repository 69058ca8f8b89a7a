// decode_surfaces_frame (container read plus every surface check) on a large schema-2 surface
// frame read from $QL_SURFACE_FRAME, written by bench/surface_frame.py, which times a numpy
// transcription of the same checks on the same file. Run on its own, the bench builds a frame of
// the same layout and the script's default size (25 million cells over 1000 surfaces) itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/surface.hpp"

namespace {

namespace frame = ql_geo::binary_frame;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const frame::FrameLimits kLimits{kMax, kMax, 1U << 30, 64, 32};

template <class T>
std::string_view bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// One bit per cell, the first cell in the lowest bit of the first byte.
std::vector<std::uint8_t> bitmap(const std::vector<bool>& bits) {
  std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) out[k / 8] = static_cast<std::uint8_t>(out[k / 8] | (1U << (k % 8)));
  return out;
}

// The frame bench/surface_frame.py writes: values on 97 % of the cells, cell areas on every
// second surface, one row of cells per surface, placements and statistics, no cell triangles.
std::string built_frame(std::uint64_t cells, std::uint64_t surfaces) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> value(0.0, 40.0), unit(0.0, 1.0);
  const std::uint64_t per = cells / surfaces;
  cells = per * surfaces;
  std::vector<double> values(cells), areas(cells);
  std::vector<bool> valid(cells), area_valid(cells);
  std::vector<std::uint8_t> flags(surfaces);
  for (std::uint64_t s = 0; s < surfaces; s += 2) flags[s] = 1;
  for (std::uint64_t k = 0; k < cells; ++k) {
    valid[k] = unit(rng) < 0.97;
    values[k] = valid[k] ? value(rng) : 0.0;
    area_valid[k] = flags[k / per] == 1;
    areas[k] = area_valid[k] ? unit(rng) : 0.0;
  }
  std::string ids;
  std::vector<std::uint32_t> id_offsets{0}, dims;
  std::vector<double> placement, stats;
  for (std::uint64_t s = 0; s < surfaces; ++s) {
    ids += 's';
    ids += std::to_string(s);
    id_offsets.push_back(static_cast<std::uint32_t>(ids.size()));
    dims.insert(dims.end(), {static_cast<std::uint32_t>(per), 1});
    placement.insert(placement.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0});
    stats.insert(stats.end(), {1, 2, 3, 4});
  }
  const std::vector<std::uint8_t> value_bits = bitmap(valid), area_bits = bitmap(area_valid);
  const std::vector<std::uint32_t> one_zero{0};
  using frame::Dtype;
  const frame::FrameSection sections[] = {
      {bytes_of(values), values.size(), 1, Dtype::F64},
      {bytes_of(value_bits), value_bits.size(), 2, Dtype::U8},
      {bytes_of(areas), areas.size(), 3, Dtype::F64},
      {bytes_of(area_bits), area_bits.size(), 4, Dtype::U8},
      {ids, ids.size(), 8, Dtype::U8},
      {bytes_of(id_offsets), id_offsets.size(), 9, Dtype::U32},
      {bytes_of(dims), dims.size(), 10, Dtype::U32},
      {bytes_of(flags), flags.size(), 11, Dtype::U8},
      {bytes_of(placement), placement.size(), 12, Dtype::F64},
      {bytes_of(stats), stats.size(), 13, Dtype::F64},
      {{}, 0, 14, Dtype::U8},
      {bytes_of(one_zero), 1, 15, Dtype::U32},
      {{}, 0, 16, Dtype::F64},
      {{}, 0, 17, Dtype::U8},
      {bytes_of(one_zero), 1, 18, Dtype::U32},
  };
  std::string metadata = R"({"aggregates":false,"buildingCount":0,"schemaVersion":2,"surfaceCount":)";
  metadata += std::to_string(surfaces);
  metadata += R"(,"warningCount":0})";
  auto encoded = frame::encode::encode_frame(metadata, sections, kLimits);
  if (!encoded) return {};
  return {encoded->begin(), encoded->end()};
}

const std::string& frame_bytes() {
  static const std::string bytes = [] {
    const char* path = std::getenv("QL_SURFACE_FRAME");
    if (!path) return built_frame(25'000'000, 1000);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }();
  return bytes;
}

void BM_DecodeSurfacesFrame(benchmark::State& state) {
  const std::string& bytes = frame_bytes();
  if (bytes.empty()) {
    state.SkipWithError("no frame: the file $QL_SURFACE_FRAME names is empty or unreadable, or the built one was refused");
    return;
  }
  for (auto _ : state) {
    auto decoded = frame::decode::decode_frame(bytes, kLimits);
    if (!decoded) {
      state.SkipWithError(decoded.error().message().c_str());
      return;
    }
    auto d = ql_geo::binary_result::surface::decode_surfaces_frame(*decoded, kMax, kMax);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_DecodeSurfacesFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
