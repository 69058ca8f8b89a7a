// The map between two equirectangular local frames about different origins: x is scaled by the
// ratio of the origin-latitude cosines and shifted, y is shifted, z is kept. Every operation is
// rounded in f64 in the order written here (the build forbids fused multiply-add), so results
// match any other implementation of the same order bit for bit.
#pragma once

#include <expected>

#include "ql_geo/reanchor_error/reanchor_error.hpp"

namespace ql_geo::reanchor {

using reanchor_error::ReanchorError;

struct Affine {
  double scale = 1.0;  // cos(lat1) / cos(lat0), multiplying x
  double dx = 0.0;     // frame-0 origin's east offset in frame 1
  double dy = 0.0;     // frame-0 origin's north offset in frame 1

  // (x × scale) + dx: the product rounded, then the sum.
  double x(double x0) const noexcept {
    const double scaled = x0 * scale;
    return scaled + dx;
  }
  double y(double y0) const noexcept { return y0 + dy; }
};

// Degrees to radians: the f64 nearest to pi / 180.
inline constexpr double kDegree = 0.017453292519943295;
inline constexpr double kEarthRadius = 6371000.0;
// A cosine at or below this makes the east-west scale vanish.
inline constexpr double kPolarCosine = 0.000000001;

// The origin checks alone, frame 0 first: InvalidOrigin (non-finite lon or lat, |lat| > 90),
// then PolarOrigin (frame 0 before frame 1).
std::expected<void, ReanchorError> check_origins(double lon0, double lat0, double lon1, double lat1);

// The origin checks, then the affine from frame 0 (the document's) to frame 1 (the target).
std::expected<Affine, ReanchorError> frame_affine(double lon0, double lat0, double lon1, double lat1);

}  // namespace ql_geo::reanchor
