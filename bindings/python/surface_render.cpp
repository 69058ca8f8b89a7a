// Render buffers for a viewer from the columns of a joined surface run, read in place from the
// host's NumPy arrays. The interpreter lock stays held: only the value conversion fans out to the
// worker pool, and the results are written straight into the new result arrays.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facade_layout.hpp"
#include "ql_simprep/facade_layout_outline/facade_layout_outline.hpp"
#include "ql_simprep/surface_render/surface_render.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/numpy.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;
namespace sr = ql_simprep::surface_render;
using numpy::Dtype;

// Maps None to null so every later presence test covers both an omitted argument and an explicit
// None.
PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

PyObject* py_surface_render_buffers(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"origin", "u_axis",  "v_axis",        "grid_size",     "nu",    "nv",
                                 "cell_offsets", "values", "outline", "outline_offsets", "value_divisor",
                                 "valid",  "layout", "ids",           nullptr};
  PyObject *origin_o, *u_o, *v_o, *grid_o, *nu_o, *nv_o, *cells_o, *values_o;
  PyObject *outline_o = nullptr, *offsets_o = nullptr, *divisor_o = nullptr, *valid_o = nullptr,
           *layout_o = nullptr, *ids_o = nullptr;
  // The format takes eight required positionals and two optional positionals (outline,
  // outline_offsets); the `$` makes value_divisor, valid, layout and ids keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOO|OO$OOOO:surface_render_buffers", const_cast<char**>(kwlist),
                                   &origin_o, &u_o, &v_o, &grid_o, &nu_o, &nv_o, &cells_o, &values_o, &outline_o,
                                   &offsets_o, &divisor_o, &valid_o, &layout_o, &ids_o))
    return nullptr;
  outline_o = absent_if_none(outline_o);
  offsets_o = absent_if_none(offsets_o);
  divisor_o = absent_if_none(divisor_o);
  valid_o = absent_if_none(valid_o);
  layout_o = absent_if_none(layout_o);
  ids_o = absent_if_none(ids_o);

  // A shared hold on the layout for the call.
  std::shared_ptr<const ql_simprep::facade_layout::FacadeLayout> layout;
  // A layout given as anything other than a layout handle comes back null from layout_of and is
  // reported as a conversion error. The shared_ptr keeps the layout's jobs alive while the outline
  // is gathered.
  if (layout_o) {
    layout = facade_layout::layout_of(layout_o);
    if (!layout) {
      arg::set_conversion_error(layout_o, "layout", "FacadeLayoutHandle");
      return nullptr;
    }
  }

  auto origin = numpy::column(origin_o, "origin", Dtype::F64);
  if (!origin) return nullptr;
  auto u_axis = numpy::column(u_o, "u_axis", Dtype::F64);
  if (!u_axis) return nullptr;
  auto v_axis = numpy::column(v_o, "v_axis", Dtype::F64);
  if (!v_axis) return nullptr;
  auto grid = numpy::column(grid_o, "grid_size", Dtype::F64);
  if (!grid) return nullptr;
  auto nu = numpy::column(nu_o, "nu", Dtype::U32);
  if (!nu) return nullptr;
  auto nv = numpy::column(nv_o, "nv", Dtype::U32);
  if (!nv) return nullptr;
  auto cells = numpy::column(cells_o, "cell_offsets", Dtype::U32);
  if (!cells) return nullptr;

  std::optional<numpy::Column> outline, outline_offsets;
  std::vector<std::uint32_t> no_offsets;  // without any outline source: n + 1 zeros
  std::optional<numpy::NewArray> gathered, gathered_offsets;  // the layout path's new outline arrays
  std::size_t gathered_sizes[2] = {0, 0};
  // Exactly one outline source is accepted: both outline arrays, or layout with ids, or neither.
  // Giving one outline array without the other, mixing the two sources, or giving ids without a
  // layout raises ValueError.
  if (outline_o || offsets_o) {
    if (!outline_o || !offsets_o) return errors::value_error("outline and outline_offsets go together");
    outline = numpy::column(outline_o, "outline", Dtype::F32);
    if (!outline) return nullptr;
    outline_offsets = numpy::column(offsets_o, "outline_offsets", Dtype::U32);
    if (!outline_offsets) return nullptr;
    // This test runs after both arrays convert, so a dtype error on outline is reported before a
    // mixed-source error.
    if (layout_o || ids_o) return errors::value_error("give either outline and outline_offsets, or layout and ids");
  } else if (layout) {
    if (!ids_o) return errors::value_error("give either outline and outline_offsets, or layout and ids");
    // A lone str is refused up front, since a str is itself a sequence of str. Any conversion
    // error from str_seq is cleared and replaced by a single ValueError text.
    auto ids = PyUnicode_Check(ids_o) ? std::nullopt : arg::str_seq(ids_o, "ids");
    if (!ids) {
      PyErr_Clear();
      return errors::value_error("ids must be a list of str");
    }
    auto got = ql_simprep::facade_layout_outline::layout_outline(layout->jobs, *ids);
    if (!got) return errors::value_error(got.error());
    // The gathered outline is copied into new NumPy arrays so the result dict can hand them back.
    // The sizes are kept because the arrays' data pointers carry no length.
    gathered = numpy::empty(got->outline.size(), Dtype::F32);
    if (!gathered) return nullptr;
    gathered_offsets = numpy::empty(got->offsets.size(), Dtype::U32);
    if (!gathered_offsets) return nullptr;
    gathered_sizes[0] = got->outline.size();
    gathered_sizes[1] = got->offsets.size();
    std::memcpy(gathered->data, got->outline.data(), got->outline.size() * sizeof(float));
    std::memcpy(gathered_offsets->data, got->offsets.data(), got->offsets.size() * sizeof(std::uint32_t));
  } else {
    if (ids_o) return errors::value_error("give either outline and outline_offsets, or layout and ids");
    // With no outline source, each frame gets an empty outline range. For example, 4 frames (nu of
    // size 4) give offsets [0,0,0,0,0].
    no_offsets.assign(nu->size() + 1, 0);
  }

  // Divisor and validity may be null. HeldValues keeps the value column and its dtype for the view
  // taken below.
  auto held = numpy::HeldValues::make(values_o, divisor_o, valid_o);
  if (!held) return nullptr;

  // The result arrays, sized once from the held columns; the kernel writes into them.
  const std::size_t n = nu->size(), c = held->size();
  // For an f16 input, the display values are returned as raw 16-bit words in a U16 array.
  // Otherwise they are f32.
  const bool half = held->dtype() == Dtype::F16;
  auto anchor_a = numpy::empty(3, Dtype::F64);
  if (!anchor_a) return nullptr;
  // Each frame takes 9 f32 in frames and 3 u32 in dims, matching the spans given to build_frames
  // below.
  auto frames_a = numpy::empty(9 * n, Dtype::F32);
  if (!frames_a) return nullptr;
  auto dims_a = numpy::empty(3 * n, Dtype::U32);
  if (!dims_a) return nullptr;
  auto values_a = numpy::empty(c, half ? Dtype::U16 : Dtype::F32);
  if (!values_a) return nullptr;
  // The validity bitmap holds one bit per cell, rounded up to whole bytes. For example, c = 17
  // gives 2 + 1 = 3 bytes and c = 16 gives 2.
  auto validity_a = numpy::empty(c / 8 + (c % 8 != 0), Dtype::U8);
  if (!validity_a) return nullptr;

  // Slices last: no Python code runs between them and the kernel.
  sr::RenderColumns cols;
  {
    auto s0 = origin->slice<double>();
    if (!s0) return nullptr;
    auto s1 = u_axis->slice<double>();
    if (!s1) return nullptr;
    auto s2 = v_axis->slice<double>();
    if (!s2) return nullptr;
    auto s3 = grid->slice<double>();
    if (!s3) return nullptr;
    auto s4 = nu->slice<std::uint32_t>();
    if (!s4) return nullptr;
    auto s5 = nv->slice<std::uint32_t>();
    if (!s5) return nullptr;
    auto s6 = cells->slice<std::uint32_t>();
    if (!s6) return nullptr;
    auto view = held->view();
    if (!view) return nullptr;
    // The outline starts empty with no_offsets. The gathered arrays or the caller's slices then
    // replace it, in that order; the sources are exclusive, so at most one replaces it.
    cols = {*view, *s0, *s1, *s2, *s3, *s4, *s5, *s6, {}, no_offsets};
    if (gathered) {
      cols.outline = {static_cast<const float*>(gathered->data), gathered_sizes[0]};
      cols.outline_offsets = {static_cast<const std::uint32_t*>(gathered_offsets->data), gathered_sizes[1]};
    }
    if (outline) {
      auto s7 = outline->slice<float>();
      if (!s7) return nullptr;
      auto s8 = outline_offsets->slice<std::uint32_t>();
      if (!s8) return nullptr;
      cols.outline = *s7;
      cols.outline_offsets = *s8;
    }
  }

  // Validation runs before any kernel writes into the result arrays. A failure raises the kernel's
  // own error.
  if (auto ok = sr::validate(cols); !ok) return errors::raise(ok.error());
  auto anchor = sr::build_frames(cols, {static_cast<float*>(frames_a->data), 9 * n},
                                 {static_cast<std::uint32_t*>(dims_a->data), 3 * n});
  if (!anchor) return errors::raise(anchor.error());
  // build_frames returns the f64 anchor as three doubles, copied into the 3-element result array.
  std::memcpy(anchor_a->data, anchor->data(), sizeof(double) * 3);
  // Only one output span is non-empty. The half path gets the U16 span and an empty f32 span, the
  // other path the reverse, and build_values fills the one that has room.
  const auto range =
      sr::build_values(cols.values, {half ? static_cast<std::uint16_t*>(values_a->data) : nullptr, half ? c : 0},
                       {half ? nullptr : static_cast<float*>(values_a->data), half ? 0 : c},
                       {static_cast<std::uint8_t*>(validity_a->data), c / 8 + (c % 8 != 0)});
  // Without either an explicit or a gathered outline, the call raises no_outline here, after the
  // buffers were built.
  if (!outline && !gathered) return errors::raise(sr::SurfaceRenderError::no_outline());

  Ref out(PyDict_New());
  if (!out) return nullptr;
  // PyDict_SetItemString adds its own reference, so the borrowed value stays owned by its Ref. A
  // null value (a failed float or str creation) reports false with the interpreter error already
  // set.
  auto put = [&](const char* key, PyObject* value) {  // borrows `value`
    return value && PyDict_SetItemString(out.get(), key, value) == 0;
  };
  Ref vmin(PyFloat_FromDouble(range.min)), vmax(PyFloat_FromDouble(range.max));
  Ref dtype_out(PyUnicode_FromString(half ? "f16" : "f32"));
  // The outline entries are the gathered arrays on the layout path. Otherwise they are the
  // caller's own outline objects, handed back unchanged.
  if (!put("anchor", anchor_a->array.get()) || !put("frames", frames_a->array.get()) ||
      !put("dims", dims_a->array.get()) || !put("outline", gathered ? gathered->array.get() : outline_o) ||
      !put("outline_offsets", gathered ? gathered_offsets->array.get() : offsets_o) ||
      !put("value_dtype_out", dtype_out.get()) || !put("values", values_a->array.get()) ||
      !put("validity", validity_a->array.get()) || !put("value_min", vmin.get()) ||
      !put("value_max", vmax.get()) || !put("any_valid", range.any ? Py_True : Py_False))
    return nullptr;
  // The result arrays stay referenced by the dict after their local holders go.
  return out.release();
}

}  // namespace

QL_PY_FUNCTION(surface_render_buffers, py_surface_render_buffers,
               "surface_render_buffers(origin, u_axis, v_axis, grid_size, nu, nv, cell_offsets, values, outline=None, "
               "outline_offsets=None, *, value_divisor=None, valid=None, layout=None, ids=None)\n--\n\n"
               "Render buffers of a joined surface run: f32 frame records about an f64 anchor, dims, the outline\n"
               "and the display values with their validity bitmap and range, as a dict of new numpy arrays.");
