// The columns blob: a joined surface run written from the host's NumPy columns as one bare
// surface frame, and read back into the columns dict. The interpreter lock stays held; every
// array view is released when the call returns, also after a refusal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ql_simprep/surface_columns_blob/surface_columns_blob.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/numpy.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "surface_join.hpp"

namespace {

using namespace quenlor_core;
namespace blob = ql_simprep::surface_columns_blob;
using numpy::Dtype;

PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

// Reads an array argument and copies it into `out` (one copy, straight from the array).
template <class T>
bool copy_column(PyObject* o, const char* name, Dtype dtype, std::vector<T>& out) {
  auto c = numpy::column(o, name, dtype);
  if (!c) return false;
  auto s = c->template slice<T>();
  if (!s) return false;
  out.assign(s->begin(), s->end());
  return true;
}

PyObject* py_surface_columns_to_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"ids",        "origin", "u_axis",          "v_axis",    "grid_size",     "area",
                                 "mean",       "peak",   "nu",              "nv",        "cell_offsets",  "values",
                                 "cell_area_state", "cell_area", "value_divisor", "valid", "layout_key", nullptr};
  PyObject *ids_o, *origin_o, *u_o, *v_o, *grid_o, *area_o, *mean_o, *peak_o, *nu_o, *nv_o, *cells_o, *values_o,
      *state_o, *cell_area_o;
  PyObject *divisor_o = nullptr, *valid_o = nullptr, *key_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOOOOOOOO|$OOO:surface_columns_to_bytes",
                                   const_cast<char**>(kwlist), &ids_o, &origin_o, &u_o, &v_o, &grid_o, &area_o,
                                   &mean_o, &peak_o, &nu_o, &nv_o, &cells_o, &values_o, &state_o, &cell_area_o,
                                   &divisor_o, &valid_o, &key_o))
    return nullptr;
  divisor_o = absent_if_none(divisor_o);
  valid_o = absent_if_none(valid_o);
  key_o = absent_if_none(key_o);

  auto ids = arg::str_seq(ids_o, "ids");
  if (!ids) return nullptr;
  std::optional<std::string> key;
  if (key_o) {
    key = arg::str(key_o, "layout_key");
    if (!key) return nullptr;
  }

  ql_simprep::surface_join::SurfaceJoin columns;
  columns.id_offsets.reserve(ids->size() + 1);
  columns.id_offsets.push_back(0);
  std::uint64_t end = 0;
  for (const auto& id : *ids) {
    end += id.size();
    if (end > 0xFFFFFFFFull) return errors::value_error("surface ids hold 2^32 bytes or more");
    columns.ids += id;
    columns.id_offsets.push_back(static_cast<std::uint32_t>(end));
  }
  ids.reset();

  if (!copy_column(origin_o, "origin", Dtype::F64, columns.origin) ||
      !copy_column(u_o, "u_axis", Dtype::F64, columns.u_axis) ||
      !copy_column(v_o, "v_axis", Dtype::F64, columns.v_axis) ||
      !copy_column(grid_o, "grid_size", Dtype::F64, columns.grid_size) ||
      !copy_column(area_o, "area", Dtype::F64, columns.area) ||
      !copy_column(mean_o, "mean", Dtype::F64, columns.mean) ||
      !copy_column(peak_o, "peak", Dtype::F64, columns.peak) || !copy_column(nu_o, "nu", Dtype::U32, columns.nu) ||
      !copy_column(nv_o, "nv", Dtype::U32, columns.nv) ||
      !copy_column(cells_o, "cell_offsets", Dtype::U32, columns.cell_offsets))
    return nullptr;
  {
    auto held = numpy::HeldValues::make(values_o, divisor_o, valid_o);
    if (!held) return nullptr;
    auto view = held->view();
    if (!view) return nullptr;
    columns.values = view->to_column();
  }
  if (!copy_column(state_o, "cell_area_state", Dtype::U8, columns.cell_area_state) ||
      !copy_column(cell_area_o, "cell_area", Dtype::F32, columns.cell_area))
    return nullptr;

  auto bytes = blob::columns_to_bytes(columns, key ? std::optional<std::string_view>(*key) : std::nullopt);
  if (!bytes) return errors::value_error(bytes.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* py_surface_columns_from_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:surface_columns_from_bytes", const_cast<char**>(kwlist), &data_o))
    return nullptr;
  auto data = arg::bytes(data_o, "data");
  if (!data) return nullptr;
  auto read = blob::columns_from_bytes(*data);
  if (!read) return errors::value_error(read.error());
  Ref dict(surface_join::columns_dict(std::move(read->columns), {}));
  if (!dict) return nullptr;
  Ref key(read->layout_key ? PyUnicode_FromStringAndSize(read->layout_key->data(),
                                                         static_cast<Py_ssize_t>(read->layout_key->size()))
                           : Ref::borrow(Py_None).release());
  if (!key || PyDict_SetItemString(dict.get(), "layout_key", key.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace

QL_PY_FUNCTION(surface_columns_to_bytes, py_surface_columns_to_bytes,
               "surface_columns_to_bytes(ids, origin, u_axis, v_axis, grid_size, area, mean, peak, nu, nv, "
               "cell_offsets, values, cell_area_state, cell_area, *, value_divisor=None, valid=None, "
               "layout_key=None)\n--\n\n"
               "The columns of a joined surface run as one bare surface frame (bytes), tagged with the\n"
               "facade layout key when given.");
QL_PY_FUNCTION(surface_columns_from_bytes, py_surface_columns_from_bytes,
               "surface_columns_from_bytes(data)\n--\n\n"
               "A columns blob read back into the columns dict of a surface join, with \"layout_key\" last.");
