// One-value tile arithmetic for hosts: bounding boxes of f64 point buffers, the polygon origin,
// the site-to-tile affine, context squares and the strict overlap test, each as the kernel
// evaluates it (ql_geo::tiling::scalar_port).
#include <array>
#include <cstdint>
#include <span>

#include "ql_geo/tiling/scalar_port/scalar_port.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
using quenlor_core::float_list;
namespace errors = quenlor_core::errors;
namespace port = ql_geo::tiling::scalar_port;

// Reinterprets the same bytes as unsigned bytes without copying. The span is valid only as long as
// the buffer behind `v` is alive.
std::span<const std::uint8_t> as_u8(std::string_view v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// The argument is taken as a plain object and then converted by `arg::bytes`. On failure that
// helper has already set the Python error, so a null return is passed straight back.
PyObject* py_scalar_building_bbox_f64(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", nullptr};
  PyObject* coords_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:scalar_building_bbox_f64", const_cast<char**>(kwlist), &coords_obj))
    return nullptr;
  auto coords = arg::bytes(coords_obj, "coordinates");
  if (!coords) return nullptr;
  // The bounding-box scan runs with the interpreter lock released. The byte view stays valid
  // because the call's argument tuple keeps the argument object referenced until this function
  // returns. A kernel refusal becomes a ValueError.
  auto box = quenlor_core::without_gil([&] { return port::building_bbox_f64(as_u8(*coords)); });
  if (!box) return errors::value_error(box.error());
  return float_list(*box);
}

PyObject* py_scalar_polygon_origin_f64(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"positions", nullptr};
  PyObject* pos_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:scalar_polygon_origin_f64", const_cast<char**>(kwlist), &pos_obj))
    return nullptr;
  auto positions = arg::bytes(pos_obj, "positions");
  if (!positions) return nullptr;
  // Unlike the bounding-box scan, this scan keeps the interpreter lock held.
  auto origin = port::polygon_origin_f64(as_u8(*positions));
  if (!origin) return errors::value_error(origin.error());
  return float_list(*origin);
}

PyObject* py_scalar_site_to_tile_affine(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"row", "col", "step_m", "inference_size_m", "origin_lon", "origin_lat", nullptr};
  PyObject* o[6];
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOO:scalar_site_to_tile_affine", const_cast<char**>(kwlist), &o[0],
                                   &o[1], &o[2], &o[3], &o[4], &o[5]))
    return nullptr;
  // Row and column must convert to unsigned 64-bit integers before any float is read, so a bad row
  // is reported ahead of a bad size.
  auto row = arg::u64(o[0], "row");
  if (!row) return nullptr;
  auto col = arg::u64(o[1], "col");
  if (!col) return nullptr;
  double v[4];
  // Each value is read under the name `kwlist[2 + i]`, so errors name the right keyword. `v` then
  // holds step_m, inference_size_m, origin_lon and origin_lat in that order, which is the order
  // site_to_tile_affine receives them.
  for (int i = 0; i < 4; ++i) {
    auto f = arg::f64(o[2 + i], kwlist[2 + i]);
    if (!f) return nullptr;
    v[i] = *f;
  }
  auto affine = port::site_to_tile_affine(*row, *col, v[0], v[1], v[2], v[3]);
  if (!affine) return errors::value_error(affine.error());
  return float_list(*affine);
}

PyObject* py_scalar_context_bound(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"row", "col", "step_m", "inference_size_m", "context_size_m", nullptr};
  PyObject* o[5];
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:scalar_context_bound", const_cast<char**>(kwlist), &o[0], &o[1],
                                   &o[2], &o[3], &o[4]))
    return nullptr;
  auto row = arg::u64(o[0], "row");
  if (!row) return nullptr;
  auto col = arg::u64(o[1], "col");
  if (!col) return nullptr;
  double v[3];
  // Same loop as above with three values: `v` holds step_m, inference_size_m and context_size_m.
  for (int i = 0; i < 3; ++i) {
    auto f = arg::f64(o[2 + i], kwlist[2 + i]);
    if (!f) return nullptr;
    v[i] = *f;
  }
  // context_bound returns its box directly and has no error path, so no ValueError mapping is
  // needed here.
  return float_list(port::context_bound(*row, *col, v[0], v[1], v[2]));
}

PyObject* py_scalar_bbox_meets_context(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bbox", "context", nullptr};
  PyObject *bbox_obj, *ctx_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:scalar_bbox_meets_context", const_cast<char**>(kwlist), &bbox_obj,
                                   &ctx_obj))
    return nullptr;
  // Each box is asked for as four floats, in the order lo_x, lo_y, hi_x, hi_y.
  auto bbox = arg::f64_fixed(bbox_obj, "bbox", 4);
  if (!bbox) return nullptr;
  auto ctx = arg::f64_fixed(ctx_obj, "context", 4);
  if (!ctx) return nullptr;
  // The converted values are copied into fixed arrays because bbox_meets_context takes
  // `std::array<double, 4>`.
  const std::array<double, 4> b{(*bbox)[0], (*bbox)[1], (*bbox)[2], (*bbox)[3]};
  const std::array<double, 4> c{(*ctx)[0], (*ctx)[1], (*ctx)[2], (*ctx)[3]};
  // Maps the C++ bool to Python True or False.
  return PyBool_FromLong(port::bbox_meets_context(b, c) ? 1 : 0);
}

}  // namespace

// Each registration below carries a docstring whose first line is the call signature, followed by
// `--` and a blank line.
QL_PY_FUNCTION(scalar_building_bbox_f64, py_scalar_building_bbox_f64,
               "scalar_building_bbox_f64(coordinates)\n--\n\n"
               "[min_x, min_y, max_x, max_y] over little-endian f64 x, y, z points (bytes); a NaN sets\n"
               "its axis to NaN for good.");
QL_PY_FUNCTION(scalar_polygon_origin_f64, py_scalar_polygon_origin_f64,
               "scalar_polygon_origin_f64(positions)\n--\n\n"
               "[min_lon, min_lat] over little-endian f64 lon, lat pairs (bytes).");
QL_PY_FUNCTION(scalar_site_to_tile_affine, py_scalar_site_to_tile_affine,
               "scalar_site_to_tile_affine(row, col, step_m, inference_size_m, origin_lon, origin_lat)\n--\n\n"
               "[scale, dx, dy] carrying site-frame metres into the frame of tile (row, col).");
QL_PY_FUNCTION(scalar_context_bound, py_scalar_context_bound,
               "scalar_context_bound(row, col, step_m, inference_size_m, context_size_m)\n--\n\n"
               "The context square [lo_x, lo_y, hi_x, hi_y] of tile (row, col) in site metres.");
QL_PY_FUNCTION(scalar_bbox_meets_context, py_scalar_bbox_meets_context,
               "scalar_bbox_meets_context(bbox, context)\n--\n\n"
               "Whether two [lo_x, lo_y, hi_x, hi_y] boxes overlap strictly (touching edges and NaN do\n"
               "not).");
