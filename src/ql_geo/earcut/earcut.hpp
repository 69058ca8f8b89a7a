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
// 80 vertices on, ear tests look only at vertices near the ear through a z-order index, so the
// usual cost grows close to linearly. The work of one call is bounded: a ring that would need
// more than the budget fails instead of running on.
//
// Results depend on the input only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace ql_geo::earcut {

enum class Failure : std::uint8_t {
  BadLayout,     // an odd coordinate count, a hole start out of order or a hole at vertex 0
  TooMuchWork,   // the ring needed more steps than its budget
};

// The failure's text: "Unknown error" for a layout the clipper refuses (a first hole at vertex 0
// among them), and the budget's own words.
constexpr std::string_view message(Failure f) noexcept {
  return f == Failure::TooMuchWork ? "the ring needs more clipping work than its budget allows" : "Unknown error";
}

// Triangles as vertex positions, three per triangle.
std::expected<std::vector<std::uint32_t>, Failure> triangulate(std::span<const double> xy,
                                                               std::span<const std::uint32_t> hole_starts);

}  // namespace ql_geo::earcut
