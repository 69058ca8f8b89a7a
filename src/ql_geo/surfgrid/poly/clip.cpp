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
  int inside_first = 0;
  for (const P2& c : square) inside_first += side(tri[0], tri[1], c) >= 0.0;
  if (inside_first == 0) {
    a_.clear();
    return a_;
  }
  a_.assign(square.begin(), square.end());
  if (inside_first == 4) {
    bool all = true;
    for (int e = 1; e < 3 && all; ++e)
      for (const P2& c : square)
        if (!(side(tri[e], tri[(e + 1) % 3], c) >= 0.0)) {
          all = false;
          break;
        }
    if (all) return a_;
  }
  for (int e = 0; e < 3; ++e) {
    clip_edge(a_, b_, tri[e], tri[(e + 1) % 3]);
    a_.swap(b_);
  }
  return a_;
}

}  // namespace ql_geo::surfgrid::poly
