/*
 * Makes face windings consistent within each shell and then chooses how each shell faces.
 * orient_into checks its inputs and caches the adjacency runs of each face's own edges. It groups
 * faces into shells with mesh_topology::shells_into and seeds each shell at its lowest-rank face.
 * Starting from that seed, make_consistent_with walks the shell and reverses any neighbour that
 * disagrees. Each closed shell is then flipped by the sign of its volume, and each open shell by
 * area majority. Unless keep_open is set, open shells are finally matched against a dominating
 * shell that they meet flat across a shared edge. flags ends as 1 exactly for faces whose final
 * winding differs from the input.
 */
#include "ql_geo/mesh_clean/orient/orient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

namespace ql_geo::mesh_clean::orient {

namespace {

using mesh_topology::faces_of_edge;
using mesh_topology::Shells;
using V3 = std::array<double, 3>;

V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 cross(const V3& e, const V3& f) {
  return {e[1] * f[2] - f[1] * e[2], f[0] * e[2] - f[2] * e[0], e[0] * f[1] - f[0] * e[1]};
}
// The fixed grouping (x + y) + z keeps the rounding the same from call to call.
double dot(const V3& a, const V3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double norm(const V3& c) { return std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]); }

bool contains(const Face& f, std::uint32_t u, std::uint32_t v) {
  // True when f traverses the directed edge u→v. Two consistently wound faces traverse a shared
  // edge in opposite directions, so a neighbour that contains the same directed edge disagrees.
  return (f[0] == u && f[1] == v) || (f[1] == u && f[2] == v) || (f[2] == u && f[0] == v);
}
// Swapping corners 1 and 2 keeps corner 0 and reverses the winding.
void reverse(Face& f) { std::swap(f[1], f[2]); }

// The first corner that is neither end of the edge, if any.
bool apex(const Face& f, std::uint32_t p, std::uint32_t q, std::uint32_t& out) {
  // Returns false only when every corner lies on the edge, which happens only for a degenerate
  // face.
  for (std::uint32_t c : f)
    if (c != p && c != q) {
      out = c;
      return true;
    }
  return false;
}

// `incident(g, u, v)`: the faces of the edge {u, v} of face g, as `faces_of_edge` gives them.
template <class Incident>
void make_consistent_with(std::span<Face> faces, std::span<const std::uint64_t> shell, const Incident& incident,
                          std::span<const std::uint32_t> ranks, std::span<std::uint8_t> visited,
                          std::span<std::uint8_t> reversed, std::vector<std::uint64_t>& queue) {
  struct Neighbour {
    std::uint64_t h;
    std::uint32_t u, v;
  };
  // visited is not cleared here; it is shared across shells, so faces claimed by an earlier walk
  // are skipped.
  queue.clear();
  const std::uint64_t seed = shell[0];
  visited[seed] = 1;
  queue.push_back(seed);
  // A breadth-first walk. Each face is read when it is dequeued, so its possibly reversed winding
  // is what its neighbours are compared against.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t g = queue[head];
    const Face corners = faces[g];
    const std::uint32_t edges[3][2] = {{corners[0], corners[1]}, {corners[1], corners[2]}, {corners[2], corners[0]}};
    Neighbour found[3];
    int count = 0;
    for (const auto& e : edges) {
      const auto inc = incident(g, e[0], e[1]);
      // Only edges with exactly two faces propagate; boundary edges and non-manifold edges stop
      // the walk.
      if (inc.size() != 2) continue;
      std::uint64_t h = inc[0];
      if (h == g || visited[h]) h = inc[1];
      // The neighbour is whichever listed face is neither g nor already visited.
      if (h == g || visited[h]) continue;
      // Stable insertion by rank: a face found through two edges keeps its discovery order.
      int at = count;
      // found holds at most three entries, one per edge, so this insertion sort is cheap and makes
      // the visiting order depend on ranks rather than on table order.
      while (at > 0 && ranks[found[at - 1].h] > ranks[h]) {
        found[at] = found[at - 1];
        --at;
      }
      found[at] = {h, e[0], e[1]};
      ++count;
    }
    for (int k = 0; k < count; ++k) {
      const auto [h, u, v] = found[k];
      // The same face can be found through two edges of g; only its first appearance is taken.
      if (visited[h]) continue;
      visited[h] = 1;
      // The neighbour is compared along g's directed edge u→v; if it runs the same way, it is
      // reversed.
      if (contains(faces[h], u, v)) {
        reverse(faces[h]);
        reversed[h] = 1;
      }
      queue.push_back(h);
    }
  }
}

std::string too_large(std::uint64_t value, std::uint64_t bound, const char* what) {
  // The message reads, for example, "vertex index 12 is not below 10".
  return std::string(what) + " " + std::to_string(value) + " is not below " + std::to_string(bound);
}

}  // namespace

template <class T>
std::expected<void, InternalFault> orient_into(std::span<const std::array<T, 3>> positions, std::span<Face> faces,
                                               const EdgeAdjacency& adjacency, std::span<const std::uint32_t> ranks,
                                               bool keep_open, CleanReport& report, std::vector<std::uint8_t>& flags,
                                               OrientScratch& scratch) {
  const std::size_t n = faces.size();
  // Preconditions the callers guarantee; checked so that a caller's bug is reported instead of
  // reading out of bounds.
  if (ranks.size() != n)
    return std::unexpected(InternalFault{"orientation got " + std::to_string(ranks.size()) + " ranks for " +
                                         std::to_string(n) + " faces"});
  // Every corner must index into positions, and every face in the edge table must be below n.
  for (const Face& f : faces)
    for (std::uint32_t idx : f)
      if (idx >= positions.size())
        return std::unexpected(InternalFault{"orientation: " + too_large(idx, positions.size(), "vertex index")});
  if (adjacency.edges.size() != adjacency.faces.size())
    return std::unexpected(InternalFault{"orientation: edge table lists differ in length"});
  for (std::uint64_t f : adjacency.faces)
    if (f >= n) return std::unexpected(InternalFault{"orientation: " + too_large(f, n, "edge table face")});

  auto at = [&](std::uint32_t i) -> V3 {
    return {static_cast<double>(positions[i][0]), static_cast<double>(positions[i][1]),
            static_cast<double>(positions[i][2])};
  };
  // The length of the cross product, which is twice the triangle's area; it serves as the face's
  // weight.
  auto weight = [&](const Face& f) {
    const V3 a = at(f[0]);
    return norm(cross(sub(at(f[1]), a), sub(at(f[2]), a)));
  };

  // Every edge looked up below is an edge of a known face, so each face keeps the runs of its
  // own three edges: a lookup is then a scan of three entries instead of a binary search.
  using OwnRun = OrientScratch::OwnRun;
  auto& own = scratch.own;
  auto& own_count = scratch.own_count;
  own.resize(3 * n);
  own_count.assign(n, 0);
  std::uint64_t non_manifold = 0;
  // Each run [i, j) of equal edge keys lists the faces of one edge. A run of three or more counts
  // as one non-manifold edge. For example, an edge listed for faces 2, 5 and 8 adds 1, and each of
  // those faces records start i and count 3.
  for (std::size_t i = 0, m = adjacency.edges.size(); i < m;) {
    std::size_t j = i + 1;
    while (j < m && adjacency.edges[j] == adjacency.edges[i]) ++j;
    if (j - i >= 3) ++non_manifold;
    for (std::size_t k = i; k < j; ++k) {
      const std::uint64_t f = adjacency.faces[k];
      // A face listed in more than three runs keeps only its first three; its other edges are
      // found through the faces_of_edge fallback.
      if (own_count[f] < 3) own[3 * f + own_count[f]++] = {adjacency.edges[i], i, j - i};
    }
    i = j;
  }
  auto incident = [&](std::uint64_t g, std::uint32_t u, std::uint32_t v) -> std::span<const std::uint64_t> {
    // A degenerate edge has no incident faces.
    if (u == v) return {};
    const std::uint64_t key = mesh_topology::edge_key(u, v);
    for (std::uint8_t k = 0; k < own_count[g]; ++k) {
      const OwnRun& r = own[3 * g + k];
      if (r.edge == key) return {adjacency.faces.data() + r.start, static_cast<std::size_t>(r.count)};
    }
    return faces_of_edge(adjacency, u, v);
  };
  // These counts are reset on every call, so when clean repeats orientation, the report holds the
  // last pass's counts.
  report.non_manifold_edges = non_manifold;
  report.closed_components = 0;
  report.open_components = 0;

  Shells& groups = scratch.shells;
  mesh_topology::shells_into(n, adjacency, groups, scratch.topology);
  const std::size_t shell_count = groups.size();

  // Seed: the face of smallest rank, swapped (not rotated) to the front.
  for (std::size_t s = 0; s < shell_count; ++s) {
    // The swap writes into the stored shell, so later reads of groups[x][0] and
    // make_consistent_with's shell[0] both take this face as the seed. On tied ranks the first
    // face stays.
    auto sh = groups[s];
    std::size_t best = 0;
    for (std::size_t k = 1; k < sh.size(); ++k)
      if (ranks[sh[k]] < ranks[sh[best]]) best = k;
    std::swap(sh[0], sh[best]);
  }
  // Shell j is the j-th shell by seed rank.
  // Seed ranks are distinct; the index only makes the order total should a caller repeat one.
  auto& order = scratch.order;
  // Shells are ordered by seed rank. For example, seeds of rank 7 and 3 put the shell with rank 3
  // at j = 0.
  order.resize(shell_count);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
    const std::uint32_t rx = ranks[groups[x][0]], ry = ranks[groups[y][0]];
    return rx != ry ? rx < ry : x < y;
  });
  auto shell = [&](std::size_t j) { return groups[order[j]]; };

  auto& shell_of = scratch.shell_of;
  // shell_of, closed and area are all indexed by the position j in this order, not by the index in
  // groups.
  shell_of.resize(n);
  for (std::size_t j = 0; j < shell_count; ++j)
    for (std::uint64_t f : shell(j)) shell_of[f] = j;

  auto& visited = scratch.visited;
  auto& reversed = scratch.reversed;
  auto& closed = scratch.closed;
  auto& area = scratch.area;
  auto& queue = scratch.queue;
  // All per-call buffers are reset here, and flags is resized to one entry per face.
  visited.assign(n, 0);
  reversed.assign(n, 0);
  flags.assign(n, 0);
  closed.assign(shell_count, 0);
  area.assign(shell_count, 0.0);

  // A shell is closed when each edge of each face has exactly two faces from this shell and the
  // other face runs the edge backwards. Faces of other shells on the same edge are ignored.
  auto is_closed = [&](std::span<const std::uint64_t> sh, std::uint64_t j) {
    for (std::uint64_t g : sh) {
      const Face c = faces[g];
      const std::uint32_t edges[3][2] = {{c[0], c[1]}, {c[1], c[2]}, {c[2], c[0]}};
      for (const auto& e : edges) {
        std::uint64_t mine[2];
        std::size_t count = 0;
        for (std::uint64_t f : incident(g, e[0], e[1])) {
          if (shell_of[f] != j) continue;
          if (count < 2) mine[count] = f;
          ++count;
        }
        // A boundary edge gives a count of 1, and three or more faces from this shell give more
        // than 2; either makes the shell open.
        if (count != 2) return false;
        const std::uint64_t other = mine[0] == g ? mine[1] : mine[0];
        if (contains(faces[other], e[0], e[1])) return false;
      }
    }
    return true;
  };

  // Six times the signed volume about an interior reference point; decides only when it
  // clearly exceeds the rounding noise of a shell this size.
  auto outward_flip = [&](std::span<const std::uint64_t> sh, bool majority_flip) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The reference point r is the area-weighted mean of the corners, since each face adds its
    // three corners with weight w. When the total weight is zero, r falls back to the box's low
    // corner.
    double s3 = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
    V3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (std::uint64_t g : sh) {
      const Face f = faces[g];
      const V3 p[3] = {at(f[0]), at(f[1]), at(f[2])};
      const double w = norm(cross(sub(p[1], p[0]), sub(p[2], p[0])));
      s3 += w * 3.0;
      for (const V3& c : p) {
        sx += w * c[0];
        sy += w * c[1];
        sz += w * c[2];
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::fmin(lo[k], c[k]);
          hi[k] = std::fmax(hi[k], c[k]);
        }
      }
    }
    const V3 r = s3 > 0.0 ? V3{sx / s3, sy / s3, sz / s3} : lo;
    double v = 0.0;
    for (std::uint64_t g : sh) {
      const Face f = faces[g];
      const V3 a = sub(at(f[0]), r), b = sub(at(f[1]), r), c = sub(at(f[2]), r);
      // Each term is six times the signed volume of the tetrahedron from r to the face, so a
      // negative sum means the faces point inward.
      v += dot(a, cross(b, c));
    }
    const double d = norm(sub(hi, lo));
    // s3 / 3 is the sum of the weights. For an outward unit cube, d ≈ 1.732 and the weight sum is
    // 12, giving a threshold of about 2.1e-8; v = 6, so the cube is not flipped.
    const double threshold = d * (s3 / 3.0) * 1e-9;
    // A NaN v or threshold fails this test, so majority_flip is used.
    if (std::fabs(v) > threshold) return v < 0.0;
    return majority_flip;  // too flat to decide, or not a number
  };

  // Shells are processed in seed-rank order.
  for (std::size_t j = 0; j < shell_count; ++j) {
    const auto sh = shell(j);
    make_consistent_with(faces, sh, incident, ranks, visited, reversed, queue);
    double a_rev = 0.0, a_keep = 0.0;
    for (std::uint64_t f : sh) {
      const double w = weight(faces[f]);
      if (reversed[f])
        a_rev += w;
      else
        a_keep += w;
    }
    // A strict comparison, so on a tie the seed's winding stays. Flipping the whole shell returns
    // the faces the walk reversed to their authored winding.
    const bool majority_flip = a_rev > a_keep;
    bool flip_shell;
    if (!is_closed(sh, j)) {
      ++report.open_components;
      closed[j] = 0;
      // keep_open undoes the walk on open shells, so every face keeps its authored winding and
      // gets flag 0.
      if (keep_open) {
        for (std::uint64_t f : sh)
          if (reversed[f]) {
            reverse(faces[f]);
            reversed[f] = 0;
          }
        flip_shell = false;
      } else {
        flip_shell = majority_flip;
      }
    } else {
      ++report.closed_components;
      closed[j] = 1;
      flip_shell = outward_flip(sh, majority_flip);
    }
    area[j] = a_keep + a_rev;
    // The flag is reversed XOR flip_shell. For example, a face that the walk reversed, in a shell
    // that is then flipped, ends with flag 0.
    for (std::uint64_t f : sh) {
      if (flip_shell) {
        reverse(faces[f]);
        flags[f] = reversed[f] ^ 1;
      } else {
        flags[f] = reversed[f];
      }
    }
  }

  // With keep_open, open shells are not matched against other shells.
  if (keep_open) return {};

  // Dominance: larger area first, closed before open, lower index first. A NaN area (only
  // possible with non-finite positions) is placed after every number to keep the order strict.
  auto& dom = scratch.dom;
  dom.resize(shell_count);
  std::iota(dom.begin(), dom.end(), std::uint64_t{0});
  std::sort(dom.begin(), dom.end(), [&](std::uint64_t p, std::uint64_t q) {
    const double ap = area[p], aq = area[q];
    const bool np = std::isnan(ap), nq = std::isnan(aq);
    if (np != nq) return nq;
    if (!np && ap != aq) return ap > aq;
    if (closed[p] != closed[q]) return closed[p] > closed[q];
    return p < q;
  });
  auto& place = scratch.place;
  place.resize(shell_count);
  // place[s] is the position of shell s in dominance order; dominates(p, q) holds when p comes
  // earlier.
  for (std::size_t k = 0; k < shell_count; ++k) place[dom[k]] = k;
  auto dominates = [&](std::uint64_t p, std::uint64_t q) { return place[p] < place[q]; };

  // Open shells are visited in dominance order, so any open shell that dominates this one already
  // has its final winding.
  for (std::uint64_t o : dom) {
    if (closed[o]) continue;
    const auto sh = shell(o);
    struct Candidate {
      std::uint64_t w, f, u;
      std::uint32_t p, q;
    };
    bool have = false;
    Candidate best{};
    for (std::uint64_t f : sh) {
      const Face c = faces[f];
      const std::uint32_t edges[3][2] = {{c[0], c[1]}, {c[1], c[2]}, {c[2], c[0]}};
      for (const auto& e : edges) {
        const std::uint32_t p = e[0], q = e[1];
        const auto inc = incident(f, p, q);
        // Only edges with three or more faces can join this shell to another shell.
        if (inc.size() < 3) continue;
        std::uint32_t a_idx;
        if (!apex(c, p, q, a_idx)) continue;
        const V3 pp = at(p);
        const V3 pq = sub(at(q), pp);
        // n1 and n2 are the normals of the planes that the edge spans with each apex.
        const V3 n1 = cross(pq, sub(at(a_idx), pp));
        for (std::uint64_t u : inc) {
          const std::uint64_t w = shell_of[u];
          // Only faces of other shells that dominate this one are considered.
          if (w == o || !dominates(w, o)) continue;
          std::uint32_t b_idx;
          if (!apex(faces[u], p, q, b_idx)) continue;
          const V3 n2 = cross(pq, sub(at(b_idx), pp));
          const double h = norm(n1) * norm(n2);
          // Both normals must be nonzero and opposed, with a sine of the angle between them of at
          // most 1e-4. That holds when the two triangles are almost coplanar with their apexes on
          // opposite sides, so the surface continues flat across the edge.
          if (!(h > 0.0 && dot(n1, n2) < 0.0 && norm(cross(n1, n2)) <= 1e-4 * h)) continue;
          // The most dominant shell wins; within one shell, the smaller (rank of f, rank of u)
          // pair wins.
          const bool better =
              !have || dominates(w, best.w) ||
              (w == best.w && std::pair(ranks[f], ranks[u]) < std::pair(ranks[best.f], ranks[best.u]));
          if (better) {
            best = {w, f, u, p, q};
            have = true;
          }
        }
      }
    }
    // If the chosen face runs p→q in the same direction as this shell's face, the two disagree,
    // and the whole open shell is reversed.
    if (have && contains(faces[best.u], best.p, best.q)) {
      for (std::uint64_t f : sh) {
        reverse(faces[f]);
        flags[f] ^= 1;
      }
    }
  }
  return {};
}

template std::expected<void, InternalFault> orient_into<double>(std::span<const std::array<double, 3>>,
                                                                std::span<Face>, const EdgeAdjacency&,
                                                                std::span<const std::uint32_t>, bool, CleanReport&,
                                                                std::vector<std::uint8_t>&, OrientScratch&);
template std::expected<void, InternalFault> orient_into<float>(std::span<const std::array<float, 3>>,
                                                               std::span<Face>, const EdgeAdjacency&,
                                                               std::span<const std::uint32_t>, bool, CleanReport&,
                                                               std::vector<std::uint8_t>&, OrientScratch&);

namespace {

// A convenience path that allocates fresh scratch storage on every call.
template <class T>
std::expected<std::vector<std::uint8_t>, InternalFault> orient_impl(std::span<const std::array<T, 3>> positions,
                                                                   std::span<Face> faces,
                                                                   const EdgeAdjacency& adjacency,
                                                                   std::span<const std::uint32_t> ranks,
                                                                   bool keep_open, CleanReport& report) {
  OrientScratch scratch;
  std::vector<std::uint8_t> flags;
  auto done = orient_into<T>(positions, faces, adjacency, ranks, keep_open, report, flags, scratch);
  if (!done) return std::unexpected(std::move(done.error()));
  return flags;
}

}  // namespace

// Walks one shell with faces_of_edge for every lookup, without the own-run cache. visited and
// reversed are indexed by face and belong to the caller.
void make_consistent(std::span<Face> faces, std::span<const std::uint64_t> shell, const EdgeAdjacency& adjacency,
                     std::span<const std::uint32_t> ranks, std::span<std::uint8_t> visited,
                     std::span<std::uint8_t> reversed) {
  std::vector<std::uint64_t> queue;
  auto incident = [&](std::uint64_t, std::uint32_t u, std::uint32_t v) { return faces_of_edge(adjacency, u, v); };
  make_consistent_with(faces, shell, incident, ranks, visited, reversed, queue);
}

// The float and double overloads without a flag always run with keep_open false.
std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<double, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              CleanReport& report) {
  return orient_impl<double>(positions, faces, adjacency, ranks, false, report);
}

std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<float, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              CleanReport& report) {
  return orient_impl<float>(positions, faces, adjacency, ranks, false, report);
}

// The only overload that passes keep_open through.
std::expected<std::vector<std::uint8_t>, InternalFault> orient(std::span<const std::array<double, 3>> positions,
                                                              std::span<Face> faces,
                                                              const EdgeAdjacency& adjacency,
                                                              std::span<const std::uint32_t> ranks,
                                                              bool keep_open_authored, CleanReport& report) {
  return orient_impl<double>(positions, faces, adjacency, ranks, keep_open_authored, report);
}

}  // namespace ql_geo::mesh_clean::orient
