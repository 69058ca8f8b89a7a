// A test-only extension that exposes the binding support layer's conversions directly, so the
// Python tests can pin their texts and byte forms independently of any kernel function.
#include <cstdint>
#include <vector>

#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/numpy.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;

PyObject* take(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject* o = nullptr;
  if (!PyArg_ParseTuple(args, "sO", &kind, &o)) return nullptr;
  std::string_view k = kind;
  if (k == "bytes") {
    auto v = arg::bytes(o, "coordinates");
    return v ? PyLong_FromSize_t(v->size()) : nullptr;
  }
  if (k == "str") {
    auto v = arg::str(o, "text");
    return v ? PyBytes_FromStringAndSize(v->data(), static_cast<Py_ssize_t>(v->size())) : nullptr;
  }
  if (k == "doc") {
    auto v = json_arg::json_arg(o);
    return v ? PyBytes_FromStringAndSize(v->view().data(), static_cast<Py_ssize_t>(v->view().size())) : nullptr;
  }
  if (k == "u16") {
    auto v = arg::u16(o, "count");
    return v ? PyLong_FromUnsignedLong(*v) : nullptr;
  }
  if (k == "u64") {
    auto v = arg::u64(o, "count");
    return v ? PyLong_FromUnsignedLongLong(*v) : nullptr;
  }
  if (k == "f64") {
    auto v = arg::f64(o, "lon0");
    return v ? PyFloat_FromDouble(*v) : nullptr;
  }
  if (k == "bool") {
    auto v = arg::boolean(o, "flag");
    return v ? PyBool_FromLong(*v) : nullptr;
  }
  if (k == "f64_list") {
    auto v = arg::f64_list(o, "coordinates");
    return v ? owned_bytes::f64(std::move(*v)) : nullptr;
  }
  if (k == "fault") return errors::fault("broken invariant");
  return errors::value_error("unknown probe");
}

PyObject* columns(PyObject*, PyObject* args) {
  double x = 0;
  if (!PyArg_ParseTuple(args, "d", &x)) return nullptr;
  PyObject* f32 = owned_bytes::f32(std::vector<float>{static_cast<float>(x)});
  PyObject* f64 = owned_bytes::f64(std::vector<double>{x});
  PyObject* i16 = owned_bytes::i16(std::vector<std::int16_t>{static_cast<std::int16_t>(x)});
  PyObject* empty = owned_bytes::f64(std::vector<double>{});
  return Py_BuildValue("(NNNN)", f32, f64, i16, empty);
}

// registry::add_name on any object: registers `value` under `name` and returns None.
PyObject* add_name(PyObject*, PyObject* args) {
  PyObject *target = nullptr, *value = nullptr;
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "OsO", &target, &name, &value)) return nullptr;
  Py_INCREF(value);
  if (registry::add_name(target, name, value) != 0) return nullptr;
  Py_RETURN_NONE;
}

// Reads `array` as a float64 column while another hold of the given mode ("shared" or
// "exclusive") is kept on its memory, then once more after that hold is gone: the two outcomes,
// each the column's length or the refusal's text.
PyObject* numpy_held(PyObject*, PyObject* args) {
  PyObject* array = nullptr;
  const char* mode = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &array, &mode)) return nullptr;
  auto first = numpy::column(array, "array", numpy::Dtype::F64);
  if (!first) return nullptr;
  auto data = first->slice<double>();
  if (!data) return nullptr;
  auto outcome = [&]() -> PyObject* {
    auto c = numpy::column(array, "array", numpy::Dtype::F64);
    if (c) return PyLong_FromSize_t(c->size());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = PyObject_Str(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
  };
  PyObject* during;
  {
    const char* reason = "";
    std::optional<numpy::Hold> other;
    if (std::string_view(mode) == "exclusive") {
      first.reset();  // an exclusive hold needs the memory free of shared ones
      other = numpy::Hold::take(data->data(), true, &reason);
    } else {
      other = numpy::Hold::take(data->data(), false, &reason);
    }
    if (!other) return errors::value_error(reason);
    during = outcome();
  }
  PyObject* after = outcome();
  return Py_BuildValue("(NN)", during, after);
}

PyMethodDef methods[] = {
    {"numpy_held", numpy_held, METH_VARARGS, nullptr},
    {"add_name", add_name, METH_VARARGS, nullptr},
    {"take", take, METH_VARARGS, nullptr},
    {"columns", columns, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_ql_support_probe", "", -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ql_support_probe() {
  return PyModule_Create2(&def, 3);
}
