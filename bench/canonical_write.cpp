// Kernel-level cost of the canonical writers and number texts on a generated ~20 MB document
// (features with ids, tags, full-precision and rounded coordinates), tree already in memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "numbered.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "ql_geo/json_js/json_js.hpp"

namespace {

using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// 75 000 features, each with an id, kind, height, levels, origin, ring, tags and flags, plus a
// top-level type and schema. The static local builds this once and shares it between benchmarks.
const Value& document() {
  static const Value doc = [] {
    // A fixed seed makes the document identical in every run and every benchmark.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> wide(-1e5, 1e5), ring(-500, 500), h(0, 80);
    const char* words[] = {"north", "south", "roof", "facade", "ground", "tree", "sensor", "grid", "mesh", "tile"};
    Array features;
    for (int i = 0; i < 75000; ++i) {
      Array pts;
      for (int k = 0; k < 6; ++k)
        pts.emplace_back(Array{Value(std::round(ring(rng) * 1e6) / 1e6), Value(std::round(ring(rng) * 1e6) / 1e6)});
      Object tags;
      // The index suffix keeps the three tag keys of one feature distinct, even when the same word
      // is drawn twice.
      for (int k = 0; k < 3; ++k) tags.push_back({std::string(words[rng() % 10]) + std::to_string(k), Value(std::string(words[rng() % 10]))});
      Object f;
      f.push_back({"id", Value(bench::numbered("f", static_cast<std::uint64_t>(i)))});
      f.push_back({"kind", Value(std::string(words[rng() % 10]))});
      f.push_back({"height", Value(std::round(h(rng) * 1000) / 1000)});
      f.push_back({"levels", Value(std::uint64_t(rng() % 30))});
      f.push_back({"origin", Value(Array{Value(wide(rng)), Value(wide(rng)), Value(wide(rng) / 250)})});
      f.push_back({"ring", Value(std::move(pts))});
      f.push_back({"tags", Value(std::move(tags))});
      f.push_back({"flags", Value(Array{Value(bool(rng() & 1)), Value(nullptr)})});
      features.emplace_back(std::move(f));
    }
    return Value(Object{{"type", Value(std::string("collection"))}, {"schema", Value(std::uint64_t(2))},
                        {"features", Value(std::move(features))}});
  }();
  return doc;
}

void BM_canonical_metadata(benchmark::State& state) {
  const Value& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = ql_geo::binary_frame::canonical::canonical_metadata(doc, 4294967295u, 64);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // The output is the same on every iteration, so the last size times the iteration count gives
  // the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_canonical_metadata)->Unit(benchmark::kMillisecond);

void BM_write_canonical(benchmark::State& state) {
  const Value& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string on each iteration, so buffer growth and its page faults are part of this
    // figure.
    std::string out;
    ql_geo::json_js::write_canonical(out, doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_write_canonical)->Unit(benchmark::kMillisecond);

// The writer alone: the output buffer keeps its capacity between documents, as a host writing
// many documents would, so fresh-page faults of a 19 MB buffer are not counted.
void BM_write_canonical_reused_buffer(benchmark::State& state) {
  const Value& doc = document();
  std::string out;
  for (auto _ : state) {
    // clear keeps the capacity reached on the first iteration.
    out.clear();
    ql_geo::json_js::write_canonical(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_write_canonical_reused_buffer)->Unit(benchmark::kMillisecond);

// 65 536 doubles whose magnitudes are spread evenly in exponent from 1e-8 to 1e20, with a fixed
// seed so both number writers see the same inputs.
std::vector<double> random_doubles() {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> e(-8, 20);
  std::vector<double> xs(1 << 16);
  for (double& x : xs) x = std::pow(10.0, e(rng));
  return xs;
}

void BM_push_js_number(benchmark::State& state) {
  const auto xs = random_doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double x : xs) ql_base::numtext::push_js_number(out, x);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are numbers written, so the two writers compare per number.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_push_js_number);

void BM_push_rendered(benchmark::State& state) {
  const auto xs = random_doubles();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double x : xs) ql_base::numtext::push_rendered(out, x);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_push_rendered);

}  // namespace
