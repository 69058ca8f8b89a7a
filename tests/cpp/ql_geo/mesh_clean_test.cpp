/*
 * Tests `clean_mesh` on single meshes and the helpers it exposes. The cases cover welding of equal
 * positions, removal of degenerate and duplicate faces, turning shells outward, and the counts in
 * the report. Further checks cover the order of input errors, the rank helpers,
 * `drop_new_duplicates`, float/double agreement, and the mesh-cleaning tag parser.
 */
#include "ql_geo/mesh_clean/clean.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mesh_fixtures.hpp"
#include "ql_geo/mesh_clean/faces/faces.hpp"
#include "ql_geo/mesh_clean/mesh_cleaning.hpp"

namespace {

using namespace ql_geo::mesh_clean;
using mesh_fixtures::P3;
using mesh_fixtures::reversed;

// Arguments follow the report's field order: welded, degenerate, duplicate, flipped, closed, open,
// non_manifold.
CleanReport rep(std::uint64_t welded, std::uint64_t degenerate, std::uint64_t duplicate, std::uint64_t flipped,
                std::uint64_t closed, std::uint64_t open, std::uint64_t non_manifold) {
  return {welded, degenerate, duplicate, flipped, closed, open, non_manifold};
}

struct CleanCase {
  const char* name;
  std::vector<P3> pos;
  std::vector<Face> faces;
  std::vector<Face> out_faces;
  // True when the result leaves `positions` unset, meaning the input positions stand as they are.
  bool positions_unchanged;
  CleanReport report;
};

std::vector<P3> tri_pos() { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }

// A triangle T = (0, 1, 2) in z = 0 whose three edges each border a larger coplanar panel wound
// the same way, plus its copy D wound the other way. T and D share no manifold edge, so each
// is its own shell; both adopt the panels' winding, D is reversed onto T and then dropped.
std::vector<P3> fenced_pos() {
  return {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, -10, 0}, {4, -10, 0}, {-10, 0, 0}, {-10, 4, 0}, {14, 10, 0}, {10, 14, 0}};
}
std::vector<Face> fence() { return {{3, 4, 1}, {3, 1, 0}, {5, 0, 2}, {5, 2, 6}, {1, 7, 8}, {1, 8, 2}}; }
std::vector<Face> with_fence(std::vector<Face> f) {
  auto x = fence();
  f.insert(f.end(), x.begin(), x.end());
  return f;
}

TEST(MeshClean, Cases) {
  auto cube = mesh_fixtures::cube_positions();
  auto outward = mesh_fixtures::cube_faces();
  auto inward = outward;
  for (auto& f : inward) f = reversed(f);
  auto cube_dup = cube;
  cube_dup.push_back(cube[6]);  // position 8 repeats position 6
  auto via_dup = outward;
  for (auto& f : via_dup)
    for (auto& i : f)
      if (i == 6) i = 8;

  // In the second case, -0.0 welds with 0. Later cases show that a 1e-300 cross product is kept,
  // while 1e-200 × 1e-200 underflows to 0 and makes the face degenerate.
  const std::vector<CleanCase> cases = {
      {"nothing at all", {}, {}, {}, true, rep(0, 0, 0, 0, 0, 0, 0)},
      {"no faces: positions still welded", {{1, 2, 3}, {1, 2, 3}, {-0.0, 0, 0}, {0, 0, 0}}, {}, {}, false, rep(2, 0, 0, 0, 0, 0, 0)},
      {"repeated index is degenerate", tri_pos(), {{0, 0, 1}, {0, 1, 2}}, {{0, 1, 2}}, true, rep(0, 1, 0, 0, 0, 1, 0)},
      {"welded corners are degenerate, not duplicate", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 3}, {0, 1, 2}}, {{0, 1, 2}}, false, rep(1, 1, 0, 0, 0, 1, 0)},
      {"collinear corners", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{0, 1, 2}}, {}, true, rep(0, 1, 0, 0, 0, 0, 0)},
      {"tiny but non-zero cross product", {{0, 0, 0}, {1, 0, 0}, {0, 1e-300, 0}}, {{0, 1, 2}}, {{0, 1, 2}}, true, rep(0, 0, 0, 0, 0, 1, 0)},
      {"cross product underflows to zero", {{0, 0, 0}, {1e-200, 0, 0}, {0, 1e-200, 0}}, {{0, 1, 2}}, {}, true, rep(0, 1, 0, 0, 0, 0, 0)},
      {"rotations are duplicates", tri_pos(), {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}, {{0, 1, 2}}, true, rep(0, 0, 2, 0, 0, 1, 0)},
      {"opposite copies that stay opposite are both kept", tri_pos(), {{0, 1, 2}, {0, 2, 1}}, {{0, 1, 2}, {0, 2, 1}}, true, rep(0, 0, 0, 0, 1, 0, 0)},
      {"opposite copy made equal by orientation is dropped", fenced_pos(), with_fence({{0, 2, 1}, {0, 1, 2}}), with_fence({{0, 1, 2}}), true, rep(0, 0, 1, 0, 0, 1, 0)},
      {"clean outward cube changes nothing", cube, outward, outward, true, rep(0, 0, 0, 0, 1, 0, 0)},
      {"inward cube is turned outward", cube, inward, outward, true, rep(0, 0, 0, 12, 1, 0, 0)},
      {"weld closes a cube", cube_dup, via_dup, outward, false, rep(1, 0, 0, 0, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    auto r = clean_mesh<double>(c.pos, c.faces);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->faces, c.out_faces) << c.name;
    // `positions` is set only when a weld rewrote them.
    EXPECT_EQ(!r->positions.has_value(), c.positions_unchanged) << c.name;
    EXPECT_EQ(r->report, c.report) << c.name;
  }
}

TEST(MeshClean, WeldErrorsComeFirstAndInputIsUntouched) {
  // Both inputs are bad here. The out-of-range index is reported first, and only when the index is
  // valid does the NaN coordinate show. Neither error is a fault.
  const std::vector<P3> pos{{0, 0, 0}, {std::nan(""), 0, 0}, {0, 1, 0}};
  const std::vector<Face> faces{{0, 1, 2}, {0, 1, 3}};
  auto r = clean_mesh<double>(pos, faces);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_fault());
  EXPECT_EQ(r.error().message(), "index 3 out of range for 3 vertices");
  auto s = clean_mesh<double>(pos, std::span<const Face>(faces).first(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "vertex 1 has a non-finite coordinate");
}

TEST(MeshClean, FaceRanksAndPositionRanks) {
  const std::vector<std::uint32_t> identity{0, 1, 2, 3};
  EXPECT_EQ(face_ranks(std::vector<Face>{{0, 1, 3}, {0, 1, 2}, {0, 2, 1}}, identity),
            (std::vector<std::uint32_t>{2, 1, 0}));
  // Bit-pattern order: non-negative values ascending, then negative ones by magnitude; -0 is 0.
  const std::vector<P3> pos{{-1, 0, 0}, {-0.0, 5, 0}, {1, 0, 0}, {-2, 0, 0}, {0, 0, 0}};
  // Sorting by x, (0,0,0) is rank 0 and (-0,5,0) is rank 1 because -0 counts as 0. These are
  // followed by 1, then -1, then -2.
  EXPECT_EQ(position_ranks<double>(pos), (std::vector<std::uint32_t>{3, 1, 2, 4, 0}));
  std::vector<std::array<float, 3>> narrow;
  for (auto& p : pos) narrow.push_back({float(p[0]), float(p[1]), float(p[2])});
  // Narrowing these coordinates to float is exact, so the ranks must agree.
  EXPECT_EQ(position_ranks<float>(narrow), position_ranks<double>(pos));
}

TEST(MeshClean, DropNewDuplicatesKeepsTheFirstAuthoredCopy) {
  // Faces 0, 2 and 3 are rotations of one another, and so are faces 1 and 4. With these flips, the
  // first group keeps face 2 and the second keeps face 1. `ranks` and `flips` shrink in step with
  // the faces, and a second call finds nothing more to drop.
  std::vector<Face> faces{{0, 1, 2}, {5, 6, 7}, {1, 2, 0}, {2, 0, 1}, {6, 7, 5}};
  std::vector<std::uint32_t> ranks{10, 11, 12, 13, 14};
  std::vector<std::uint8_t> flips{1, 1, 0, 0, 1};
  EXPECT_EQ(faces::drop_new_duplicates(faces, ranks, flips), 3u);
  EXPECT_EQ(faces, (std::vector<Face>{{5, 6, 7}, {1, 2, 0}}));
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(flips, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(faces::drop_new_duplicates(faces, ranks, flips), 0u);
}

TEST(MeshClean, F32MatchesTheSameMeshWidened) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 39);
  std::uniform_real_distribution<float> coord(-100, 100);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::array<float, 3>> narrow;
    // Every seventh z is -0, and six repeated points create welds. The 60 random faces end on one
    // of those repeats, and the cube appended at 46 is reversed on odd rounds.
    for (int i = 0; i < 40; ++i) narrow.push_back({coord(rng), coord(rng), i % 7 == 0 ? -0.0f : coord(rng)});
    for (int i = 0; i < 6; ++i) narrow.push_back(narrow[pick(rng)]);  // some welds
    std::vector<Face> faces;
    for (int i = 0; i < 60; ++i) faces.push_back({std::uint32_t(pick(rng)), std::uint32_t(pick(rng)), std::uint32_t(40 + i % 6)});
    auto cube = mesh_fixtures::cube_faces(46);
    for (int k = 0; k < 8; ++k) narrow.push_back({float(k & 1), float((k >> 1) & 1), float(k >> 2)});
    for (auto f : cube) faces.push_back(round % 2 ? reversed(f) : f);
    std::vector<P3> wide;
    for (auto& p : narrow) wide.push_back({p[0], p[1], p[2]});
    auto a = clean_mesh<float>(narrow, faces);
    auto b = clean_mesh<double>(wide, faces);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->faces, b->faces);
    EXPECT_EQ(a->report, b->report);
    ASSERT_EQ(a->positions.has_value(), b->positions.has_value());
    if (a->positions) {
      for (std::size_t i = 0; i < a->positions->size(); ++i) {
        // The float result is widened before comparing with the double result.
        EXPECT_EQ(P3({(*a->positions)[i][0], (*a->positions)[i][1], (*a->positions)[i][2]}), (*b->positions)[i]);
      }
    }
  }
}

TEST(MeshClean, MeshCleaningTags) {
  EXPECT_EQ(mesh_cleaning_from_tag("auto"), MeshCleaning::Auto);
  EXPECT_EQ(mesh_cleaning_from_tag("off"), MeshCleaning::Off);
  // The tag must match exactly: case and whitespace both matter.
  for (const char* bad : {"Auto", " auto", "", "off "})
    EXPECT_EQ(mesh_cleaning_from_tag(bad).error(),
              std::string("invalid mesh-cleaning '") + bad + "' (expected one of: auto, off)");
}

}  // namespace
