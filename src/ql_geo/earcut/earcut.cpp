#include "ql_geo/earcut/earcut.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <utility>

namespace ql_geo::earcut {

namespace {

constexpr std::int32_t kNone = -1;
// Rings of at least this many vertices are clipped with the z-order index.
constexpr std::size_t kHashFrom = 80;
// Work is counted in steps, a step being one vertex or edge looked at. Splitting a ring along a
// diagonal is the stage that rings crossing themselves reach again and again, at a cost that
// grows with the cube of their size; a simple ring rarely reaches it. It has its own budget of
// kSplitBase + kSplitPerVertexLog n ceil(log2 n) steps. Everything else (bridging holes, ear
// tests, cleaning) is at most quadratic for any ring and has kWorkBase + kWorkPerVertexSquared n²
// steps.
constexpr std::uint64_t kSplitBase = 1'000'000;
constexpr std::uint64_t kSplitPerVertexLog = 48;
constexpr std::uint64_t kWorkBase = 50'000'000;
constexpr std::uint64_t kWorkPerVertexSquared = 16;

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
  bool gone = false;     // removed from its ring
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

// A set of positions 0 .. n-1 that answers "the first member at or after i" in a few word
// scans: one bit per position, and above each level of words a level with one bit per word.
class PositionSet {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void reset(std::size_t n, bool all) {
    levels_.clear();
    std::size_t count = n;
    do {
      const std::size_t words = (count + 63) / 64;
      levels_.emplace_back(words, 0);
      count = words;
    } while (count > 1);
    if (all)
      for (std::size_t i = 0; i < n; ++i) insert(i);
  }

  void insert(std::size_t i) noexcept {
    for (auto& level : levels_) {
      std::uint64_t& w = level[i >> 6];
      const bool was_empty = w == 0;
      w |= std::uint64_t{1} << (i & 63);
      if (!was_empty) return;
      i >>= 6;
    }
  }

  void erase(std::size_t i) noexcept {
    for (auto& level : levels_) {
      std::uint64_t& w = level[i >> 6];
      w &= ~(std::uint64_t{1} << (i & 63));
      if (w != 0) return;
      i >>= 6;
    }
  }

  // The first member at or after i, or kNone.
  std::size_t next(std::size_t i) const noexcept {
    std::size_t level = 0;
    // Up while the rest of the word holding i is empty.
    for (;;) {
      if (level == levels_.size()) return kNone;
      const auto& words = levels_[level];
      if ((i >> 6) >= words.size()) return kNone;
      const std::uint64_t w = words[i >> 6] & (~std::uint64_t{0} << (i & 63));
      if (w != 0) {
        i = (i & ~std::size_t{63}) + static_cast<std::size_t>(std::countr_zero(w));
        break;
      }
      i = (i >> 6) + 1;
      ++level;
    }
    // Down along the first members.
    while (level-- > 0) {
      const std::uint64_t w = levels_[level][i];
      i = (i << 6) + static_cast<std::size_t>(std::countr_zero(w));
    }
    return i;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;
};

class Triangulator {
 public:
  Triangulator(std::span<const double> xy, std::uint64_t budget, std::uint64_t split_budget)
      : xy_(xy), budget_(budget), split_budget_(split_budget) {
    nodes_.reserve(xy.size() / 2 * 3 / 2 + 16);
  }

  std::uint64_t steps() const noexcept { return spent_; }
  std::uint64_t split_steps() const noexcept { return split_spent_; }

  std::expected<std::vector<std::uint32_t>, Failure> run(std::span<const std::uint32_t> hole_starts) {
    const auto n = static_cast<std::uint32_t>(xy_.size() / 2);
    const std::uint32_t outer_end = hole_starts.empty() ? n : hole_starts[0];
    std::int32_t outer = ring(0, outer_end, true);
    if (outer == kNone || nodes_[outer].next == nodes_[outer].prev) return std::move(out_);
    if (!hole_starts.empty()) outer = eliminate_holes(hole_starts, n, outer);
    grid_on_ = false;
    if (over_budget_) return std::unexpected(Failure::TooMuchWork);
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
      if (over_budget_) return std::unexpected(over_split_budget_ ? Failure::TooMuchSplitting : Failure::TooMuchWork);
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
      spent_ += budget_;
      budget_ = 0;
      over_budget_ = true;
      return false;
    }
    budget_ -= steps;
    spent_ += steps;
    return true;
  }

  // A step of the search for a diagonal to split along.
  bool spend_split() noexcept {
    if (split_budget_ == 0) {
      over_split_budget_ = true;
      over_budget_ = true;
      return false;
    }
    --split_budget_;
    ++split_spent_;
    return spend();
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

  void remove(std::int32_t p) {
    Node& n = at(p);
    // The cleaning steps may be handed a vertex already removed and remove it again, which links
    // removed vertices back in: from then on only the plain walks see the ring as it is.
    if (n.gone) {
      grid_on_ = false;
      cache_stop();
    }
    at(n.next).prev = n.prev;
    at(n.prev).next = n.next;
    if (n.prev_z != kNone) at(n.prev_z).next_z = n.next_z;
    if (n.next_z != kNone) at(n.next_z).prev_z = n.prev_z;
    n.gone = true;
    if (grid_on_) {
      grid_add_edge(n.prev);
      if (static_cast<std::size_t>(p) < labels_.size() && labelled_[static_cast<std::size_t>(p)])
        candidates_.erase({label(p), p});
      candidate(n.prev);
      candidate(n.next);
    }
    if (cache_on_) cache_removed(p);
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
      } else if (grid_on_) {
        p = next_to_clean(p, end);
      } else {
        p = at(p).next;
      }
    } while (again || p != end);
    return end;
  }

  // --- cleaning while holes are bridged -------------------------------------------------------
  //
  // After a removal the cleaning walk goes once round the whole ring, which costs holes × vertices
  // over all bridges. A vertex can become repeated or collinear only when one of its neighbours
  // changes; those vertices are kept as candidates in ring order (labels that grow along the ring,
  // compared modulo 2^64 from the walk's position), and the walk goes from one candidate to the
  // next, passing over the others as it would pass over them.

  std::uint64_t label(std::int32_t p) const noexcept { return labels_[static_cast<std::size_t>(p)]; }

  void candidate(std::int32_t p) {
    if (static_cast<std::size_t>(p) >= labels_.size() || !labelled_[static_cast<std::size_t>(p)] || at(p).gone) return;
    candidates_.insert({label(p), p});
  }

  // Where the walk from the clean vertex p goes next: the first candidate after it, or `end` when
  // the walk reaches end first.
  std::int32_t next_to_clean(std::int32_t p, std::int32_t end) {
    spend();
    candidates_.erase({label(p), p});
    if (candidates_.empty()) return end;
    auto it = candidates_.upper_bound({label(p), std::numeric_limits<std::int32_t>::max()});
    if (it == candidates_.end()) it = candidates_.begin();
    const std::uint64_t to_q = it->first - label(p), to_end = label(end) - label(p);
    if (end != p && to_end <= to_q) return end;
    return it->second;
  }

  // Labels from `start` once round the ring, evenly spaced; every vertex a candidate.
  void relabel(std::int32_t start) {
    std::size_t n = 0;
    std::int32_t p = start;
    do {
      ++n;
      p = at(p).next;
    } while (p != start);
    spend(n);
    if (labels_.size() < nodes_.size()) {
      labels_.resize(nodes_.size(), 0);
      labelled_.resize(nodes_.size(), 0);
    }
    const std::uint64_t gap = std::numeric_limits<std::uint64_t>::max() / (n + 1);
    candidates_.clear();
    std::uint64_t at_label = 0;
    p = start;
    do {
      labels_[static_cast<std::size_t>(p)] = at_label;
      labelled_[static_cast<std::size_t>(p)] = 1;
      candidates_.insert({at_label, p});
      at_label += gap;
      p = at(p).next;
    } while (p != start);
  }

  // Labels for the vertices that joined the ring after `a` (a hole and the bridge's two copies),
  // between a's label and its old neighbour's; all of them candidates, and a too.
  void label_joined(std::int32_t a) {
    if (labels_.size() < nodes_.size()) {
      labels_.resize(nodes_.size(), 0);
      labelled_.resize(nodes_.size(), 0);
    }
    std::size_t count = 0;
    std::int32_t q = at(a).next;
    for (; !labelled_[static_cast<std::size_t>(q)]; q = at(q).next) ++count;
    spend(count + 1);
    const std::uint64_t gap = label(q) - label(a);
    if (gap / (count + 1) < 2) {
      relabel(a);
      return;
    }
    const std::uint64_t step = gap / (count + 1);
    std::uint64_t at_label = label(a);
    for (std::int32_t p = at(a).next; p != q; p = at(p).next) {
      at_label += step;
      labels_[static_cast<std::size_t>(p)] = at_label;
      labelled_[static_cast<std::size_t>(p)] = 1;
      candidates_.insert({at_label, p});
    }
    candidate(a);
    candidate(q);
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
    witness_ = kNone;
    if (cross(a, b, c) <= 0) return false;  // reflex or flat
    for (std::int32_t p = at(b.next).next; p != b.prev; p = at(p).next) {
      if (!spend()) return false;
      if (blocks(p, a, b, c)) return blocked_by(p);
    }
    return true;
  }

  bool blocked_by(std::int32_t p) noexcept {
    witness_ = p;
    return false;
  }

  bool is_ear_hashed(std::int32_t ear) {
    const std::int32_t ia = at(ear).prev, ic = at(ear).next;
    const Node& a = at(ia);
    const Node& b = at(ear);
    const Node& c = at(ic);
    witness_ = kNone;
    if (cross(a, b, c) <= 0) return false;
    const double min_x = std::min({a.x, b.x, c.x}), min_y = std::min({a.y, b.y, c.y});
    const double max_x = std::max({a.x, b.x, c.x}), max_y = std::max({a.y, b.y, c.y});
    const std::uint32_t min_z = z_order(min_x, min_y), max_z = z_order(max_x, max_y);
    std::int32_t p = b.prev_z, n = b.next_z;
    while (p != kNone && at(p).z >= min_z && n != kNone && at(n).z <= max_z) {
      if (!spend(2)) return false;
      if (p != ia && p != ic && blocks(p, a, b, c)) return blocked_by(p);
      p = at(p).prev_z;
      if (n != ia && n != ic && blocks(n, a, b, c)) return blocked_by(n);
      n = at(n).next_z;
    }
    for (; p != kNone && at(p).z >= min_z; p = at(p).prev_z) {
      if (!spend()) return false;
      if (p != ia && p != ic && blocks(p, a, b, c)) return blocked_by(p);
    }
    for (; n != kNone && at(n).z <= max_z; n = at(n).next_z) {
      if (!spend()) return false;
      if (n != ia && n != ic && blocks(n, a, b, c)) return blocked_by(n);
    }
    return true;
  }

  void clip(std::int32_t ear, int pass) {
    if (ear == kNone) return;
    if (pass == 0 && hashed_) index_curve(ear);
    if (hashed_ && !cache_started_) cache_start(ear);
    std::int32_t stop = ear;
    while (at(ear).prev != at(ear).next) {
      if (over_budget_) return;
      if (cache_on_) {
        // Vertices known not to be ears are passed over as the walk would pass them; when none
        // is left before the walk comes back to its start, the round ends there.
        const std::int32_t v = next_unsettled(ear, stop);
        if (!spend()) return;
        if (v == kNone) {
          round_ended(stop, pass);
          return;
        }
        ear = v;
      }
      const std::int32_t prev = at(ear).prev, next = at(ear).next;
      if (hashed_ ? is_ear_hashed(ear) : is_ear(ear)) {
        emit(prev, ear, next);
        remove(ear);
        ear = at(next).next;
        stop = ear;
        continue;
      }
      if (cache_on_) settle(ear);
      ear = next;
      if (ear == stop) {
        round_ended(ear, pass);
        return;
      }
    }
  }

  // A whole round without an ear: clean the ring, then cut local self-intersections, then split
  // it in two.
  void round_ended(std::int32_t ear, int pass) {
    if (pass == 0) {
      work_.push_back({filter(ear), 1});
    } else if (pass == 1) {
      work_.push_back({cure_local_intersections(filter(ear)), 2});
    } else {
      split(ear);
    }
  }

  // --- vertices known not to be ears --------------------------------------------------------
  //
  // While one ring is clipped (until it is first split), a vertex found not to be an ear keeps
  // that answer as long as its two neighbours stay and, when a vertex inside its triangle
  // blocked it, that vertex stays and stays reflex or flat: nothing else enters the answer. The
  // walk passes such vertices over instead of testing them again; the unsettled ones are kept in
  // ring order (ranks given when the clipping starts, kept by removals).

  struct Settled {
    std::int32_t prev = kNone, next = kNone;
    std::int32_t witness = kNone;  // the blocking vertex; none when the vertex is reflex or flat
  };
  struct Dependent {
    std::int32_t vertex;
    std::int32_t next;  // the witness's next dependent entry
  };

  void cache_start(std::int32_t start) {
    cache_started_ = true;
    cache_on_ = true;
    rank_.assign(nodes_.size(), 0);
    by_rank_.clear();
    std::int32_t p = start;
    do {
      if (at(p).gone) {  // a removed vertex joined back in: only the plain walk sees this ring right
        cache_on_ = false;
        return;
      }
      rank_[static_cast<std::size_t>(p)] = static_cast<std::uint32_t>(by_rank_.size());
      by_rank_.push_back(p);
      p = at(p).next;
    } while (p != start);
    settled_.assign(nodes_.size(), Settled{});
    is_settled_.assign(nodes_.size(), 0);
    dependents_head_.assign(nodes_.size(), kNone);
    dependents_.clear();
    unsettled_.reset(by_rank_.size(), true);
    spend(by_rank_.size());
  }

  void cache_stop() noexcept { cache_on_ = false; }

  // The first unsettled vertex from `ear` on, before the walk reaches `stop` again (a whole
  // round when ear is stop); none when there is none.
  std::int32_t next_unsettled(std::int32_t ear, std::int32_t stop) const noexcept {
    const std::size_t re = rank_[static_cast<std::size_t>(ear)], rs = rank_[static_cast<std::size_t>(stop)];
    std::size_t v = unsettled_.next(re);
    if (re < rs) return v < rs ? by_rank_[v] : kNone;  // kNone is above every rank
    if (v != PositionSet::kNone) return by_rank_[v];
    // Past the last rank the walk goes on from the first, up to the stop.
    v = unsettled_.next(0);
    return v < rs ? by_rank_[v] : kNone;
  }

  void unsettle(std::int32_t v) {
    const auto k = static_cast<std::size_t>(v);
    if (at(v).gone) return;
    if (is_settled_[k]) {
      is_settled_[k] = 0;
      unsettled_.insert(rank_[k]);
    }
  }

  // Records that `ear`, just tested, is not an ear, with the vertex that blocked it (if any).
  void settle(std::int32_t ear) {
    const auto k = static_cast<std::size_t>(ear);
    settled_[k] = Settled{at(ear).prev, at(ear).next, witness_};
    is_settled_[k] = 1;
    unsettled_.erase(rank_[k]);
    if (witness_ != kNone) {
      const auto w = static_cast<std::size_t>(witness_);
      dependents_.push_back({ear, dependents_head_[w]});
      dependents_head_[w] = static_cast<std::int32_t>(dependents_.size() - 1);
    }
  }

  // The vertices that `w` blocked are tested again.
  void release_dependents(std::int32_t w) {
    const auto k = static_cast<std::size_t>(w);
    for (std::int32_t e = dependents_head_[k]; e != kNone; e = dependents_[static_cast<std::size_t>(e)].next) {
      if (!spend()) return;
      const std::int32_t v = dependents_[static_cast<std::size_t>(e)].vertex;
      if (is_settled_[static_cast<std::size_t>(v)] && settled_[static_cast<std::size_t>(v)].witness == w) unsettle(v);
    }
    dependents_head_[k] = kNone;
  }

  void cache_removed(std::int32_t p) {
    const auto k = static_cast<std::size_t>(p);
    if (k >= rank_.size()) return;
    if (!is_settled_[k]) unsettled_.erase(rank_[k]);
    is_settled_[k] = 1;
    release_dependents(p);
    // Both neighbours have a new neighbour: their own answers and their reflex state may change.
    for (const std::int32_t q : {at(p).prev, at(p).next}) {
      unsettle(q);
      if (cross(at(at(q).prev), at(q), at(at(q).next)) > 0) release_dependents(q);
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
      if (!spend_split()) return false;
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
      if (!spend_split()) return true;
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
    // Two rings from here on: the answers kept for the one ring no longer hold. A removed vertex
    // joined back into a ring is seen as it is only by the plain walks.
    cache_stop();
    if (at(a).gone || at(b).gone) grid_on_ = false;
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
    if (queue.size() >= kGridFromHoles) grid_start(outer);
    for (const std::int32_t hole : queue) {
      outer = eliminate_hole(hole, outer);
      if (over_budget_) break;
    }
    return outer;
  }

  std::int32_t eliminate_hole(std::int32_t hole, std::int32_t outer) {
    const std::int32_t bridge = find_bridge(hole, outer);
    if (bridge == kNone) return outer;
    if (grid_on_) grid_add_ring(hole);
    const std::int32_t bridge_reverse = split_ring(bridge, hole);
    if (grid_on_) {
      // The bridge, its way back and the two copies at its ends.
      const std::int32_t bridge_copy = bridge_reverse - 1;
      grid_add_point(bridge_copy);
      grid_add_point(bridge_reverse);
      grid_add_edge(bridge);
      grid_add_edge(bridge_copy);
      grid_add_edge(bridge_reverse);
      grid_add_edge(at(bridge_reverse).prev);
      label_joined(bridge);
    }
    filter(bridge_reverse, at(bridge_reverse).next);
    return filter(bridge, at(bridge).next);
  }

  bool sector_contains_sector(std::int32_t m, std::int32_t p) noexcept {
    return cross(at(at(m).prev), at(m), at(at(p).prev)) > 0 && cross(at(at(p).next), at(m), at(at(m).next)) > 0;
  }

  // The edge of the outer ring that the horizontal ray from the hole point to its left meets
  // first: the edge vertex to bridge to, the crossing's x, and whether the ray meets it at the
  // hole point itself (then that vertex is the bridge).
  struct RayHit {
    std::int32_t m = kNone;
    double qx = -std::numeric_limits<double>::infinity();
    bool at_point = false;
  };

  // The nearest edge to the left that the ray crosses, the first such edge in ring order from
  // `outer` among equals.
  RayHit ray_hit_scan(double hx, double hy, std::int32_t outer) {
    RayHit hit;
    std::int32_t p = outer;
    do {
      if (!spend()) return {};
      const Node& n = at(p);
      const Node& nx = at(n.next);
      if (hy <= n.y && hy >= nx.y && nx.y != n.y) {
        const double x = n.x + (hy - n.y) * (nx.x - n.x) / (nx.y - n.y);
        if (x <= hx && x > hit.qx) {
          hit.qx = x;
          hit.m = n.x < nx.x ? p : n.next;
          if (x == hx) {  // the hole touches the edge
            hit.at_point = true;
            return hit;
          }
        }
      }
      p = n.next;
    } while (p != outer);
    return hit;
  }

  // Vertices inside the triangle (hole point, crossing, edge end) would hide the edge end; the
  // one at the smallest angle to the ray is taken instead, ties settled in ring order from m.
  std::int32_t hidden_vertex_scan(std::int32_t hole, std::int32_t m, double qx) {
    const double hx = at(hole).x, hy = at(hole).y;
    const std::int32_t stop = m;
    const double mx = at(m).x, my = at(m).y;
    double tan_min = std::numeric_limits<double>::infinity();
    std::int32_t p = m;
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

  // The outer-ring vertex that the hole's leftmost vertex can see to its left.
  std::int32_t find_bridge(std::int32_t hole, std::int32_t outer) {
    const double hx = at(hole).x, hy = at(hole).y;
    // A walk from a removed vertex starts on an edge no longer in the ring: only the walk gives
    // its answer.
    const bool grid = grid_on_ && !at(outer).gone;
    RayHit hit;
    if (!grid || !ray_hit_grid(hx, hy, outer, hit)) hit = ray_hit_scan(hx, hy, outer);
    if (over_budget_ || hit.m == kNone || hit.at_point) return hit.m;
    std::int32_t m = kNone;
    if (grid && !at(hit.m).gone && hidden_vertex_grid(hole, hit.m, hit.qx, m)) return m;
    return hidden_vertex_scan(hole, hit.m, hit.qx);
  }

  // --- a grid of the outer ring's edges and vertices while holes are bridged ----------------
  //
  // Each hole's bridge needs the nearest edge its ray meets and the vertices inside one
  // triangle; walking the whole ring for each hole costs holes × vertices. The grid answers both
  // from the cells near the hole instead. Its answers are those of the walks: a walk breaks ties
  // by ring order, which the grid does not keep, so a tie the grid cannot settle goes to the walk.

  static constexpr std::size_t kGridFromHoles = 8;
  static constexpr std::size_t kLongEdgeCells = 64;  // an edge over more cells is tested by every query

  void grid_start(std::int32_t outer) {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (std::size_t k = 0; k + 1 < xy_.size(); k += 2) {
      x0 = std::min(x0, xy_[k]);
      x1 = std::max(x1, xy_[k]);
      y0 = std::min(y0, xy_[k + 1]);
      y1 = std::max(y1, xy_[k + 1]);
    }
    spend(xy_.size() / 2);
    // Far from overflow, and cells wide against the numbers' own spacing, so that a crossing or
    // a triangle test lands in the cells its points lie in.
    constexpr double kLimit = 1e100;
    if (!(x0 >= -kLimit && x1 <= kLimit && y0 >= -kLimit && y1 <= kLimit)) return;
    const double width = x1 - x0, height = y1 - y0;
    const double scale = std::max({std::abs(x0), std::abs(x1), std::abs(y0), std::abs(y1)});
    const double target = std::max<double>(1.0, static_cast<double>(xy_.size() / 2) / 2.0);
    double side = std::sqrt(std::max(width, 1e-300) * std::max(height, 1e-300) / target);
    side = std::max({side, width / 4096.0, height / 4096.0});
    if (!(side > 1e-9 * scale) || !(side > 0) || !std::isfinite(side)) return;
    gx0_ = x0;
    gy0_ = y0;
    gside_ = side;
    gcols_ = std::max(1, static_cast<int>(std::ceil(width / side)) + 1);
    grows_ = std::max(1, static_cast<int>(std::ceil(height / side)) + 1);
    const std::size_t cells = static_cast<std::size_t>(gcols_) * static_cast<std::size_t>(grows_);
    edge_cells_.assign(cells, {});
    point_cells_.assign(cells, {});
    long_edges_.clear();
    stamp_.assign(nodes_.size(), 0);
    epoch_ = 0;
    grid_on_ = true;
    grid_add_ring(outer);
    relabel(outer);
  }

  int grid_col(double x) const noexcept {
    const double c = std::floor((x - gx0_) / gside_);
    return c < 0 ? 0 : c >= gcols_ ? gcols_ - 1 : static_cast<int>(c);
  }
  int grid_row(double y) const noexcept {
    const double r = std::floor((y - gy0_) / gside_);
    return r < 0 ? 0 : r >= grows_ ? grows_ - 1 : static_cast<int>(r);
  }
  std::size_t grid_cell(int col, int row) const noexcept {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(gcols_) + static_cast<std::size_t>(col);
  }

  void grid_add_point(std::int32_t p) {
    spend();
    point_cells_[grid_cell(grid_col(at(p).x), grid_row(at(p).y))].push_back(p);
  }

  // The edge from p to its present next vertex, in every cell its box covers.
  void grid_add_edge(std::int32_t p) {
    const Node& a = at(p);
    const Node& b = at(a.next);
    const int c0 = grid_col(std::min(a.x, b.x)), c1 = grid_col(std::max(a.x, b.x));
    const int r0 = grid_row(std::min(a.y, b.y)), r1 = grid_row(std::max(a.y, b.y));
    const std::size_t cover = static_cast<std::size_t>(c1 - c0 + 1) * static_cast<std::size_t>(r1 - r0 + 1);
    spend(std::min(cover, kLongEdgeCells) + 1);
    if (cover > kLongEdgeCells) {
      long_edges_.push_back(p);
      return;
    }
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) edge_cells_[grid_cell(c, r)].push_back(p);
  }

  void grid_add_ring(std::int32_t start) {
    std::int32_t p = start;
    do {
      grid_add_point(p);
      grid_add_edge(p);
      p = at(p).next;
    } while (p != start);
  }

  // Marks p as met in this query; false when it was met already or left its ring.
  bool first_meeting(std::int32_t p) {
    const auto k = static_cast<std::size_t>(p);
    if (k >= stamp_.size()) stamp_.resize(nodes_.size(), 0);
    if (at(p).gone || stamp_[k] == epoch_) return false;
    stamp_[k] = epoch_;
    return true;
  }

  // ray_hit_scan's answer from the grid; false when a tie needs the ring order.
  bool ray_hit_grid(double hx, double hy, std::int32_t outer, RayHit& hit) {
    ++epoch_;
    double best = -std::numeric_limits<double>::infinity();
    std::int32_t first = kNone, second = kNone;
    std::size_t ties = 0;
    auto test = [&](std::int32_t p) {
      if (!spend() || !first_meeting(p)) return;
      const Node& n = at(p);
      const Node& nx = at(n.next);
      if (!(hy <= n.y && hy >= nx.y && nx.y != n.y)) return;
      const double x = n.x + (hy - n.y) * (nx.x - n.x) / (nx.y - n.y);
      if (!(x <= hx)) return;
      if (x > best) {
        best = x;
        first = p;
        ties = 1;
      } else if (x == best) {
        second = p;
        ++ties;
      }
    };
    for (const std::int32_t p : long_edges_) test(p);
    const int row = grid_row(hy);
    bool last = false;
    for (int col = grid_col(hx); col >= 0; --col) {
      for (const std::int32_t p : edge_cells_[grid_cell(col, row)]) test(p);
      if (over_budget_) return true;
      // Edges in columns further left end left of this one's left side: one more column covers
      // any crossing the rounding of x could move across it.
      if (last) break;
      if (best >= gx0_ + col * gside_) last = true;
    }
    if (ties == 0) {
      hit = RayHit{};
      return true;
    }
    std::int32_t edge = first;
    if (ties == 2) {
      // Two edges meeting at the vertex the ray passes through: the walk from `outer` meets the
      // earlier one first, unless it starts at the later one.
      std::int32_t early = kNone, late = kNone;
      if (at(first).next == second) early = first, late = second;
      if (at(second).next == first) early = second, late = first;
      if (early == kNone) return false;
      edge = outer == late ? late : early;
    } else if (ties > 2) {
      return false;
    }
    const Node& n = at(edge);
    const Node& nx = at(n.next);
    hit.qx = best;
    hit.m = n.x < nx.x ? edge : n.next;
    hit.at_point = best == hx;
    return true;
  }

  // hidden_vertex_scan's answer from the grid; false when candidates tie.
  bool hidden_vertex_grid(std::int32_t hole, std::int32_t m, double qx, std::int32_t& out) {
    ++epoch_;
    const double hx = at(hole).x, hy = at(hole).y;
    const double mx = at(m).x, my = at(m).y;
    const int c0 = std::max(0, grid_col(std::min(mx, qx)) - 1), c1 = std::min(gcols_ - 1, grid_col(hx) + 1);
    const int r0 = std::max(0, grid_row(std::min(hy, my)) - 1), r1 = std::min(grows_ - 1, grid_row(std::max(hy, my)) + 1);
    double tan_min = std::numeric_limits<double>::infinity();
    std::int32_t best = kNone;
    std::size_t ties = 0;
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        for (const std::int32_t p : point_cells_[grid_cell(c, r)]) {
          if (!spend()) return true;
          if (!first_meeting(p)) continue;
          const Node& n = at(p);
          if (!(hx >= n.x && n.x >= mx && hx != n.x &&
                in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, n.x, n.y)))
            continue;
          if (!locally_inside(p, hole)) continue;
          const double t = std::abs(hy - n.y) / (hx - n.x);
          if (!std::isfinite(t)) return false;
          if (t < tan_min) {
            tan_min = t;
            best = p;
            ties = 1;
          } else if (t == tan_min) {
            ++ties;
          }
        }
    if (ties > 1) return false;
    out = ties == 0 ? m : best;
    return true;
  }

  std::span<const double> xy_;
  std::uint64_t budget_;
  std::uint64_t spent_ = 0;
  std::uint64_t split_budget_;
  std::uint64_t split_spent_ = 0;
  bool over_budget_ = false;
  bool over_split_budget_ = false;
  std::int32_t witness_ = kNone;  // the vertex that blocked the last ear test, if one did

  // Ears known not to be ears (see cache_start).
  bool cache_started_ = false;
  bool cache_on_ = false;
  std::vector<std::uint32_t> rank_;
  std::vector<std::int32_t> by_rank_;
  std::vector<Settled> settled_;
  std::vector<std::uint8_t> is_settled_;
  std::vector<std::int32_t> dependents_head_;
  std::vector<Dependent> dependents_;
  PositionSet unsettled_;

  // The bridge grid (see grid_start).
  bool grid_on_ = false;
  double gx0_ = 0, gy0_ = 0, gside_ = 1;
  int gcols_ = 0, grows_ = 0;
  std::vector<std::vector<std::int32_t>> edge_cells_, point_cells_;
  std::vector<std::int32_t> long_edges_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint64_t> labels_;
  std::vector<std::uint8_t> labelled_;
  std::set<std::pair<std::uint64_t, std::int32_t>> candidates_;

  bool hashed_ = false;
  double min_x_ = 0, min_y_ = 0, inv_size_ = 0;
  std::vector<Node> nodes_;
  std::vector<Item> work_;
  std::vector<std::uint32_t> out_;
};

}  // namespace

std::uint64_t split_budget_for(std::size_t n) noexcept {
  std::uint64_t log2n = 1;
  while (log2n < 63 && (std::uint64_t{1} << log2n) < n) ++log2n;
  return kSplitBase + kSplitPerVertexLog * static_cast<std::uint64_t>(n) * log2n;
}

std::uint64_t work_budget_for(std::size_t n) noexcept {
  const auto v = static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kCap = std::numeric_limits<std::uint64_t>::max() / 2;
  if (v > (std::uint64_t{1} << 28)) return kCap;  // past this the square no longer fits
  return kWorkBase + kWorkPerVertexSquared * v * v;
}

std::string describe(Failure f, std::size_t n) {
  switch (f) {
    case Failure::TooMuchSplitting:
      return "the polygon of " + std::to_string(n) + " vertices crosses itself past its budget of " +
             std::to_string(split_budget_for(n)) + " steps for splitting it";
    case Failure::TooMuchWork:
      return "the polygon of " + std::to_string(n) + " vertices needs more than its budget of " +
             std::to_string(work_budget_for(n)) + " clipping steps";
    case Failure::BadLayout: break;
  }
  return std::string(message(f));
}

std::expected<std::vector<std::uint32_t>, Failure> triangulate(std::span<const double> xy,
                                                               std::span<const std::uint32_t> hole_starts,
                                                               Stats* stats) {
  if (stats) *stats = Stats{};
  if (xy.size() % 2 != 0 || xy.size() / 2 > std::numeric_limits<std::int32_t>::max() / 4)
    return std::unexpected(Failure::BadLayout);
  const auto n = static_cast<std::uint32_t>(xy.size() / 2);
  std::uint32_t previous = 0;
  for (const std::uint32_t s : hole_starts) {
    if (s == 0 || s < previous || s > n) return std::unexpected(Failure::BadLayout);
    previous = s;
  }
  if (n < 3) return std::vector<std::uint32_t>{};
  Triangulator t(xy, work_budget_for(n), split_budget_for(n));
  auto out = t.run(hole_starts);
  if (stats) *stats = Stats{t.steps(), t.split_steps()};
  return out;
}

}  // namespace ql_geo::earcut
