// Which faces meet at each undirected edge, and which faces form one edge-connected set
// (a shell). Both answers are sorted lists: their order never depends on hashing or threads.
// Topology reads only vertex indices, never positions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ql_geo::mesh_topology {

using Face = std::array<std::uint32_t, 3>;

// The edge-to-face table: entry i of both lists is one incidence. `edges` holds the packed
// undirected edge lo * 2^32 + hi (lo < hi); entries ascend by edge, then by face index, so the
// faces of one edge form a contiguous run in ascending order. Faces with a repeated index
// contribute no entry but keep their index.
struct EdgeAdjacency {
  std::vector<std::uint64_t> edges;
  std::vector<std::uint64_t> faces;
};

EdgeAdjacency edge_adjacency(std::span<const Face> faces);

inline std::uint64_t edge_key(std::uint32_t u, std::uint32_t v) {
  const std::uint64_t lo = u < v ? u : v, hi = u < v ? v : u;
  return (lo << 32) | hi;
}

// The faces incident to the undirected edge {u, v}, in ascending face index (binary search).
// Empty when the edge has no incidence, and always when u = v.
std::span<const std::uint64_t> faces_of_edge(const EdgeAdjacency& adjacency, std::uint32_t u, std::uint32_t v);

// Calls f(edge, faces) for each run of equal edges, in table order.
template <class F>
void for_each_run(const EdgeAdjacency& adjacency, F&& f) {
  const std::size_t m = adjacency.edges.size();
  std::size_t i = 0;
  while (i < m) {
    std::size_t j = i + 1;
    while (j < m && adjacency.edges[j] == adjacency.edges[i]) ++j;
    f(adjacency.edges[i], std::span<const std::uint64_t>(adjacency.faces.data() + i, j - i));
    i = j;
  }
}

// Shells stored flat: shell s is faces[offsets[s] .. offsets[s+1]). Within a shell the faces
// ascend; shells ascend by their smallest face. Every face belongs to exactly one shell.
struct Shells {
  std::vector<std::uint64_t> faces;
  std::vector<std::uint64_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  std::span<std::uint64_t> operator[](std::size_t s) {
    return {faces.data() + offsets[s], static_cast<std::size_t>(offsets[s + 1] - offsets[s])};
  }
  std::span<const std::uint64_t> operator[](std::size_t s) const {
    return {faces.data() + offsets[s], static_cast<std::size_t>(offsets[s + 1] - offsets[s])};
  }
};

// Faces linked by chains of manifold edges (runs of exactly two). `face_count` is the length of
// the face list the table was built from; table entries must name faces below it.
Shells shells(std::uint64_t face_count, const EdgeAdjacency& adjacency);

// Working storage of the two builders, kept by callers that build many tables in a row so that
// the storage is reused instead of allocated and freed per mesh.
struct TopologyScratch {
  struct Entry {
    std::uint64_t edge;
    std::uint64_t face;
  };
  std::vector<Entry> entries, sorted;
  std::vector<std::uint64_t> parent, group_of_root, group, fill;
};
void edge_adjacency_into(std::span<const Face> faces, EdgeAdjacency& out, TopologyScratch& scratch);
void shells_into(std::uint64_t face_count, const EdgeAdjacency& adjacency, Shells& out, TopologyScratch& scratch);

}  // namespace ql_geo::mesh_topology
