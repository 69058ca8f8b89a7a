// The JSON route of surface result decoding on a ~100 MB surface document (many surfaces with
// values, cell areas and some cell triangles), beside simdjson's DOM parse of the same bytes as
// the reference of a fast JSON reader; and on documents that repeat one member 64000 times (an
// id, "surfaces", "values" in one entry, a root key), whose cost must stay linear.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

namespace {

std::string make_document(std::size_t target) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 40.0);
  std::string out = "{\"min-legend\":0.0,\"surfaces\":{";
  char buf[64];
  for (int i = 0; out.size() < target; ++i) {
    const int nu = 20 + static_cast<int>(rng() % 60), nv = 10 + static_cast<int>(rng() % 30);
    if (i) out += ',';
    std::snprintf(buf, sizeof buf, "\"s%d\":{\"origin\":[%.3f,%.3f,0.0],", i, u(rng), u(rng));
    out += buf;
    out += "\"u-axis\":[1.0,0.0,0.0],\"v-axis\":[0.0,0.0,1.0],\"grid-size\":1.0,";
    std::snprintf(buf, sizeof buf, "\"nu\":%d,\"nv\":%d,\"values\":[", nu, nv);
    out += buf;
    for (int c = 0; c < nu * nv; ++c) {
      if (c) out += ',';
      if (rng() % 32 == 0) {
        out += "null";
      } else {
        std::snprintf(buf, sizeof buf, "%.4f", u(rng));
        out += buf;
      }
    }
    out += "],\"cell-area\":[";
    for (int c = 0; c < nu * nv; ++c) {
      std::snprintf(buf, sizeof buf, "%s%.3f", c ? "," : "", u(rng) / 40.0);
      out += buf;
    }
    out += "]";
    if (i % 8 == 0) {
      out += ",\"cell-tris\":[";
      for (int c = 0; c < nu * nv; ++c) out += c ? ",[0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0]" : "[0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0]";
      out += "]";
    }
    out += ",\"area\":12.5,\"mean\":3.25,\"peak\":9.5}";
  }
  out += "},\"max-legend\":40.0}";
  return out;
}

const std::string& document() {
  static const std::string d = make_document(100'000'000);
  return d;
}

const std::string kEntry =
    "{\"origin\":[0,0,0],\"u-axis\":[1,0,0],\"v-axis\":[0,1,0],\"grid-size\":1,\"nu\":1,\"nv\":1,\"area\":1,"
    "\"mean\":1,\"peak\":1,\"values\":[1]}";

std::string repeated(int kind, int n) {
  // The frame is held as views of literals: assigning a one-character literal to a std::string
  // makes GCC 12 at -O3 report a false overlapping copy inside the string (-Wrestrict).
  std::string unit;
  std::string_view head, tail;
  switch (kind) {
    case 0: unit = "\"a\":" + kEntry; head = "{\"surfaces\":{"; tail = "}}"; break;
    case 1: unit = "\"surfaces\":{\"a\":" + kEntry + "}"; head = "{"; tail = "}"; break;
    case 2:
      unit = "\"values\":[1]";
      head = "{\"surfaces\":{\"a\":{\"origin\":[0,0,0],\"u-axis\":[1,0,0],\"v-axis\":[0,1,0],\"grid-size\":1,"
             "\"nu\":1,\"nv\":1,\"area\":1,\"mean\":1,\"peak\":1,";
      tail = "}}}";
      break;
    default: unit = "\"k\":[1,2]"; head = "{\"surfaces\":{},"; tail = "}"; break;
  }
  std::string out(head);
  for (int k = 0; k < n; ++k) {
    if (k) out += ',';
    out += unit;
  }
  out += tail;
  return out;
}

void BM_SurfaceJsonRoute(benchmark::State& state) {
  const std::string& d = document();
  for (auto _ : state) {
    auto r = ql_geo::surface_archive_json::decode(d);
    if (!r || !std::holds_alternative<ql_geo::surface_archive::SurfaceJobDecode>(*r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& d = document();
  simdjson::padded_string padded(d);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_Repeated(benchmark::State& state) {
  const std::string d = repeated(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ql_geo::surface_archive_json::decode(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

BENCHMARK(BM_SurfaceJsonRoute)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// kind: 0 an id, 1 "surfaces", 2 "values" in one entry, 3 a root key; 16000 and 64000 repeats.
BENCHMARK(BM_Repeated)->ArgsProduct({{0, 1, 2, 3}, {16000, 64000}})->Unit(benchmark::kMillisecond);

}  // namespace
