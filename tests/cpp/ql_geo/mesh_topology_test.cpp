/*
 * Tests edge_adjacency, which yields parallel arrays edges and faces with one entry per edge of
 * each face that has three distinct indices. Its key packs the smaller vertex into the high 32
 * bits and the larger into the low 32, and entries are sorted by key and then by face.
 * for_each_run visits each run of equal keys, faces_of_edge finds one run from two vertices given
 * in either order, and shells groups face numbers into connected shells. The cases show faces
 * joined across an edge with two faces, not across a shared vertex or an edge with three or four
 * faces.
 */
#include "ql_geo/mesh_topology/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "mesh_fixtures.hpp"

namespace {

using namespace ql_geo::mesh_topology;
using Groups = std::vector<std::vector<std::uint64_t>>;

// Copies each shell into a plain vector so whole groupings compare with ==.
Groups as_groups(const Shells& s) {
  Groups g;
  for (std::size_t i = 0; i < s.size(); ++i) g.emplace_back(s[i].begin(), s[i].end());
  return g;
}

// Only the run sizes are kept, in table order; the key is ignored.
std::vector<std::size_t> run_lengths(const EdgeAdjacency& adj) {
  std::vector<std::size_t> out;
  for_each_run(adj, [&](std::uint64_t, std::span<const std::uint64_t> run) { out.push_back(run.size()); });
  return out;
}

struct Case {
  const char* name;
  std::vector<Face> faces;
  std::size_t entries;
  std::vector<std::size_t> runs;  // run lengths in table order
  Groups shells;
};

// The smallest-face case shows the run order: keys sort as (0,1) with faces 0 and 3, then (0,2),
// (0,3), (1,2), (1,3), then (10,11) with faces 1 and 2, then four single edges, giving
// {2,1,1,1,1,2,1,1,1,1}. Its shells come out as {0, 3} then {1, 2}.
TEST(MeshTopology, TableAndShells) {
  auto boxes = mesh_fixtures::cube_faces();
  // A second box sharing only the edge {0, 4} of the first one: vertices 0 and 4 and six more.
  for (Face f : mesh_fixtures::cube_faces(100)) {
    // Offsetting by 100 and then mapping 103 to 0 and 107 to 4 leaves the second box sharing only
    // vertices 0 and 4, and so the single edge {0, 4}.
    for (auto& i : f) i = i == 103 ? 0 : i == 107 ? 4 : i;
    boxes.push_back(f);
  }
  const std::vector<Case> cases = {
      {"empty", {}, 0, {}, {}},
      {"tetrahedron", mesh_fixtures::tetra_faces(), 12, {2, 2, 2, 2, 2, 2}, {{0, 1, 2, 3}}},
      {"repeated index keeps later indices", {{4, 4, 7}, {0, 1, 2}, {1, 2, 3}}, 6, {1, 1, 2, 1, 1}, {{0}, {1, 2}}},
      {"shared vertex only", {{0, 1, 2}, {0, 3, 4}}, 6, {1, 1, 1, 1, 1, 1}, {{0}, {1}}},
      {"shared edge", {{0, 1, 2}, {1, 0, 3}}, 6, {2, 1, 1, 1, 1}, {{0, 1}}},
      {"fin of three", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, 9, {3, 1, 1, 1, 1, 1, 1}, {{0}, {1}, {2}}},
      {"same triangle twice, opposite winding", {{0, 1, 2}, {0, 2, 1}}, 6, {2, 2, 2}, {{0, 1}}},
      {"shells ordered by smallest face", {{0, 1, 2}, {10, 11, 12}, {11, 10, 13}, {1, 0, 3}}, 12,
       {2, 1, 1, 1, 1, 2, 1, 1, 1, 1}, {{0, 3}, {1, 2}}},
  };
  for (const auto& c : cases) {
    const auto adj = edge_adjacency(c.faces);
    EXPECT_EQ(adj.edges.size(), c.entries) << c.name;
    EXPECT_EQ(adj.faces.size(), c.entries) << c.name;
    EXPECT_EQ(run_lengths(adj), c.runs) << c.name;
    EXPECT_EQ(as_groups(shells(c.faces.size(), adj)), c.shells) << c.name;
  }

  const auto adj = edge_adjacency(boxes);
  const auto sizes = run_lengths(adj);
  // Each triangulated box has 18 edges, 12 sides plus 6 diagonals. The shared edge merges two runs
  // into one run of four faces, leaving 36 - 2 = 34 runs of two.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4u), 1);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 2u), 34);
  const auto g = as_groups(shells(boxes.size(), adj));
  // The four-face edge does not join the boxes, so there are two shells of twelve faces, the
  // second starting at face 12.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].size(), 12u);
  EXPECT_EQ(g[0].front(), 0u);
  EXPECT_EQ(g[1].front(), 12u);
}

// Entries must be ordered by key and, within one key, by face. Edge 1 to 2 is used by faces 0, 1
// and 3, found whichever way round the two vertices are given; a self-edge or an absent edge
// yields an empty run.
TEST(MeshTopology, TableIsSortedAndLookupFindsRuns) {
  const std::vector<Face> faces = {{5, 1, 2}, {2, 1, 7}, {1, 5, 9}, {2, 1, 3}};
  const auto adj = edge_adjacency(faces);
  for (std::size_t i = 1; i < adj.edges.size(); ++i)
    EXPECT_TRUE(adj.edges[i - 1] < adj.edges[i] || (adj.edges[i - 1] == adj.edges[i] && adj.faces[i - 1] < adj.faces[i]));
  const auto run = faces_of_edge(adj, 2, 1);
  EXPECT_EQ(std::vector<std::uint64_t>(run.begin(), run.end()), (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(faces_of_edge(adj, 1, 2).size(), 3u);
  EXPECT_TRUE(faces_of_edge(adj, 2, 2).empty());
  EXPECT_TRUE(faces_of_edge(adj, 7, 9).empty());
  EXPECT_EQ(shells(0, EdgeAdjacency{}).size(), 0u);
}

}  // namespace

namespace {

// The table equals a plain sort of (lo, hi, face) whatever the numbering: dense indices, a
// vertex of very high degree, and indices near the top of the u32 range.
TEST(MeshTopology, TableMatchesAPlainSort) {
  std::mt19937 rng(12);
  for (std::uint32_t offset : {0u, 4000000000u}) {
    for (int round = 0; round < 20; ++round) {
      std::uniform_int_distribution<std::uint32_t> v(0, 30 + round * 10);
      std::vector<Face> faces;
      for (int i = 0; i < 200; ++i) faces.push_back({v(rng) + offset, v(rng) + offset, v(rng) + offset});
      for (std::uint32_t i = 1; i < 100; ++i) faces.push_back({offset, i + offset, i + 1 + offset});  // fan
      std::shuffle(faces.begin(), faces.end(), rng);
      std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> expect;
      for (std::uint64_t i = 0; i < faces.size(); ++i) {
        const auto [a, b, c] = faces[i];
        if (a == b || b == c || a == c) continue;
        for (auto [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}})
          expect.emplace_back(std::min(p, q), std::max(p, q), i);
      }
      std::sort(expect.begin(), expect.end());
      const auto adj = edge_adjacency(faces);
      ASSERT_EQ(adj.edges.size(), expect.size());
      for (std::size_t k = 0; k < expect.size(); ++k) {
        const auto [lo, hi, f] = expect[k];
        // The key must equal lo shifted into the high 32 bits or'd with hi.
        ASSERT_EQ(adj.edges[k], (lo << 32) | hi) << k;
        ASSERT_EQ(adj.faces[k], f) << k;
      }
    }
  }
}

}  // namespace
