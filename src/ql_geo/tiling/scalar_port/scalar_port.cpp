/*
 * Converts single values between local metre frames and degrees, places tiles on the site grid,
 * and rewrites or bounds raw little-endian f64 point buffers. load and store copy one 8-byte
 * double with memcpy, so a buffer can be read at any byte offset without alignment.
 * site_to_tile_affine chains tile_sw_offset, an unprojection of that offset and the frame_affine
 * arithmetic. As a result, a tile's affine depends only on its row, column, grid step, inference
 * size and the site origin. No function keeps state between calls.
 */
#include "ql_geo/tiling/scalar_port/scalar_port.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "ql_geo/project/project.hpp"

namespace ql_geo::tiling::scalar_port {
namespace {

using project::kDegToRad;
using project::kEarthRadius;

// Points are copied straight from bytes in native order, so a big-endian build is refused at
// compile time instead of reading swapped values.
static_assert(std::endian::native == std::endian::little, "points are read as little-endian f64");

double load(const std::uint8_t* p) noexcept {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

void store(std::uint8_t* p, double v) noexcept { std::memcpy(p, &v, 8); }

}  // namespace

// Undoes the equirectangular projection. With origin latitude 0, c is 1, and x equal to
// kEarthRadius * kDegToRad comes back as about one degree east of origin_lon.
std::expected<std::pair<double, double>, Fail> unproject(double origin_lon, double origin_lat, double x, double y) {
  // Only an infinite latitude is refused; a NaN latitude passes, and NaN flows into both results.
  if (std::isinf(origin_lat)) return std::unexpected(kMathDomain);
  const double c = std::cos(origin_lat * kDegToRad);
  const double lon = origin_lon + ((x / (c * kEarthRadius)) / kDegToRad);
  const double lat = ((y / kEarthRadius) / kDegToRad) + origin_lat;
  return std::pair{lon, lat};
}

// A point (x, y) of frame 0 lands in frame 1 at (x * scale + dx, y + dy), the order reanchor_f64
// applies. The east-west metres are rescaled by the ratio of the two latitudes' cosines.
std::expected<std::array<double, 3>, Fail> frame_affine(double lon0, double lat0, double lon1, double lat1) {
  if (std::isinf(lat1) || std::isinf(lat0)) return std::unexpected(kMathDomain);
  const double c0 = std::cos(lat0 * kDegToRad);
  const double c1 = std::cos(lat1 * kDegToRad);
  const double scale = c1 / c0;
  const double dx = c1 * (((lon0 - lon1) * kDegToRad) * kEarthRadius);
  const double dy = ((lat0 - lat1) * kDegToRad) * kEarthRadius;
  return std::array{scale, dx, dy};
}

void reanchor_f64(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double scale, double dx,
                  double dy) noexcept {
  // Trailing bytes after the last whole 24-byte point are not read; `out` must hold at least n
  // points, which is not checked.
  const std::size_t n = in.size() / 24;
  const std::uint8_t* src = in.data();
  std::uint8_t* dst = out.data();
  // Skipping an identity step keeps the input bits: -0.0 + 0.0 would give +0.0. A NaN scale
  // compares unequal to 1.0, so it is applied.
  const bool apply_scale = !(scale == 1.0), apply_dx = !(dx == 0.0), apply_dy = !(dy == 0.0);
  // One pass; a skipped step leaves the value's bits as they came (z is always copied).
  for (std::size_t i = 0; i < n; ++i, src += 24, dst += 24) {
    double x = load(src), y = load(src + 8);
    if (apply_scale) x = x * scale;
    if (apply_dx) x = x + dx;
    if (apply_dy) y = y + dy;
    store(dst, x);
    store(dst + 8, y);
    // z is copied as bytes, never passed through a double operation.
    std::memcpy(dst + 16, src + 16, 8);
  }
}

// Tile centres sit at (index + 0.5) * step. For example, col 2 with step 100 and inference size
// 120 gives x_sw = 250 - 60 = 190.
std::pair<double, double> tile_sw_offset(std::uint64_t row, std::uint64_t col, double step_m,
                                         double inference_size_m) noexcept {
  const double x_sw = ((static_cast<double>(col) + 0.5) * step_m) - (inference_size_m * 0.5);
  const double y_sw = ((static_cast<double>(row) + 0.5) * step_m) - (inference_size_m * 0.5);
  return {x_sw, y_sw};
}

std::array<double, 4> context_bound(std::uint64_t row, std::uint64_t col, double step_m, double inference_size_m,
                                    double context_size_m) noexcept {
  const auto [x_sw, y_sw] = tile_sw_offset(row, col, step_m, inference_size_m);
  // m is the margin the context square adds on each side. With inference 120, context 200 and x_sw
  // 190, m is 40, so x spans [150, 350].
  const double m = (context_size_m - inference_size_m) * 0.5;
  return {x_sw - m, y_sw - m, (inference_size_m + x_sw) + m, (inference_size_m + y_sw) + m};
}

bool bbox_meets_context(const std::array<double, 4>& b, const std::array<double, 4>& c) noexcept {
  // Strict comparisons: boxes that only share an edge do not meet, and any NaN makes a comparison
  // false.
  return c[0] < b[2] && b[0] < c[2] && b[1] < c[3] && c[1] < b[3];
}

std::expected<std::array<double, 4>, Fail> building_bbox_f64(std::span<const std::uint8_t> coordinates) noexcept {
  if (coordinates.empty()) return std::unexpected(Fail("empty coordinate array"));
  // An empty buffer fails with its own message before the length check.
  if (coordinates.size() % 24 != 0) return std::unexpected(kNotPoints);
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  const std::size_t n = coordinates.size() / 24;
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 2; ++a) {
      // Once an axis holds NaN, later values are skipped, so both its min and max come back NaN.
      if (std::isnan(lo[a])) continue;  // a NaN pins its axis for good
      const double v = load(coordinates.data() + 24 * i + 8 * a);
      if (std::isnan(v)) {
        lo[a] = hi[a] = v;
        continue;
      }
      // Ties replace: with -0.0 followed by 0.0, `0.0 <= -0.0` holds, so the later 0.0 becomes the
      // minimum.
      if (v <= lo[a]) lo[a] = v;
      if (v >= hi[a]) hi[a] = v;
    }
  }
  return std::array{lo[0], lo[1], hi[0], hi[1]};
}

// Takes the minimum longitude and the minimum latitude separately, so the origin need not be a
// vertex of the ring.
std::expected<std::array<double, 2>, Fail> polygon_origin_f64(std::span<const std::uint8_t> positions) noexcept {
  if (positions.empty()) return std::unexpected(Fail("polygon has an empty outer ring"));
  if (positions.size() % 16 != 0) return std::unexpected(Fail("polygon outer ring must contain lon/lat pairs"));
  double lon = load(positions.data()), lat = load(positions.data() + 8);
  // Strict `<` keeps the first value on ties and never lets a NaN replace. A NaN in the first pair
  // stays, since nothing compares smaller than it.
  for (std::size_t i = 16; i < positions.size(); i += 16) {
    const double x = load(positions.data() + i), y = load(positions.data() + i + 8);
    if (x < lon) lon = x;
    if (y < lat) lat = y;
  }
  return std::array{lon, lat};
}

std::expected<std::array<double, 3>, Fail> site_to_tile_affine(std::uint64_t row, std::uint64_t col, double step_m,
                                                               double inference_size_m, double origin_lon,
                                                               double origin_lat) {
  // Only infinite latitudes are refused: the origin's, and the tile corner's after unprojection. A
  // cosine of exactly zero is refused before it becomes a divisor.
  if (std::isinf(origin_lat)) return std::unexpected(kMathDomain);
  const auto [x_sw, y_sw] = tile_sw_offset(row, col, step_m, inference_size_m);
  const double c0 = std::cos(origin_lat * kDegToRad);
  const double tile_lat = ((y_sw / kEarthRadius) / kDegToRad) + origin_lat;
  if (std::isinf(tile_lat)) return std::unexpected(kMathDomain);
  if (c0 == 0.0) return std::unexpected(Fail("site frame has no east-west scale"));
  const double tile_lon = ((x_sw / (kEarthRadius * c0)) / kDegToRad) + origin_lon;
  const double c1 = std::cos(tile_lat * kDegToRad);
  // The tile frame is anchored at the tile's south-west corner in degrees. scale is c1 / c0, so x
  // shrinks for a tile farther from the equator than the origin.
  return std::array{c1 / c0, c1 * (((origin_lon - tile_lon) * kDegToRad) * kEarthRadius),
                    kEarthRadius * ((origin_lat - tile_lat) * kDegToRad)};
}

}  // namespace ql_geo::tiling::scalar_port
