// Python bindings of the committed registries: geometry groups, the request-field registry
// document and the fixed numbers of binary geometry documents. Each call builds new objects from
// static data and keeps the interpreter lock (there is no work worth releasing it for).
#include <string_view>

#include "ql_schemas/field_registry/document.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace gg = ql_schemas::geometry_groups;
using quenlor_core::set_item;

// Builds a Python str from exactly `s.size()` bytes, so the text needs no terminating NUL; it
// returns null with a Python error set if the bytes are not valid UTF-8 or memory runs out.
PyObject* new_str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// The dict has five keys. Shape and hash kind are written as their registry names, not their
// numeric values, and the two flags become Python bools.
PyObject* group_dict(const gg::GeometryGroup& g) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The `||` chain stops at the first insert that reports failure, so the later values are never
  // built. The partly filled dict is then released below.
  if (!set_item(d, "name", new_str(g.name)) || !set_item(d, "shape", new_str(gg::shape_name(g.shape))) ||
      !set_item(d, "per_id", PyBool_FromLong(g.per_id)) ||
      !set_item(d, "hashed", new_str(gg::hash_kind_name(g.hashed))) ||
      !set_item(d, "referenceable", PyBool_FromLong(g.referenceable))) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* py_geometry_groups(PyObject*, PyObject*) {
  // The list is created at its final length with empty slots, and each slot is filled once by
  // index. Releasing it on a failure path is fine while some slots are still empty, because a list
  // skips empty slots when it is freed.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(gg::GEOMETRY_GROUPS.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < gg::GEOMETRY_GROUPS.size(); ++i) {
    PyObject* d = group_dict(gg::GEOMETRY_GROUPS[i]);
    if (d == nullptr) {
      Py_DECREF(list);  // releases the dicts already built
      return nullptr;
    }
    // The index is always below the length given to PyList_New, so this store cannot fail, and the
    // list takes over the dict's reference.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), d);  // steals d
  }
  return list;
}

PyObject* py_binary_geometry_fields(PyObject*, PyObject*) {
  // Same fill-by-index pattern as py_geometry_groups, with one str per wire key in table order.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(gg::BINARY_GEOMETRY_FIELDS.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < gg::BINARY_GEOMETRY_FIELDS.size(); ++i) {
    PyObject* s = new_str(gg::BINARY_GEOMETRY_FIELDS[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

PyObject* py_field_registry_json(PyObject*, PyObject*) {
  // Each call builds a new str from the whole registry document text.
  return new_str(ql_schemas::field_registry::registry_document());
}

PyObject* py_geometry_schema_version(PyObject*, PyObject*) {
  // The unsigned constant becomes a new Python int on every call.
  return PyLong_FromUnsignedLong(gg::GEOMETRY_SCHEMA_VERSION);
}

PyObject* py_max_sensors_per_job(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(gg::MAX_SENSORS_PER_JOB); }

}  // namespace

// The docstring begins with `name()\n--\n\n`, the form CPython reads as a text signature for
// `help` and `inspect`.
QL_PY_FUNCTION_NOARGS(geometry_groups, py_geometry_groups,
                      "geometry_groups()\n--\n\n"
                      "The six geometry groups a request body or tile can hold, in registry order: one dict per "
                      "group with name, shape, per_id, hashed (the hash kind) and referenceable.");
QL_PY_FUNCTION_NOARGS(binary_geometry_fields, py_binary_geometry_fields,
                      "binary_geometry_fields()\n--\n\n"
                      "The eight wire keys a binary geometry document carries: the six geometry groups, then "
                      "sensor-points and sensor-normals. Every other request field travels as control JSON.");
QL_PY_FUNCTION_NOARGS(field_registry_json, py_field_registry_json,
                      "field_registry_json()\n--\n\n"
                      "The request-field registry as compact JSON text: per analysis, every request field with "
                      "its type, constraints, hash class and server default.");
QL_PY_FUNCTION_NOARGS(geometry_schema_version, py_geometry_schema_version,
                      "geometry_schema_version()\n--\n\n"
                      "Schema version of the binary geometry document this module writes.");
QL_PY_FUNCTION_NOARGS(max_sensors_per_job, py_max_sensors_per_job,
                      "max_sensors_per_job()\n--\n\n"
                      "The most sensors one surface job computes, whether supplied or synthesised.");
