// Height stamping of ground-material geometry: every position of a GeoJSON "coordinates" value
// becomes [longitude, latitude, z], z the feature's base height plus, on terrain, the height of
// the terrain surface under the position. Positions stay in degrees; z is in metres.
#pragma once

#include "ql_base/json/value.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_simprep::ground_stamp {

// A terrain mesh in its local metre frame and that frame's origin. The frame is equirectangular
// on a sphere of 6371000 m, its east-west scale fixed by the cosine of the origin latitude.
struct FramedTerrain {
  const ql_geo::terrain_sample::TerrainMesh* mesh = nullptr;
  double lon0_r = 0.0;  // origin longitude × 0.017453292519943295
  double lat0_r = 0.0;  // origin latitude × 0.017453292519943295
  double cos_lat0 = 1.0;

  static FramedTerrain at(const ql_geo::terrain_sample::TerrainMesh& mesh, double origin_lon, double origin_lat);
};

// A new coordinates value, stamped. Values that are not arrays are copied, nesting is kept, a
// one-item position is copied, and items after the second are dropped. The first two items are
// copied as written (an integer stays an integer); y reads as 0 when it is not a number. z is a
// double, or null when not finite. `terrain` may be null (flat ground at 0).
ql_base::json::Value stamp_coords(double base, const ql_base::json::Value& coordinates, const FramedTerrain* terrain);

// The same stamping done on a value the caller owns, reusing its storage.
void stamp_in_place(double base, ql_base::json::Value& coordinates, const FramedTerrain* terrain);

}  // namespace ql_simprep::ground_stamp
