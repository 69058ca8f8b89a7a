// Rectangle-union decomposition for hosts: the covered part of a clip rectangle cut into
// non-overlapping pieces, and the slab tolerance of a rectangle set. Quick enough to keep the
// interpreter lock.
#include <array>
#include <span>
#include <vector>

#include "ql_geo/rect_union/rect_union.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace ru = ql_geo::rect_union;

PyObject* py_rect_union_decompose(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"clip", "rectangles", nullptr};
  PyObject *clip_obj, *rects_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:rect_union_decompose", const_cast<char**>(kwlist), &clip_obj,
                                   &rects_obj))
    return nullptr;
  auto clip = arg::f64_fixed(clip_obj, "clip", 4);
  if (!clip) return nullptr;
  auto rects = arg::f64_seq(rects_obj, "rectangles");
  if (!rects) return nullptr;
  const std::array<double, 4> c{(*clip)[0], (*clip)[1], (*clip)[2], (*clip)[3]};
  // The pieces go into the list slab by slab as the sweep finishes them: the floats are the
  // output, and nothing else of that size is held beside them. A first sweep counts them, so
  // the list is made at its size once instead of regrown (a regrowth copies its pointers).
  std::size_t count = 0;
  auto counted = ru::decompose_each(c, *rects, [&](double, double, std::span<const ru::Interval> intervals) {
    count += 4 * intervals.size();
    return true;
  });
  if (!counted) return errors::raise(counted.error());
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(count));
  if (!out) return nullptr;
  std::size_t at = 0;
  bool ok = true;
  auto put = [&](double v) {
    PyObject* f = at < count ? PyFloat_FromDouble(v) : nullptr;
    if (!f) return ok = false;
    PyList_SetItem(out, static_cast<Py_ssize_t>(at++), f);  // steals f
    return true;
  };
  (void)ru::decompose_each(c, *rects, [&](double west, double east, std::span<const ru::Interval> intervals) {
    for (const ru::Interval& iv : intervals)
      if (!put(west) || !put(iv.lo) || !put(east) || !put(iv.hi)) return false;
    return true;
  });
  if (!ok || at != count) {
    Py_DECREF(out);
    return PyErr_Occurred() ? nullptr : errors::fault("rect_union_decompose: the counting sweep and the writing sweep differ");
  }
  return out;
}

PyObject* py_rect_union_slab_tolerance_deg(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"rectangles", nullptr};
  PyObject* rects_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:rect_union_slab_tolerance_deg", const_cast<char**>(kwlist),
                                   &rects_obj))
    return nullptr;
  auto rects = arg::f64_seq(rects_obj, "rectangles");
  if (!rects) return nullptr;
  auto tol = ru::slab_tolerance(*rects);
  if (!tol) return errors::raise(tol.error());
  return PyFloat_FromDouble(*tol);
}

}  // namespace

QL_PY_FUNCTION(rect_union_decompose, py_rect_union_decompose,
               "rect_union_decompose(clip, rectangles)\n--\n\n"
               "The part of clip [west, south, east, north] covered by the rectangles (a flat sequence, four\n"
               "numbers each) as non-overlapping pieces, four floats each: slabs west to east, intervals\n"
               "south to north; [] when nothing is covered.");
QL_PY_FUNCTION(rect_union_slab_tolerance_deg, py_rect_union_slab_tolerance_deg,
               "rect_union_slab_tolerance_deg(rectangles)\n--\n\n"
               "The tolerance with which the decomposition fuses slivers: the spread of the rectangles'\n"
               "widths, at most 1e-4 (0.0 for none, -inf when every width is NaN).");
