/*
 * Gives each vertex of a coordinates value a height: its layer's base, plus the ground sampled
 * from a framed terrain mesh when there is one. stamp_in_place rewrites a value in place,
 * replacing any third item and beyond with the height. stamp_coords builds a stamped copy and
 * leaves its input untouched. Both recurse through nested arrays and pass a one-item position
 * unchanged.
 */
#include "ql_simprep/ground_stamp/ground_stamp.hpp"

#include <cmath>
#include <utility>

namespace ql_simprep::ground_stamp {
namespace json = ql_base::json;
using json::Value;

namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
// Vertices are projected equirectangularly about the terrain origin: the longitude offset is
// scaled by the origin's cosine of latitude.
constexpr double kRadius = 6371000.0;

Value height(double base, double x, double y, const FramedTerrain* terrain) {
  double ground = 0.0;
  if (terrain && terrain->mesh) {
    // Operation order fixed: the same position must give the same height on every host.
    const double fx = ((x * kRadPerDeg - terrain->lon0_r) * kRadius) * terrain->cos_lat0;
    const double fy = (y * kRadPerDeg - terrain->lat0_r) * kRadius;
    // Off the mesh, where sample_z gives nothing, a vertex sits at the base height alone.
    if (auto z = terrain->mesh->sample_z(fx, fy)) ground = *z;
  }
  const double z = base + ground;
  // A non-finite sum yields a default Value in place of a number.
  return std::isfinite(z) ? Value(z) : Value();
}

}  // namespace

FramedTerrain FramedTerrain::at(const ql_geo::terrain_sample::TerrainMesh& mesh, double origin_lon,
                                double origin_lat) {
  const double lat0_r = origin_lat * kRadPerDeg;
  return FramedTerrain{&mesh, origin_lon * kRadPerDeg, lat0_r, std::cos(lat0_r)};
}

void stamp_in_place(double base, Value& v, const FramedTerrain* terrain) {
  if (!v.is_array()) return;
  json::Array& items = v.as_array();
  if (items.empty()) return;
  if (!items[0].is_number()) {
    for (Value& item : items) stamp_in_place(base, item, terrain);
    return;
  }
  if (items.size() == 1) return;
  const double x = items[0].to_double();
  // A second item that is not a number is read as 0 for the height but left as it is.
  const double y = items[1].is_number() ? items[1].to_double() : 0.0;
  Value z = height(base, x, y, terrain);
  if (items.size() >= 3) {
    // resize(3) drops items past the height, so [x, y, 7, 9] becomes [x, y, z].
    items.resize(3);
    items[2] = std::move(z);
  } else {
    items.push_back(std::move(z));
  }
}

Value stamp_coords(double base, const Value& v, const FramedTerrain* terrain) {
  if (!v.is_array()) return v;
  const json::Array& items = v.as_array();
  json::Array out;
  if (items.empty()) return Value(std::move(out));
  if (!items[0].is_number()) {
    out.reserve(items.size());
    for (const Value& item : items) out.push_back(stamp_coords(base, item, terrain));
    return Value(std::move(out));
  }
  if (items.size() == 1) return v;
  const double x = items[0].to_double();
  const double y = items[1].is_number() ? items[1].to_double() : 0.0;
  out.reserve(3);
  out.push_back(items[0]);
  out.push_back(items[1]);
  out.push_back(height(base, x, y, terrain));
  return Value(std::move(out));
}

}  // namespace ql_simprep::ground_stamp
