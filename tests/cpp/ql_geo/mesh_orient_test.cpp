/*
 * Tests orient::orient, which returns one flag per face marking the faces it reversed and fills a
 * CleanReport with counts of closed and open components and non-manifold edges. Each test goes
 * through run, which builds the edge adjacency and default ranks, makes the call and keeps the
 * faces as they stand afterwards, so expect_flags_match can check them against the input. Table
 * cases cover single and paired triangles, cubes wound either way, a fin and a panel hanging off a
 * cube. Randomized scenes check that flips follow geometry alone, that closed shells end outward
 * and that f32 input matches its widened f64 copy.
 */
#include "ql_geo/mesh_clean/orient/orient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <map>
#include <random>
#include <set>

#include "mesh_fixtures.hpp"
#include "ql_geo/mesh_clean/clean.hpp"

namespace {

using namespace ql_geo::mesh_clean;
using ql_geo::mesh_topology::edge_adjacency;
using mesh_fixtures::cube_faces;
using mesh_fixtures::cube_positions;
using mesh_fixtures::P3;
using mesh_fixtures::reversed;
using Flags = std::vector<std::uint8_t>;

// Result of one run: the flags, the report orient filled in, and the faces after the call, which
// orient may have rewound in place.
struct Oriented {
  Flags flags;
  CleanReport report;
  std::vector<Face> faces;
};

template <class T>
std::vector<std::uint32_t> default_ranks(const std::vector<std::array<T, 3>>& pos, const std::vector<Face>& faces) {
  // Ranks of positions are turned into one rank per face; tests that need a chosen face to rank
  // lowest pass their own vector instead.
  return face_ranks(faces, position_ranks<T>(pos));
}

template <class T>
Oriented run(const std::vector<std::array<T, 3>>& pos, std::vector<Face> faces,
             std::vector<std::uint32_t> ranks = {}, bool keep_open = false) {
  // An empty ranks vector means "use the default". For an empty mesh the default is also empty, so
  // nothing changes.
  if (ranks.empty()) ranks = default_ranks(pos, faces);
  // The adjacency is built from the faces before the call, so it describes the same face numbering
  // that orient receives.
  const auto adj = edge_adjacency(faces);
  Oriented out;
  std::expected<Flags, InternalFault> r;
  // Only the double instantiation passes keep_open, through the overload with the extra bool
  // argument; for float, keep_open is ignored.
  if constexpr (std::is_same_v<T, double>)
    r = keep_open ? orient::orient(pos, faces, adj, ranks, true, out.report) : orient::orient(pos, faces, adj, ranks, out.report);
  else
    r = orient::orient(pos, faces, adj, ranks, out.report);
  // A fault fails the test but still returns, with empty flags, so the caller's comparisons report
  // it as well.
  EXPECT_TRUE(r.has_value());
  if (r) out.flags = *r;
  out.faces = faces;
  return out;
}

// n zero flags with the listed faces set to 1; e.g. only(14, {12, 13}) marks just the two panel
// faces appended after the cube's twelve.
Flags only(std::size_t n, std::initializer_list<std::size_t> set) {
  Flags f(n, 0);
  for (auto i : set) f[i] = 1;
  return f;
}

// Applying the flags to the input must give the returned faces.
void expect_flags_match(const std::vector<Face>& in, const Oriented& o) {
  // An ASSERT here returns only from this helper, not from the calling test.
  ASSERT_EQ(in.size(), o.faces.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(o.faces[i], o.flags[i] ? reversed(in[i]) : in[i]) << "face " << i;
}

// Open square panel at x in [1, 2] in the plane z = 1 of the unit cube's top, sharing the cube
// edge {5, 7}; `up` winds it with the cube top (normal +z).
std::vector<Face> panel(bool up) {
  // Vertices 8 and 9 are the two points callers append after the cube's eight; the two choices are
  // each other's reversal face by face.
  return up ? std::vector<Face>{{5, 8, 9}, {5, 9, 7}} : std::vector<Face>{{5, 9, 8}, {5, 7, 9}};
}

// Each case gives the expected flags and the three report counts. The fin puts three faces on edge
// {0, 1}: that is one non-manifold edge and three open components, and nothing is flipped. A panel
// face on edge {5, 7} makes it a third face there, yet the cube still counts as closed and the
// panel as open.
TEST(MeshOrient, TableOfShells) {
  const auto cube = cube_positions();
  auto inward = cube_faces();
  for (auto& f : inward) f = reversed(f);
  auto flat_pair_pos = std::vector<P3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  auto with_panel = cube;
  // Panel corners at x = 2 in the top plane z = 1, so the panel is coplanar with the cube top.
  with_panel.push_back({2, 0, 1});
  with_panel.push_back({2, 1, 1});
  auto with_tilted = cube;
  // The same corners raised to z = 2, so the panel is tilted against the top and adopts no winding
  // from it.
  with_tilted.push_back({2, 0, 2});
  with_tilted.push_back({2, 1, 2});
  // Cube faces come first (0 to 11), so extra faces are numbered from 12.
  auto cube_and = [&](std::vector<Face> extra) {
    auto f = cube_faces();
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    std::vector<P3> pos;
    std::vector<Face> faces;
    Flags flags;
    std::uint64_t closed, open, non_manifold;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, 0, 0, 0},
      {"single triangle keeps its winding", flat_pair_pos, {{0, 1, 2}}, {0}, 0, 1, 0},
      // Equal areas: the smaller rank keeps its winding. (0,1,2) ranks below (1,2,3) here.
      {"equal pair running the edge the same way", flat_pair_pos, {{0, 1, 2}, {1, 2, 3}}, {0, 1}, 0, 1, 0},
      {"outward cube unchanged", cube, cube_faces(), Flags(12, 0), 1, 0, 0},
      {"inward cube", cube, inward, Flags(12, 1), 1, 0, 0},
      {"zero-volume closed pair keeps authored windings", flat_pair_pos, {{0, 1, 2}, {0, 2, 1}}, {0, 0}, 1, 0, 0},
      {"fin of three", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}}, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, {0, 0, 0}, 0, 3, 1},
      {"coplanar panel wound with the box", with_panel, cube_and(panel(true)), Flags(14, 0), 1, 1, 1},
      {"coplanar panel wound against the box is reversed", with_panel, cube_and(panel(false)), only(14, {12, 13}), 1, 1, 1},
      {"tilted panel adopts nothing", with_tilted, cube_and(panel(false)), Flags(14, 0), 1, 1, 1},
  };
  // Every case also checks that applying the flags to the input gives the faces orient left
  // behind.
  for (const auto& c : cases) {
    const auto o = run(c.pos, c.faces);
    EXPECT_EQ(o.flags, c.flags) << c.name;
    EXPECT_EQ(o.report.closed_components, c.closed) << c.name;
    EXPECT_EQ(o.report.open_components, c.open) << c.name;
    EXPECT_EQ(o.report.non_manifold_edges, c.non_manifold) << c.name;
    expect_flags_match(c.faces, o);
  }
}

// For each of the twelve faces reversed in turn, the ranks are rotated so every face takes rank 0
// once: ranks[i] = (i + 12 - seed) % 12, so seed 3 gives face 3 rank 0 and face 2 rank 11. Only
// the reversed face may flip, even when it is itself the lowest-ranked face, so the lowest-ranked
// face's winding does not decide a closed shell's orientation.
TEST(MeshOrient, OneInwardFaceFlipsWhicheverFaceIsTheSeed) {
  // A cube from cube_positions({-3, 2, 5}, 2.0) rather than the default one.
  const auto cube = cube_positions({-3, 2, 5}, 2.0);
  for (std::size_t bad = 0; bad < 12; ++bad) {
    auto faces = cube_faces();
    faces[bad] = reversed(faces[bad]);
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
      std::vector<std::uint32_t> ranks(12);
      for (std::uint32_t i = 0; i < 12; ++i) ranks[i] = (i + 12 - seed) % 12;
      const auto o = run(cube, faces, ranks);
      EXPECT_EQ(o.flags, only(12, {bad})) << "bad " << bad << " seed " << seed;
      EXPECT_EQ(o.report.closed_components, 1u);
    }
  }
}

// With keep_open, the inward cube is still turned outward (all twelve flags set), but the open
// pair stays as authored, even though both faces run their shared edge 9 to 10 the same way.
TEST(MeshOrient, KeepOpenLeavesOpenShellsAsAuthored) {
  // An inconsistent open pair (running their shared edge the same way) beside an inward cube.
  auto pos = cube_positions();
  // Vertices 8 to 11, a unit square at x in [5, 6], apart from the cube.
  pos.push_back({5, 0, 0});
  pos.push_back({6, 0, 0});
  pos.push_back({5, 1, 0});
  pos.push_back({6, 1, 0});
  auto faces = cube_faces();
  for (auto& f : faces) f = reversed(f);
  faces.push_back({8, 9, 10});
  faces.push_back({9, 10, 11});

  const auto kept = run(pos, faces, {}, true);
  Flags expect(14, 1);
  expect[12] = expect[13] = 0;
  EXPECT_EQ(kept.flags, expect);
  EXPECT_EQ(kept.report.open_components, 1u);
  EXPECT_EQ(kept.report.closed_components, 1u);
  expect_flags_match(faces, kept);

  const auto cleaned = run(pos, faces);
  // Without keep_open, exactly one face of the pair is flipped; which one follows from the ranks,
  // so only the sum is checked.
  EXPECT_EQ(cleaned.flags[12] + cleaned.flags[13], 1);
}

// Three mismatched inputs: 11 ranks for 12 faces, positions missing vertex 7, which the cube faces
// use, and an adjacency built for 12 faces passed with 6. Each must return a fault.
TEST(MeshOrient, BrokenPreconditionsAreFaultsAndChangeNothing) {
  const auto cube = cube_positions();
  auto faces = cube_faces();
  for (auto& f : faces) f = reversed(f);
  const auto adj = edge_adjacency(faces);
  const auto ranks = default_ranks(cube, faces);
  CleanReport report;
  auto few = std::vector<std::uint32_t>(ranks.begin(), ranks.end() - 1);
  auto a = orient::orient(cube, faces, adj, few, report);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "internal fault in mesh cleaning: orientation got 11 ranks for 12 faces");
  const std::vector<P3> short_pos(cube.begin(), cube.end() - 1);
  auto b = orient::orient(short_pos, faces, adj, ranks, report);
  ASSERT_FALSE(b.has_value());
  std::vector<Face> fewer(faces.begin(), faces.begin() + 6);
  auto c = orient::orient(cube, fewer, adj, std::vector<std::uint32_t>(ranks.begin(), ranks.begin() + 6), report);
  ASSERT_FALSE(c.has_value());
  auto inward = cube_faces();
  for (auto& f : inward) f = reversed(f);
  // faces went into the first two failing calls; it still equals the inward cube, so a fault
  // leaves the faces as they were.
  EXPECT_EQ(faces, inward);
}

// --- randomized: flips depend only on geometry, not on face order or vertex numbering ---

struct Mesh {
  std::vector<P3> pos;
  std::vector<Face> faces;
};

// Several closed boxes and octahedra, a few open strips, a fin and a coplanar panel, with
// random faces reversed.
Mesh random_scene(std::mt19937_64& rng) {
  // add appends a part's positions, shifts its face indices by the earlier position count and
  // reverses each face when coin gives 0 (one time in four). The first box is added first, so its
  // vertices start at index 0 and its faces at 0, which the panel, the fin and
  // ClosedShellsComeOutOutward depend on.
  Mesh m;
  std::uniform_real_distribution<double> coord(-50, 50);
  std::uniform_int_distribution<int> coin(0, 3);
  auto add = [&](const std::vector<P3>& p, const std::vector<Face>& f) {
    const auto base = static_cast<std::uint32_t>(m.pos.size());
    m.pos.insert(m.pos.end(), p.begin(), p.end());
    for (Face x : f) {
      for (auto& i : x) i += base;
      if (coin(rng) == 0) x = reversed(x);
      m.faces.push_back(x);
    }
  };
  // rng() % 3 is 0 to 2, so there are one to three boxes, each with size 1 to 5.
  const int boxes = 1 + static_cast<int>(rng() % 3);
  for (int b = 0; b < boxes; ++b) add(cube_positions({coord(rng), coord(rng), coord(rng)}, 1 + (rng() % 5)), cube_faces());
  const P3 c{coord(rng), coord(rng), coord(rng)};
  const double r = 1 + (rng() % 4);
  // Octahedron: six points at distance r along each axis, with eight faces around apex 4 (+z) and
  // apex 5 (-z).
  add({{c[0] + r, c[1], c[2]}, {c[0] - r, c[1], c[2]}, {c[0], c[1] + r, c[2]}, {c[0], c[1] - r, c[2]}, {c[0], c[1], c[2] + r}, {c[0], c[1], c[2] - r}},
      {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
  // An open strip of random quads.
  std::vector<P3> strip;
  std::vector<Face> sf;
  for (int k = 0; k < 5; ++k) {
    strip.push_back({coord(rng), coord(rng), coord(rng)});
    strip.push_back({coord(rng), coord(rng), coord(rng)});
  }
  // k runs over 0, 2, 4 and 6, so there are four quads and eight triangles over the ten points; k
  // + 3 < 10 stops at the quad on points 6 to 9.
  for (std::uint32_t k = 0; k + 3 < 10; k += 2) {
    sf.push_back({k, k + 1, k + 2});
    sf.push_back({k + 1, k + 3, k + 2});
  }
  add(strip, sf);
  // A Moebius band: it cannot be made consistent, so which path reaches a face first matters.
  {
    // Seven to eleven segments.
    const int n = 7 + static_cast<int>(rng() % 5);
    const P3 m0{coord(rng), coord(rng), coord(rng)};
    std::vector<P3> band;
    std::vector<Face> bf;
    for (int k = 0; k < n; ++k) {
      const double t = 2 * 3.141592653589793 * k / n;
      // Centres lie on a circle of radius 4 around m0. The cross offset turns by t / 2, so after a
      // full circuit it has turned half a turn.
      const double cx = m0[0] + 4 * std::cos(t), cy = m0[1] + 4 * std::sin(t);
      const double dx = std::cos(t / 2) * std::cos(t), dy = std::cos(t / 2) * std::sin(t), dz = std::sin(t / 2);
      band.push_back({cx + dx, cy + dy, m0[2] + dz});
      band.push_back({cx - dx, cy - dy, m0[2] - dz});
    }
    for (int k = 0; k < n; ++k) {
      const std::uint32_t a = 2 * k, b = 2 * k + 1;
      // The last segment closes onto the first with the two sides swapped (a1 = 1, b1 = 0), which
      // is the half twist that makes the band one-sided.
      const std::uint32_t a1 = k + 1 < n ? a + 2 : 1, b1 = k + 1 < n ? b + 2 : 0;
      bf.push_back({a, b, b1});
      bf.push_back({a, b1, a1});
    }
    add(band, bf);
  }
  // A coplanar panel hanging off the first box's top edge {5, 7}, and a fin on its bottom edge.
  const P3 o = m.pos[0];
  // s is the box's edge length, taken from the x gap between its first two vertices.
  const double s = m.pos[1][0] - o[0];
  const auto base = static_cast<std::uint32_t>(m.pos.size());
  // With o at the origin and s = 1 these are the with_panel points (2, 0, 1) and (2, 1, 1); the
  // third point lies below the box for the fin.
  m.pos.push_back({o[0] + 2 * s, o[1], o[2] + s});
  m.pos.push_back({o[0] + 2 * s, o[1] + s, o[2] + s});
  m.pos.push_back({o[0] + s / 2, o[1] + s / 3, o[2] - s});
  auto pf = panel(coin(rng) < 2);
  for (auto& f : pf)
    for (auto& i : f) i = i == 8 ? base : i == 9 ? base + 1 : i;
  // Panel and fin are appended directly, so add's random reversal does not touch them; coin(rng) <
  // 2 picks either panel winding half the time.
  m.faces.insert(m.faces.end(), pf.begin(), pf.end());
  // A third face on the box edge {0, 1}, making it non-manifold.
  m.faces.push_back({0, 1, base + 2});
  return m;
}

using Triple = std::array<P3, 3>;

// A face as its position triple, rotated so that the smallest position comes first (the
// winding is kept, the starting corner is not).
Triple triple(const std::vector<P3>& pos, const Face& f) {
  // The rotation keeps the cyclic order, so two rotations of one face give the same triple while
  // its reversal gives a different one.
  Triple t{pos[f[0]], pos[f[1]], pos[f[2]]};
  std::size_t k = std::min_element(t.begin(), t.end()) - t.begin();
  std::rotate(t.begin(), t.begin() + k, t.end());
  return t;
}

// Flipped faces keyed by their corner positions, independent of vertex numbers and face order;
// faces with equal triples count once.
std::set<Triple> flipped_triples(const Mesh& m) {
  const auto o = run(m.pos, m.faces);
  std::set<Triple> out;
  for (std::size_t i = 0; i < m.faces.size(); ++i)
    if (o.flags[i]) out.insert(triple(m.pos, m.faces[i]));
  return out;
}

// Each scene is renumbered by a random permutation, each face starts at a random corner, and the
// face order is shuffled. Default ranks come from the positions, so the set of flipped geometric
// triangles must not change.
TEST(MeshOrient, FlipsDoNotDependOnFaceOrderOrNumbering) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 60; ++round) {
    const Mesh m = random_scene(rng);
    const auto expect = flipped_triples(m);
    for (int shuffle = 0; shuffle < 4; ++shuffle) {
      std::vector<std::uint32_t> renumber(m.pos.size());
      std::iota(renumber.begin(), renumber.end(), 0u);
      std::shuffle(renumber.begin(), renumber.end(), rng);
      Mesh s;
      s.pos.resize(m.pos.size());
      // Vertex i moves to slot renumber[i], and face indices are mapped the same way, so every
      // face keeps its corner positions.
      for (std::size_t i = 0; i < m.pos.size(); ++i) s.pos[renumber[i]] = m.pos[i];
      for (Face f : m.faces) {
        for (auto& i : f) i = renumber[i];
        const auto rot = rng() % 3;  // the starting corner of a face is not part of its identity
        std::rotate(f.begin(), f.begin() + rot, f.end());
        s.faces.push_back(f);
      }
      std::shuffle(s.faces.begin(), s.faces.end(), rng);
      ASSERT_EQ(flipped_triples(s), expect) << "round " << round << " shuffle " << shuffle;
    }
  }
}

TEST(MeshOrient, ClosedShellsComeOutOutward) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    const Mesh m = random_scene(rng);
    const auto o = run(m.pos, m.faces);
    // The first box's twelve faces are one closed shell.
    std::vector<Face> box(o.faces.begin(), o.faces.begin() + 12);
    // A positive six-fold signed volume means the box winds outward after orientation, whatever
    // random reversals it started with.
    EXPECT_GT(mesh_fixtures::signed_volume6(m.pos, box), 0.0) << "round " << round;
  }
}

TEST(MeshOrient, F32GivesTheFlagsOfTheWidenedF64Positions) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 40; ++round) {
    Mesh m = random_scene(rng);
    std::vector<std::array<float, 3>> narrow;
    for (auto& p : m.pos) {
      // Perturb to values with full f32 mantissas, then widen exactly.
      std::array<float, 3> q{};
      // Scaling by 1.0000123 before rounding to float gives values that use the full f32 mantissa;
      // writing them back into m.pos widens them exactly, so both runs see the same numbers.
      for (int k = 0; k < 3; ++k) q[k] = static_cast<float>(p[k] * 1.0000123);
      narrow.push_back(q);
      p = {q[0], q[1], q[2]};
    }
    const auto a = run(narrow, m.faces);
    const auto b = run(m.pos, m.faces);
    // The flags and the whole report must match between the two precisions.
    EXPECT_EQ(a.flags, b.flags) << "round " << round;
    EXPECT_EQ(a.report, b.report) << "round " << round;
  }
}

}  // namespace
