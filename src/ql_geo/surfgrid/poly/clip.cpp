#include "ql_geo/surfgrid/poly/clip.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ql_geo::surfgrid::poly {

namespace {

double side(const P2& a, const P2& b, const P2& p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// One Sutherland-Hodgman step against the edge a -> b: the n points of `in` into `out`, whose
// point count it returns.
std::size_t clip_edge(const P2* in, std::size_t n, P2* out, const P2& a, const P2& b) {
  if (n == 0) return 0;
  std::size_t m = 0;
  P2 k = in[n - 1];
  double sk = side(a, b, k);
  for (std::size_t i = 0; i < n; ++i) {
    const P2 l = in[i];
    const double sl = side(a, b, l);
    const bool l_in = sl >= 0.0, k_in = sk >= 0.0;
    if (l_in != k_in) {
      const double den = sk - sl;
      if (std::fabs(den) < 1e-18) {
        out[m++] = k;
      } else {
        const double t = sk / den;
        out[m++] = {k.x + (l.x - k.x) * t, k.y + (l.y - k.y) * t};
      }
    }
    if (l_in) out[m++] = l;
    k = l;
    sk = sl;
  }
  return m;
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
    if (inside == 0) return {};
    if (inside < 4) {
      P2* in = a_.data();
      P2* out = b_.data();
      std::copy(square.begin(), square.end(), in);
      std::size_t n = square.size();
      for (int k = e; k < 3; ++k) {
        n = clip_edge(in, n, out, tri[k], tri[(k + 1) % 3]);
        std::swap(in, out);
      }
      return {in, n};
    }
  }
  std::copy(square.begin(), square.end(), a_.begin());
  return {a_.data(), square.size()};
}

}  // namespace ql_geo::surfgrid::poly
