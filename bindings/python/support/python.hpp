// The one include of Python.h for the binding layer: CPython's stable interface at the 3.9 level.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>

namespace quenlor_core {

// A strong reference held for a scope. Converting an item may run Python code (`__index__`,
// `__float__`, `__repr__`) that changes the container it came from, so every container and
// item is held this way while it is read, never borrowed.
class Ref {
 public:
  // Takes a new reference to `o` (which may be null).
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Adopts a reference the caller owns (a new reference returned by the interpreter).
  explicit Ref(PyObject* owned = nullptr) noexcept : p_(owned) {}
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  PyObject* release() noexcept {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }

 private:
  PyObject* p_;
};

// Item `i` of a list or tuple as a strong reference; null with IndexError set when the list has
// shrunk below `i` meanwhile.
inline Ref sequence_item(PyObject* seq, Py_ssize_t i, bool is_list) noexcept {
  return Ref::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
}

// Sets d[key] = value and drops the caller's reference to `value`, a new reference that may be
// null when building it failed; false, with the Python error set, on any failure.
inline bool set_item(PyObject* d, const char* key, PyObject* value) noexcept {
  if (!value) return false;
  const int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// A new list of floats from doubles; nullptr with the error set when an object cannot be made.
inline PyObject* float_list(std::span<const double> v) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SetItem(out, static_cast<Py_ssize_t>(i), f);  // steals f
  }
  return out;
}

}  // namespace quenlor_core
