// The occluder's verdicts, its wide-triangle list, the sky table and the output offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ql_geo/surfgrid/occluder/occluder.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "synth_fixtures.hpp"

namespace {

namespace occ = ql_geo::surfgrid::occluder;
namespace sg = ql_geo::surfgrid;
using occ::Crossing;

// The grid is built in slabs of z layers on the pool: every ray's verdict must equal testing it
// against every triangle, on a scene tall enough that slabs hold several layers each.
TEST(SurfgridOccluder, VoxelGridAgreesWithTestingEveryTriangle) {
  // The fixed seed makes the random scene and the rays the same on every run.
  std::mt19937_64 rng(7);
  // There are 400 small triangles, with edges within ±6 of a corner, over an 80 by 80 footprint
  // 300 tall. The height is what pushes the z cell count past 64.
  std::uniform_real_distribution<double> xy(-40.0, 40.0), z(0.0, 300.0), d(-6.0, 6.0);
  std::vector<std::array<double, 9>> tris;
  for (int i = 0; i < 400; ++i) {
    const double x = xy(rng), y = xy(rng), h = z(rng);
    tris.push_back({x, y, h, x + d(rng), y + d(rng), h + d(rng), x + d(rng), y + d(rng), h + d(rng)});
  }
  const auto grid = occ::VoxelGrid::build(tris);
  // counts()[2] is the number of grid cells along z.
  ASSERT_GT(grid.counts()[2], 64u);
  // reach is the bounding-box diagonal plus 1. The brute-force test counts no hit farther along
  // the ray than this.
  double reach = 0.0;
  {
    // The ±1e300 start values ensure the first vertex sets both bounds.
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (const auto& t : tris)
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], t[3 * c + k]), hi[k] = std::max(hi[k], t[3 * c + k]);
    for (int k = 0; k < 3; ++k) reach += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    reach = std::sqrt(reach) + 1.0;
  }
  // Möller–Trumbore test against every triangle. The ray is closed on the first hit with a
  // parameter in (1e-6, reach]. The lower bound ignores hits at the origin itself, and nearly
  // parallel triangles (|det| < 1e-14) are skipped.
  auto open_brute = [&](const occ::Vec3& o, const occ::Vec3& dir) {
    for (const auto& t : tris) {
      const occ::Vec3 e1{t[3] - t[0], t[4] - t[1], t[5] - t[2]}, e2{t[6] - t[0], t[7] - t[1], t[8] - t[2]};
      const occ::Vec3 p{dir[1] * e2[2] - dir[2] * e2[1], dir[2] * e2[0] - dir[0] * e2[2], dir[0] * e2[1] - dir[1] * e2[0]};
      const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
      if (std::fabs(det) < 1e-14) continue;
      const occ::Vec3 s{o[0] - t[0], o[1] - t[1], o[2] - t[2]};
      const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
      // Written as a negated range test so that a NaN u is also rejected.
      if (!(u >= 0.0 && u <= 1.0)) continue;
      const occ::Vec3 q{s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
      const double v = (dir[0] * q[0] + dir[1] * q[1] + dir[2] * q[2]) / det;
      if (v < 0.0 || u + v > 1.0) continue;
      const double th = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
      // The sky directions are unit vectors, so th is the distance along the ray.
      if (th > 1e-6 && th <= reach) return false;
    }
    return true;
  };
  int closed = 0;
  for (int r = 0; r < 2000; ++r) {
    const occ::Vec3 o{xy(rng), xy(rng), z(rng)};
    // The rays cycle through all 32 sky directions in turn.
    const auto& dir = ql_geo::surfgrid::cover::sky_dirs::DIRS()[r % 32];
    const bool expect = open_brute(o, dir);
    closed += !expect;
    EXPECT_EQ(grid.open(o, dir), expect) << r;
  }
  EXPECT_GT(closed, 100);  // the rays meet triangles often enough to test the lists
}

// A Crossing is (distance, exit flag). Pairing needs every entry to be matched by a later exit, so
// an exit first or a lone entry fails. In the grazing case the exit at 1.0 and the entry 5e-7
// later form one mixed group that is dropped, which leaves entry 3 and exit 4.
TEST(SurfgridOccluder, Verdicts) {
  const std::vector<Crossing> none;
  const std::vector<Crossing> enter_exit = {{1.0, false}, {2.0, true}};
  const std::vector<Crossing> exit_first = {{1.0, true}};
  const std::vector<Crossing> grazing = {{1.0, true}, {1.0 + 5e-7, false}, {3.0, false}, {4.0, true}};
  EXPECT_TRUE(occ::crossings_pair_up(none));
  EXPECT_TRUE(occ::crossings_pair_up(enter_exit));
  EXPECT_FALSE(occ::crossings_pair_up(exit_first));
  EXPECT_FALSE(occ::crossings_pair_up(std::vector<Crossing>{{1.0, false}}));
  EXPECT_TRUE(occ::crossings_pair_up(grazing));  // the mixed group is ignored
  // With no crossings the point counts as outdoors; otherwise the first kept crossing must be an
  // entry.
  EXPECT_TRUE(occ::first_crossing_is_outdoors(none));
  EXPECT_TRUE(occ::first_crossing_is_outdoors(enter_exit));
  EXPECT_FALSE(occ::first_crossing_is_outdoors(exit_first));
  EXPECT_TRUE(occ::first_crossing_is_outdoors(grazing));
}

// The 32 directions are unit vectors whose z is (k + 0.5) / 32, so they are evenly spaced in z
// from 1/64 to 63/64 and all point upward. z is compared exactly.
TEST(SurfgridOccluder, SkyDirections) {
  const auto& d = ql_geo::surfgrid::cover::sky_dirs::DIRS();
  for (int k = 0; k < 32; ++k) {
    EXPECT_NEAR(d[k][0] * d[k][0] + d[k][1] * d[k][1] + d[k][2] * d[k][2], 1.0, 1e-15);
    EXPECT_EQ(d[k][2], (k + 0.5) / 32.0);
  }
  // DIRS() hands back the same table object on every call.
  EXPECT_EQ(&d, &ql_geo::surfgrid::cover::sky_dirs::DIRS());
}

TEST(SurfgridOccluder, WideTrianglesGiveTheSameCover) {
  // A roof under a huge slab (thousands of columns wide, so listed as wide) and under a slab of
  // ordinary size: both cover the roof and pair up.
  for (double half : {20000.0, 6.0}) {
    auto roof = synth_fixtures::prepared(synth_fixtures::box(0, 0, 0, 4, 4, 3), "a");
    auto slab = synth_fixtures::prepared(synth_fixtures::box(-half, -half, 10, half, half, 11), "b");
    std::vector<ql_geo::surfgrid::prep::Prepped> scene;
    scene.push_back(std::move(roof));
    scene.push_back(std::move(slab));
    auto o = occ::Occluder::build(scene);
    // The same expected cover for both slab sizes shows that the wide-triangle list gives the same
    // result as the ordinary cells.
    EXPECT_EQ(o.cover_lifted({2, 2, 3.05}, occ::Bundle::Up, occ::crossings_pair_up, 0.05), 2) << half;
    EXPECT_EQ(o.cover_lifted({2, 2, 1.0}, occ::Bundle::Up, occ::crossings_pair_up, 0.05), 1) << half;
    EXPECT_EQ(o.cover_lifted({2, 2, 12}, occ::Bundle::Up, occ::crossings_pair_up, 0.05), 0) << half;
    // With a second argument of 0 no ray counts as open; with 100, all 32 are open above
    // everything.
    EXPECT_EQ(o.open_rays({2, 2, 12}, 0), 0u);
    EXPECT_EQ(o.open_rays({2, 2, 12}, 100), 32u);
    // For the small slab this compares the call with itself, so only the huge slab is asserted
    // here: it closes every ray from the roof top.
    EXPECT_EQ(o.open_rays({2, 2, 3.05}, 100), half > 100 ? 0u : o.open_rays({2, 2, 3.05}, 100));
  }
  // An empty occluder gives no cover, even with a negative lift, and leaves all 32 rays open.
  auto empty = occ::Occluder::build({});
  EXPECT_EQ(empty.cover_lifted({0, 0, 0}, occ::Bundle::Down, occ::first_crossing_is_outdoors, -0.05), 0);
  EXPECT_EQ(empty.open_rays({0, 0, 0}, 100), 32u);
}

// Cell spans of 9, 18 and 9 floats give the prefix offsets 0, 9, 27 and 36. The three points
// flatten to 9 floats.
TEST(SurfgridOutput, OffsetsAndSpans) {
  sg::Synthesized s;
  s.points.assign(3, {0, 0, 0});
  s.normals.assign(3, {0, 0, 1});
  s.cell_tris = std::vector<std::vector<float>>{std::vector<float>(9), std::vector<float>(18), std::vector<float>(9)};
  sg::SynthesisParams p;
  p.grid_size = 1;
  auto b = sg::into_buffers(s, p, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->cell_tris_offsets, (std::vector<std::uint32_t>{0, 9, 27, 36}));
  EXPECT_EQ(b->cell_tris->size(), 36u);
  EXPECT_EQ(b->points.size(), 9u);
  (*s.cell_tris)[1].resize(10);
  // A span must be whole triangles of 9 floats, so 10 is refused.
  EXPECT_EQ(sg::into_buffers(s, p, nullptr).error().message(), "cell triangle span 10 is not a multiple of 9");
  auto copy = sg::clone(*b);
  EXPECT_EQ(copy.cell_tris_offsets, b->cell_tris_offsets);
  EXPECT_EQ(copy.sensor_layout_hash, b->sensor_layout_hash);
  // A terrain enters the layout identity.
  const std::vector<double> tc = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<std::uint32_t> ti = {0, 1, 2};
  const sg::TerrainInput t{tc, ti};
  // The span goes back to 18, so the terrain is the only difference from b.
  s.cell_tris->at(1).resize(18);
  EXPECT_NE(sg::into_buffers(s, p, &t)->sensor_layout_hash, b->sensor_layout_hash);
}

// Compares the frames field by field over exactly the fields listed here.
bool same_frames(const std::vector<sg::SurfaceFrame>& a, const std::vector<sg::SurfaceFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].cells != b[i].cells || a[i].outline != b[i].outline || a[i].origin != b[i].origin ||
        a[i].nu != b[i].nu || a[i].nv != b[i].nv || a[i].grid_size != b[i].grid_size)
      return false;
  return true;
}

// The one-step pieces path must match synthesize_scene, then into_synthesized, then into_buffers,
// for all four combinations of partial_cells and emit_cell_tris.
TEST(SurfgridOutput, SceneStraightToBuffersEqualsTheTwoSteps) {
  // The scene is built fresh for each use, because prepare_read takes the items and each synthesis
  // call takes the scene by value.
  auto scene_of = [] {
    std::vector<ql_geo::surfgrid::prep::ReadItem> items;
    for (auto [id, mesh] : {std::pair{"a", synth_fixtures::box(0, 0, 0, 10, 10, 5)},
                            std::pair{"canopy", synth_fixtures::box(-2, -2, 8, 12, 12, 9)},
                            std::pair{"w", synth_fixtures::wall(10.3, 2.6, 20)}})
      items.push_back({id, std::pair{mesh.coordinates, mesh.triangles}});
    return std::move(*ql_geo::surfgrid::prep::prepare_read(std::move(items), ql_geo::mesh_clean::MeshCleaning::Auto));
  };
  const std::vector<double> tc = {-50, -50, 0.2, 50, -50, 0.2, 50, 50, 0.9, -50, 50, 0.9};
  const std::vector<std::uint32_t> ti = {0, 1, 2, 0, 2, 3};
  const sg::TerrainInput terrain{tc, ti};
  for (bool partial : {true, false})
    for (bool tris : {true, false}) {
      sg::SynthesisParams p;
      p.mode = sg::Mode::All;
      p.grid_size = 0.7;
      p.offset = 0.1;
      p.max_sensors = 4294967295u;
      p.partial_cells = partial;
      p.emit_cell_tris = tris;
      auto two = sg::into_buffers(
          sg::into_synthesized(*sg::synthesize_scene(scene_of(), nullptr, p), partial, tris), p, &terrain);
      // The pieces path takes the terrain hash, while the two-step path hashes the terrain itself.
      auto one = sg::pieces_into_buffers(*sg::synthesize_pieces(scene_of(), nullptr, p), p, *sg::terrain_hash(&terrain));
      ASSERT_TRUE(one && two);
      EXPECT_EQ(one->points, two->points);
      EXPECT_EQ(one->normals, two->normals);
      EXPECT_EQ(one->cell_area, two->cell_area);
      EXPECT_EQ(one->cell_tris, two->cell_tris);
      EXPECT_EQ(one->cell_tris_offsets, two->cell_tris_offsets);
      EXPECT_TRUE(same_frames(one->frames, two->frames));
      EXPECT_EQ(one->entity_hashes, two->entity_hashes);
      EXPECT_EQ(one->sensor_layout_hash, two->sensor_layout_hash);
      EXPECT_EQ(one->warnings, two->warnings);
      EXPECT_GT(one->points.size(), 0u);

      // The compact cells written straight from the pieces are the frames' cells.
      auto pieces = *sg::synthesize_pieces(scene_of(), nullptr, p);
      const auto frames = sg::take_frames(pieces);
      std::vector<std::vector<std::uint64_t>> compact(frames.size());
      std::vector<std::span<std::byte>> to;
      for (std::size_t j = 0; j < frames.size(); ++j) {
        // The arrays are pre-filled with 7, so an entry that write_compact_cells leaves unwritten
        // will not match.
        compact[j].assign(frames[j].cells.size(), 7);
        to.push_back(std::as_writable_bytes(std::span(compact[j])));
      }
      sg::write_compact_cells(pieces, to);
      bool missing = false;
      for (std::size_t j = 0; j < frames.size(); ++j)
        for (std::size_t i = 0; i < frames[j].cells.size(); ++i) {
          const auto& c = frames[j].cells[i];
          missing = missing || !c;
          // A present cell is written as its value; an absent cell is written as all ones.
          ASSERT_EQ(compact[j][i], c ? std::uint64_t{*c} : ~std::uint64_t{0}) << j << " " << i;
        }
      // At least one absent cell is needed, so the all-ones case really is checked.
      EXPECT_TRUE(missing);
    }
}

}  // namespace
