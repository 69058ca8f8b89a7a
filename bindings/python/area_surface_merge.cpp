// The SurfaceAreaMerger class: a surface area run merged one job at a time as the jobs arrive.
// Offsets are copied and checked with the interpreter lock held; building the job's entry and
// merging it run without the lock, reading the large buffers in place. Each call holds the
// merger for itself: a second call meanwhile is refused.
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "ql_geo/area_surface_batch/area_surface_batch.hpp"
#include "ql_geo/area_surface_merge/accumulator.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/registry.hpp"

namespace quenlor_core::area_surface_merge {
namespace {

using ql_geo::area_surface_merge::SurfaceAreaAccumulator;

struct PyMerger {
  PyObject_HEAD
  SurfaceAreaAccumulator* accumulator;  // owned; null once finished
  bool busy;                            // a call holds the merger
};

// Marks the merger held for the length of one call; refuses a second one meanwhile.
class Hold {
 public:
  // Checks and sets busy while the interpreter lock is held. A refused Hold sets RuntimeError and
  // clears m_, so its destructor leaves the other call's flag alone.
  explicit Hold(PyMerger* m) : m_(m) {
    if (m_->busy) {
      PyErr_SetString(PyExc_RuntimeError, "surface merger is in use by another call");
      m_ = nullptr;
      return;
    }
    m_->busy = true;
  }
  // Clears the flag only when this Hold was the one that set it.
  ~Hold() {
    if (m_) m_->busy = false;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  explicit operator bool() const { return m_ != nullptr; }

 private:
  PyMerger* m_;
};

// Copies a byte buffer into 4-byte values of type T. For example, 8 bytes give two values, while
// 10 bytes raise ValueError. The copy keeps the bytes' order, so the values are read as
// little-endian only because the build requires a little-endian host. memcpy also needs no
// alignment from the source buffer, and it is skipped when the buffer is empty.
template <class T>
std::optional<std::vector<T>> words(std::string_view bytes, const char* name, const char* kind) {
  if (bytes.size() % 4 != 0) {
    errors::value_error(std::string(name) + " must contain complete little-endian " + kind + " values");
    return std::nullopt;
  }
  static_assert(std::endian::native == std::endian::little);
  std::vector<T> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Accepts no arguments. Both fields are set before the accumulator is allocated, so if new throws,
// Py_DECREF runs merger_dealloc on a null accumulator. The exception is then rethrown to
// registry::guarded.
PyObject* merger_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kw, ":SurfaceAreaMerger", const_cast<char**>(kwlist))) return nullptr;
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    auto* m = reinterpret_cast<PyMerger*>(self);
    m->accumulator = nullptr;
    m->busy = false;
    try {
      m->accumulator = new SurfaceAreaAccumulator();
    } catch (...) {
      Py_DECREF(self);
      throw;
    }
    return self;
  });
}

// Deletes the accumulator with the interpreter lock released, then frees the object and drops its
// reference on the heap type.
void merger_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (auto* acc = reinterpret_cast<PyMerger*>(self)->accumulator) {
    GilReleased released;  // a merger of a large area frees much
    delete acc;
  }
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The Hold is taken first, so a call made while another one has the lock released is refused
// before any parsing. All conversion and copying happen with the lock held. ids, values and
// triangle items 0 and 4 are only viewed, not copied.
PyObject* py_push_job(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    auto* m = reinterpret_cast<PyMerger*>(self);
    Hold hold(m);
    if (!hold) return nullptr;
    static const char* kwlist[] = {"entry_id", "metadata_json", "ids",       "id_offsets", "values",
                                   "value_offsets", "triangles", "sw_x", "sw_y", nullptr};
    PyObject *entry_obj, *meta_obj, *ids_obj, *id_off_obj, *values_obj, *value_off_obj, *tri_obj, *x_obj, *y_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOOO:push_job", const_cast<char**>(kwlist), &entry_obj, &meta_obj,
                                     &ids_obj, &id_off_obj, &values_obj, &value_off_obj, &tri_obj, &x_obj, &y_obj))
      return nullptr;
    auto entry_id = arg::str(entry_obj, "entry_id");
    if (!entry_id) return nullptr;
    auto metadata = arg::str(meta_obj, "metadata_json");
    if (!metadata) return nullptr;
    auto ids = arg::bytes(ids_obj, "ids");
    if (!ids) return nullptr;
    auto id_offsets_raw = arg::bytes(id_off_obj, "id_offsets");
    if (!id_offsets_raw) return nullptr;
    auto values = arg::bytes(values_obj, "values");
    if (!values) return nullptr;
    auto value_offsets_raw = arg::bytes(value_off_obj, "value_offsets");
    if (!value_offsets_raw) return nullptr;
    // The five triangle buffers. Items 1 to 3 are copied below as offsets and indices; items 0 and
    // 4 are read in place.
    std::optional<std::string_view> tri[5];
    if (tri_obj != Py_None) {
      if (!PyTuple_Check(tri_obj)) {
        arg::set_conversion_error(tri_obj, "triangles", "PyTuple");
        return nullptr;
      }
      if (PyTuple_Size(tri_obj) != 5) return errors::value_error("triangles must be None or a tuple of 5 bytes objects");
      for (Py_ssize_t k = 0; k < 5; ++k) {
        // PyTuple_GetItem returns a borrowed item, which the triangles tuple keeps alive for the
        // call.
        tri[k] = arg::bytes(PyTuple_GetItem(tri_obj, k), "triangles");
        if (!tri[k]) return nullptr;
      }
    }
    auto sw_x = arg::f64(x_obj, "sw_x");
    if (!sw_x) return nullptr;
    auto sw_y = arg::f64(y_obj, "sw_y");
    if (!sw_y) return nullptr;

    auto id_offsets = words<std::uint32_t>(*id_offsets_raw, "surface id offsets", "u32");
    if (!id_offsets) return nullptr;
    auto value_offsets = words<std::uint32_t>(*value_offsets_raw, "value offsets", "u32");
    if (!value_offsets) return nullptr;
    std::optional<std::vector<std::uint32_t>> tri_offsets, cell_offsets;
    std::optional<std::vector<std::int32_t>> cells;
    if (tri_obj != Py_None) {
      tri_offsets = words<std::uint32_t>(*tri[1], "cell triangle offsets", "u32");
      if (!tri_offsets) return nullptr;
      cells = words<std::int32_t>(*tri[2], "cell indices", "i32");
      if (!cells) return nullptr;
      cell_offsets = words<std::uint32_t>(*tri[3], "cell index offsets", "u32");
      if (!cell_offsets) return nullptr;
    }
    // Checked after every conversion, so a finished merger still reports argument errors first.
    if (!m->accumulator) return errors::value_error("surface merger is finished");

    std::optional<ql_geo::area_surface_batch::TriangleBuffers> triangles;
    // The copied vectors are locals of this call and outlive the work done below without the
    // interpreter lock.
    if (tri_obj != Py_None) triangles = ql_geo::area_surface_batch::TriangleBuffers{*tri[0], *tri_offsets, *cells, *cell_offsets, *tri[4]};
    // The buffers read in place are held by the argument tuple (and the triangles tuple) for the call.
    auto pushed = without_gil([&]() -> std::expected<void, ql_geo::area_surface_merge::SurfaceAreaMergeError> {
      auto entry = ql_geo::area_surface_batch::surface_entry_from_buffers(*entry_id, *metadata, *ids, *id_offsets, *values,
                                                                         *value_offsets, triangles, *sw_x, *sw_y);
      if (!entry) return std::unexpected(std::move(entry.error()));
      return m->accumulator->push(std::move(*entry));
    });
    if (!pushed) return errors::value_error(pushed.error().message());
    Py_RETURN_NONE;
  });
}

// Moves the surface's value and offset vectors into bytes objects and copies the triangle mask.
// set drops each new reference whether or not the insert worked, and the chain stops at the first
// failure.
PyObject* entry_dict(ql_geo::area_surface_merge::FinishedSurface&& s) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  auto set = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  const bool ok = set("key", PyUnicode_FromStringAndSize(s.key.data(), static_cast<Py_ssize_t>(s.key.size()))) &&
                  set("values", owned_bytes::f64(std::move(s.values))) &&
                  set("triangle_values", owned_bytes::f64(std::move(s.triangle_values))) &&
                  set("triangle_offsets", owned_bytes::u32(std::move(s.triangle_offsets))) &&
                  set("triangle_mask", owned_bytes::bytes(s.triangle_mask.data(), s.triangle_mask.size())) &&
                  set("has_cell_tris", PyBool_FromLong(s.has_cell_tris));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// Runs with the interpreter lock held. std::exchange nulls the object's pointer before finish
// runs, so a failed or throwing finish still leaves the merger finished, and a second call gets
// "surface merger is finished". acc.reset frees the consumed accumulator before the Python objects
// are built.
PyObject* py_finish(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    auto* m = reinterpret_cast<PyMerger*>(self);
    Hold hold(m);
    if (!hold) return nullptr;
    if (!m->accumulator) return errors::value_error("surface merger is finished");
    std::unique_ptr<SurfaceAreaAccumulator> acc(std::exchange(m->accumulator, nullptr));
    auto area = std::move(*acc).finish();
    acc.reset();
    if (!area) return errors::value_error(area.error());
    // The list is filled with PyList_SetItem, which steals each dict. If an entry fails, dropping
    // the list releases the dicts already placed; slots never filled stay null.
    PyObject* entries = PyList_New(static_cast<Py_ssize_t>(area->entries.size()));
    if (!entries) return nullptr;
    for (std::size_t i = 0; i < area->entries.size(); ++i) {
      PyObject* e = entry_dict(std::move(area->entries[i]));
      if (!e) {
        Py_DECREF(entries);
        return nullptr;
      }
      PyList_SetItem(entries, static_cast<Py_ssize_t>(i), e);  // steals e
    }
    // out or meta may be null here, hence Py_XDECREF. PyDict_SetItemString does not steal, so meta
    // and entries are dropped after both inserts.
    PyObject* out = PyDict_New();
    PyObject* meta = PyUnicode_FromStringAndSize(area->metadata_json.data(), static_cast<Py_ssize_t>(area->metadata_json.size()));
    if (!out || !meta || PyDict_SetItemString(out, "metadata_json", meta) != 0 ||
        PyDict_SetItemString(out, "entries", entries) != 0) {
      Py_XDECREF(out);
      Py_XDECREF(meta);
      Py_DECREF(entries);
      return nullptr;
    }
    Py_DECREF(meta);
    Py_DECREF(entries);
    return out;
  });
}

PyMethodDef kMethods[] = {
    {"push_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_push_job)), METH_VARARGS | METH_KEYWORDS,
     "push_job($self, entry_id, metadata_json, ids, id_offsets, values, value_offsets, triangles, sw_x, sw_y)\n--\n\n"
     "Merge one job's surfaces, moved by (sw_x, sw_y) into the area frame."},
    {"finish", py_finish, METH_NOARGS,
     "finish($self, /)\n--\n\nThe merged area: {\"metadata_json\": str, \"entries\": [one dict per surface]}."},
    {nullptr, nullptr, 0, nullptr},
};

// merger_new wraps itself in registry::guarded, so it goes into the slot directly.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(merger_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(merger_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("SurfaceAreaMerger()\n--\n\nThe surface jobs of one area run, merged as they arrive.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"quenlor_core.SurfaceAreaMerger", sizeof(PyMerger), 0, Py_TPFLAGS_DEFAULT, kSlots};

// The static keeps one reference for the process, and each call hands out another. A failed
// creation is not retried.
PyObject* merger_type() {
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

}  // namespace
}  // namespace quenlor_core::area_surface_merge

QL_PY_CLASS(SurfaceAreaMerger, quenlor_core::area_surface_merge::merger_type);
