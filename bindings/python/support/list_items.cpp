#include "support/list_items.hpp"

namespace quenlor_core {

namespace {

struct ListLayout {
  PyVarObject head;
  PyObject** items;
};

// Whether the running interpreter is a CPython whose list layout is the one above.
bool known_layout() noexcept {
  PyObject* implementation = PySys_GetObject("implementation");  // borrowed
  PyObject* version = PySys_GetObject("version_info");           // borrowed
  if (!implementation || !version) return false;
  const Ref name(PyObject_GetAttrString(implementation, "name"));
  const Ref major(PySequence_GetItem(version, 0));
  const Ref minor(PySequence_GetItem(version, 1));
  if (!name || !major || !minor) {
    PyErr_Clear();
    return false;
  }
  const bool cpython = PyUnicode_CompareWithASCIIString(name.get(), "cpython") == 0;
  const long a = PyLong_AsLong(major.get());
  const long b = PyLong_AsLong(minor.get());
  PyErr_Clear();
  return cpython && a == 3 && b >= 9 && b <= 14;
}

}  // namespace

PyObject** list_items(PyObject* list) noexcept {
  static const bool known = known_layout();  // first call holds the lock: no race
  if (!known || !PyList_CheckExact(list) || PyList_Size(list) < 1) return nullptr;
  PyObject** const items = reinterpret_cast<ListLayout*>(list)->items;
  if (items == nullptr) return nullptr;
  // One slot written through the interpreter must show up at the address; it is emptied again
  // either way (a list being filled may hold empty slots, and PyList_SetItem drops the old item).
  Py_INCREF(Py_None);
  if (PyList_SetItem(list, 0, Py_None) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  const bool same = items[0] == Py_None;
  PyList_SetItem(list, 0, nullptr);
  return same ? items : nullptr;
}

}  // namespace quenlor_core
