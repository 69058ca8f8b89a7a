// The CaptureStore class: the captures a host keeps while an area run is in flight. `remember`
// hashes and copies with the interpreter lock released; the other members are short and keep it.
// The kernel store sits behind a shared holder, so a running join keeps it alive.
#include "capture_store.hpp"

#include <string>

#include "ql_base/digest/digest.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/registry.hpp"

namespace quenlor_core::capture_store {
namespace {

using ql_simprep::capture_store::CaptureStore;

// The memory from tp_alloc is raw and runs no C++ constructor, so the shared_ptr lives on the
// heap. It is created and destroyed explicitly through this pointer.
struct PyCaptureStore {
  PyObject_HEAD
  std::shared_ptr<CaptureStore>* holder;  // owned; null only while construction fails
};

// Dereferences the holder without a check. This is valid for any object store_new returned, since
// that object's holder is always set.
CaptureStore& store(PyObject* self) { return **reinterpret_cast<PyCaptureStore*>(self)->holder; }

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    // The empty keyword list makes the constructor reject every argument.
    static const char* kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kw, ":CaptureStore", const_cast<char**>(kwlist))) return nullptr;
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<PyCaptureStore*>(self);
    // The holder is nulled before the allocation that may throw. If it throws, store_dealloc sees
    // null and skips the delete.
    obj->holder = nullptr;
    try {
      obj->holder = new std::shared_ptr<CaptureStore>(std::make_shared<CaptureStore>());
    } catch (...) {
      // Py_DECREF runs store_dealloc on the half-built object. The exception is then rethrown out
      // of the lambda to registry::guarded.
      Py_DECREF(self);
      throw;
    }
    return self;
  });
}

// Deleting the holder drops only this object's reference. The store itself is freed here only when
// no other shared_ptr, such as one from store_of, still holds it.
void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (auto* holder = reinterpret_cast<PyCaptureStore*>(self)->holder) {
    // The last holder may free many captures: without the lock.
    GilReleased released;
    delete holder;
  }
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a type made by PyType_FromSpec holds a reference to its type, which is released
  // after the memory is freed.
  Py_DECREF(type);
}

PyObject* py_remember(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"job_id", "data", nullptr};
    PyObject* id_obj = nullptr;
    PyObject* data_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:remember", const_cast<char**>(kwlist), &id_obj, &data_obj))
      return nullptr;
    auto job_id = arg::str(id_obj, "job_id");
    if (!job_id) return nullptr;
    // Read in place: the argument tuple holds the bytes object for the whole call.
    auto data = arg::bytes(data_obj, "data");
    if (!data) return nullptr;
    // Both hashing and copying run without the lock, and the key is turned into hex text before
    // the lock is taken back.
    const std::string hex = without_gil([&] {
      const auto key = store(self).remember(*job_id, *data);
      return ql_base::digest::to_hex(key);
    });
    return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
  });
}

PyObject* py_forget(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"job_id", nullptr};
    PyObject* id_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:forget", const_cast<char**>(kwlist), &id_obj)) return nullptr;
    auto job_id = arg::str(id_obj, "job_id");
    if (!job_id) return nullptr;
    store(self).release(*job_id);
    Py_RETURN_NONE;
  });
}

PyObject* py_clear(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    store(self).clear();
    Py_RETURN_NONE;
  });
}

// Returns a new reference to self, so `with CaptureStore() as s` binds the store itself.
PyObject* py_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* py_exit(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"_kind", "_value", "_traceback", nullptr};
    PyObject *kind = nullptr, *value = nullptr, *traceback = nullptr;
    // All three arguments are optional, so __exit__ can also be called with none.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOO:__exit__", const_cast<char**>(kwlist), &kind, &value,
                                     &traceback))
      return nullptr;
    // Clearing on exit leaves the store empty and ready for reuse.
    store(self).clear();
    Py_RETURN_NONE;  // None: an exception raised in the block goes on
  });
}

PyObject* get_held_bytes(PyObject* self, void*) {
  return registry::guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(store(self).held_bytes());
  });
}

// Backs len(): the number of jobs, read with the lock held.
Py_ssize_t store_len(PyObject* self) { return static_cast<Py_ssize_t>(store(self).job_count()); }

PyMethodDef kMethods[] = {
    {"remember", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_remember)),
     METH_VARARGS | METH_KEYWORDS,
     "remember($self, job_id, data)\n--\n\n"
     "Keep ``data`` for job ``job_id`` and return its content key (64 hex\n"
     "characters). A job that is remembered again is replaced."},
    {"forget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_forget)),
     METH_VARARGS | METH_KEYWORDS,
     "forget($self, job_id)\n--\n\nDrop job ``job_id``'s reference. An unknown id does nothing."},
    {"clear", py_clear, METH_NOARGS, "clear($self, /)\n--\n\nDrop everything. The store can be used again."},
    {"__enter__", py_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_exit)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"held_bytes", get_held_bytes, nullptr,
     "The bytes held: the distinct captures and the syntheses cached for them.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_sq_length, reinterpret_cast<void*>(store_len)},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE means the type cannot be subclassed from Python.
PyType_Spec kSpec = {"quenlor_core.CaptureStore", sizeof(PyCaptureStore), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* capture_store_type() {
  // The type is created on the first call. Each successful return adds a new reference on top of
  // the one this static keeps.
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

// Returns a copy of the shared_ptr, so a caller such as a running join keeps the store alive even
// after the Python object is freed.
std::shared_ptr<CaptureStore> store_of(PyObject* o) {
  PyObject* type = capture_store_type();
  if (!type) {
    // The header promises no exception on a null return, so a failure to create the type is
    // cleared here.
    PyErr_Clear();
    return nullptr;
  }
  // The type reference is dropped right after the check. PyObject_TypeCheck also accepts subtypes.
  const int is = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
  Py_DECREF(type);
  if (!is) return nullptr;
  const auto* holder = reinterpret_cast<PyCaptureStore*>(o)->holder;
  return holder ? *holder : nullptr;
}

}  // namespace quenlor_core::capture_store

QL_PY_CLASS(CaptureStore, quenlor_core::capture_store::capture_store_type);
