// The columns blob: a joined surface run written from the host's NumPy columns as one bare
// surface frame, and read back into the columns dict. The interpreter lock stays held; every
// array view is released when the call returns, also after a refusal.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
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

// Arguments passed as None are mapped to null here, so passing None and omitting the argument take
// the same path below.
PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

// Parses fourteen required arguments and three keyword-only ones, then checks and holds every
// input. It points a ColumnsView at them and lets columns_into write the frame straight into a new
// bytes object. Every refusal returns nullptr with a Python error set.
PyObject* py_surface_columns_to_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"ids",        "origin", "u_axis",          "v_axis",    "grid_size",     "area",
                                 "mean",       "peak",   "nu",              "nv",        "cell_offsets",  "values",
                                 "cell_area_state", "cell_area", "value_divisor", "valid", "layout_key", nullptr};
  PyObject *ids_o, *origin_o, *u_o, *v_o, *grid_o, *area_o, *mean_o, *peak_o, *nu_o, *nv_o, *cells_o, *values_o,
      *state_o, *cell_area_o;
  // These three stay nullptr when their keyword is omitted, because PyArg_ParseTupleAndKeywords
  // leaves unmatched optional slots untouched.
  PyObject *divisor_o = nullptr, *valid_o = nullptr, *key_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOOOOOOOO|$OOO:surface_columns_to_bytes",
                                   const_cast<char**>(kwlist), &ids_o, &origin_o, &u_o, &v_o, &grid_o, &area_o,
                                   &mean_o, &peak_o, &nu_o, &nv_o, &cells_o, &values_o, &state_o, &cell_area_o,
                                   &divisor_o, &valid_o, &key_o))
    return nullptr;
  divisor_o = absent_if_none(divisor_o);
  valid_o = absent_if_none(valid_o);
  key_o = absent_if_none(key_o);

  // The ids and the layout key are converted first. A failed conversion has already set the error,
  // so the code only returns.
  auto ids = arg::str_seq(ids_o, "ids");
  if (!ids) return nullptr;
  std::optional<std::string> key;
  if (key_o) {
    key = arg::str(key_o, "layout_key");
    if (!key) return nullptr;
  }

  // The ids are packed into one string, and id k occupies bytes [id_offsets[k], id_offsets[k+1]).
  // For example, ids "ab" and "c" give "abc" with offsets {0, 2, 3}, and an empty list gives just
  // {0}.
  std::string id_bytes;
  std::vector<std::uint32_t> id_offsets;
  id_offsets.reserve(ids->size() + 1);
  id_offsets.push_back(0);
  std::uint64_t end = 0;
  for (const auto& id : *ids) {
    end += id.size();
    // The running total is checked before each append so that every offset fits in uint32. The id
    // that first pushes the sum past 4294967295 refuses the call.
    if (end > 0xFFFFFFFFull) return errors::value_error("surface ids hold 2^32 bytes or more");
    id_bytes += id;
    id_offsets.push_back(static_cast<std::uint32_t>(end));
  }
  // The converted strings are dropped once copied, because only id_bytes and id_offsets are read
  // from here on.
  ids.reset();

  // Every array is checked and held, in argument order, before any is read; the frame writer
  // then reads them in place (each cell copied once, into the frame).
  struct Arg {
    PyObject* object;
    const char* name;
    Dtype dtype;
    // Filled by numpy::column once the argument is accepted with the required dtype. It stays
    // empty until then.
    std::optional<numpy::Column> column;
  };
  // Order matters: entries 0 to 6 are F64 and feed f64s by index, and entries 7 to 9 are U32 and
  // feed u32s.
  Arg head[] = {{origin_o, "origin", Dtype::F64, {}}, {u_o, "u_axis", Dtype::F64, {}},
                {v_o, "v_axis", Dtype::F64, {}},      {grid_o, "grid_size", Dtype::F64, {}},
                {area_o, "area", Dtype::F64, {}},     {mean_o, "mean", Dtype::F64, {}},
                {peak_o, "peak", Dtype::F64, {}},     {nu_o, "nu", Dtype::U32, {}},
                {nv_o, "nv", Dtype::U32, {}},         {cells_o, "cell_offsets", Dtype::U32, {}}};
  // The first rejected array stops the call. Columns already held are destroyed together with head
  // on return.
  for (Arg& a : head)
    if (!(a.column = numpy::column(a.object, a.name, a.dtype))) return nullptr;
  // The values are held together with their optional divisor and validity arguments, since their
  // checks depend on each other.
  auto held = numpy::HeldValues::make(values_o, divisor_o, valid_o);
  if (!held) return nullptr;
  auto state = numpy::column(state_o, "cell_area_state", Dtype::U8);
  if (!state) return nullptr;
  auto cell_area = numpy::column(cell_area_o, "cell_area", Dtype::F32);
  if (!cell_area) return nullptr;

  blob::ColumnsView view;
  std::span<const double>* f64s[] = {&view.origin, &view.u_axis, &view.v_axis, &view.grid_size,
                                     &view.area,   &view.mean,   &view.peak};
  std::span<const std::uint32_t>* u32s[] = {&view.nu, &view.nv, &view.cell_offsets};
  // The spans stored in view point into the held columns, so those locals must outlive
  // columns_into below, which they do.
  for (std::size_t i = 0; i < 7; ++i) {
    auto s = head[i].column->slice<double>();
    if (!s) return nullptr;
    *f64s[i] = *s;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = head[7 + i].column->slice<std::uint32_t>();
    if (!s) return nullptr;
    *u32s[i] = *s;
  }
  auto values = held->view();
  if (!values) return nullptr;
  auto states = state->slice<std::uint8_t>();
  if (!states) return nullptr;
  auto areas = cell_area->slice<float>();
  if (!areas) return nullptr;
  // view.ids and view.id_offsets refer to the local string and vector, which also live until the
  // writer returns.
  view.ids = id_bytes;
  view.id_offsets = id_offsets;
  view.values = *values;
  view.cell_area_state = *states;
  view.cell_area = *areas;

  // The frame is written straight into the result.
  Ref out;
  // columns_into asks the callback for a buffer of the exact frame size. The callback returns the
  // storage of a new, uninitialised bytes object, or an empty span when that allocation fails.
  auto done = blob::columns_into(view, key ? std::optional<std::string_view>(*key) : std::nullopt,
                                 [&](std::size_t size) -> std::span<std::uint8_t> {
                                   out = Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
                                   if (!out) {
                                     PyErr_Clear();  // refused below as the output allocation limit
                                     return {};
                                   }
                                   return {reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out.get())), size};
                                 });
  // Any refusal from the writer, including the empty buffer, surfaces as ValueError with the
  // writer's message.
  if (!done) return errors::value_error(done.error());
  // Ownership of the filled bytes passes to the caller.
  return out.release();
}

// A new `bytes` of `size` bytes whose pages are faulted in at once, filled by `write`.
template <class Write>
Ref fresh_bytes(std::size_t size, Write&& write) {
  // On allocation failure the empty Ref is returned with the Python error set, and write is never
  // called.
  Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return out;
  auto* at = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out.get()));
  // Every page is touched before write runs, so the filling pass does not fault page by page.
  ql_base::parallel::prefault(at, size);
  write(at);
  return out;
}

// The columns dict's cell items ("values_dtype", "value_divisor", "values_valid", "values" and,
// when some surface has cell areas, "cell_area") replaced in place by the frame's cells.
bool write_cells(PyObject* dict, const ql_geo::surface_archive_qlbf::FrameCells& cells, bool cell_area) {
  namespace sv = ql_geo::surface_values;
  // Indexed by the numeric value of sv::Kind, so the tags must stay in the same order as the
  // enumerators.
  static constexpr const char* kTags[] = {"f2", "f4", "i2", "f8"};
  const sv::Kind kind = cells.kind();
  // Only I16 cells get a validity bitmap, sized by bitmap_bytes(count). Every other kind stores
  // None for values_valid.
  const bool i16 = kind == sv::Kind::I16;
  Ref valid = i16 ? Ref(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(sv::bitmap_bytes(cells.count))))
                  : Ref::borrow(Py_None);
  if (!valid) return false;
  auto* valid_at = i16 ? reinterpret_cast<std::uint8_t*>(PyBytes_AsString(valid.get())) : nullptr;
  // write_values fills the values and, for I16, the bitmap through valid_at. For other kinds
  // valid_at is null.
  Ref values = fresh_bytes(cells.value_bytes(), [&](std::uint8_t* at) { cells.write_values(at, valid_at); });
  if (!values) return false;
  Ref tag(PyUnicode_FromString(kTags[static_cast<std::size_t>(kind)]));
  // I16 uses the frame's divisor, or 1 when none is recorded. The other kinds always report 1.
  Ref divisor(PyLong_FromUnsignedLong(i16 ? cells.divisor.value_or(1) : 1));
  if (!tag || !divisor) return false;
  // The items are set in this order, and the first failure stops the sequence with the error set.
  if (PyDict_SetItemString(dict, "values_dtype", tag.get()) != 0 ||
      PyDict_SetItemString(dict, "value_divisor", divisor.get()) != 0 ||
      PyDict_SetItemString(dict, "values_valid", valid.get()) != 0 ||
      PyDict_SetItemString(dict, "values", values.get()) != 0)
    return false;
  // Without cell areas, the cell_area entry already in the dict is left as columns_dict wrote it.
  if (!cell_area) return true;
  Ref areas = fresh_bytes(cells.count * sizeof(float),
                          [&](std::uint8_t* at) { cells.write_cell_area(reinterpret_cast<float*>(at)); });
  return areas && PyDict_SetItemString(dict, "cell_area", areas.get()) == 0;
}

// Reads a blob back into a columns dict. The deferred read decodes the columns but leaves the
// frame's cells for write_cells, so they are copied only once.
PyObject* py_surface_columns_from_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:surface_columns_from_bytes", const_cast<char**>(kwlist), &data_o))
    return nullptr;
  auto data = arg::bytes(data_o, "data");
  if (!data) return nullptr;
  auto read = blob::columns_from_bytes_deferred(*data);
  if (!read) return errors::value_error(read.error());
  // Read before read->columns is moved out into the dict below.
  const bool cell_area = read->has_cell_area();
  // Empty positions are passed, because a blob carries no cell-triangle positions.
  Ref dict(surface_join::columns_dict(std::move(read->columns), {}));
  if (!dict) return nullptr;
  // A frame's cells go from `data` straight into the result's bytes: one pass over fresh memory
  // instead of a decoded column copied once more.
  if (read->cells && !write_cells(dict.get(), *read->cells, cell_area)) return nullptr;
  // The key becomes a str when present, otherwise None. It is set after every other item, so it is
  // the dict's last key.
  Ref key(read->layout_key ? PyUnicode_FromStringAndSize(read->layout_key->data(),
                                                         static_cast<Py_ssize_t>(read->layout_key->size()))
                           : Ref::borrow(Py_None).release());
  if (!key || PyDict_SetItemString(dict.get(), "layout_key", key.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace

// Registers the function. The text before "--\n\n" is the signature that CPython exposes as
// __text_signature__.
QL_PY_FUNCTION(surface_columns_to_bytes, py_surface_columns_to_bytes,
               "surface_columns_to_bytes(ids, origin, u_axis, v_axis, grid_size, area, mean, peak, nu, nv, "
               "cell_offsets, values, cell_area_state, cell_area, *, value_divisor=None, valid=None, "
               "layout_key=None)\n--\n\n"
               "The columns of a joined surface run as one bare surface frame (bytes), tagged with the\n"
               "facade layout key when given.");
// The read-back counterpart of surface_columns_to_bytes, registered the same way.
QL_PY_FUNCTION(surface_columns_from_bytes, py_surface_columns_from_bytes,
               "surface_columns_from_bytes(data)\n--\n\n"
               "A columns blob read back into the columns dict of a surface join, with \"layout_key\" last.");
