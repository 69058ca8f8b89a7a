/*
 * Tests weld_exact and weld<T>, which merge positions whose coordinates are bit-equal once -0 and
 * +0 count as equal, and rewrite face indices in place to the merged numbering in order of first
 * occurrence. weld_exact returns an error for bad input, an empty optional when nothing merged
 * (faces untouched), or else the merged positions; weld<T> reports output_count and optional
 * positions. The vertex count is checked before any position is read, indices are checked before
 * finiteness, and a failure leaves the faces as given.
 */
#include "ql_geo/mesh_weld/weld.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using ql_geo::mesh_weld::Face;
using ql_geo::mesh_weld::weld;
using ql_geo::mesh_weld::weld_exact;
using ql_geo::mesh_weld::WeldError;
using P = std::array<double, 3>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(MeshWeld, EmptyIsUnchanged) {
  std::vector<Face> faces;
  // Empty input is a success with nothing merged.
  auto r = weld_exact({}, faces);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(MeshWeld, FirstOccurrenceOrderAndRemap) {
  const P a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9};
  // Old vertices 0 and 2 become 0, 1 and 4 become 1, and 3 becomes 2, so {0,1,2} turns into
  // {0,1,0} and {2,3,4} into {0,2,1}.
  std::vector<P> pos{a, b, a, c, b};
  std::vector<Face> faces{{0, 1, 2}, {2, 3, 4}};
  auto r = weld_exact(pos, faces);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (std::vector<P>{a, b, c}));
  EXPECT_EQ(faces, (std::vector<Face>{{0, 1, 0}, {0, 2, 1}}));  // degenerate faces stay
}

TEST(MeshWeld, NegativeZeroWeldsAndFirstCopyIsKeptBitForBit) {
  // Whichever zero appears first is the copy kept, so its sign bit equals negative_first.
  for (bool negative_first : {false, true}) {
    const P pz{0.0, 0, 0}, nz{-0.0, 0, 0};
    std::vector<P> pos = negative_first ? std::vector<P>{nz, pz} : std::vector<P>{pz, nz};
    std::vector<Face> faces;
    auto r = weld_exact(pos, faces);
    ASSERT_TRUE(r.has_value() && r->has_value());
    ASSERT_EQ((*r)->size(), 1u);
    EXPECT_EQ(std::signbit((**r)[0][0]), negative_first);
  }
}

TEST(MeshWeld, LastBitDifferenceDoesNotWeld) {
  const double x = 0.1;
  // One ulp apart is still different: there is no tolerance.
  std::vector<P> pos{{x, 1, 1}, {std::nextafter(x, 1.0), 1, 1}};
  std::vector<Face> faces;
  auto r = weld_exact(pos, faces);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(MeshWeld, NothingWeldedLeavesFacesAlone) {
  std::vector<P> pos{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  std::vector<Face> faces{{2, 1, 0}};
  auto r = weld_exact(pos, faces);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(faces, (std::vector<Face>{{2, 1, 0}}));
}

// Vertex 3 duplicates vertex 1 but no face uses it; it still merges, leaving 3 of 4, and the face
// is unchanged because its indices are already in first-occurrence order.
TEST(MeshWeld, UnreferencedDuplicateStillWelds) {
  std::vector<P> pos{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  std::vector<Face> faces{{0, 1, 2}};
  auto r = weld<double>(pos, faces);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output_count, 3u);
  ASSERT_TRUE(r->positions.has_value());
  EXPECT_EQ(faces, (std::vector<Face>{{0, 1, 2}}));
}

struct ErrorCase {
  const char* name;
  std::vector<P> positions;
  std::vector<Face> faces;
  const char* message;
};

// Each case checks the exact message and that faces are untouched. Index 9 is reported although
// vertex 3 is NaN; index 7 in face 1 wins over 8 in face 2; vertex 2 wins over the later -inf.
TEST(MeshWeld, ErrorsInCheckOrder) {
  const std::vector<ErrorCase> cases = {
      {"index before non-finite", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {nan, 0, 0}}, {{0, 1, 9}}, "index 9 out of range for 4 vertices"},
      {"first bad corner in face order", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, {{0, 1, 2}, {0, 1, 7}, {8, 0, 0}}, "index 7 out of range for 5 vertices"},
      {"faces without positions", {}, {{0, 0, 0}}, "index 0 out of range for 0 vertices"},
      {"first non-finite position", {{0, 0, 0}, {1, 0, 0}, {0, nan, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, -inf}}, {{0, 1, 3}}, "vertex 2 has a non-finite coordinate"},
      {"infinity", {{0, 0, 0}, {0, 0, inf}}, {}, "vertex 1 has a non-finite coordinate"},
  };
  for (const auto& c : cases) {
    std::vector<Face> faces = c.faces;
    auto r = weld_exact(c.positions, faces);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(faces, c.faces) << c.name;  // left as they were
  }
}

TEST(MeshWeld, TooManyVerticesIsCheckedBeforeAnyPositionIsRead) {
  // The count check runs before any position is read, so a view with a huge extent over a
  // tiny buffer is never dereferenced.
  static const P one{0, 0, 0};
  // Both 2^32 - 1 and 2^32 vertices are rejected.
  for (std::uint64_t n : {std::uint64_t{4294967295}, std::uint64_t{4294967296}}) {
    // A one-element buffer viewed with extent n; any read past the first element would be out of
    // bounds, so success here shows the count check came first.
    std::span<const P> view(&one, static_cast<std::size_t>(n));
    std::vector<Face> faces;
    auto r = weld_exact(view, faces);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::to_string(n) + " vertices is more than a u32 index can address");
  }
}

TEST(MeshWeld, F32KeysAndNonFiniteTest) {
  using PF = std::array<float, 3>;
  // In f32, -0.0f and 0.0f merge too, giving two vertices and turning {0,1,2} into {0,0,1}.
  std::vector<PF> pos{{-0.0f, 1, 2}, {0.0f, 1, 2}, {1, 1, 1}};
  std::vector<Face> faces{{0, 1, 2}};
  auto r = weld<float>(pos, faces);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output_count, 2u);
  EXPECT_EQ(faces, (std::vector<Face>{{0, 0, 1}}));
  std::vector<PF> bad{{0, 0, 0}, {std::numeric_limits<float>::infinity(), 0, 0}};
  std::vector<Face> none;
  auto e = weld<float>(bad, none);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "vertex 1 has a non-finite coordinate");
}

TEST(MeshWeld, BatchMessages) {
  // The batch error constructors add a fixed prefix and wording around their arguments.
  EXPECT_EQ(WeldError::invalid_batch_offsets("vertex and face offsets must have the same length").message(),
            "invalid batch offsets: vertex and face offsets must have the same length");
  EXPECT_EQ(WeldError::batch_total_overflow("triangle", 4294967296).message(),
            "batch triangle total 4294967296 passes the u32 offset limit");
}

}  // namespace
