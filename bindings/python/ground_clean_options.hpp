// The arguments of every call that ends in the ground clean: the area (latitude, longitude,
// distance) and the optional trailing default_layer (str or None) and z_step (number or None).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ql_simprep/ground_clean/ground_clean.hpp"
#include "support/args.hpp"
#include "support/python.hpp"

namespace quenlor_core::ground_clean_options {

struct Area {
  double latitude = 0, longitude = 0, distance = 0;
};

// False when an argument fails, its exception set; converted in argument order.
inline bool read_area(PyObject* lat_obj, PyObject* lon_obj, PyObject* dist_obj, Area& out) {
  auto latitude = arg::f64(lat_obj, "latitude");
  if (!latitude) return false;
  auto longitude = arg::f64(lon_obj, "longitude");
  if (!longitude) return false;
  auto distance = arg::f64(dist_obj, "distance");
  if (!distance) return false;
  out = Area{*latitude, *longitude, *distance};
  return true;
}

struct Options {
  std::optional<std::string> default_layer;
  double z_step = ql_simprep::ground_clean::kDefaultZStep;

  // The default layer as the clean takes it.
  std::optional<std::string_view> default_view() const {
    if (!default_layer) return std::nullopt;
    return std::string_view(*default_layer);
  }
};

// False when an argument fails, its exception set.
inline bool read_options(PyObject* default_obj, PyObject* z_obj, Options& out) {
  if (default_obj && default_obj != Py_None) {
    auto name = arg::str(default_obj, "default_layer");
    if (!name) return false;
    out.default_layer = std::move(*name);
  }
  if (z_obj && z_obj != Py_None) {
    auto z = arg::f64(z_obj, "z_step");
    if (!z) return false;
    out.z_step = *z;
  }
  return true;
}

}  // namespace quenlor_core::ground_clean_options
