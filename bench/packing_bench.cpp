// Kernel throughput of the wire codecs: strict Base64 encode/decode, coordinate packing and the
// checked batch packer; the encoder beside the textbook one-symbol-per-step loop on the same input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/packing_batch/packing_batch.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The textbook loop: one symbol per step through a 64-entry alphabet, written into a buffer the
// caller reuses (as the module's encoder is timed), so only the encoding is compared.
void naive_encode_into(const std::vector<std::uint8_t>& in, char* out) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i + 3 <= in.size(); i += 3) {
    const std::uint32_t w = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = a[w >> 18];
    *out++ = a[(w >> 12) & 63];
    *out++ = a[(w >> 6) & 63];
    *out++ = a[w & 63];
  }
}

constexpr std::size_t kBytes = 4 << 20;

void Base64Encode(benchmark::State& s) {
  const auto in = random_bytes(kBytes);
  std::string out(ql_base::base64::encoded_size(in.size()), '\0');
  for (auto _ : s) {
    ql_base::base64::encode_into(in, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size()));
}
BENCHMARK(Base64Encode);

void Base64EncodeNaive(benchmark::State& s) {
  const auto in = random_bytes(kBytes);
  std::string out(ql_base::base64::encoded_size(in.size()), '\0');
  for (auto _ : s) {
    naive_encode_into(in, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size()));
}
BENCHMARK(Base64EncodeNaive);

void Base64Decode(benchmark::State& s) {
  const auto in = random_bytes(kBytes);
  const std::string text = ql_base::base64::encode(in);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : s) {
    auto ok = ql_base::base64::decode_into(text, out.data());
    benchmark::DoNotOptimize(ok);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size()));
}
BENCHMARK(Base64Decode);

std::vector<double> coordinates(std::size_t n) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> d(-9e4, 9e4);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void PackCoordinates(benchmark::State& s) {
  const auto c = coordinates(999999);
  for (auto _ : s) benchmark::DoNotOptimize(ql_geo::packing::pack_coordinates(c));
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * c.size()));
}
BENCHMARK(PackCoordinates)->Unit(benchmark::kMillisecond);

void PackMeshBatchChecked(benchmark::State& s) {
  // ~100 MB of input: 1000 meshes of 4000 vertices (96 MB of f64) and 2000 triangles (24 MB of u32).
  const std::size_t meshes = 1000, vpm = 4000, tpm = 2000;
  const auto c = coordinates(meshes * vpm * 3);
  std::vector<std::uint32_t> idx(meshes * tpm * 3);
  std::mt19937 rng(3);
  for (auto& i : idx) i = rng() % vpm;
  std::vector<ql_geo::packing_batch::MeshInputSpan> spans;
  for (std::size_t m = 0; m < meshes; ++m) spans.push_back({m * vpm * 3, vpm * 3, m * tpm * 3, tpm * 3});
  const ql_geo::packing_batch::MeshBatchLimits lim{meshes, c.size(), idx.size(), ~0ull};
  for (auto _ : s) benchmark::DoNotOptimize(ql_geo::packing_batch::pack_mesh_batch_checked(c, idx, spans, lim));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * (c.size() * 8 + idx.size() * 4)));
}
BENCHMARK(PackMeshBatchChecked)->Unit(benchmark::kMillisecond);

}  // namespace
