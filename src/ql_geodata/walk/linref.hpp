// Cutting a line between two fractions of its length. The walk graph passes longitude and
// latitude and treats them as plane coordinates; nothing here knows about the Earth.
#pragma once

#include <span>
#include <vector>

namespace ql_geodata::walk::linref {

struct Position {
  double x = 0.0;
  double y = 0.0;
};

// A cut: a single position (`is_point`) or a line of at least two positions.
struct Cut {
  bool is_point = false;
  std::vector<Position> positions;
};

// The sum, in order, of the straight distances between consecutive positions, from -0.0.
double length(std::span<const Position> line) noexcept;

// The part of `line` (at least two positions) between the fractions `start` and `end` of its
// length. Negative fractions count from the far end; a cut running backwards comes out reversed;
// fractions equal to each other, or both beyond one end, give a single position.
Cut substring_normalized(std::span<const Position> line, double start, double end);

}  // namespace ql_geodata::walk::linref
