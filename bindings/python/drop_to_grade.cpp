// drop_to_grade: the meshes of one packed group set on the ground, each by its own lowest z. The
// result bytes are made (empty) with the lock held, filled without it from the caller's buffer,
// and handed back with the removed values; the caller's buffer is never written.
#include <cstring>
#include <string>
#include <vector>

#include "ql_geo/drop_to_grade/drop_to_grade.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;

PyObject* py_drop_to_grade(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "offsets", nullptr};
  PyObject *coords_obj = nullptr, *offsets_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:drop_to_grade", const_cast<char**>(kwlist), &coords_obj,
                                   &offsets_obj))
    return nullptr;
  auto coords = arg::bytes(coords_obj, "coordinates");
  if (!coords) return nullptr;
  auto offsets = arg::u32_seq(offsets_obj, "offsets");
  if (!offsets) return nullptr;
  if (coords->size() % 8 != 0)
    return quenlor_core::errors::value_error("the coordinate buffer must be whole little-endian f64 values, got " +
                                             std::to_string(coords->size()) + " bytes");
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(coords->size()));
  if (!out) return nullptr;
  auto* dst = reinterpret_cast<std::byte*>(PyBytes_AsString(out));
  auto removed = quenlor_core::without_gil([&] {
    if (!coords->empty()) std::memcpy(dst, coords->data(), coords->size());
    return ql_geo::drop_to_grade::drop({dst, coords->size()}, *offsets);
  });
  if (!removed) {
    Py_DECREF(out);
    return quenlor_core::errors::value_error(removed.error().message());
  }
  PyObject* list = quenlor_core::float_list(*removed);
  if (!list) {
    Py_DECREF(out);
    return nullptr;
  }
  PyObject* result = PyTuple_Pack(2, out, list);
  Py_DECREF(out);
  Py_DECREF(list);
  return result;
}

}  // namespace

QL_PY_FUNCTION(drop_to_grade, py_drop_to_grade,
               "drop_to_grade(coordinates, offsets)\n--\n\n"
               "Move every mesh of a packed group (little-endian f64 bytes, u32 value offsets with one\n"
               "entry more than the meshes) vertically so that its lowest z is 0. Returns (bytes, removed):\n"
               "the moved coordinates and, per mesh, the z subtracted (0.0 where the mesh was left alone).");
