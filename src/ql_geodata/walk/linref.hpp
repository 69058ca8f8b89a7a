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

// A line with the distance covered at each position (summed in order from its first position) and
// its length, measured once so that many cuts of one line each cost a search, not a walk.
struct Measured {
  std::span<const Position> line;
  std::vector<double> covered;  // covered[i]: distance from the first position to position i
  double total = 0.0;           // length(line)
};
Measured measure(std::span<const Position> line);

// The part of `line` (at least two positions) between the fractions `start` and `end` of its
// length. Negative fractions count from the far end; a cut running backwards comes out reversed;
// fractions equal to each other, or both beyond one end, give a single position.
Cut substring_normalized(std::span<const Position> line, double start, double end);
Cut substring_normalized(const Measured& line, double start, double end);

}  // namespace ql_geodata::walk::linref
