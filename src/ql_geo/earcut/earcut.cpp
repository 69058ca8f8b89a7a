#include "ql_geo/earcut/earcut.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace ql_geo::earcut {

namespace {

constexpr std::int32_t kNone = -1;
// Rings of at least this many vertices are clipped with the z-order index.
constexpr std::size_t kHashFrom = 80;

// One vertex of a ring held as a circular doubly linked list; `prev_z` / `next_z` link the
// vertices of a ring in z-order while the index is in use.
struct Node {
  std::uint32_t i;  // position in the input list
  double x, y;
  std::int32_t prev = kNone, next = kNone;
  std::int32_t prev_z = kNone, next_z = kNone;
  std::uint32_t z = 0;
  bool z_set = false;
  bool steiner = false;  // a hole of one vertex: never dropped as repeated or collinear
};

// Twice the signed area of (p, q, r): positive for a left turn (counter-clockwise).
inline double cross(const Node& p, const Node& q, const Node& r) noexcept {
  return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
}
inline double cross_xy(double px, double py, double qx, double qy, double rx, double ry) noexcept {
  return (qx - px) * (ry - py) - (qy - py) * (rx - px);
}
inline int sign(double v) noexcept { return (v > 0) - (v < 0); }

// Inclusive point-in-triangle test for either winding of the triangle.
inline bool in_triangle(double ax, double ay, double bx, double by, double cx, double cy, double px,
                        double py) noexcept {
  const double d1 = cross_xy(ax, ay, bx, by, px, py);
  const double d2 = cross_xy(bx, by, cx, cy, px, py);
  const double d3 = cross_xy(cx, cy, ax, ay, px, py);
  const bool neg = d1 < 0 || d2 < 0 || d3 < 0;
  const bool pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

class Triangulator {
 public:
  Triangulator(std::span<const double> xy, std::uint64_t budget) : xy_(xy), budget_(budget) {
    nodes_.reserve(xy.size() / 2 * 3 / 2 + 16);
  }

  std::expected<std::vector<std::uint32_t>, Failure> run(std::span<const std::uint32_t> hole_starts) {
    const auto n = static_cast<std::uint32_t>(xy_.size() / 2);
    const std::uint32_t outer_end = hole_starts.empty() ? n : hole_starts[0];
    std::int32_t outer = ring(0, outer_end, true);
    if (outer == kNone || nodes_[outer].next == nodes_[outer].prev) return std::move(out_);
    if (!hole_starts.empty()) outer = eliminate_holes(hole_starts, n, outer);
    if (n >= kHashFrom) {
      double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
      double max_x = -min_x, max_y = -min_x;
      for (std::uint32_t v = 0; v < outer_end; ++v) {
        min_x = std::min(min_x, xy_[2 * v]);
        max_x = std::max(max_x, xy_[2 * v]);
        min_y = std::min(min_y, xy_[2 * v + 1]);
        max_y = std::max(max_y, xy_[2 * v + 1]);
      }
      const double size = std::max(max_x - min_x, max_y - min_y);
      hashed_ = true;
      min_x_ = min_x;
      min_y_ = min_y;
      inv_size_ = size > 0 && std::isfinite(size) ? 32767.0 / size : 0.0;
    }
    // Rings still to clip, each with the stage it is at; a stack instead of recursion, so a
    // ring split many times cannot exhaust the call stack.
    work_.push_back({outer, 0});
    while (!work_.empty()) {
      const Item item = work_.back();
      work_.pop_back();
      clip(item.ear, item.pass);
      if (over_budget_) return std::unexpected(Failure::TooMuchWork);
    }
    return std::move(out_);
  }

 private:
  struct Item {
    std::int32_t ear;
    int pass;
  };

  Node& at(std::int32_t k) noexcept { return nodes_[static_cast<std::size_t>(k)]; }

  bool spend(std::uint64_t steps = 1) noexcept {
    if (steps > budget_) {
      budget_ = 0;
      over_budget_ = true;
      return false;
    }
    budget_ -= steps;
    return true;
  }

  std::int32_t add_after(std::uint32_t i, std::int32_t last) {
    Node node;
    node.i = i;
    node.x = xy_[2 * static_cast<std::size_t>(i)];
    node.y = xy_[2 * static_cast<std::size_t>(i) + 1];
    const auto k = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(node);
    if (last == kNone) {
      at(k).prev = k;
      at(k).next = k;
    } else {
      at(k).next = at(last).next;
      at(k).prev = last;
      at(at(last).next).prev = k;
      at(last).next = k;
    }
    return k;
  }

  void remove(std::int32_t p) noexcept {
    Node& n = at(p);
    at(n.next).prev = n.prev;
    at(n.prev).next = n.next;
    if (n.prev_z != kNone) at(n.prev_z).next_z = n.next_z;
    if (n.next_z != kNone) at(n.next_z).prev_z = n.prev_z;
  }

  bool equals(std::int32_t a, std::int32_t b) noexcept { return at(a).x == at(b).x && at(a).y == at(b).y; }

  // Links vertices [begin, end) into a ring wound counter-clockwise (ccw) or clockwise; a last
  // vertex equal to the first is dropped.
  std::int32_t ring(std::uint32_t begin, std::uint32_t end, bool ccw) {
    double area = 0;
    for (std::uint32_t v = begin, w = end - 1; v < end; w = v++)
      area += xy_[2 * w] * xy_[2 * v + 1] - xy_[2 * v] * xy_[2 * w + 1];
    std::int32_t last = kNone;
    if (ccw == (area > 0)) {
      for (std::uint32_t v = begin; v < end; ++v) last = add_after(v, last);
    } else {
      for (std::uint32_t v = end; v-- > begin;) last = add_after(v, last);
    }
    if (last != kNone && equals(last, at(last).next)) {
      const std::int32_t next = at(last).next;
      remove(last);
      last = next;
    }
    return last;
  }

  // Drops repeated and collinear vertices between start and end; returns a vertex still in
  // the ring.
  std::int32_t filter(std::int32_t start, std::int32_t end = kNone) {
    if (start == kNone) return start;
    if (end == kNone) end = start;
    std::int32_t p = start;
    bool again;
    do {
      if (!spend()) return end;
      again = false;
      if (!at(p).steiner && (equals(p, at(p).next) || cross(at(at(p).prev), at(p), at(at(p).next)) == 0)) {
        remove(p);
        p = end = at(p).prev;
        if (p == at(p).next) break;
        again = true;
      } else {
        p = at(p).next;
      }
    } while (again || p != end);
    return end;
  }

  // Clipped ears always turn left; a triangle cut from a self-intersecting ring may not, and is
  // turned so that every triangle given out is counter-clockwise.
  void emit(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (cross(at(a), at(b), at(c)) < 0) std::swap(b, c);
    out_.push_back(at(a).i);
    out_.push_back(at(b).i);
    out_.push_back(at(c).i);
  }

  // --- ears -------------------------------------------------------------------------------

  bool blocks(std::int32_t p, const Node& a, const Node& b, const Node& c) noexcept {
    const Node& n = at(p);
    return in_triangle(a.x, a.y, b.x, b.y, c.x, c.y, n.x, n.y) && cross(at(n.prev), n, at(n.next)) <= 0;
  }

  bool is_ear(std::int32_t ear) {
    const Node& a = at(at(ear).prev);
    const Node& b = at(ear);
    const Node& c = at(at(ear).next);
    if (cross(a, b, c) <= 0) return false;  // reflex or flat
    for (std::int32_t p = at(b.next).next; p != b.prev; p = at(p).next) {
      if (!spend()) return false;
      if (blocks(p, a, b, c)) return false;
    }
    return true;
  }

  bool is_ear_hashed(std::int32_t ear) {
    const std::int32_t ia = at(ear).prev, ic = at(ear).next;
    const Node& a = at(ia);
    const Node& b = at(ear);
    const Node& c = at(ic);
    if (cross(a, b, c) <= 0) return false;
    const double min_x = std::min({a.x, b.x, c.x}), min_y = std::min({a.y, b.y, c.y});
    const double max_x = std::max({a.x, b.x, c.x}), max_y = std::max({a.y, b.y, c.y});
    const std::uint32_t min_z = z_order(min_x, min_y), max_z = z_order(max_x, max_y);
    std::int32_t p = b.prev_z, n = b.next_z;
    while (p != kNone && at(p).z >= min_z && n != kNone && at(n).z <= max_z) {
      if (!spend(2)) return false;
      if (p != ia && p != ic && blocks(p, a, b, c)) return false;
      p = at(p).prev_z;
      if (n != ia && n != ic && blocks(n, a, b, c)) return false;
      n = at(n).next_z;
    }
    for (; p != kNone && at(p).z >= min_z; p = at(p).prev_z) {
      if (!spend()) return false;
      if (p != ia && p != ic && blocks(p, a, b, c)) return false;
    }
    for (; n != kNone && at(n).z <= max_z; n = at(n).next_z) {
      if (!spend()) return false;
      if (n != ia && n != ic && blocks(n, a, b, c)) return false;
    }
    return true;
  }

  void clip(std::int32_t ear, int pass) {
    if (ear == kNone) return;
    if (pass == 0 && hashed_) index_curve(ear);
    std::int32_t stop = ear;
    while (at(ear).prev != at(ear).next) {
      if (over_budget_) return;
      const std::int32_t prev = at(ear).prev, next = at(ear).next;
      if (hashed_ ? is_ear_hashed(ear) : is_ear(ear)) {
        emit(prev, ear, next);
        remove(ear);
        ear = at(next).next;
        stop = ear;
        continue;
      }
      ear = next;
      if (ear == stop) {
        // A whole round without an ear: clean the ring, then cut local self-intersections,
        // then split it in two.
        if (pass == 0) {
          work_.push_back({filter(ear), 1});
        } else if (pass == 1) {
          work_.push_back({cure_local_intersections(filter(ear)), 2});
        } else {
          split(ear);
        }
        return;
      }
    }
  }

  // --- z-order index ----------------------------------------------------------------------

  std::uint32_t z_order(double x, double y) const noexcept {
    auto cell = [&](double v, double lo) -> std::uint32_t {
      const double c = (v - lo) * inv_size_;
      if (!(c > 0)) return 0;
      if (c >= 32767.0) return 32767;
      return static_cast<std::uint32_t>(c);
    };
    std::uint32_t ux = cell(x, min_x_), uy = cell(y, min_y_);
    ux = (ux | (ux << 8)) & 0x00FF00FFu;
    ux = (ux | (ux << 4)) & 0x0F0F0F0Fu;
    ux = (ux | (ux << 2)) & 0x33333333u;
    ux = (ux | (ux << 1)) & 0x55555555u;
    uy = (uy | (uy << 8)) & 0x00FF00FFu;
    uy = (uy | (uy << 4)) & 0x0F0F0F0Fu;
    uy = (uy | (uy << 2)) & 0x33333333u;
    uy = (uy | (uy << 1)) & 0x55555555u;
    return ux | (uy << 1);
  }

  void index_curve(std::int32_t start) {
    std::int32_t p = start;
    do {
      Node& n = at(p);
      if (!n.z_set) {
        n.z = z_order(n.x, n.y);
        n.z_set = true;
      }
      n.prev_z = n.prev;
      n.next_z = n.next;
      p = n.next;
    } while (p != start);
    at(at(p).prev_z).next_z = kNone;
    at(p).prev_z = kNone;
    sort_by_z(p);
  }

  // Bottom-up merge sort of the z-links (stable, so equal z keep ring order).
  void sort_by_z(std::int32_t list) {
    std::size_t in_size = 1;
    std::size_t merges;
    do {
      std::int32_t p = list, tail = kNone;
      list = kNone;
      merges = 0;
      while (p != kNone) {
        ++merges;
        std::int32_t q = p;
        std::size_t p_size = 0;
        for (std::size_t k = 0; k < in_size && q != kNone; ++k) {
          ++p_size;
          q = at(q).next_z;
        }
        std::size_t q_size = in_size;
        while (p_size > 0 || (q_size > 0 && q != kNone)) {
          std::int32_t e;
          if (p_size != 0 && (q_size == 0 || q == kNone || at(p).z <= at(q).z)) {
            e = p;
            p = at(p).next_z;
            --p_size;
          } else {
            e = q;
            q = at(q).next_z;
            --q_size;
          }
          if (tail != kNone)
            at(tail).next_z = e;
          else
            list = e;
          at(e).prev_z = tail;
          tail = e;
        }
        p = q;
      }
      at(tail).next_z = kNone;
      in_size *= 2;
    } while (merges > 1);
  }

  // --- intersections and diagonals --------------------------------------------------------

  static bool on_segment(const Node& p, const Node& q, const Node& r) noexcept {
    return q.x <= std::max(p.x, r.x) && q.x >= std::min(p.x, r.x) && q.y <= std::max(p.y, r.y) &&
           q.y >= std::min(p.y, r.y);
  }

  static bool intersects(const Node& p1, const Node& q1, const Node& p2, const Node& q2) noexcept {
    const int o1 = sign(cross(p1, q1, p2));
    const int o2 = sign(cross(p1, q1, q2));
    const int o3 = sign(cross(p2, q2, p1));
    const int o4 = sign(cross(p2, q2, q1));
    if (o1 != o2 && o3 != o4) return true;
    if (o1 == 0 && on_segment(p1, p2, q1)) return true;
    if (o2 == 0 && on_segment(p1, q2, q1)) return true;
    if (o3 == 0 && on_segment(p2, p1, q2)) return true;
    if (o4 == 0 && on_segment(p2, q1, q2)) return true;
    return false;
  }

  bool locally_inside(std::int32_t ia, std::int32_t ib) noexcept {
    const Node& a = at(ia);
    const Node& b = at(ib);
    if (cross(at(a.prev), a, at(a.next)) > 0) return cross(a, b, at(a.next)) <= 0 && cross(a, at(a.prev), b) <= 0;
    return cross(a, b, at(a.prev)) > 0 || cross(a, at(a.next), b) > 0;
  }

  bool middle_inside(std::int32_t ia, std::int32_t ib) {
    const double px = (at(ia).x + at(ib).x) / 2, py = (at(ia).y + at(ib).y) / 2;
    bool inside = false;
    std::int32_t p = ia;
    do {
      if (!spend()) return false;
      const Node& n = at(p);
      const Node& m = at(n.next);
      if ((n.y > py) != (m.y > py) && m.y != n.y && px < (m.x - n.x) * (py - n.y) / (m.y - n.y) + n.x)
        inside = !inside;
      p = n.next;
    } while (p != ia);
    return inside;
  }

  bool intersects_ring(std::int32_t ia, std::int32_t ib) {
    const Node& a = at(ia);
    const Node& b = at(ib);
    std::int32_t p = ia;
    do {
      if (!spend()) return true;
      const Node& n = at(p);
      const Node& m = at(n.next);
      if (n.i != a.i && m.i != a.i && n.i != b.i && m.i != b.i && intersects(n, m, a, b)) return true;
      p = n.next;
    } while (p != ia);
    return false;
  }

  bool valid_diagonal(std::int32_t ia, std::int32_t ib) {
    const Node& a = at(ia);
    const Node& b = at(ib);
    if (at(a.next).i == b.i || at(a.prev).i == b.i || intersects_ring(ia, ib)) return false;
    if (locally_inside(ia, ib) && locally_inside(ib, ia) && middle_inside(ia, ib) &&
        (cross(at(a.prev), a, at(b.prev)) != 0 || cross(a, at(b.prev), b) != 0))
      return true;
    // A zero-length diagonal between two reflex corners at one point.
    return equals(ia, ib) && cross(at(a.prev), a, at(a.next)) < 0 && cross(at(b.prev), b, at(b.next)) < 0;
  }

  // Joins a and b by a diagonal, splitting the ring in two; returns a vertex of the second.
  std::int32_t split_ring(std::int32_t a, std::int32_t b) {
    Node a_copy = at(a), b_copy = at(b);
    a_copy.prev_z = a_copy.next_z = kNone;
    b_copy.prev_z = b_copy.next_z = kNone;
    const auto a2 = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(a_copy);
    const auto b2 = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(b_copy);
    const std::int32_t an = at(a).next, bp = at(b).prev;
    at(a).next = b;
    at(b).prev = a;
    at(a2).next = an;
    at(an).prev = a2;
    at(b2).next = a2;
    at(a2).prev = b2;
    at(bp).next = b2;
    at(b2).prev = bp;
    return b2;
  }

  std::int32_t cure_local_intersections(std::int32_t start) {
    if (start == kNone) return start;
    std::int32_t p = start;
    do {
      if (!spend()) return start;
      const std::int32_t a = at(p).prev, b = at(at(p).next).next;
      if (!equals(a, b) && intersects(at(a), at(p), at(at(p).next), at(b)) && locally_inside(a, b) &&
          locally_inside(b, a)) {
        emit(a, p, b);
        remove(at(p).next);
        remove(p);
        p = start = b;
      }
      p = at(p).next;
    } while (p != start);
    return filter(p);
  }

  void split(std::int32_t start) {
    std::int32_t a = start;
    do {
      for (std::int32_t b = at(at(a).next).next; b != at(a).prev; b = at(b).next) {
        if (over_budget_) return;
        if (at(a).i != at(b).i && valid_diagonal(a, b)) {
          std::int32_t c = split_ring(a, b);
          a = filter(a, at(a).next);
          c = filter(c, at(c).next);
          work_.push_back({c, 0});
          work_.push_back({a, 0});
          return;
        }
      }
      a = at(a).next;
    } while (a != start);
    // No valid diagonal: what is left is not a polygon; it gives no more triangles.
  }

  // --- holes ------------------------------------------------------------------------------

  std::int32_t leftmost(std::int32_t start) noexcept {
    std::int32_t p = start, best = start;
    do {
      if (at(p).x < at(best).x || (at(p).x == at(best).x && at(p).y < at(best).y)) best = p;
      p = at(p).next;
    } while (p != start);
    return best;
  }

  std::int32_t eliminate_holes(std::span<const std::uint32_t> starts, std::uint32_t n, std::int32_t outer) {
    std::vector<std::int32_t> queue;
    queue.reserve(starts.size());
    for (std::size_t h = 0; h < starts.size(); ++h) {
      const std::uint32_t begin = starts[h];
      const std::uint32_t end = h + 1 < starts.size() ? starts[h + 1] : n;
      const std::int32_t list = ring(begin, end, false);
      if (list == kNone) continue;
      if (list == at(list).next) at(list).steiner = true;
      queue.push_back(leftmost(list));
    }
    std::stable_sort(queue.begin(), queue.end(), [&](std::int32_t a, std::int32_t b) {
      return at(a).x < at(b).x || (at(a).x == at(b).x && at(a).y < at(b).y);
    });
    for (const std::int32_t hole : queue) {
      outer = eliminate_hole(hole, outer);
      if (over_budget_) break;
    }
    return outer;
  }

  std::int32_t eliminate_hole(std::int32_t hole, std::int32_t outer) {
    const std::int32_t bridge = find_bridge(hole, outer);
    if (bridge == kNone) return outer;
    const std::int32_t bridge_reverse = split_ring(bridge, hole);
    filter(bridge_reverse, at(bridge_reverse).next);
    return filter(bridge, at(bridge).next);
  }

  bool sector_contains_sector(std::int32_t m, std::int32_t p) noexcept {
    return cross(at(at(m).prev), at(m), at(at(p).prev)) > 0 && cross(at(at(p).next), at(m), at(at(m).next)) > 0;
  }

  // The outer-ring vertex that the hole's leftmost vertex can see to its left.
  std::int32_t find_bridge(std::int32_t hole, std::int32_t outer) {
    const double hx = at(hole).x, hy = at(hole).y;
    double qx = -std::numeric_limits<double>::infinity();
    std::int32_t m = kNone;
    std::int32_t p = outer;
    // The nearest edge to the left that the horizontal ray through the hole point crosses.
    do {
      if (!spend()) return kNone;
      const Node& n = at(p);
      const Node& nx = at(n.next);
      if (hy <= n.y && hy >= nx.y && nx.y != n.y) {
        const double x = n.x + (hy - n.y) * (nx.x - n.x) / (nx.y - n.y);
        if (x <= hx && x > qx) {
          qx = x;
          m = n.x < nx.x ? p : n.next;
          if (x == hx) return m;  // the hole touches the edge
        }
      }
      p = n.next;
    } while (p != outer);
    if (m == kNone) return kNone;
    // Vertices inside the triangle (hole point, crossing, edge end) would hide the edge end;
    // take the one at the smallest angle to the ray instead.
    const std::int32_t stop = m;
    const double mx = at(m).x, my = at(m).y;
    double tan_min = std::numeric_limits<double>::infinity();
    p = m;
    do {
      if (!spend()) return kNone;
      const Node& n = at(p);
      if (hx >= n.x && n.x >= mx && hx != n.x &&
          in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, n.x, n.y)) {
        const double t = std::abs(hy - n.y) / (hx - n.x);
        if (locally_inside(p, hole) &&
            (t < tan_min || (t == tan_min && (n.x > at(m).x || (n.x == at(m).x && sector_contains_sector(m, p)))))) {
          m = p;
          tan_min = t;
        }
      }
      p = n.next;
    } while (p != stop);
    return m;
  }

  std::span<const double> xy_;
  std::uint64_t budget_;
  bool over_budget_ = false;
  bool hashed_ = false;
  double min_x_ = 0, min_y_ = 0, inv_size_ = 0;
  std::vector<Node> nodes_;
  std::vector<Item> work_;
  std::vector<std::uint32_t> out_;
};

}  // namespace

std::expected<std::vector<std::uint32_t>, Failure> triangulate(std::span<const double> xy,
                                                               std::span<const std::uint32_t> hole_starts) {
  if (xy.size() % 2 != 0 || xy.size() / 2 > std::numeric_limits<std::int32_t>::max() / 4)
    return std::unexpected(Failure::BadLayout);
  const auto n = static_cast<std::uint32_t>(xy.size() / 2);
  std::uint32_t previous = 0;
  for (const std::uint32_t s : hole_starts) {
    if (s == 0 || s < previous || s > n) return std::unexpected(Failure::BadLayout);
    previous = s;
  }
  if (n < 3) return std::vector<std::uint32_t>{};
  // Ordinary rings need a few hundred steps per vertex; the budget leaves room for far worse
  // and still bounds a hostile ring to about a second.
  const std::uint64_t budget = 50'000'000ull + 4'000ull * n;
  return Triangulator(xy, budget).run(hole_starts);
}

}  // namespace ql_geo::earcut
