// The JSON reader on the documents that dominate its work: a large `{id: mesh}` map and a
// 512x512 grid response. Reports MB/s for the value tree, the pull reader (skip and full walk),
// simdjson's DOM parse as the reference, and the grid decoder. The documents are read from
// $QL_BENCH_DOCS/{mesh_map,grid_512}.json when set (bench/json_reader.py writes them, so that
// Python's json.loads is timed on the same bytes), otherwise generated here.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/decode_grid/decode_grid.hpp"
#include "ql_geo/json_finite/json_finite.hpp"

namespace {

// Reads the whole file in binary mode, so the bytes are kept exactly as written.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Appends one value drawn uniformly from [-500, 500), printed with six decimals.
void push_coord(std::string& out, std::mt19937_64& rng) {
  char buf[32];
  std::uniform_real_distribution<double> d(-500.0, 500.0);
  std::snprintf(buf, sizeof buf, "%.6f", d(rng));
  out += buf;
}

// Seed 7 makes every generated document identical. Whole buildings are appended until the size
// reaches target, so the result can overshoot by up to one building. Each building has 600
// coordinates and 600 indices in [0, 200).
std::string make_mesh_map(std::size_t target) {
  std::mt19937_64 rng(7);
  std::string out = "{";
  for (int id = 0; out.size() < target; ++id) {
    if (id) out += ",";
    out += "\"building-" + std::to_string(id) + "\":{\"coordinates\":[";
    const int vertices = 200;
    for (int k = 0; k < vertices * 3; ++k) {
      if (k) out += ",";
      push_coord(out, rng);
    }
    out += "],\"indices\":[";
    for (int k = 0; k < vertices * 3; ++k) {
      if (k) out += ",";
      out += std::to_string(rng() % vertices);
    }
    out += "]}";
  }
  out += "}";
  return out;
}

// An object whose "output" holds n rows of n numbers in [0, 40), each with four decimals; seed 11
// fixes them.
std::string make_grid(int n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> d(0.0, 40.0);
  std::string out = "{\"output\":[";
  for (int r = 0; r < n; ++r) {
    if (r) out += ",";
    out += "[";
    for (int c = 0; c < n; ++c) {
      if (c) out += ",";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.4f", d(rng));
      out += buf;
    }
    out += "]";
  }
  out += "]}";
  return out;
}

// Built once on first use: read from QL_BENCH_DOCS when set, otherwise generated to at least 100u
// << 20 = 104 857 600 bytes.
const std::string& mesh_map() {
  static const std::string doc = [] {
    if (const char* dir = std::getenv("QL_BENCH_DOCS")) return read_file(std::string(dir) + "/mesh_map.json");
    return make_mesh_map(100u << 20);
  }();
  return doc;
}

const std::string& grid() {
  static const std::string doc = [] {
    if (const char* dir = std::getenv("QL_BENCH_DOCS")) return read_file(std::string(dir) + "/grid_512.json");
    return make_grid(512);
  }();
  return doc;
}

// Reads every value of a document through the pull reader, numbers converted.
bool walk(ql_base::json::PullReader& r, double& sink) {
  using ql_base::json::Next;
  // peek picks which read call takes the next value. Each branch consumes exactly one whole value,
  // so a recursive call leaves the reader just past it.
  auto k = r.peek();
  if (!k) return false;
  switch (*k) {
    case Next::Null: return r.read_null().has_value();
    case Next::Bool: return r.read_bool().has_value();
    case Next::Number: {
      auto n = r.read_number();
      if (!n) return false;
      // Numbers and string lengths feed sink, so the values the reader produces stay in use.
      sink += n->to_double();
      return true;
    }
    case Next::String: {
      auto s = r.read_string();
      if (!s) return false;
      sink += static_cast<double>(s->size());
      return true;
    }
    case Next::Array: {
      if (!r.begin_array()) return false;
      for (;;) {
        auto more = r.next_element();
        if (!more) return false;
        // An empty result is an error; false means the array closed; true means another element
        // follows, which the recursive call reads.
        if (!*more) return true;
        if (!walk(r, sink)) return false;
      }
    }
    case Next::Object: {
      if (!r.begin_object()) return false;
      for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        // After a key is read, the recursive call reads its value; false ends the object.
        if (!*key) return true;
        if (!walk(r, sink)) return false;
      }
    }
  }
  // Reached only for a peek result that no case above handles.
  return false;
}

// Bytes processed turns the time into a throughput per document byte.
void run_tree(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = ql_base::json::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void run_pull_walk(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    ql_base::json::PullReader r(doc);
    double sink = 0;
    // An iteration fails if either the walk or finish reports failure.
    if (!walk(r, sink) || !r.finish()) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Only success is reported; no values come back.
void run_validate(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto ok = ql_base::json::validate(doc);
    if (!ok) state.SkipWithError("validate failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void run_simdjson(benchmark::State& state, const std::string& doc) {
  simdjson::dom::parser parser;
  // The padded copy is made once, outside the loop, so copying is never timed.
  simdjson::padded_string padded(doc);
  // The first parse sizes the parser's buffers; later parses reuse them.
  if (parser.parse(padded).error()) state.SkipWithError("simdjson failed");
  for (auto _ : state) {
    auto result = parser.parse(padded);
    if (result.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_MeshMapTree(benchmark::State& s) { run_tree(s, mesh_map()); }
void BM_MeshMapPullWalk(benchmark::State& s) { run_pull_walk(s, mesh_map()); }
void BM_MeshMapPullValidate(benchmark::State& s) { run_validate(s, mesh_map()); }
void BM_MeshMapSimdjsonDom(benchmark::State& s) { run_simdjson(s, mesh_map()); }
void BM_GridTree(benchmark::State& s) { run_tree(s, grid()); }
void BM_GridPullWalk(benchmark::State& s) { run_pull_walk(s, grid()); }
void BM_GridPullValidate(benchmark::State& s) { run_validate(s, grid()); }
void BM_GridSimdjsonDom(benchmark::State& s) { run_simdjson(s, grid()); }

void BM_GridDecodeResponse(benchmark::State& state) {
  const std::string& doc = grid();
  for (auto _ : state) {
    // std::nullopt is passed as the second argument.
    auto arm = ql_geo::decode_grid::decode_grid_response(doc, std::nullopt);
    if (!arm) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(arm);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_GridFiniteRule(benchmark::State& state) {
  const std::string& doc = grid();
  // The result goes straight to DoNotOptimize; a failure here is not reported.
  for (auto _ : state) benchmark::DoNotOptimize(ql_geo::json_finite::finite_numbers_validated(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

// The mesh-map runs need at least 2 s each; the grid runs use the default minimum time.
BENCHMARK(BM_MeshMapTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MeshMapPullWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MeshMapPullValidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MeshMapSimdjsonDom)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GridTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridPullWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridPullValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridSimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridDecodeResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFiniteRule)->Unit(benchmark::kMillisecond);
