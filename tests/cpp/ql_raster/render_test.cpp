/*
 * Tests the capped resampling plan, the streaming PNG writer and the raster renderer.
 * CapPlan::make picks an output width and height within a cap that keep the aspect ratio, plus the
 * source column and row sampled for each output cell. PngWriter::start validates the size, and
 * encode pulls rows from a fill callback. render::draw combines these with a colormap, an optional
 * vertical flip and the cap. decode re-reads a PNG by hand with zlib so that pixels, chunk layout
 * and CRCs can be checked, and several tests run under task arenas of 1, 2 and 8 workers to show
 * that output does not depend on the worker count.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/encode/png.hpp"
#include "ql_raster/render/render.hpp"
#include "ql_raster/resample/resample.hpp"

namespace {

using namespace ql_raster;
using resample::CapPlan;

// Returns n values from, from + step, and so on; used to spell out expected column lists.
std::vector<std::uint64_t> every(std::uint64_t from, std::uint64_t step, std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = from + i * step;
  return v;
}

TEST(CapPlan, Examples) {
  auto p = CapPlan::make(2000, 1000, 960);
  EXPECT_EQ(p.width, 960u);
  EXPECT_EQ(p.height, 480u);
  ASSERT_EQ(p.columns.size(), 960u);
  // 2000 × 1000 under a cap of 960 keeps the 2:1 ratio, giving 960 × 480. Output column j samples
  // floor((2j + 1) × 2000 / 1920), the source column under its centre, so j = 0 gives 1 and j =
  // 959 gives 1998.
  EXPECT_EQ((std::vector<std::uint64_t>(p.columns.begin(), p.columns.begin() + 3)), every(1, 2, 3));
  EXPECT_EQ(p.columns.back(), 1998u);
  // Rows use the same rule, floor((2i + 1) × 1000 / 960): row 1 gives 3.125, which floors to 3,
  // and row 479 gives 998.
  EXPECT_EQ(p.source_row(0), 1u);
  EXPECT_EQ(p.source_row(1), 3u);
  EXPECT_EQ(p.source_row(479), 998u);
  for (std::uint64_t j = 0; j < 960; ++j) EXPECT_EQ(p.columns[j], (2 * j + 1) * 2000 / 1920);

  auto q = CapPlan::make(4096, 4096, 960);
  EXPECT_EQ(q.width, 960u);
  EXPECT_EQ(q.height, 960u);
  // For 4096 the centres fall at floor((2j + 1) × 4096 / 1920): 2, 6 and 10, then 4093 at j = 959.
  EXPECT_EQ(q.columns.front(), 2u);
  EXPECT_EQ(q.columns[1], 6u);
  EXPECT_EQ(q.columns[2], 10u);
  EXPECT_EQ(q.columns.back(), 4093u);
  EXPECT_EQ(q.source_row(959), 4093u);

  // 5 × 3 under a cap of 2 rounds the height down to 1. The columns sit at 1.25 and 3.75, which
  // floor to 1 and 3.
  auto s = CapPlan::make(5, 3, 2);
  EXPECT_EQ(s.width, 2u);
  EXPECT_EQ(s.height, 1u);
  EXPECT_EQ(s.columns, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(s.source_row(0), 1u);

  // A one-row grid keeps height 1 rather than shrinking to 0.
  auto t = CapPlan::make(3000, 1, 960);
  EXPECT_EQ(t.width, 960u);
  EXPECT_EQ(t.height, 1u);

  // Each of these plans maps cells one to one and keeps the input size: a grid already within the
  // cap, a cap of 0, no cap, a cap equal to the width, and a zero width.
  for (auto [w, h, cap] : {std::tuple{960u, 500u, std::optional<std::uint32_t>(960)},
                           std::tuple{2000u, 1000u, std::optional<std::uint32_t>(0)},
                           std::tuple{2000u, 1000u, std::optional<std::uint32_t>()},
                           std::tuple{2000u, 1000u, std::optional<std::uint32_t>(2000)},
                           std::tuple{0u, 1000u, std::optional<std::uint32_t>(5)}}) {
    auto o = CapPlan::make(w, h, cap);
    EXPECT_TRUE(o.one_to_one());
    EXPECT_EQ(o.width, w);
    EXPECT_EQ(o.height, h);
  }
  // A tall grid: the height takes the cap.
  auto tall = CapPlan::make(1000, 2000, 960);
  EXPECT_EQ(tall.width, 480u);
  EXPECT_EQ(tall.height, 960u);
}

// A PNG read back by hand: chunk CRCs, IDAT sizes, the zlib stream, the Sub filter undone.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::string> chunks;
  std::vector<std::uint32_t> idat_sizes;
  // Pixels after the Sub filter is undone, appended row after row.
  std::vector<std::uint8_t> rgba;
  // The first two bytes of the joined IDAT data, which form the zlib header.
  std::vector<std::uint8_t> zlib_head;
};

// Reads a big-endian 32-bit value, the byte order of PNG lengths and CRCs.
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

Decoded decode(const std::vector<std::uint8_t>& png) {
  Decoded d;
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  std::vector<std::uint8_t> stream;
  std::size_t at = 8;
  while (at < png.size()) {
    const std::uint32_t n = be32(&png[at]);
    std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    d.chunks.push_back(type);
    const std::uint8_t* data = &png[at + 8];
    // Each chunk's CRC covers its type and data but not its length.
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), &png[at + 4], 4 + n));
    EXPECT_EQ(crc, be32(data + n)) << type;
    if (type == "IHDR") {
      d.width = be32(data);
      d.height = be32(data + 4);
      // The IHDR bytes after the two sides: bit depth 8, colour type 6 (RGBA), and zero
      // compression, filter and interlace methods.
      EXPECT_EQ(std::vector<std::uint8_t>(data + 8, data + 13), (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
    }
    if (type == "IDAT") {
      d.idat_sizes.push_back(n);
      stream.insert(stream.end(), data, data + n);
    }
    // The length, type and CRC fields add 12 bytes around the data.
    at += 12 + n;
  }
  d.zlib_head.assign(stream.begin(), stream.begin() + 2);
  // Each raw row is one filter byte followed by four bytes per pixel.
  const std::size_t row = 1 + std::size_t{d.width} * 4;
  std::vector<std::uint8_t> raw(row * d.height);
  uLongf raw_len = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &raw_len, stream.data(), stream.size()), Z_OK);
  EXPECT_EQ(raw_len, raw.size());
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const std::uint8_t* line = &raw[y * row];
    EXPECT_EQ(line[0], 1);  // Sub on every row
    for (std::size_t i = 0; i < std::size_t{d.width} * 4; ++i) {
      std::uint8_t v = line[1 + i];
      // Sub adds the same channel of the pixel to the left, which is the byte four back in rgba;
      // the first pixel of each row is stored as is.
      if (i >= 4) v = static_cast<std::uint8_t>(v + d.rgba[d.rgba.size() - 4]);
      d.rgba.push_back(v);
    }
  }
  return d;
}

TEST(Png, ZeroAndHugeSides) {
  struct Case {
    std::uint64_t w, h;
    const char* message;
  } cases[] = {{0, 0, "png encode: Zero width not allowed"},
               {0, 5, "png encode: Zero width not allowed"},
               {5, 0, "png encode: Zero height not allowed"},
               {2147483648ULL, 1, "png encode: Width exceeds 2147483647"},
               {1, 2147483648ULL, "png encode: Height exceeds 2147483647"}};
  // start rejects zero sides and sides above 2^31 − 1 before any row is requested.
  for (const Case& c : cases) {
    auto w = encode::PngWriter::start(c.w, c.h);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
  }
}

TEST(Png, ChunksAndPixelsReadBack) {
  // Noise-like pixels so the stream spans several IDAT chunks and several compressed blocks.
  const std::uint32_t w = 300, h = 400;
  auto writer = encode::PngWriter::start(w, h);
  ASSERT_TRUE(writer);
  std::vector<std::uint8_t> all;
  std::uint32_t x = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t i = 0; i < w * 4; ++i) {
      x = x * 1103515245u + 12345u;
      all.push_back(static_cast<std::uint8_t>(x >> 24));
    }
  }
  auto fill = [&](std::uint64_t row, std::uint8_t* rgba) { std::memcpy(rgba, &all[row * w * 4], w * 4); };
  auto png = writer->encode(fill).flat();
  Decoded d = decode(png);
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.zlib_head, (std::vector<std::uint8_t>{0x78, 0x01}));
  // The stream is split into 4096-byte IDAT chunks, with only the last one shorter, and there must
  // be at least three.
  ASSERT_GE(d.idat_sizes.size(), 3u);
  for (std::size_t i = 0; i + 1 < d.idat_sizes.size(); ++i) EXPECT_EQ(d.idat_sizes[i], 4096u);
  EXPECT_LE(d.idat_sizes.back(), 4096u);
  EXPECT_EQ(d.chunks.front(), "IHDR");
  EXPECT_EQ(d.chunks.back(), "IEND");
  EXPECT_EQ(d.chunks.size(), 2 + d.idat_sizes.size());
  EXPECT_EQ(d.rgba, all);
}

TEST(Render, CappedFlippedTopRow) {
  // 2000 × 1000 grid whose value is its row: capped to 960 × 480 and flipped, the top row is the
  // cap's last sampled row, floor((2 × 480 − 1) × 1000 / 960) = 998.
  const std::uint64_t W = 2000, H = 1000;
  std::vector<float> g(W * H);
  for (std::uint64_t r = 0; r < H; ++r)
    for (std::uint64_t c = 0; c < W; ++c) g[r * W + c] = static_cast<float>(r);
  std::array<colormap::Rgb, 256> t{};
  // A table whose entry is unique enough to read back the row: red = index.
  for (int i = 0; i < 256; ++i) t[i] = {static_cast<std::uint8_t>(i), 0, 0};
  const auto map = colormap::continuous(t.data(), 256, {0, 0, 0, 0}, 255);
  // Range (0, 1000) with 256 bins: row 998 lands in bin floor(998 / 1000 × 256) = 255.
  auto png = render::draw(grid::F32View(std::span<const float>(g)), W, H, map, 0.0, 1000.0, 960, true);
  ASSERT_TRUE(png);
  Decoded d = decode(png->flat());
  EXPECT_EQ(d.width, 960u);
  EXPECT_EQ(d.height, 480u);
  // Red equals the bin of the row value, because the table's red channel is its index.
  auto bin = [](double row) { return static_cast<int>(std::floor(row / 1000.0 * 256)); };
  EXPECT_EQ(d.rgba[0], bin(998));
  // The bottom output row is source row 1.
  EXPECT_EQ(d.rgba[(479 * 960) * 4], bin(1));
  // Unflipped 1:1 5 × 3: top row is grid row 0.
  std::vector<float> small = {0, 0, 0, 0, 0, 500, 500, 500, 500, 500, 999, 999, 999, 999, 999};
  auto flat = render::draw(grid::F32View(std::span<const float>(small)), 5, 3, map, 0.0, 1000.0, 960, false);
  ASSERT_TRUE(flat);
  Decoded f = decode(flat->flat());
  EXPECT_EQ(f.rgba[0], 0);
  // Pixel 10 is the first pixel of grid row 2, whose value is 999.
  EXPECT_EQ(f.rgba[4 * 10], bin(999));
  // Without a cap, the 5 × 3 grid is drawn 1:1; flipped, its top-left pixel comes from the last
  // grid row.
  auto flipped = render::draw(grid::F32View(std::span<const float>(small)), 5, 3, map, 0.0, 1000.0, std::nullopt, true);
  EXPECT_EQ(decode(flipped->flat()).rgba[0], bin(999));
}

TEST(Png, BytesDoNotDependOnWorkers) {
  // A smooth image of many blocks: the same file on 1, 2 and 8 workers, and readable.
  const std::uint32_t w = 700, h = 900;
  auto fill = [&](std::uint64_t row, std::uint8_t* rgba) {
    for (std::uint32_t i = 0; i < w; ++i) {
      rgba[4 * i] = static_cast<std::uint8_t>(i + row);
      rgba[4 * i + 1] = static_cast<std::uint8_t>(row / 3);
      rgba[4 * i + 2] = static_cast<std::uint8_t>((i * row) >> 7);
      rgba[4 * i + 3] = 255;
    }
  };
  std::vector<std::uint8_t> first;
  for (int workers : {1, 2, 8}) {
    // The arena limits the worker count for everything run inside it.
    oneapi::tbb::task_arena arena(workers);
    std::vector<std::uint8_t> png;
    arena.execute([&] { png = encode::PngWriter::start(w, h)->encode(fill).flat(); });
    if (first.empty()) {
      first = png;
      Decoded d = decode(png);
      std::vector<std::uint8_t> want(std::size_t{w} * 4);
      // Spot-checks the first, a middle and the last row against the fill callback.
      for (std::uint64_t r : {0u, 187u, 899u}) {
        fill(r, want.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), d.rgba.begin() + static_cast<std::ptrdiff_t>(r * w * 4))) << r;
      }
    }
    // Every worker count must produce the same bytes as the first run.
    EXPECT_EQ(png, first) << workers;
  }
}

TEST(Render, RowColouringDoesNotDependOnWorkers) {
  // Lengths just below, at and above 1024, plus an odd larger size; the NaN at cell 5 exercises
  // the no-data path.
  for (std::size_t n : {1023u, 1024u, 4099u}) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i)) * 3.0f;
    v[5] = std::numeric_limits<float>::quiet_NaN();
    const auto& map = colormap::magma_r();
    std::vector<std::uint32_t> serial(n), expect(n);
    for (std::size_t i = 0; i < n; ++i) expect[i] = map.rgba_for(v[i], -2.0, 2.5);
    // Calls colour_row inside parallel::serial; its output must match rgba_for applied cell by
    // cell.
    ql_base::parallel::serial(
        [&] { render::colour_row(map, -2.0, 2.5, grid::F32View(std::span<const float>(v)), serial.data()); });
    EXPECT_EQ(serial, expect);
    for (int workers : {1, 2, 8}) {
      std::vector<std::uint32_t> out(n);
      oneapi::tbb::task_arena arena(workers);
      arena.execute([&] { render::colour_row(map, -2.0, 2.5, grid::F32View(std::span<const float>(v)), out.data()); });
      EXPECT_EQ(out, expect) << n << " on " << workers;
    }
  }
}

TEST(Render, FiniteExtremes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Mostly NaN, with finite values near the start and end and a -inf in between that must be
  // skipped.
  std::vector<float> v(300000, nan);
  v[7] = 3.5f;
  v[200001] = -inf;
  v[299999] = -2.0f;
  auto e = render::finite_extremes(grid::F32View(std::span<const float>(v)));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::pair{-2.0, 3.5}));
  std::vector<float> none(10, inf);
  // A grid with no finite cell yields no extremes.
  EXPECT_FALSE(render::finite_extremes(grid::F32View(std::span<const float>(none))));
}

}  // namespace
