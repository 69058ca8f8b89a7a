// Ear-clipping triangulation of one polygon with holes, in the plane.
//
// Input: one flat list x0, y0, x1, y1, ... holding the outer ring's vertices followed by each
// hole's vertices (rings without a closing vertex), and the vertex position at which each hole
// starts. Output: vertex positions into that list, three per triangle, every triangle wound
// counter-clockwise (x east, y north), whatever the winding of the rings given.
//
// Holes are bridged into the outer ring, then ears are clipped; when no ear is left the ring is
// cleaned of repeated and collinear vertices, then local self-intersections are cut, then the
// ring is split along a valid diagonal. Degenerate, collinear, self-touching and repeated-vertex
// input always terminates, possibly with fewer triangles than a simple polygon would give. From
// 80 vertices on, ear tests look only at vertices near the ear through a z-order index, a vertex
// found not to be an ear is tested again only once something it depended on has changed, and
// each hole's bridge is searched through a grid of the ring's edges and vertices, so the usual
// cost grows close to n log n. The work of one call is bounded by budgets that grow with the
// vertex count n (below): a polygon that would need more (in practice only rings that cross
// themselves, whose splitting is cubic) fails instead of running on.
//
// Results depend on the input only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geo::earcut {

enum class Failure : std::uint8_t {
  BadLayout,     // an odd coordinate count, a hole start out of order or a hole at vertex 0
  TooMuchWork,   // the polygon needed more steps than its work budget
  TooMuchSplitting,  // its rings cross themselves: splitting them needed more than its split budget
};

// The failure's text without figures: "Unknown error" for a layout the clipper refuses (a first
// hole at vertex 0 among them), and the budget's own words.
constexpr std::string_view message(Failure f) noexcept {
  switch (f) {
    case Failure::TooMuchWork: return "the polygon needs more clipping work than its budget allows";
    case Failure::TooMuchSplitting: return "the polygon crosses itself past its budget for splitting it";
    case Failure::BadLayout: break;
  }
  return "Unknown error";
}

// The budgets of a polygon of n vertices (all rings together), in steps (one vertex or edge
// looked at): 1 000 000 + 48 n ceil(log2 n) for splitting rings along diagonals, the stage that rings
// crossing themselves repeat at a cubic cost, and 50 000 000 + 16 n² for all other work, which is
// at most quadratic for any ring and near n log n for usual ones.
std::uint64_t split_budget_for(std::size_t n) noexcept;
std::uint64_t work_budget_for(std::size_t n) noexcept;

// The text of a refusal with its figures, e.g. "the polygon of 1600 vertices crosses itself past
// its budget of 1844800 steps for splitting it"; message(f) for a layout fault.
std::string describe(Failure f, std::size_t n);

// The steps one call took.
struct Stats {
  std::uint64_t steps = 0;        // all of them
  std::uint64_t split_steps = 0;  // of which searching diagonals to split along
};

// Triangles as vertex positions, three per triangle. `stats`, when given, receives the work the
// call took (within the budgets, also on failure).
std::expected<std::vector<std::uint32_t>, Failure> triangulate(std::span<const double> xy,
                                                               std::span<const std::uint32_t> hole_starts,
                                                               Stats* stats = nullptr);

}  // namespace ql_geo::earcut
