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
using quenlor_core::float_list;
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
  auto pieces = ru::decompose(c, *rects);
  if (!pieces) return errors::raise(pieces.error());
  return float_list(*pieces);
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
