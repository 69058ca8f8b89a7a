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
// never thrown; callers decide what a failed operation means. Memory running out, inside the
// library or here, is not such a failure: it throws std::bad_alloc.
#pragma once

#include <expected>
#include <memory>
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

// The union of the operands, r_0 ∪ r_1 ∪ …, where r_i is the even-odd region of polygons[i]'s
// rings alone. The library's cascaded union of all members at once (a spatial index groups
// neighbours; members far apart are joined without an overlay) stays near linear where thousands
// of small members chain along a line. It can come back without a member of a self-crossing
// buffer, so its result is checked to cover every member (each vertex, to within a rounding error,
// and a point of its interior); when it lost one, the union is made again by snap rounding on a
// grid far below any length the caller keeps (about 2^-40 of the largest coordinate). Every union
// of the system goes through here.
Result union_all(std::span<const Polygon> polygons);

// subject − clip, each operand the even-odd region of all its polygons' rings.
Result difference(std::span<const Polygon> subject, std::span<const Polygon> clip);

// Any geometry tested against a polygon set: loose points, lines (each at least two points) and
// polygons (their even-odd region). An empty shape meets nothing.
struct Shape {
  std::vector<Point> points;
  std::vector<std::vector<Point>> lines;
  std::vector<Polygon> polygons;
};

// Whether the shape and the even-odd region of `polygons` share at least one point (touching
// boundaries count).
std::expected<bool, Failure> intersects(const Shape& shape, std::span<const Polygon> polygons);

// A polygon set built and indexed once for many tests and subtractions against it. It belongs to
// the thread that made it: the library context it was built in is that thread's.
class PreparedPolygons {
 public:
  // The even-odd region of `polygons`, prepared.
  static std::expected<PreparedPolygons, Failure> make(std::span<const Polygon> polygons);
  // The same set again for the calling thread, from the `polygons` this one was made from, without
  // repeating the tests `make` ran on them: one set for each thread that works against it. Only
  // the set's own flags are read, so any thread may ask while this one is in use.
  std::expected<PreparedPolygons, Failure> twin(std::span<const Polygon> polygons) const;

  PreparedPolygons(PreparedPolygons&&) noexcept;
  PreparedPolygons& operator=(PreparedPolygons&&) noexcept;
  ~PreparedPolygons();

  // As the free `intersects`, against this set.
  std::expected<bool, Failure> intersects(const Shape& shape) const;
  // subject − this set.
  Result subtract_from(std::span<const Polygon> subject) const;

 private:
  struct State;
  explicit PreparedPolygons(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace ql_base::geos
