// The capture read step on a ~50 MB capture document (many building meshes as JSON number
// arrays, a ground object, the alignment), and on a document of 100 000 repeated
// "ground-geometry" members, whose cost must stay linear. bench/capture_read.py sets
// QL_CAPTURE_DOC to the same document it times Python's json.loads on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ql_simprep/surface_capture_read/surface_capture_read.hpp"

namespace {

// Appends buildings until the text reaches target bytes. Each building has 300 coordinates with
// six decimals and 300 indices from 0 to 99. The last building may pass the target, and the ground
// and alignment come after it, so the result is slightly larger.
std::string make_document(std::size_t target) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-500.0, 500.0);
  std::string out = R"({"v":1,"geometries":{)";
  char buf[64];
  for (int b = 0; out.size() < target; ++b) {
    if (b) out += ',';
    out += "\"b" + std::to_string(b) + "\":{\"coordinates\":[";
    for (int k = 0; k < 300; ++k) {
      // Only the first number has no leading comma.
      std::snprintf(buf, sizeof buf, k ? ",%.6f" : "%.6f", u(rng));
      out += buf;
    }
    out += "],\"indices\":[";
    for (int k = 0; k < 300; ++k) {
      out += std::to_string(static_cast<int>(rng() % 100));
      if (k + 1 < 300) out += ',';
    }
    out += "]}";
  }
  out += R"(},"ground-geometry":{"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]}},"terrain-alignment":"auto-align"})";
  return out;
}

const std::string& document() {
  static const std::string doc = [] {
    // A file named by QL_CAPTURE_DOC is read byte for byte, so both timings see the same document.
    if (const char* path = std::getenv("QL_CAPTURE_DOC")) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
    // 50u << 20 = 52 428 800 bytes.
    return make_document(50u << 20);
  }();
  return doc;
}

void BM_CaptureRead(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto capture = ql_simprep::surface_capture_read::read_capture_bytes(doc);
    if (!capture) state.SkipWithError(capture.error().c_str());
    benchmark::DoNotOptimize(capture);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CaptureRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepeatedGround(benchmark::State& state) {
  std::string doc = R"({"v":1,"geometries":{},)";
  // 100 000 repeated ground-geometry members and then a final null one; the time per byte should
  // stay flat as this count grows.
  for (int i = 0; i < 100000; ++i) doc += R"("ground-geometry":{"t":{"coordinates":[0,0,0],"indices":[]}},)";
  doc += R"("ground-geometry":null})";
  for (auto _ : state) {
    auto capture = ql_simprep::surface_capture_read::read_capture_bytes(doc);
    benchmark::DoNotOptimize(capture);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RepeatedGround)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
