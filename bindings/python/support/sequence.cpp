/*
 * Turns a Python sequence into a vector of doubles, of 32-bit unsigned integers, or of
 * three-double points. Each entry point first copies the input into a tuple with snapshot, then
 * converts item by item with to_f64 or to_u32. convert is the shared loop for flat lists, while
 * points3 snapshots each item a second time to read its three coordinates. On any failure the
 * result is nullopt, with a Python exception pending that carries the argument name.
 */
#include "support/sequence.hpp"

#include "support/args.hpp"

namespace quenlor_core::sequence {

namespace {

// A new tuple holding the sequence's items, or nullptr with TypeError set.
PyObject* snapshot(PyObject* o, const char* name) {
  // A str is a sequence to the interpreter but is refused here, so "abc" never becomes a list of
  // one-character items.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    arg::set_conversion_error(o, name, "PySequence");
    return nullptr;
  }
  PyObject* t = PySequence_Tuple(o);
  // Building the tuple runs the object's own iteration, which can raise; that error keeps its type
  // and gets the argument prefix.
  if (!t) arg::prefix_pending(name);
  return t;
}

std::optional<double> to_f64(PyObject* item) {
  double v = PyFloat_AsDouble(item);
  // A return of -1.0 is also a valid number, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> to_u32(PyObject* item) {
  // __index__ refuses floats, so 2.0 fails with TypeError rather than being truncated to 2.
  PyObject* index = PyNumber_Index(item);
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // A negative int already fails here, since the unsigned conversion raises OverflowError for it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // 4294967296 (2^32) fits the 64-bit read but is one past the 32-bit range, so it is refused
  // here.
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

template <class T, class Conv>
std::optional<std::vector<T>> convert(PyObject* o, const char* name, Conv conv) {
  PyObject* items = snapshot(o, name);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PyTuple_Size(items);
  // Built engaged and empty, so an empty sequence yields an empty vector rather than nullopt.
  std::optional<std::vector<T>> out(std::in_place);
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = conv(PyTuple_GetItem(items, i));  // the tuple keeps the item alive
    if (!v) {
      // The first item that fails ends the loop; the tuple is still released below on both paths.
      arg::prefix_pending(name);
      out.reset();
      break;
    }
    out->push_back(*v);
  }
  Py_DECREF(items);
  return out;
}

}  // namespace

std::optional<std::vector<double>> f64s(PyObject* o, const char* name) { return convert<double>(o, name, to_f64); }

std::optional<std::vector<std::uint32_t>> u32s(PyObject* o, const char* name) {
  return convert<std::uint32_t>(o, name, to_u32);
}

std::optional<std::vector<std::array<double, 3>>> points3(PyObject* o, const char* name) {
  PyObject* items = snapshot(o, name);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PyTuple_Size(items);
  std::optional<std::vector<std::array<double, 3>>> out(std::in_place);
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n && out; ++i) {
    // A point is snapshotted under the outer argument's name, so a str point or a number in place
    // of a point raises TypeError naming that argument.
    PyObject* point = snapshot(PyTuple_GetItem(items, i), name);
    if (!point) {
      out.reset();
      break;
    }
    const Py_ssize_t k = PyTuple_Size(point);
    // For (1, 2) the message ends "(got 2)"; the point is released below and the outer loop stops
    // because out is now empty.
    if (k != 3) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of length 3 (got %zd)", name, k);
      out.reset();
    } else {
      std::array<double, 3> p{};
      for (Py_ssize_t j = 0; j < 3 && out; ++j) {
        auto v = to_f64(PyTuple_GetItem(point, j));
        if (!v) {
          arg::prefix_pending(name);
          out.reset();
        } else {
          p[static_cast<std::size_t>(j)] = *v;
        }
      }
      // A point is appended only when all three coordinates converted.
      if (out) out->push_back(p);
    }
    Py_DECREF(point);
  }
  Py_DECREF(items);
  return out;
}

}  // namespace quenlor_core::sequence
