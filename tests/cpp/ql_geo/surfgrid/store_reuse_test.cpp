// Memory handed from one synthesis to the next: blocks given back are refilled before new ones
// are allocated, and a lent region store with the column lists of an earlier result gives the same
// buffers as a synthesis in fresh memory.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ql_geo/surfgrid/build/store.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "synth_fixtures.hpp"

namespace {

namespace collector = ql_geo::surfgrid::collector;
namespace sg = ql_geo::surfgrid;

std::vector<float> values(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
  return v;
}

TEST(SurfgridStore, RewoundBlocksAreRefilledBeforeNewOnesAreAllocated) {
  collector::SpareBlocks spares;
  collector::Blocks first(&spares), second(&spares);
  std::vector<std::size_t> lengths;
  for (std::size_t k = 0; k < 2000; ++k) lengths.push_back((k * 7919) % 3000);
  for (std::size_t k = 0; k < lengths.size(); ++k) first.keep(values(lengths[k], float(k)));
  const std::size_t held = first.reserved();
  first.rewind();
  EXPECT_EQ(first.reserved(), 0u);
  EXPECT_EQ(spares.bytes(), held);

  // The same lists again, through another Blocks sharing the spares: nothing new is allocated,
  // and every list reads back what was stored.
  std::vector<std::span<const float>> kept;
  for (std::size_t k = 0; k < lengths.size(); ++k) kept.push_back(second.keep(values(lengths[k], float(k) + 0.5f)));
  EXPECT_EQ(second.reserved() + spares.bytes(), held);
  for (std::size_t k = 0; k < lengths.size(); ++k) ASSERT_EQ(std::vector<float>(kept[k].begin(), kept[k].end()),
                                                           values(lengths[k], float(k) + 0.5f)) << k;

  // A list larger than every spare gets a block of its own.
  const std::size_t before = second.reserved() + spares.bytes();
  const auto large = second.keep(values(std::size_t{3} << 20, 1.0f));
  EXPECT_GE(second.reserved() + spares.bytes(), before + (std::size_t{3} << 20) * sizeof(float));
  EXPECT_EQ(large[(std::size_t{3} << 20) - 1], 1.0f + float((std::size_t{3} << 20) - 1));

  // Without spares a rewind frees its blocks.
  collector::Blocks alone;
  alone.keep(values(1000, 0.0f));
  EXPECT_GT(alone.reserved(), 0u);
  alone.rewind();
  EXPECT_EQ(alone.reserved(), 0u);
}

sg::prep::PreparedScene scene(int size) {
  std::vector<sg::prep::ReadItem> items;
  for (int b = 0; b < size; ++b) {
    const double x = 14.0 * b, w = 4.0 + (b * 3) % 7, h = 3.0 + (b * 5) % 11;
    auto mesh = synth_fixtures::box(x, 0, 0, x + w, 6, h);
    items.push_back({"b" + std::to_string(b), std::pair{mesh.coordinates, mesh.triangles}});
  }
  auto wall = synth_fixtures::wall(3.0 * size, 7, -30, 0, -5);
  items.push_back({"w", std::pair{wall.coordinates, wall.triangles}});
  return std::move(*sg::prep::prepare_read(std::move(items), ql_geo::mesh_clean::MeshCleaning::Auto));
}

TEST(SurfgridStore, ALentStoreAndEarlierColumnsGiveTheSameBuffers) {
  for (const bool partial : {true, false}) {
    sg::SynthesisParams p;
    p.mode = sg::Mode::All;
    p.grid_size = 0.7;
    p.offset = 0.1;
    p.max_sensors = 4294967295u;
    p.partial_cells = partial;
    p.emit_cell_tris = true;
    sg::Recycled recycled;
    // Larger, smaller, then larger again: lists and blocks both shrink and grow in reuse.
    for (const int size : {9, 2, 5, 12, 1}) {
      SCOPED_TRACE(size);
      auto fresh = sg::pieces_into_buffers(*sg::synthesize_pieces(scene(size), nullptr, p), p, std::nullopt);
      auto pieces = sg::synthesize_pieces(scene(size), nullptr, p, std::move(recycled.regions));
      ASSERT_TRUE(pieces);
      auto reused = sg::pieces_into_buffers(std::move(*pieces), p, std::nullopt, recycled);
      ASSERT_TRUE(fresh && reused);
      ASSERT_TRUE(recycled.regions);
      EXPECT_EQ(reused->points, fresh->points);
      EXPECT_EQ(reused->normals, fresh->normals);
      EXPECT_EQ(reused->cell_area, fresh->cell_area);
      EXPECT_EQ(reused->cell_tris, fresh->cell_tris);
      EXPECT_EQ(reused->cell_tris_offsets, fresh->cell_tris_offsets);
      EXPECT_EQ(reused->sensor_layout_hash, fresh->sensor_layout_hash);
      ASSERT_EQ(reused->frames.size(), fresh->frames.size());
      for (std::size_t f = 0; f < fresh->frames.size(); ++f) {
        EXPECT_EQ(reused->frames[f].cells, fresh->frames[f].cells);
        EXPECT_EQ(reused->frames[f].outline, fresh->frames[f].outline);
      }
      // This result's lists, with stale values in them, serve the next synthesis.
      recycled.columns = std::move(*reused);
    }
  }
}

}  // namespace
