#include "support/registry.hpp"

#include <string>
#include <unordered_map>

namespace quenlor_core::registry {

namespace {
// Function-local statics: binding groups register from static initialisers in any order.
std::unordered_map<std::string_view, Function*>& functions() {
  static std::unordered_map<std::string_view, Function*> m;
  return m;
}
std::unordered_map<std::string_view, Class>& classes() {
  static std::unordered_map<std::string_view, Class> m;
  return m;
}
}  // namespace

void add(Function* f) { functions().emplace(f->def.ml_name, f); }
void add(const Class& c) { classes().emplace(c.name, c); }

Function* find_function(std::string_view name) {
  auto it = functions().find(name);
  return it == functions().end() ? nullptr : it->second;
}

const Class* find_class(std::string_view name) {
  auto it = classes().find(name);
  return it == classes().end() ? nullptr : &it->second;
}

// Appends `name` to `__all__` (created on first use), then sets the attribute. Steals `value`.
int add_name(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only an absent list is created here; any other failure of the lookup (out of memory, a
    // raising attribute hook) fails the registration with that error.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int appended = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (appended != 0) {
    Py_DECREF(value);
    // The list exists and is ours: failing to extend it is a broken invariant.
    PyErr_Clear();
    errors::fault("could not append to the module's __all__ list");
    return -1;
  }
  int rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

}  // namespace quenlor_core::registry
