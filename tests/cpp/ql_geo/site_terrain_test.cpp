// The site terrain handle: reading a document, the one-entry slice cache and its key, and the
// once-filled cells shared by the sites that hit the same entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ql_base/once_cell/once_cell.hpp"
#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"

namespace {

using namespace ql_geo::tiling;
using terrain_handle::SiteTerrain;
using terrain_handle::SliceKey;

constexpr const char* kDocument =
    R"({"a":{"coordinates":[0,0,0, 10,0,0, 0,10,0],"indices":[0,1,2]},"b":{"coordinates":[600,600,1, 610,600,1, 600,610,1],"indices":[0,1,2]}})";

std::shared_ptr<SiteTerrain> handle(const char* text = kDocument) {
  auto h = SiteTerrain::from_document(text);
  EXPECT_TRUE(h.has_value());
  return *h;
}

SliceKey key() {
  SliceKey k;
  k.tiles = {{0, 0, "t00"}, {1, 1, "t11"}};
  k.solids = {std::nullopt, std::array<double, 4>{1, 2, 3, 4}};
  k.scales = {1.0, 1.0};
  k.config = config::kOtherPreset;
  return k;
}

TEST(SiteTerrainHandle, ReadsChecksAndHashesOnce) {
  auto h = handle();
  EXPECT_FALSE(h->invalid());
  ASSERT_TRUE(h->group_hash());
  EXPECT_EQ(h->group_hash()->size(), 64u);
  EXPECT_EQ(h->slicer().meshes().size(), 2u);
  // A failed check is kept, not raised; the slicer and the hash are still made.
  auto bad = handle(R"({"a":{"coordinates":[0,0,0],"indices":[]}})");
  EXPECT_EQ(bad->invalid(), "Terrain 'a': indices has 0 values; require a non-empty list of triangles");
  EXPECT_TRUE(bad->group_hash());
  // A hash that cannot be computed is absent.
  EXPECT_FALSE(handle(R"({"a":{"coordinates":[0,0,1e6, 1,0,0, 0,1,0],"indices":[0,1,2]}})")->group_hash());
  EXPECT_EQ(SiteTerrain::from_document("[]").error(), "ground_geometry must be a JSON object");
  EXPECT_EQ(SiteTerrain::from_document("{").error(), "ground_geometry: EOF while parsing an object at line 1 column 1");
}

TEST(SiteTerrainCache, IdenticalKeysShareOneSlice) {
  auto h = handle();
  auto first = h->slice(key());
  auto second = h->slice(key());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  // cells: one leaf cell per sliced mesh of each tile, one tile cell per tile, all empty
  const auto& slice = **first;
  ASSERT_EQ(slice.leaf_cells.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(slice.leaf_cells[t].size(), slice.sliced.tiles[t].size());
    for (const auto& cell : slice.leaf_cells[t]) EXPECT_EQ(cell.get(), nullptr);
  }
  EXPECT_EQ(slice.tile_cells.size(), 2u);
  // -0.0 matches 0.0
  auto zero = key();
  zero.terrain_margin_m = 0.0;
  auto negative_zero = key();
  negative_zero.terrain_margin_m = -0.0;
  EXPECT_TRUE(zero.matches(negative_zero));
}

TEST(SiteTerrainCache, MarginAbsentVersusZeroMisses) {
  auto h = handle();
  auto absent = h->slice(key());
  auto k = key();
  k.terrain_margin_m = 0.0;
  auto zero = h->slice(k);
  ASSERT_TRUE(absent && zero);
  EXPECT_NE(absent->get(), zero->get());
}

TEST(SiteTerrainCache, NanSolidsBoxAlwaysMisses) {
  auto h = handle();
  auto k = key();
  k.solids[1] = std::array<double, 4>{1, 2, std::nan(""), 4};
  auto a = h->slice(k);
  auto b = h->slice(k);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  auto s = key();
  s.scales[1] = std::nan("");
  EXPECT_FALSE(s.matches(s));
}

TEST(SiteTerrainCache, TwoKeysAlternatingReslice) {
  auto h = handle();
  auto k1 = key();
  auto k2 = key();
  k2.tiles[1].tile_id = "other";
  auto a1 = h->slice(k1);
  auto b1 = h->slice(k2);
  auto a2 = h->slice(k1);
  ASSERT_TRUE(a1 && b1 && a2);
  EXPECT_NE(a1->get(), a2->get());  // the one entry was replaced in between
  // a site keeps its slice when the entry is replaced
  EXPECT_EQ((*a1)->sliced.tile_ids.size(), 2u);
}

TEST(SiteTerrainCache, FailedSlicingKeepsThePreviousEntry) {
  auto h = handle();
  auto good = h->slice(key());
  ASSERT_TRUE(good);
  auto bad = key();
  bad.solids.pop_back();  // one solids box short of the tiles
  EXPECT_FALSE(h->slice(bad));
  auto again = h->slice(key());
  ASSERT_TRUE(again);
  EXPECT_EQ(good->get(), again->get());
}

TEST(SiteTerrainCache, ConcurrentIdenticalRequestsSliceOnce) {
  auto h = handle();
  constexpr int kThreads = 8;
  std::vector<const terrain_handle::TerrainSlice*> got(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      auto s = h->slice(key());
      got[i] = s ? s->get() : nullptr;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST(SiteTerrainOnceCell, FilledOnceAcrossThreads) {
  ql_base::once_cell::OnceCell<std::optional<int>> cell;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  std::vector<int> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = *cell.get_or_init([&] {
        calls.fetch_add(1);
        return std::optional<int>(42);
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
  // a throwing fill leaves the cell empty for the next caller
  ql_base::once_cell::OnceCell<int> other;
  EXPECT_THROW(other.get_or_init([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(other.get(), nullptr);
  EXPECT_EQ(other.get_or_init([] { return 7; }), 7);
}

}  // namespace
