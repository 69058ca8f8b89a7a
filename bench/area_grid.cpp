// One area tile's way in: a 512 x 512 single-precision tile result (a GZIP member around a QLBF
// numeric-grid frame) turned into a typed tile, beside the bare inflate of the same archive (the
// floor any decoder pays); and the placement of its 256 x 256 centre crop on an area canvas,
// beside a plain memcpy of the same rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/deflate/deflate.hpp"
#include "ql_geo/area_grid_canvas/area_grid_canvas.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

namespace {

// kSide is the side of the decoded tile in cells (512 x 512 = 262 144 cells); kStep is the side of
// its centre crop and the stride between tiles on the canvas.
constexpr std::uint64_t kSide = 512, kStep = 256;

// Wraps a raw deflate stream as one GZIP member: a fixed ten-byte header, the compressed bytes,
// then the CRC-32 of the uncompressed content and its length, four bytes each.
std::string gzip(std::string_view content) {
  std::string g = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  const auto raw = ql_base::deflate::deflate_raw(content);
  g.append(raw.begin(), raw.end());
  const std::uint32_t crc = ql_base::deflate::crc32(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  // Byte i carries bits 8i to 8i+7, so both trailer words go out least significant byte first; the
  // length is cut to 32 bits, which the 1 MiB frame here never exceeds.
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) g.push_back(static_cast<char>(size >> (8 * i)));
  return g;
}

// A smooth field with a few missing cells, as wind results look: it compresses like real tiles.
const std::string& archive() {
  // Built once on the first call and then shared by every benchmark in this file.
  static const std::string bytes = [] {
    const std::uint64_t cells = kSide * kSide;
    std::vector<float> v(cells);
    // Validity mask, one bit per cell, all set to start: (262 144 + 7) / 8 = 32 768 bytes.
    std::string bits((cells + 7) / 8, '\xff');
    for (std::uint64_t i = 0; i < cells; ++i) {
      // Row-major position: for example, i = 513 gives row 1, column 1.
      const double r = static_cast<double>(i / kSide), c = static_cast<double>(i % kSide);
      // The field stays within 1 to 3 and is rounded to two decimals.
      v[i] = static_cast<float>(std::round((2.0 + std::sin(r / 40.0) * std::cos(c / 33.0)) * 100.0) / 100.0);
      // Every 997th cell, starting at cell 0, is marked missing. Its value is zeroed and bit i % 8
      // of byte i / 8 is cleared; for example, i = 997 clears bit 5 of byte 124.
      if (i % 997 == 0) {
        v[i] = 0.0f;
        bits[i / 8] = static_cast<char>(bits[i / 8] & ~(1 << (i % 8)));
      }
    }
    const std::string md = R"({"schemaVersion":1,"shape":[512,512],"root":"object"})";
    namespace bf = ql_geo::binary_frame;
    // The floats' raw bytes in host order, four per cell.
    const std::string values(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    const std::vector<bf::FrameSection> sections = {{values, cells, 1, bf::Dtype::F32},
                                                    {bits, bits.size(), 2, bf::Dtype::U8}};
    // The metadata and mask lengths are rounded up to multiples of 8; the 1 048 576 value bytes
    // already are one.
    const std::uint64_t total = 32 + 32 * 2 + (md.size() + 7) / 8 * 8 + values.size() + (bits.size() + 7) / 8 * 8;
    auto frame = bf::encode::encode_after_metadata_check(2, md, sections, total);
    // Every benchmark here needs this archive, so a failed encode ends the process instead of
    // timing nothing.
    if (!frame) std::abort();
    return gzip(std::string(frame->begin(), frame->end()));
  }();
  return bytes;
}

// Bytes processed counts the decoded float payload (1 048 576 per iteration), not the compressed
// input, so its rate compares directly with BM_InflateOnly.
void BM_ArchiveToTile(benchmark::State& state) {
  for (auto _ : state) {
    auto tile = ql_geo::area_grid_tile::decode_tile(archive());
    if (!tile) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError(tile.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tile);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSide * kSide * 4));
}

void BM_InflateOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto content = ql_geo::result_archive::inflate_archive(archive());
    if (!content) {
      state.SkipWithError(content.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSide * kSide * 4));
}

// An 8 x 8 tile grid's canvas; the crop goes to tile (3, 4).
void BM_PlaceCrop(benchmark::State& state) {
  // The decode happens before the timed loop, so only the placement is measured.
  auto tile = ql_geo::area_grid_tile::decode_tile(archive());
  if (!tile) std::abort();
  namespace agc = ql_geo::area_grid_canvas;
  // Room for 64 tiles of 256 x 256 cells, that is 4 194 304 cells.
  auto canvas = agc::empty_like(ql_geo::surface_values::Kind::F32, 1, 64 * kStep * kStep);
  const auto g = agc::CropGeometry::of(kSide, kStep, 3, 4, 8);
  for (auto _ : state) {
    // The same region is overwritten each iteration; ClobberMemory keeps the stores from being
    // dropped.
    agc::place_crop(canvas, *tile, g);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStep * kStep * 4));
}

void BM_MemcpyCrop(benchmark::State& state) {
  auto tile = ql_geo::area_grid_tile::decode_tile(archive());
  if (!tile) std::abort();
  const auto& src = std::get<ql_geo::area_grid_tile::F32Cells>(tile->cells).values;
  std::vector<float> canvas(64 * kStep * kStep);
  // W = (512 - 256) / 2 = 128 is the crop's first row and column in the tile; width = 2048 is one
  // canvas row, eight tiles across.
  const std::uint64_t W = (kSide - kStep) / 2, width = 8 * kStep;
  for (auto _ : state) {
    for (std::uint64_t j = 0; j < kStep; ++j)
      std::memcpy(canvas.data() + (3 * kStep + j) * width + 4 * kStep, src.data() + (W + j) * kSide + W, kStep * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStep * kStep * 4));
}

}  // namespace

BENCHMARK(BM_ArchiveToTile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceCrop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyCrop)->Unit(benchmark::kMicrosecond);
