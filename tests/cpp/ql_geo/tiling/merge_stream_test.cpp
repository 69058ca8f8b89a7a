#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "ql_geo/tiling/merge_smart/merge_smart.hpp"
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

namespace {

namespace mst = ql_geo::tiling::merge_stream;

TEST(MergeStream, BlockLists) {
  using B = mst::Block;
  EXPECT_EQ(mst::block_list(1000, 10, 928), (std::vector<B>{{0, 0, 500, 10}, {500, 0, 500, 10}}));
  EXPECT_EQ(mst::block_list(10, 3, 4), (std::vector<B>{{0, 0, 4, 3}, {4, 0, 4, 3}, {8, 0, 2, 3}}));
  EXPECT_EQ(mst::block_list(2, 3, 0), mst::block_list(2, 3, 1));
  EXPECT_EQ(mst::block_list(2, 3, 1).size(), 6u);
  EXPECT_EQ(mst::block_list(2, 3, 1)[4], (B{1, 1, 1, 1}));
  EXPECT_EQ(mst::block_list(1536, 1536, std::numeric_limits<std::uint64_t>::max()),
            (std::vector<B>{{0, 0, 1536, 1536}}));
  EXPECT_EQ(mst::block_list(1536, 700, 928),
            (std::vector<B>{{0, 0, 768, 700}, {768, 0, 768, 700}}));
  EXPECT_TRUE(mst::block_list(0, 5, 928).empty());
}

TEST(MergeStream, KernelPeaksLieUpwind) {
  const struct {
    double bearing;
    std::size_t row, col;
  } cases[] = {{0, 18, 24}, {90, 24, 18}, {180, 30, 24}, {270, 24, 30}};
  for (const auto& t : cases) {
    const auto k = mst::wind_kernel(t.bearing);
    ASSERT_EQ(k.size(), 2401u);
    const auto peak = static_cast<std::size_t>(std::max_element(k.begin(), k.end()) - k.begin());
    EXPECT_EQ(peak / 49, t.row) << t.bearing;
    EXPECT_EQ(peak % 49, t.col) << t.bearing;
    double sum = 0;
    for (double v : k) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  for (double v : mst::wind_kernel(std::nan(""))) EXPECT_TRUE(std::isnan(v));
}

// Two tiles at one place (U = S = 64): the first a ramp along the columns with one hole, the
// second the same plus 1, so they disagree everywhere (full spread) and the first is selected.
struct HoleCase {
  static constexpr std::size_t U = 64;
  std::vector<double> a = std::vector<double>(U * U), b = std::vector<double>(U * U);
  HoleCase(std::size_t hole_r, std::size_t hole_c) {
    for (std::size_t r = 0; r < U; ++r)
      for (std::size_t c = 0; c < U; ++c) {
        a[r * U + c] = 0.1 * double(c) + 0.01 * double(r);
        b[r * U + c] = a[r * U + c] + 1.0;
      }
    a[hole_r * U + hole_c] = b[hole_r * U + hole_c] = std::nan("");
  }
  std::vector<double> merge(double bearing, std::uint64_t block) const {
    const mst::TilePlace places[] = {{0, 0}, {0, 0}};
    const std::vector<double>* tiles[] = {&a, &b};
    return mst::merge_tiles_streamed_cells<double>(
        places, mst::Layout{U, U, 1, 1}, bearing, mst::Mode::Blend, block, std::nan(""),
        [&](std::size_t t, std::size_t i) { return (*tiles[t])[i]; }, [](double v) { return v; });
  }
  // The smooth value at (r, c) written out: the mirrored kernel over the selection and its
  // indicator, cells outside the tile taken as no value.
  double smooth(double bearing, long r, long c) const {
    const auto k = mst::wind_kernel(bearing);
    double num = 0, den = 0;
    for (long i = 0; i < 49; ++i)
      for (long j = 0; j < 49; ++j) {
        const long y = r + 24 - i, x = c + 24 - j;
        if (y < 0 || x < 0 || y >= long(U) || x >= long(U)) continue;
        const double v = a[y * U + x];
        if (!std::isfinite(v)) continue;
        num += k[i * 49 + j] * v;
        den += k[i * 49 + j];
      }
    return num / den;
  }
};

TEST(MergeStream, HoleDistanceSetsTheReach) {
  const HoleCase hc(32, 32);
  const double bearing = 90;
  const auto out = hc.merge(bearing, 928);
  EXPECT_TRUE(std::isnan(out[32 * 64 + 32]));
  const double want_weight[] = {0, 0, 0, 0, 1.0 / 3, 2.0 / 3, 1, 1, 1, 1};
  for (long d = 1; d <= 9; ++d)
    for (auto [dr, dc] :
         {std::pair{0L, d}, std::pair{0L, -d}, std::pair{d, 0L}, std::pair{-d, 0L}, std::pair{d - 1, 1L}}) {
      const long r = 32 + dr, c = 32 + dc;
      const double sel = hc.a[r * 64 + c], smooth = hc.smooth(bearing, r, c);
      const double w = want_weight[d];
      EXPECT_NEAR(out[r * 64 + c], sel * (1 - w) + smooth * w, 1e-12) << "distance " << d << " at " << r << "," << c;
      if (w == 0) {
        EXPECT_EQ(out[r * 64 + c], sel);
      }
    }
  // No hole lies outside the extent: the edge cells are blended in full.
  for (auto [r, c] : {std::pair{0L, 0L}, std::pair{0L, 40L}, std::pair{63L, 63L}, std::pair{10L, 63L}}) {
    const double smooth = hc.smooth(bearing, r, c);
    EXPECT_NEAR(out[r * 64 + c], smooth, 1e-12) << r << "," << c;
  }
}

TEST(MergeStream, BlockSizeChangesOnlyRounding) {
  const HoleCase hc(10, 50);
  const auto whole = hc.merge(200, 928);
  for (std::uint64_t block : {0u, 1u, 5u, 31u, 64u}) {
    const auto blocks = hc.merge(200, block);
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (std::isnan(whole[i])) {
        EXPECT_TRUE(std::isnan(blocks[i]));
        continue;
      }
      ASSERT_NEAR(blocks[i], whole[i], 1e-12) << block << " at " << i;
    }
  }
}

// A 4 × 4 area of 48-cell tiles with holes and disagreement, split into many blocks.
std::vector<double> area_merge(double bearing, std::uint64_t block, std::size_t wave) {
  constexpr std::uint64_t U = 48, S = 24;
  std::mt19937 rng(12);
  std::normal_distribution<double> g(1.0, 0.7);
  std::vector<mst::TilePlace> places;
  std::vector<std::vector<float>> tiles;
  for (std::uint64_t r = 0; r < 4; ++r)
    for (std::uint64_t c = 0; c < 4; ++c) {
      places.push_back({r, c});
      auto& t = tiles.emplace_back(U * U);
      for (auto& v : t) v = rng() % 50 == 0 ? NAN : float(g(rng));
    }
  return mst::merge_tiles_streamed_cells<double>(
      places, mst::Layout{U, S, 4, 4}, bearing, mst::Mode::Blend, block, std::nan(""),
      [&](std::size_t t, std::size_t i) { return double(tiles[t][i]); }, [](double v) { return v; }, wave);
}

TEST(MergeStream, WorkersAndWavesGiveIdenticalBytes) {
  const auto reference = area_merge(30, 20, 1);  // every block on the calling thread, in order
  ASSERT_EQ(reference.size(), 96u * 96u);
  for (int workers : {1, 2, 8, 32}) {
    oneapi::tbb::task_arena arena(workers);
    for (std::size_t wave : {std::size_t{2}, mst::kAllBlocks}) {
      std::vector<double> got;
      arena.execute([&] { got = area_merge(30, 20, wave); });
      ASSERT_EQ(got.size(), reference.size());
      EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(double)), 0)
          << workers << " workers, wave " << wave;
    }
  }
}

TEST(MergeStream, TypedWriterAndSelectionMode) {
  // A typed instance: the selection written as f32, NaN as the missing value.
  constexpr std::uint64_t U = 8, S = 4;
  std::vector<float> a(U * U, 1.5f), b(U * U, 2.5f);
  a[0] = NAN;
  const mst::TilePlace places[] = {{0, 1}, {0, 0}};
  const std::vector<float>* tiles[] = {&b, &a};
  const auto out = mst::merge_tiles_streamed_cells<float>(
      places, mst::Layout{U, S, 1, 2}, 0.0, mst::Mode::Select, 928, -1.0f,
      [&](std::size_t t, std::size_t i) { return double((*tiles[t])[i]); },
      [](double v) { return std::isnan(v) ? -1.0f : static_cast<float>(v); });
  ASSERT_EQ(out.size(), 4u * 8u);
  // Output column c is global column c + 2; the tile at (0, 0) covers global columns 0..7 and
  // the one at (0, 1) columns 4..11. Where both reach, the more reliable (nearer its centre) wins.
  namespace ms = ql_geo::tiling::merge_smart;
  const auto mask = ms::tile_reliability_mask(U, ms::ReliabilityParams::for_bearing(0));
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 8; ++c) {
      const std::size_t gr = r + 2, gc = c + 2;
      float want = -1.0f;
      double best = -INFINITY;
      // Sorted order: (0, 0) first.
      if (gc < 8 && !(gr == 0 && gc == 0)) best = mask[gr * U + gc], want = 1.5f;
      if (gc >= 4 && mask[gr * U + gc - 4] > best) want = 2.5f;
      EXPECT_EQ(out[r * 8 + c], want) << r << "," << c;
    }
  EXPECT_TRUE(mst::merge_tiles_streamed_cells<float>(
                  std::span<const mst::TilePlace>(), mst::Layout{U, S, 0, 2}, 0.0, mst::Mode::Select, 928, -1.0f,
                  [](std::size_t, std::size_t) { return 0.0; }, [](double v) { return float(v); })
                  .empty());
}

// Tiles that agree in some places and not in others: a shared base field, one tile off by 0.3
// in its east half, holes, and negative zeros where the blend may flip a sign. The shortcuts
// (blocks no tile reaches, blocks the blend cannot change, windows without weight) must give the
// bytes of the full procedure, which `always_window` forces on every block.
struct Patchwork {
  static constexpr std::uint64_t U = 32, S = 16, R = 3, C = 4;
  std::vector<mst::TilePlace> places;
  std::vector<std::vector<double>> tiles;
  Patchwork() {
    std::mt19937 rng(7);
    for (std::uint64_t r = 0; r < R; ++r)
      for (std::uint64_t c = 0; c < C; ++c) {
        if ((r + c) % 3 == 2) continue;  // gaps in the tile grid
        places.push_back({r, c});
        auto& t = tiles.emplace_back(U * U);
        for (std::uint64_t i = 0; i < U; ++i)
          for (std::uint64_t j = 0; j < U; ++j) {
            const double gr = double(r * S + i), gc = double(c * S + j);
            double v = 0.05 * gr - 0.02 * gc;
            if (r == 1 && c == 2 && j >= U / 2) v += 0.3;
            if (rng() % 97 == 0) v = NAN;
            if ((r * S + i) % 11 == 0 && (c * S + j) % 13 == 0) v = -0.0;
            t[i * U + j] = v;
          }
      }
  }
  std::vector<double> merge(std::uint64_t block, mst::Probe* probe, std::size_t wave = mst::kAllBlocks) const {
    return mst::merge_tiles_streamed_cells<double>(
        places, mst::Layout{U, S, R + 1, C}, 120.0, mst::Mode::Blend, block, std::nan(""),
        [&](std::size_t t, std::size_t i) { return tiles[t][i]; }, [](double v) { return v; }, wave, probe);
  }
};

TEST(MergeStream, ShortcutsGiveTheBytesOfEveryWindow) {
  const Patchwork pw;
  for (std::uint64_t block : {1u, 3u, 16u, 928u}) {
    mst::Probe full;
    full.always_window = true;
    const auto want = pw.merge(block, &full);
    mst::Probe quick;
    const auto got = pw.merge(block, &quick, 2);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "block " << block;
    const std::size_t blocks = mst::block_grid((Patchwork::R + 1) * Patchwork::S, Patchwork::C * Patchwork::S, block).count;
    EXPECT_EQ(full.convolved.load(), blocks);
    EXPECT_LE(quick.convolved.load(), quick.windows.load());
    if (block < 16) {
      // The fourth tile row is empty and most of the area agrees: most blocks skip their window.
      EXPECT_LT(quick.windows.load(), blocks / 2) << "block " << block;
      EXPECT_GT(quick.convolved.load(), 0u) << "block " << block;
    }
  }
}

TEST(MergeStream, OneTileNeedsNoWindowAtAnyBlock) {
  // One 64-cell tile in an 8 × 8 tile grid: blocks of one cell, almost none reached by the tile,
  // and the tile cannot disagree with itself.
  constexpr std::uint64_t U = 64;
  std::vector<float> t(U * U);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = float(i % 97) * 0.25f + 1.0f;
  const mst::TilePlace place[] = {{3, 5}};
  mst::Probe probe;
  const auto out = mst::merge_tiles_streamed_cells<double>(
      place, mst::Layout{U, U, 8, 8}, 33.0, mst::Mode::Blend, 1, std::nan(""),
      [&](std::size_t, std::size_t i) { return double(t[i]); }, [](double v) { return v; }, 2, &probe);
  EXPECT_EQ(probe.windows.load(), 0u);
  EXPECT_EQ(probe.convolved.load(), 0u);
  ASSERT_EQ(out.size(), 512u * 512u);
  for (std::size_t r = 0; r < 512; ++r)
    for (std::size_t c = 0; c < 512; ++c) {
      const double v = out[r * 512 + c];
      if (r / U == 3 && c / U == 5) {
        ASSERT_EQ(v, double(t[(r % U) * U + c % U])) << r << "," << c;
      } else {
        ASSERT_TRUE(std::isnan(v)) << r << "," << c;
      }
    }
}

TEST(MergeStream, BlockGridMatchesTheList) {
  using T = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  for (auto [rows, cols, block] : {T{1000, 10, 928}, T{10, 3, 4}, T{7, 9, 1}, T{33, 64, 5}}) {
    const auto list = mst::block_list(rows, cols, block);
    const auto grid = mst::block_grid(rows, cols, block);
    ASSERT_EQ(grid.count, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(grid.at(i), list[i]) << i;
  }
  EXPECT_EQ(mst::block_grid(0, 4, 3).count, 0u);
}

}  // namespace
