// One-value frame arithmetic for hosts: unproject, the affine between two frames and the
// re-anchoring of a buffer of f64 points. Their own formulas, evaluated as written (see
// ql_geo::tiling::scalar_port); the buffer rewrite runs without the interpreter lock.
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
namespace errors = quenlor_core::errors;
namespace port = ql_geo::tiling::scalar_port;

// Parses exactly four required arguments, then converts each to f64 under names[i] so an error
// names the argument; names must hold four keywords and the null end, and out must hold four
// doubles.
bool four_numbers(PyObject* args, PyObject* kw, const char* format, const char* const* names, double* out) {
  PyObject* o[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(names), &o[0], &o[1], &o[2], &o[3]))
    return false;
  for (int i = 0; i < 4; ++i) {
    auto v = arg::f64(o[i], names[i]);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

PyObject* py_scalar_unproject(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"origin_lon", "origin_lat", "x", "y", nullptr};
  double v[4];
  if (!four_numbers(args, kw, "OOOO:scalar_unproject", kwlist, v)) return nullptr;
  // The values go to unproject in keyword order; a port failure becomes ValueError, and the result
  // is returned as a (lon, lat) tuple.
  auto r = port::unproject(v[0], v[1], v[2], v[3]);
  if (!r) return errors::value_error(r.error());
  return Py_BuildValue("(dd)", r->first, r->second);
}

PyObject* py_scalar_frame_affine(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"lon0", "lat0", "lon1", "lat1", nullptr};
  double v[4];
  if (!four_numbers(args, kw, "OOOO:scalar_frame_affine", kwlist, v)) return nullptr;
  auto r = port::frame_affine(v[0], v[1], v[2], v[3]);
  if (!r) return errors::value_error(r.error());
  // Returned as a three-item list, the [scale, dx, dy] form scalar_reanchor_f64 accepts as affine.
  return Py_BuildValue("[ddd]", (*r)[0], (*r)[1], (*r)[2]);
}

PyObject* py_scalar_reanchor_f64(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "affine", nullptr};
  PyObject *coords_obj, *affine_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:scalar_reanchor_f64", const_cast<char**>(kwlist), &coords_obj,
                                   &affine_obj))
    return nullptr;
  auto coords = arg::bytes(coords_obj, "coordinates");
  if (!coords) return nullptr;
  // affine must hold exactly three numbers.
  auto affine = arg::f64_fixed(affine_obj, "affine", 3);
  if (!affine) return nullptr;
  // Each point is x, y, z as three 8-byte values, 24 bytes: 48 bytes are two points, while 40
  // bytes raise ValueError with kNotPoints.
  if (coords->size() % 24 != 0) return errors::value_error(port::kNotPoints);
  // A new bytes object of the same size with unset contents; reanchor_f64 writes the result into
  // it before it reaches Python.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(coords->size()));
  if (!out) return nullptr;
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out));
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(coords->data()), coords->size());
  {
    // The lock is dropped only for this block: the input is an immutable bytes buffer, the output
    // is not yet shared, and the lock is taken back before return.
    quenlor_core::GilReleased released;
    port::reanchor_f64(in, std::span<std::uint8_t>(dst, coords->size()), (*affine)[0], (*affine)[1], (*affine)[2]);
  }
  return out;
}

}  // namespace

QL_PY_FUNCTION(scalar_unproject, py_scalar_unproject,
               "scalar_unproject(origin_lon, origin_lat, x, y)\n--\n\n"
               "(lon, lat) of the metre point (x, y) in the frame about (origin_lon, origin_lat):\n"
               "lon = origin_lon + ((x / (cos(origin_lat * d) * R)) / d), lat = ((y / R) / d) + origin_lat.\n"
               "An infinite origin_lat raises ValueError \"math domain error\".");
QL_PY_FUNCTION(scalar_frame_affine, py_scalar_frame_affine,
               "scalar_frame_affine(lon0, lat0, lon1, lat1)\n--\n\n"
               "[scale, dx, dy] carrying frame (lon0, lat0) into frame (lon1, lat1): x' = x * scale + dx,\n"
               "y' = y + dy. An infinite latitude raises ValueError \"math domain error\".");
QL_PY_FUNCTION(scalar_reanchor_f64, py_scalar_reanchor_f64,
               "scalar_reanchor_f64(coordinates, affine)\n--\n\n"
               "Apply [scale, dx, dy] to little-endian f64 x, y, z points (bytes); returns new bytes.\n"
               "A x1.0 or +0.0 step is skipped, so those values keep their bits; z is copied.");
