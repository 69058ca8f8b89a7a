#include "ql_geo/surfgrid/poly/clip.hpp"

#include <cmath>

namespace ql_geo::surfgrid::poly {

namespace {

double side(const P2& a, const P2& b, const P2& p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// One Sutherland-Hodgman step against the edge a -> b.
void clip_edge(const std::vector<P2>& in, std::vector<P2>& out, const P2& a, const P2& b) {
  out.clear();
  if (in.empty()) return;
  P2 k = in.back();
  double sk = side(a, b, k);
  for (const P2& l : in) {
    const double sl = side(a, b, l);
    const bool l_in = sl >= 0.0, k_in = sk >= 0.0;
    if (l_in != k_in) {
      const double den = sk - sl;
      if (std::fabs(den) < 1e-18) {
        out.push_back(k);
      } else {
        const double t = sk / den;
        out.push_back({k.x + (l.x - k.x) * t, k.y + (l.y - k.y) * t});
      }
    }
    if (l_in) out.push_back(l);
    k = l;
    sk = sl;
  }
}

}  // namespace

std::span<const P2> ClipBuf::clip_ccw(const std::array<P2, 4>& square, const std::array<P2, 3>& tri) {
  // While every edge so far kept all four corners, the polygon is still the square itself: an
  // edge with every corner outside leaves nothing (no crossing, no inside point), one with every
  // corner inside leaves it unchanged, and only an edge that splits the corners needs the
  // Sutherland-Hodgman steps, from that edge on. Most cells of a face lie wholly inside one of
  // its triangles and wholly outside an edge of the next.
  for (int e = 0; e < 3; ++e) {
    const P2& a = tri[e];
    const P2& b = tri[(e + 1) % 3];
    int inside = 0;
    for (const P2& c : square) inside += side(a, b, c) >= 0.0;
    if (inside == 0) {
      a_.clear();
      return a_;
    }
    if (inside < 4) {
      a_.assign(square.begin(), square.end());
      for (int k = e; k < 3; ++k) {
        clip_edge(a_, b_, tri[k], tri[(k + 1) % 3]);
        a_.swap(b_);
      }
      return a_;
    }
  }
  a_.assign(square.begin(), square.end());
  return a_;
}

}  // namespace ql_geo::surfgrid::poly
