#include "ql_geo/mesh_topology/topology.hpp"

#include <algorithm>

namespace ql_geo::mesh_topology {

EdgeAdjacency edge_adjacency(std::span<const Face> faces) {
  EdgeAdjacency out;
  TopologyScratch scratch;
  edge_adjacency_into(faces, out, scratch);
  return out;
}

void edge_adjacency_into(std::span<const Face> faces, EdgeAdjacency& out, TopologyScratch& scratch) {
  using Entry = TopologyScratch::Entry;
  auto& entries = scratch.entries;
  entries.clear();
  entries.reserve(3 * faces.size());
  std::uint64_t max_lo = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const auto [a, b, c] = faces[i];
    if (a == b || b == c || c == a) continue;
    entries.push_back({edge_key(a, b), i});
    entries.push_back({edge_key(b, c), i});
    entries.push_back({edge_key(c, a), i});
    max_lo = std::max<std::uint64_t>(max_lo, std::max({a, b, c}));
  }
  const std::size_t m = entries.size();
  out.edges.resize(m);
  out.faces.resize(m);

  // The order (lo, hi, face) is total (a proper face cannot hold the same edge twice), so any
  // sort gives the same table. When the vertex numbers are dense, a counting pass by lo keeps
  // the generation order (ascending face) inside each bucket, and the short buckets are then
  // ordered by hi with a stable insertion sort. Sparse numbering falls back to a comparison sort.
  if (m > 0 && max_lo <= 4 * static_cast<std::uint64_t>(m) + 1024) {
    auto& start = scratch.fill;
    start.assign(max_lo + 2, 0);
    for (const Entry& e : entries) ++start[(e.edge >> 32) + 1];
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    auto& sorted = scratch.sorted;
    sorted.resize(m);
    auto& cursor = scratch.parent;
    cursor.assign(start.begin(), start.end() - 1);
    for (const Entry& e : entries) sorted[cursor[e.edge >> 32]++] = e;
    for (std::size_t v = 0; v + 1 < start.size(); ++v) {
      if (start[v + 1] - start[v] > 32) {  // a vertex of high degree: no quadratic insertion
        std::sort(sorted.begin() + start[v], sorted.begin() + start[v + 1], [](const Entry& x, const Entry& y) {
          return x.edge != y.edge ? x.edge < y.edge : x.face < y.face;
        });
        continue;
      }
      for (std::size_t i = start[v] + 1; i < start[v + 1]; ++i) {
        const Entry x = sorted[i];
        std::size_t j = i;
        while (j > start[v] && sorted[j - 1].edge > x.edge) {
          sorted[j] = sorted[j - 1];
          --j;
        }
        sorted[j] = x;
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      out.edges[i] = sorted[i].edge;
      out.faces[i] = sorted[i].face;
    }
    return;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.edge != y.edge ? x.edge < y.edge : x.face < y.face;
  });
  for (std::size_t i = 0; i < m; ++i) {
    out.edges[i] = entries[i].edge;
    out.faces[i] = entries[i].face;
  }
}

std::span<const std::uint64_t> faces_of_edge(const EdgeAdjacency& adjacency, std::uint32_t u, std::uint32_t v) {
  if (u == v) return {};
  const std::uint64_t key = edge_key(u, v);
  const auto& e = adjacency.edges;
  const auto first = std::lower_bound(e.begin(), e.end(), key);
  auto last = first;
  while (last != e.end() && *last == key) ++last;
  const auto offset = static_cast<std::size_t>(first - e.begin());
  return {adjacency.faces.data() + offset, static_cast<std::size_t>(last - first)};
}

namespace {

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  std::uint64_t r = x;
  while (parent[r] != r) r = parent[r];
  while (parent[x] != r) {
    const std::uint64_t next = parent[x];
    parent[x] = r;
    x = next;
  }
  return r;
}

}  // namespace

Shells shells(std::uint64_t face_count, const EdgeAdjacency& adjacency) {
  Shells out;
  TopologyScratch scratch;
  shells_into(face_count, adjacency, out, scratch);
  return out;
}

void shells_into(std::uint64_t face_count, const EdgeAdjacency& adjacency, Shells& out, TopologyScratch& scratch) {
  auto& parent = scratch.parent;
  parent.resize(face_count);
  for (std::uint64_t i = 0; i < face_count; ++i) parent[i] = i;
  for_each_run(adjacency, [&](std::uint64_t, std::span<const std::uint64_t> run) {
    if (run.size() != 2) return;
    const std::uint64_t r = find_root(parent, run[0]);
    const std::uint64_t s = find_root(parent, run[1]);
    if (r != s) parent[r] = s;
  });

  // Group ids are handed out in ascending order of each group's smallest face, which is the
  // required shell order; then a counting pass lays the groups out flat.
  constexpr std::uint64_t none = ~std::uint64_t{0};
  auto& group_of_root = scratch.group_of_root;
  auto& group = scratch.group;
  group_of_root.assign(face_count, none);
  group.resize(face_count);
  std::uint64_t groups = 0;
  for (std::uint64_t d = 0; d < face_count; ++d) {
    const std::uint64_t r = find_root(parent, d);
    if (group_of_root[r] == none) group_of_root[r] = groups++;
    group[d] = group_of_root[r];
  }
  out.offsets.assign(groups + 1, 0);
  for (std::uint64_t d = 0; d < face_count; ++d) ++out.offsets[group[d] + 1];
  for (std::uint64_t g = 0; g < groups; ++g) out.offsets[g + 1] += out.offsets[g];
  out.faces.resize(face_count);
  auto& fill = scratch.fill;
  fill.assign(out.offsets.begin(), out.offsets.end() - 1);
  for (std::uint64_t d = 0; d < face_count; ++d) out.faces[fill[group[d]]++] = d;
}

}  // namespace ql_geo::mesh_topology
