// The pedestrian walk network of a scene from street segments and connectors. The three numbers
// are converted first, then the two documents; reading, building and writing run without the lock.
#include <expected>
#include <string>

#include "ql_geodata/walk/walk.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;

// Five required arguments; the three numbers are converted before the two documents, so if both
// kinds are bad the error names the first bad number.
PyObject* py_walk_graph_build(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"segments", "connectors", "origin_lon", "origin_lat", "walk_speed_kph", nullptr};
  PyObject *seg_obj = nullptr, *con_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *speed_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:walk_graph_build", const_cast<char**>(kwlist), &seg_obj, &con_obj,
                                   &lon_obj, &lat_obj, &speed_obj))
    return nullptr;
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return nullptr;
  auto speed = arg::f64(speed_obj, "walk_speed_kph");
  if (!speed) return nullptr;
  // The holders outlive the lambda below, so the views it captures stay valid while the lock is
  // released.
  auto segments = quenlor_core::json_arg::json_arg(seg_obj);
  if (!segments) return nullptr;
  auto connectors = quenlor_core::json_arg::json_arg(con_obj);
  if (!connectors) return nullptr;
  auto out = quenlor_core::without_gil([&] {
    return ql_geodata::walk::build_walk_graph(segments->view(), connectors->view(), *lon, *lat, *speed);
  });
  // A failure message goes to `area_merge::error`, and that call's result is returned as this
  // function's own.
  if (!out) return quenlor_core::area_merge::error(out.error());
  // The graph comes back as bytes, not str, with the exact bytes `build_walk_graph` wrote.
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace

QL_PY_FUNCTION(walk_graph_build, py_walk_graph_build,
               "walk_graph_build(segments, connectors, origin_lon, origin_lat, walk_speed_kph)\n--\n\n"
               "Cut the walkable street segments of a FeatureCollection at their connectors (a second\n"
               "FeatureCollection of Points) into directed edges in the local metre frame about the\n"
               "origin: {nodes, edges (length, travel_time at walk_speed_kph), metadata} as JSON bytes.");
