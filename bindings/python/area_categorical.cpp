// Category maps and the area categorical normalisation. build_cat_map and
// encode_categorical_grid take `str` documents and keep the interpreter lock; the three
// normalisations read their documents with the lock held and do the rest without it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/area_categorical/area_categorical.hpp"
#include "ql_geo/tiling/categorical/documents.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/json_document.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::area_categorical {

namespace {

namespace ac = ql_geo::area_categorical;
namespace cat = ql_geo::tiling::categorical;

// Raised when an index buffer's length is not a multiple of four bytes.
constexpr std::string_view kPositions = "tile positions must contain complete little-endian u32 values";

// Builds a str from the bytes as UTF-8; invalid UTF-8 makes Python raise, and null comes back.
PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Unlike the normalisations, the map is built with the interpreter lock held; a failed build goes
// through area_merge::error.
PyObject* py_build_cat_map(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"categories_json", nullptr};
  PyObject* o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:build_cat_map", const_cast<char**>(kwlist), &o)) return nullptr;
  auto text = arg::text(o, "categories_json");
  if (!text) return nullptr;
  auto out = cat::build_cat_map_json(text->view());
  if (!out) return area_merge::error(out.error());
  return text_result(*out);
}

// The grid argument is converted before the map, so when both are bad, the grid's error is the one
// reported.
PyObject* py_encode_categorical_grid(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"grid_json", "cat_map_json", nullptr};
  PyObject *g, *m;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:encode_categorical_grid", const_cast<char**>(kwlist), &g, &m))
    return nullptr;
  auto grid = arg::text(g, "grid_json");
  if (!grid) return nullptr;
  auto map = arg::text(m, "cat_map_json");
  if (!map) return nullptr;
  auto out = cat::encode_categorical_grid_json(grid->view(), map->view());
  if (!out) return area_merge::error(out.error());
  return text_result(*out);
}

// A document argument's type, checked where the argument stands in the signature: anything but
// `str` or `bytes` raises JsonArg's TypeError.
bool document_type(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o)) return true;
  (void)json_arg::json_arg(o);
  return false;
}

// Positions as aligned u32 values; false when the length is not a whole number of them.
bool positions(std::string_view bytes, std::vector<std::uint32_t>& out) {
  // For example, 10 bytes fail and 8 bytes give two values.
  if (bytes.size() % 4 != 0) return false;
  out.resize(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Assembled byte by byte as little-endian, so the result depends neither on the host's byte
    // order nor on the buffer's alignment: bytes 01 00 00 00 give 1.
    out[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  return true;
}

// The kernel's two steps around the one `bytes` of the values: the plan without the lock, the
// values object created with it, filled without it; then {"values": bytes, "legend": [str]}.
PyObject* normalize(const ac::Inputs& in) {
  // Planning runs without the lock; its failure message is raised through area_merge::error.
  auto plan = without_gil([&] { return ac::plan(in); });
  if (!plan) return area_merge::error(plan.error().message());
  const std::size_t size = plan->value_count * sizeof(double);
  // The bytes object is created with the lock held but left uninitialised. fill then writes its
  // value_count doubles in place without the lock; for example, 1000 values make an 8000-byte
  // object. No Python code can see the object yet, and each Ref drops its object on an early
  // return.
  Ref values(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!values) return nullptr;
  double* out = reinterpret_cast<double*>(PyBytes_AsString(values.get()));
  without_gil([&] { ac::fill(*plan, in, std::span<double>(out, plan->value_count)); });
  Ref legend(PyList_New(static_cast<Py_ssize_t>(plan->legend.size())));
  if (!legend) return nullptr;
  for (std::size_t i = 0; i < plan->legend.size(); ++i) {
    PyObject* s = text_result(plan->legend[i]);
    // A failed string leaves the list partly filled; its Ref drops the list, and the other Ref
    // drops values.
    if (!s) return nullptr;
    PyList_SetItem(legend.get(), static_cast<Py_ssize_t>(i), s);
  }
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  // Each object is released from its Ref before it is handed to set_item; a failure after that
  // returns null, and the dict's Ref drops the dict.
  if (!set_item(dict.get(), "values", values.release())) return nullptr;
  if (!set_item(dict.get(), "legend", legend.release())) return nullptr;
  return dict.release();
}

// Dense-only normalisation: argument types are checked in signature order, the legends document is
// parsed last, and each legend becomes one tile at its own slot.
PyObject* py_normalize_dense(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"values", "legends_json", "tile_cells", nullptr};
  PyObject *v, *l, *c;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:normalize_area_categorical_dense", const_cast<char**>(kwlist), &v,
                                   &l, &c))
    return nullptr;
  auto values = arg::bytes(v, "values");
  if (!values) return nullptr;
  if (!document_type(l)) return nullptr;
  auto tile_cells = arg::u64(c, "tile_cells");
  if (!tile_cells) return nullptr;
  auto legends = area_merge::json_document<area_merge::StringArrays>(l, "legends_json");
  if (!legends) return nullptr;
  // Identity positions; for example, three legends give slots {0, 1, 2}.
  std::vector<std::uint32_t> slots(legends->size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint32_t>(i);
  ac::Inputs in;
  // Inputs only views the value bytes, the legends and the slots, and all of them are locals alive
  // until normalize returns.
  in.dense_values = {reinterpret_cast<const std::uint8_t*>(values->data()), values->size()};
  in.dense_legends = *legends;
  in.dense_positions = slots;
  in.tile_count = legends->size();
  in.tile_cells = *tile_cells;
  return normalize(in);
}

// Label-only normalisation: as in the dense form, each label tile sits at the slot of its index,
// and tile_count is the number of tiles parsed.
PyObject* py_normalize_labels(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"tiles_json", "tile_cells", nullptr};
  PyObject *t, *c;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:normalize_area_categorical_labels", const_cast<char**>(kwlist), &t, &c))
    return nullptr;
  if (!document_type(t)) return nullptr;
  auto tile_cells = arg::u64(c, "tile_cells");
  if (!tile_cells) return nullptr;
  auto tiles = area_merge::json_document<area_merge::LabelArrays>(t, "tiles_json");
  if (!tiles) return nullptr;
  std::vector<std::uint32_t> slots(tiles->tiles.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint32_t>(i);
  ac::Inputs in;
  // Inputs points at the parsed tiles, which live until normalize returns.
  in.label_tiles = &*tiles;
  in.label_positions = slots;
  in.tile_count = tiles->tiles.size();
  in.tile_cells = *tile_cells;
  return normalize(in);
}

// Mixed normalisation: the caller gives the slot of every dense and label tile as u32 index
// buffers, plus the total tile_count, so slots need not run 0, 1, ... as in the other two forms.
PyObject* py_normalize_mixed(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"dense_values", "dense_legends_json", "dense_indices", "label_tiles_json",
                          "label_indices", "tile_count", "tile_cells", nullptr};
  PyObject *dv, *dl, *di, *lt, *li, *tc, *cc;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOO:normalize_area_categorical_mixed", const_cast<char**>(kwlist),
                                   &dv, &dl, &di, &lt, &li, &tc, &cc))
    return nullptr;
  auto dense_values = arg::bytes(dv, "dense_values");
  if (!dense_values) return nullptr;
  if (!document_type(dl)) return nullptr;
  auto dense_indices = arg::bytes(di, "dense_indices");
  if (!dense_indices) return nullptr;
  if (!document_type(lt)) return nullptr;
  auto label_indices = arg::bytes(li, "label_indices");
  if (!label_indices) return nullptr;
  auto tile_count = arg::u64(tc, "tile_count");
  if (!tile_count) return nullptr;
  auto tile_cells = arg::u64(cc, "tile_cells");
  if (!tile_cells) return nullptr;
  auto legends = area_merge::json_document<area_merge::StringArrays>(dl, "dense_legends_json");
  if (!legends) return nullptr;
  auto tiles = area_merge::json_document<area_merge::LabelArrays>(lt, "label_tiles_json");
  if (!tiles) return nullptr;
  std::vector<std::uint32_t> dense_slots, label_slots;
  // Both buffers are decoded without the lock; && stops at the first bad buffer, and either
  // failure gives the same kPositions error.
  const bool whole = without_gil([&] { return positions(*dense_indices, dense_slots) && positions(*label_indices, label_slots); });
  if (!whole) return area_merge::error(kPositions);
  ac::Inputs in;
  in.dense_values = {reinterpret_cast<const std::uint8_t*>(dense_values->data()), dense_values->size()};
  in.dense_legends = *legends;
  in.dense_positions = dense_slots;
  in.label_tiles = &*tiles;
  in.label_positions = label_slots;
  // Here tile_count comes from the caller, not from the number of tiles parsed.
  in.tile_count = *tile_count;
  in.tile_cells = *tile_cells;
  return normalize(in);
}

}  // namespace

}  // namespace quenlor_core::area_categorical

// Each registration pairs a Python name with its handler, and the text before "--" is the
// signature Python shows for it.
QL_PY_FUNCTION(build_cat_map, quenlor_core::area_categorical::py_build_cat_map,
               "build_cat_map(categories_json)\n--\n\n"
               "The canonical category map of a JSON array of label strings: the distinct non-empty labels\n"
               "in ascending UTF-8 byte order, numbered 0.0, 1.0, ..., as compact JSON text.");
QL_PY_FUNCTION(encode_categorical_grid, quenlor_core::area_categorical::py_encode_categorical_grid,
               "encode_categorical_grid(grid_json, cat_map_json)\n--\n\n"
               "A JSON grid of label cells (rows of equal length) as the f32 grid wire\n"
               "{\"rows\":R,\"cols\":C,\"data_bin\":\"...\"}: each string cell the map's value for it, every\n"
               "other cell NaN.");
QL_PY_FUNCTION(normalize_area_categorical_dense, quenlor_core::area_categorical::py_normalize_dense,
               "normalize_area_categorical_dense(values, legends_json, tile_cells)\n--\n\n"
               "Dense categorical tiles (one byte per cell indexing the tile's own legend) onto one area\n"
               "legend: {\"values\": little-endian f64 bytes, \"legend\": [str]}, NaN where a cell has no label.");
QL_PY_FUNCTION(normalize_area_categorical_labels, quenlor_core::area_categorical::py_normalize_labels,
               "normalize_area_categorical_labels(tiles_json, tile_cells)\n--\n\n"
               "Label tiles (arrays of label strings or null) onto one area legend: {\"values\": little-endian\n"
               "f64 bytes, \"legend\": [str]}.");
QL_PY_FUNCTION(normalize_area_categorical_mixed, quenlor_core::area_categorical::py_normalize_mixed,
               "normalize_area_categorical_mixed(dense_values, dense_legends_json, dense_indices, label_tiles_json, "
               "label_indices, tile_count, tile_cells)\n--\n\n"
               "Dense and label tiles, each at its slot (u32 little-endian positions), onto one area legend:\n"
               "{\"values\": little-endian f64 bytes, \"legend\": [str]}.");
