// Binding groups register their functions and classes here by Python name; the module entry
// adds them in its fixed order and skips any name that no group has registered.
//
//   QL_PY_FUNCTION(pack_mesh, py_pack_mesh, "pack_mesh(coordinates, indices)\n--\n\n...");
//   QL_PY_FUNCTION_NOARGS(geometry_groups, py_geometry_groups, "geometry_groups()\n--\n\n...");
//   QL_PY_CLASS(Site, site_type);   // site_type(): new reference to the type, created once
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/release.hpp"

namespace quenlor_core::registry {

struct Function {
  PyMethodDef def;  // static storage: the interpreter keeps a pointer to it
};

struct Class {
  const char* name;
  PyObject* (*type_object)();  // a new reference to the class's type (created once per process)
};

// Keyed by Python name; a name registered twice is a build mistake caught by the tests.
void add(Function* f);
void add(const Class& c);
Function* find_function(std::string_view name);
const Class* find_class(std::string_view name);

// Appends `name` to the module's `__all__` (created when absent), then sets the attribute.
// Steals `value`; -1 with an exception set on failure.
int add_name(PyObject* module, const char* name, PyObject* value);

struct AddFunction {
  explicit AddFunction(Function* f) { add(f); }
};
struct AddClass {
  explicit AddClass(const Class& c) { add(c); }
};

// Runs a body, turning C++ exceptions into Python ones: no exception may unwind into the
// interpreter. Memory exhaustion is MemoryError; anything else is a broken invariant.
template <class Body>
PyObject* unscoped(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return errors::fault(e.what());
  } catch (...) {
    return errors::fault("unknown internal fault");
  }
}

// Runs the body of a function or method as one call of the module: exceptions as above, freed
// pages held while it runs and returned once after it (release.hpp).
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  return unscoped([&]() -> PyObject* {
    const release::CallScope scope;
    return body();
  });
}

}  // namespace quenlor_core::registry

#define QL_PY_FUNCTION(NAME, FN, DOC)                                                             \
  static PyObject* ql_py_entry_##NAME(PyObject* self, PyObject* args, PyObject* kw) {             \
    return ::quenlor_core::registry::guarded([&] { return FN(self, args, kw); });                 \
  }                                                                                               \
  static ::quenlor_core::registry::Function ql_py_def_##NAME{                                     \
      {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ql_py_entry_##NAME)), \
       METH_VARARGS | METH_KEYWORDS, DOC}};                                                       \
  static const ::quenlor_core::registry::AddFunction ql_py_reg_##NAME{&ql_py_def_##NAME}

#define QL_PY_FUNCTION_NOARGS(NAME, FN, DOC)                                          \
  static PyObject* ql_py_entry_##NAME(PyObject* self, PyObject* unused) {             \
    return ::quenlor_core::registry::guarded([&] { return FN(self, unused); });       \
  }                                                                                   \
  static ::quenlor_core::registry::Function ql_py_def_##NAME{                         \
      {#NAME, ql_py_entry_##NAME, METH_NOARGS, DOC}};                                 \
  static const ::quenlor_core::registry::AddFunction ql_py_reg_##NAME{&ql_py_def_##NAME}

#define QL_PY_CLASS(NAME, TYPE_GETTER) \
  static const ::quenlor_core::registry::AddClass ql_py_reg_class_##NAME{{#NAME, TYPE_GETTER}}
