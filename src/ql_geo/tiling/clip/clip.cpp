/*
 * Places an area polygon in metres and cuts grids to it. Polygon values yield the exterior ring,
 * which is projected into a local frame anchored at the ring's minimum longitude and latitude.
 * Metre polygons can also be read from JSON text. clip_runs is the core: for each row it takes the
 * crossings of the line through the cell centres and reports the runs of outside cells to a
 * callback. clip_f32 and clip_f32_le differ only in how the callback writes the quiet NaN.
 * compute_grid_bounds reuses the ring and position helpers to turn a tile count into
 * longitude/latitude bounds.
 */
#include "ql_geo/tiling/clip/clip.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/le/le.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/grid/grid.hpp"

namespace ql_geo::tiling::clip {

namespace json = ql_base::json;
using project::kDegToRad;
using project::kEarthRadius;
using project::kRadToDeg;

namespace {

// The exterior ring: the first element of "coordinates", when that is a non-empty array whose
// first element is an array.
const json::Array* exterior_ring(const json::Value& polygon) {
  if (!polygon.is_object()) return nullptr;
  const json::Value* coords = polygon.find("coordinates");
  if (!coords || !coords->is_array() || coords->as_array().empty()) return nullptr;
  // Only the first ring is read; any further rings (holes) are ignored.
  const json::Value& ring = coords->as_array().front();
  return ring.is_array() ? &ring.as_array() : nullptr;
}

// A position: an array of at least two elements whose first two are numbers.
std::optional<Point> position(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  const auto& a = v.as_array();
  // Elements after the first two, such as an altitude, are ignored.
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
  return Point{a[0].to_double(), a[1].to_double()};
}

}  // namespace

std::optional<Projection> project_polygon_to_meters(const json::Value& polygon) {
  const json::Array* ring = exterior_ring(polygon);
  if (!ring) return std::nullopt;
  std::vector<Point> lonlat;
  lonlat.reserve(ring->size());
  for (const json::Value& v : *ring)
    if (auto p = position(v)) lonlat.push_back(*p);
  if (lonlat.size() < 2) return std::nullopt;
  // A closing point equal to the first is dropped, so a 5-point closed square becomes 4 vertices;
  // the edge walk wraps around on its own.
  if (lonlat.front().first == lonlat.back().first && lonlat.front().second == lonlat.back().second) lonlat.pop_back();
  // Minimum longitude and minimum latitude are taken separately, so the origin need not be a
  // vertex of the ring.
  double lon0 = lonlat.front().first, lat0 = lonlat.front().second;
  for (const Point& p : lonlat) {
    lon0 = std::min(lon0, p.first);
    lat0 = std::min(lat0, p.second);
  }
  const auto frame = project::LocalFrame::at(lon0, lat0);
  Projection out{{}, lon0, lat0};
  out.polygon_meters.reserve(lonlat.size());
  for (const Point& p : lonlat) {
    auto [x, y] = frame.project(p.first, p.second);
    out.polygon_meters.push_back({x, y});
  }
  return out;
}

// A JSON array of points, each exactly two numbers, read by the typed positional reader.
std::expected<std::vector<Point>, ql_base::json::Error> read_points(std::string_view text) {
  ql_base::json::PullReader r(text);
  std::vector<Point> out;
  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Each point must be an array of exactly two elements; the description text goes into the
    // reader's error.
    ql_base::json::PositionalReader pos(r, "a tuple of size 2");
    if (auto ok = pos.begin(); !ok) return std::unexpected(std::move(ok.error()));
    double xy[2];
    for (std::size_t k = 0; k < 2; ++k) {
      if (auto ok = pos.element(k); !ok) return std::unexpected(std::move(ok.error()));
      auto n = r.read_number("f64");
      if (!n) return std::unexpected(std::move(n.error()));
      xy[k] = n->to_double();
    }
    if (auto ok = pos.end(); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back({xy[0], xy[1]});
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

void row_crossings(std::span<const Point> polygon, double y, std::vector<double>& crossings) {
  crossings.clear();
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The previous vertex wraps to the last one, so the edge from the last vertex back to the
    // first is included.
    const std::size_t j = i == 0 ? n - 1 : i - 1;
    const auto [xi, yi] = polygon[i];
    const auto [xj, yj] = polygon[j];
    // This half-open test counts a vertex exactly on the line as south of it. A vertex shared by
    // two edges is therefore counted once, and horizontal edges never count.
    if ((y < yi) != (y < yj)) {
      // For the edge from (0,0) to (10,10) at y = 5, this gives 5 × 10 / (10 + 1e-12) + 0, about
      // 5.
      const double x = (y - yi) * (xj - xi) / ((yj - yi) + 1e-12) + xi;
      // Infinite coordinates can give NaN (for example ∞ − ∞), and such a crossing is dropped.
      if (!std::isnan(x)) crossings.push_back(x);
    }
  }
  // Sorted order is needed for the binary searches and parity counts in clip_runs.
  std::sort(crossings.begin(), crossings.end());
}

void clip_runs(std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon, double origin_x,
               double origin_y, double cell_size_m, void* ctx,
               void (*nan_run)(void* ctx, std::uint64_t row, std::uint64_t first_col, std::uint64_t end_col)) {
  if (rows == 0 || cols == 0) return;
  // A polygon with fewer than three vertices encloses nothing, so every cell is outside.
  if (polygon.size() < 3) {
    for (std::uint64_t r = 0; r < rows; ++r) nan_run(ctx, r, 0, cols);
    return;
  }
  auto centre_x = [&](std::uint64_t c) { return ((static_cast<double>(c) + 0.5) * cell_size_m) + origin_x; };
  // Centres strictly ascend only with a finite origin and a finite positive cell size; the binary
  // search below depends on that order.
  const bool ascending = std::isfinite(origin_x) && std::isfinite(cell_size_m) && cell_size_m > 0;
  std::vector<double> xs;  // one crossing list for the whole clip
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double y = ((static_cast<double>(r) + 0.5) * cell_size_m) + origin_y;
    row_crossings(polygon, y, xs);
    const std::size_t n = xs.size();
    if (ascending) {
      // Runs between the crossings' boundaries: the first column whose centre is not below the
      // crossing, searched from the previous boundary.
      std::uint64_t from = 0;
      // n crossings divide the row into n + 1 stretches. Stretch j holds the centres at or past
      // xs[j-1] and below xs[j], which leaves n − j crossings strictly east of them. For 10
      // columns of size 1 at origin 0 with crossings [2.2, 6.7]: columns [0,2) and [7,10) become
      // NaN, and [2,7) is kept.
      for (std::size_t j = 0; j <= n; ++j) {
        std::uint64_t to = cols;
        if (j < n) {
          // Boundaries ascend with the sorted crossings, so each search starts at the previous
          // boundary.
          std::uint64_t lo = from, hi = cols;
          while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (centre_x(mid) >= xs[j]) hi = mid;
            else lo = mid + 1;
          }
          to = lo;
        }
        // Two crossings between the same pair of centres produce an empty stretch, which is not
        // reported.
        if ((n - j) % 2 == 0 && to > from) nan_run(ctx, r, from, to);
        from = to;
      }
      continue;
    }
    // Centres that may not ascend: each cell by itself, a run made of neighbours alike.
    std::uint64_t run = 0;
    bool open = false;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const double x = centre_x(c);
      // Crossings strictly east of the centre; a NaN centre counts none.
      const std::size_t east = std::isnan(x) ? 0 : static_cast<std::size_t>(xs.end() - std::upper_bound(xs.begin(), xs.end(), x));
      // An even count puts the centre outside; this includes no crossings at all.
      const bool outside = east % 2 == 0;
      if (outside && !open) {
        run = c;
        open = true;
      } else if (!outside && open) {
        nan_run(ctx, r, run, c);
        open = false;
      }
    }
    // A run still open at the row's end is closed at cols.
    if (open) nan_run(ctx, r, run, cols);
  }
}

void clip_f32(std::span<std::uint32_t> cells, std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon,
              double origin_x, double origin_y, double cell_size_m) {
  // The callback is a plain function pointer, so the lambda captures nothing and gets the buffer
  // and width through this struct.
  struct Ctx {
    std::uint32_t* cells;
    std::uint64_t cols;
  } ctx{cells.data(), cols};
  clip_runs(rows, cols, polygon, origin_x, origin_y, cell_size_m, &ctx,
            [](void* p, std::uint64_t r, std::uint64_t c0, std::uint64_t c1) {
              auto& x = *static_cast<Ctx*>(p);
              std::fill(x.cells + r * x.cols + c0, x.cells + r * x.cols + c1, grid::kQuietNaN);
            });
}

void clip_f32_le(std::span<std::uint8_t> cells, std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon,
                 double origin_x, double origin_y, double cell_size_m) {
  struct Ctx {
    std::uint8_t* cells;
    std::uint64_t cols;
  } ctx{cells.data(), cols};
  clip_runs(rows, cols, polygon, origin_x, origin_y, cell_size_m, &ctx,
            [](void* p, std::uint64_t r, std::uint64_t c0, std::uint64_t c1) {
              auto& x = *static_cast<Ctx*>(p);
              // Each cell is 4 bytes at offset (r × cols + c) × 4, and the NaN is stored
              // little-endian.
              for (std::uint8_t* at = x.cells + (r * x.cols + c0) * 4; at < x.cells + (r * x.cols + c1) * 4; at += 4)
                ql_base::le::store(at, grid::kQuietNaN);
            });
}

}  // namespace ql_geo::tiling::clip

namespace ql_geo::tiling::merge {

std::optional<std::array<double, 4>> compute_grid_bounds(const ql_base::json::Value& polygon, std::uint64_t num_rows,
                                                         std::uint64_t num_cols, double step_m) {
  if (num_rows == 0 || num_cols == 0) return std::nullopt;
  const ql_base::json::Array* ring = clip::exterior_ring(polygon);
  if (!ring || ring->empty()) return std::nullopt;
  double lon0 = 0, lat0 = 0;
  bool first = true;
  for (const ql_base::json::Value& v : *ring) {
    auto p = clip::position(v);
    // Unlike project_polygon_to_meters, one non-position element rejects the whole ring.
    if (!p) return std::nullopt;
    lon0 = first ? p->first : std::min(lon0, p->first);
    lat0 = first ? p->second : std::min(lat0, p->second);
    first = false;
  }
  // One radian of longitude spans c × kEarthRadius metres at latitude lat0.
  const double c = std::cos(lat0 * project::kDegToRad);
  // For step_m 100 and 10 columns, 1000 m is divided by c × R to get radians, added to lon0 in
  // radians, and converted back to degrees.
  const double max_lon =
      ((step_m * static_cast<double>(num_cols)) / (c * project::kEarthRadius) + lon0 * project::kDegToRad) * project::kRadToDeg;
  // A radian of latitude spans kEarthRadius metres at any latitude, so no cosine is needed here.
  const double max_lat =
      ((step_m * static_cast<double>(num_rows)) / project::kEarthRadius + lat0 * project::kDegToRad) * project::kRadToDeg;
  return std::array<double, 4>{lon0, lat0, max_lon, max_lat};
}

}  // namespace ql_geo::tiling::merge
