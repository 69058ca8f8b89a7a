// decode_surface_identity over a ~200 MB analysis-surfaces response of many surfaces, with the
// echoes at the very end so the whole text is read. Reports throughput and the peak heap held
// during the call (every allocation of the process is counted here), which must track the
// largest surface entry rather than the document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "ql_base/json/pull.hpp"
#include "ql_geo/surface_identity/surface_identity.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

constexpr std::size_t kHeader = 16;  // keeps the block's size; preserves 16-byte alignment

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* q) noexcept {
  if (!q) return;
  void* p = static_cast<char*>(q) - kHeader;
  g_live.fetch_sub(*static_cast<std::size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

struct Doc {
  std::string text;
  std::size_t largest_entry = 0;
  std::size_t surfaces = 0;
};

std::uint64_t g_seed = 0x9E3779B97F4A7C15ULL;
std::uint64_t next() {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 7;
  g_seed ^= g_seed << 17;
  return g_seed;
}

void push_value(std::string& s) {
  std::uint64_t r = next();
  if (r % 29 == 0) {
    s += "null";
    return;
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.*f", 1 + static_cast<int>(r % 4), static_cast<double>(r % 100000) / 997.0);
  s.append(buf, static_cast<std::size_t>(n));
}

// One surface entry of `cells` values (and cell triangles for every eighth cell).
std::string entry(std::size_t cells) {
  std::string e = R"({"origin":[12.5,-3.25,0.0],"u-axis":[1.0,0.0,0.0],"v-axis":[0.0,0.0,1.0],"grid-size":1.0,"nu":)";
  e += std::to_string(cells) + R"(,"nv":1,"values":[)";
  for (std::size_t k = 0; k < cells; ++k) {
    if (k) e.push_back(',');
    push_value(e);
  }
  e += R"(],"cell-tris":[)";
  for (std::size_t k = 0; k < cells / 8; ++k) {
    if (k) e.push_back(',');
    e += "[0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0]";
  }
  e += R"(],"mask":"AAAA","area":12.5,"mean":3.25,"peak":9.5,"total":40.625,"percentiles":[1,2,3,4,5]})";
  return e;
}

const Doc& document() {
  static const Doc doc = [] {
    Doc d;
    const std::size_t target = 200u << 20;
    d.text.reserve(target + (8u << 20));
    d.text = R"({"min-legend":0.0,"max-legend":42.0,"sensor-count":123456,"surfaces":{)";
    std::size_t i = 0;
    std::string aggregates = R"("aggregates":{"buildings":{)";
    while (d.text.size() < target) {
      // Mostly small entries, every 997th a large one (about 2 MB).
      const std::size_t cells = i % 997 == 500 ? 250000 : 1000 + next() % 3000;
      std::string e = entry(cells);
      d.largest_entry = std::max(d.largest_entry, e.size());
      if (i) d.text.push_back(',');
      d.text += "\"surface-" + std::to_string(i) + "\":" + e;
      if (i) aggregates.push_back(',');
      aggregates += "\"b" + std::to_string(i) + "\":[12.5,3.25,9.5]";
      ++i;
    }
    d.surfaces = i;
    d.text += "}," + aggregates + "}},";
    d.text += R"("sensor-layout-hash":"0f3a9c","geometry-hashes":{"buildings":"b","composed":"c"},)";
    d.text += R"("synth-params":{"mode":"all","grid-size":1,"offset":0.1,"max-sensors":2000,"partial-cells":true,)";
    d.text += R"("min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7}})";
    return d;
  }();
  return doc;
}

void BM_DecodeSurfaceIdentity(benchmark::State& state) {
  const Doc& doc = document();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto out = ql_geo::surface_identity::decode_surface_identity(doc.text);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.text.size()) / 1e6;
  state.counters["surfaces"] = static_cast<double>(doc.surfaces);
  state.counters["largest_entry_MB"] = static_cast<double>(doc.largest_entry) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_DecodeSurfaceIdentity)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reader's own well-formedness check of the same text, without any record: the floor that
// the strict one-pass read is measured against.
void BM_ValidateOnly(benchmark::State& state) {
  const Doc& doc = document();
  for (auto _ : state) {
    auto ok = ql_base::json::validate(doc.text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
