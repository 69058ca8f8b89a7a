// Planar polygon booleans of the system, served by the GEOS C library (its reentrant API, one
// library context per thread). This header is the only door to it: the library's own header
// is included by geos.cpp alone.
//
// Every operand is a set of rings filled by the even-odd rule: a point belongs to the operand
// when it lies inside an odd number of its rings, whatever the rings' roles (exterior or hole),
// orientation or overlaps. So two overlapping polygons of one operand lose their common part,
// and a hole outside its exterior adds area. Results are polygons as the library returns them
// (its ring orientation, start points and order), exteriors never empty.
//
// A failure of the library (a topology or numerical failure it reports) is returned as a value,
// never thrown; callers decide what a failed operation means.
#pragma once

#include <expected>
#include <span>
#include <vector>

namespace ql_base::geos {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

using Ring = std::vector<Point>;

// One exterior ring and its holes. Rings are expected closed (last point equal to the first);
// a ring of fewer than four points encloses nothing and is ignored by the operations.
struct Polygon {
  Ring exterior;
  std::vector<Ring> holes;
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

// The library refused or failed the operation.
struct Failure {};

using Result = std::expected<std::vector<Polygon>, Failure>;

// subject ∩ clip, each operand the even-odd region of all its polygons' rings.
Result intersection(std::span<const Polygon> subject, std::span<const Polygon> clip);

// The union of the operands folded from the empty region, ((∅ ∪ r0) ∪ r1) ∪ …, where r_i is the
// even-odd region of polygons[i]'s rings alone (evaluated as a balanced tree: the same region).
Result union_fold(std::span<const Polygon> polygons);

}  // namespace ql_base::geos
