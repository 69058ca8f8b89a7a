// One-value frame and tile arithmetic for hosts that place and re-anchor single points and
// boxes as the kernel does. These have formulas of their own (degrees subtracted first, division
// by the degree constant), which may differ from LocalFrame in the last bit; each is evaluated
// exactly as written here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

namespace ql_geo::tiling::scalar_port {

// Failures carry a fixed message text.
using Fail = std::string_view;

inline constexpr Fail kMathDomain = "math domain error";

// (lon, lat) of the metre point (x, y) in the frame at (origin_lon, origin_lat). Refuses only an
// infinite origin latitude; NaN propagates.
std::expected<std::pair<double, double>, Fail> unproject(double origin_lon, double origin_lat, double x, double y);

// [scale, dx, dy] from the frame at (lon0, lat0) to the frame at (lon1, lat1). Refuses only an
// infinite latitude.
std::expected<std::array<double, 3>, Fail> frame_affine(double lon0, double lat0, double lon1, double lat1);

// Rewrites little-endian f64 (x, y, z) points: x*scale unless scale is 1.0, + dx unless dx is 0.0,
// y + dy unless dy is 0.0, z copied. Skipped steps keep the input bits (-0.0 stays -0.0).
// `out` has the size of `in`, which must be a whole number of 24-byte points.
void reanchor_f64(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double scale, double dx,
                  double dy) noexcept;
inline constexpr Fail kNotPoints = "coordinate byte length is not a multiple of 24";

// The south-west offset (x_sw, y_sw) of tile (row, col) in site metres.
std::pair<double, double> tile_sw_offset(std::uint64_t row, std::uint64_t col, double step_m,
                                         double inference_size_m) noexcept;

// The tile's context square [lo_x, lo_y, hi_x, hi_y].
std::array<double, 4> context_bound(std::uint64_t row, std::uint64_t col, double step_m, double inference_size_m,
                                    double context_size_m) noexcept;

// The strict overlap test: touching edges and NaN bounds do not meet.
bool bbox_meets_context(const std::array<double, 4>& bbox, const std::array<double, 4>& context) noexcept;

// [min_x, min_y, max_x, max_y] over little-endian f64 (x, y, z) points; a NaN pins its axis.
std::expected<std::array<double, 4>, Fail> building_bbox_f64(std::span<const std::uint8_t> coordinates) noexcept;

// [min_lon, min_lat] over little-endian f64 (lon, lat) pairs; only strictly smaller values replace.
std::expected<std::array<double, 2>, Fail> polygon_origin_f64(std::span<const std::uint8_t> positions) noexcept;

// The affine [scale, dx, dy] from the site frame into the frame of tile (row, col).
std::expected<std::array<double, 3>, Fail> site_to_tile_affine(std::uint64_t row, std::uint64_t col, double step_m,
                                                               double inference_size_m, double origin_lon,
                                                               double origin_lat);

}  // namespace ql_geo::tiling::scalar_port
