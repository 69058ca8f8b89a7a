// decode_surfaces_frame (container read plus every surface check) on a large schema-2 surface
// frame read from $QL_SURFACE_FRAME, written by bench/surface_frame.py, which times a numpy
// transcription of the same checks on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/surface.hpp"

namespace {

const std::string& frame_bytes() {
  static const std::string bytes = [] {
    const char* path = std::getenv("QL_SURFACE_FRAME");
    if (!path) return std::string();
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
    state.SkipWithError("set QL_SURFACE_FRAME to a frame file (bench/surface_frame.py writes one)");
    return;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const ql_geo::binary_frame::FrameLimits limits{kMax, kMax, 1U << 30, 64, 32};
  for (auto _ : state) {
    auto frame = ql_geo::binary_frame::decode::decode_frame(bytes, limits);
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      return;
    }
    auto d = ql_geo::binary_result::surface::decode_surfaces_frame(*frame, kMax, kMax);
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
