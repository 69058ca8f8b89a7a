// FacadeLayoutHandle and synthesize_facade_layout_handle: a facade/roof layout rebuilt offline
// from a request and held, immutable, for reading and export. Readers take a shared hold, so
// any number of calls may read one handle at once.
#include "facade_layout.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ql_geo/surfgrid/input.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export.hpp"
#include "ql_simprep/facade_layout_wire/facade_layout_wire.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/registry.hpp"
#include "surfgrid.hpp"

namespace quenlor_core::facade_layout {
namespace {

using ql_simprep::facade_layout::FacadeLayout;
using Held = std::shared_ptr<const FacadeLayout>;

// The Python object of a handle: the object header, then a heap-allocated shared pointer, so
// handles and in-flight readers each keep the same immutable layout alive.
struct PyHandle {
  PyObject_HEAD
  Held* layout;  // owned; null only while construction fails
};

// Installed as tp_new, so calling the class from Python always raises TypeError; handles come only
// from wrap_layout, which allocates through tp_alloc.
PyObject* handle_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create 'quenlor_core.FacadeLayoutHandle' instances");
  return nullptr;
}

// The type is read before free_fn because self is unusable afterwards. Deleting the Held drops
// only this handle's share; readers holding copies keep the layout. A null layout left by a failed
// wrap_layout is a harmless delete. The last Py_DECREF releases the reference an instance of a
// heap type holds on its type.
void handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyHandle*>(self)->layout;
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

Ref text(std::string_view s) { return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// A null value means its creation already set an error. PyDict_SetItemString takes its own
// reference, so the Ref passed by value drops ours when put returns.
bool put(PyObject* d, const char* key, Ref value) { return value && PyDict_SetItemString(d, key, value.get()) == 0; }

// One job as the buffer dict of a synthesis, then its id and whether it ran on terrain.
Ref layout_to_py(const ql_simprep::facade_layout::FacadeLayoutJob& job) {
  // The job belongs to a const shared layout, so the output is built from clone(job.buffers)
  // rather than from the job's own buffers.
  Ref d(surfgrid::output_to_py(ql_geo::surfgrid::SynthesisOutput(ql_geo::surfgrid::clone(job.buffers)), true, false));
  if (!d) return d;
  // job_id and has_terrain are added to this result, so anything but a dict is rejected with
  // ValueError.
  if (!PyDict_Check(d.get())) {
    PyErr_SetString(PyExc_ValueError, "expected dict");
    return Ref();
  }
  if (!put(d.get(), "job_id", text(job.job_id)) || !put(d.get(), "has_terrain", Ref(PyBool_FromLong(job.has_terrain))))
    return Ref();
  return d;
}

PyObject* py_fields(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    // Copying the shared pointer keeps the layout alive for the whole call, independent of the
    // handle.
    const Held layout = *reinterpret_cast<PyHandle*>(self)->layout;
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const auto& p = layout->synth_params;
    Ref params(PyDict_New());
    if (!params) return nullptr;
    // The puts run in order and the first failure returns nullptr with its error set; params is
    // released by its Ref.
    if (!put(params.get(), "mode", text(p.mode)) || !put(params.get(), "grid_size", Ref(PyFloat_FromDouble(p.grid_size))) ||
        !put(params.get(), "offset", Ref(PyFloat_FromDouble(p.offset))) ||
        !put(params.get(), "max_sensors", Ref(PyLong_FromUnsignedLongLong(p.max_sensors))) ||
        !put(params.get(), "partial_cells", Ref(PyBool_FromLong(p.partial_cells))) ||
        !put(params.get(), "min_coverage", Ref(PyFloat_FromDouble(p.min_coverage))) ||
        !put(params.get(), "mesh_cleaning", text(p.mesh_cleaning)))
      return nullptr;
    // PyList_New fills every slot with NULL; a job that fails returns early, and the Ref releases
    // the list, whose unset slots are skipped on deallocation.
    Ref jobs(PyList_New(static_cast<Py_ssize_t>(layout->jobs.size())));
    if (!jobs) return nullptr;
    for (std::size_t i = 0; i < layout->jobs.size(); ++i) {
      Ref job = layout_to_py(layout->jobs[i]);
      if (!job) return nullptr;
      PyList_SetItem(jobs.get(), static_cast<Py_ssize_t>(i), job.release());
    }
    // The outer dict is filled only after params and jobs are complete, so a failure in either
    // never leaves a half-built outer dict reachable.
    if (!put(d.get(), "layout_key", text(layout->layout_key)) ||
        !put(d.get(), "surfgrid_version", Ref(PyLong_FromUnsignedLong(layout->surfgrid_version))) ||
        !put(d.get(), "core_version", text(layout->core_version)) || !put(d.get(), "synth_params", std::move(params)) ||
        !put(d.get(), "jobs", std::move(jobs)))
      return nullptr;
    return d.release();
  });
}

PyObject* py_to_bytes(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    const Held layout = *reinterpret_cast<PyHandle*>(self)->layout;
    // The export runs without the interpreter lock; it reads only the C++ layout held by the local
    // pointer, which no call can change.
    auto bytes = without_gil([&] { return ql_simprep::facade_layout_export::to_bytes(*layout); });
    if (!bytes) return errors::value_error(bytes.error());
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  });
}

PyMethodDef kMethods[] = {
    {"fields", py_fields, METH_NOARGS,
     "fields($self)\n--\n\n"
     "This layout as a dict of typed fields (no export bytes): `layout_key`,\n"
     "`surfgrid_version`, `core_version`, `synth_params`, and `jobs`."},
    {"to_bytes", py_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nThe compact export of THIS held layout -- never re-synthesizes."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A rebuilt layout, held so `to_bytes()` can export the SAME layout later\n"
                                  "without a second synthesis pass (see the module docs).")},
    {0, nullptr},
};

// Instances are sizeof(PyHandle) with no variable part; only default flags are set, so Python code
// cannot subclass the type.
PyType_Spec kSpec = {"quenlor_core.FacadeLayoutHandle", sizeof(PyHandle), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyObject* handle_type_ref() {
  // Created on the first call and kept for the life of the process by this static; a null result
  // stays null on every later call, and each caller returns nullptr when it sees it.
  static PyObject* type = PyType_FromSpec(&kSpec);
  return type;
}

PyObject* py_synthesize_facade_layout_handle(PyObject*, PyObject* args, PyObject* kw) {
  // One argument, by position or as request_json; json_arg converts it and sets the error itself
  // when it cannot.
  static const char* kwlist[] = {"request_json", nullptr};
  PyObject* request_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:synthesize_facade_layout_handle", const_cast<char**>(kwlist),
                                   &request_obj))
    return nullptr;
  auto request = json_arg::json_arg(request_obj);
  if (!request) return nullptr;
  // Synthesis runs without the lock on the converted request; a failure carries its message out as
  // the unexpected string, later raised as ValueError.
  auto layout = without_gil([&]() -> std::expected<Held, std::string> {
    auto built = ql_simprep::facade_layout_wire::synthesize_facade_layout_from_json(request->view());
    if (!built) return std::unexpected(std::move(built.error()));
    return std::make_shared<const FacadeLayout>(std::move(*built));
  });
  if (!layout) return errors::value_error(layout.error());
  return wrap_layout(std::move(*layout));
}

PyObject* py_facade_layout_from_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bytes", "decode_budget", nullptr};
  PyObject *data_obj = nullptr, *budget_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$O:facade_layout_from_bytes", const_cast<char**>(kwlist), &data_obj,
                                   &budget_obj))
    return nullptr;
  auto data = arg::bytes(data_obj, "bytes");
  if (!data) return nullptr;
  // The caller's cap on the file's decode budget: the compressed size says little about what an
  // export holds, so a caller reading exports from elsewhere names what it is ready to build. It
  // only lowers the format's own cap, never raises it.
  std::uint64_t budget = ql_simprep::facade_layout_export::kDecodeBudget;
  // Omitted or None keeps the format's cap. Example: decode_budget=1000000 below the cap gives
  // budget 1000000, while any value above the cap leaves the cap in place.
  if (budget_obj && budget_obj != Py_None) {
    auto b = arg::u64(budget_obj, "decode_budget");
    if (!b) return nullptr;
    budget = std::min(*b, budget);
  }
  auto layout = without_gil([&]() -> std::expected<Held, std::string> {
    auto read = ql_simprep::facade_layout_export::from_bytes(*data, budget);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::make_shared<const FacadeLayout>(std::move(*read));
  });
  if (!layout) return errors::value_error(layout.error());
  return wrap_layout(std::move(*layout));
}

}  // namespace

PyObject* facade_layout_handle_type() {
  PyObject* type = handle_type_ref();
  if (!type) return nullptr;
  // The static in handle_type_ref keeps its own reference, so the one returned here is new and
  // belongs to the caller.
  Py_INCREF(type);
  return type;
}

PyObject* wrap_layout(Held layout) {
  PyObject* type = handle_type_ref();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<PyHandle*>(self);
  // Set before the Held is allocated so that, if new throws, the handle_dealloc run by Py_DECREF
  // deletes a null pointer.
  obj->layout = nullptr;
  try {
    obj->layout = new Held(std::move(layout));
  } catch (...) {
    Py_DECREF(self);
    // The half-built handle is released first and the exception is passed on unchanged.
    throw;
  }
  return self;
}

Held layout_of(PyObject* o) {
  PyObject* type = handle_type_ref();
  if (!type || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  const Held* held = reinterpret_cast<PyHandle*>(o)->layout;
  // The caller gets its own copy of the shared pointer, so the layout outlives the handle if
  // needed; a handle with no Held gives null.
  return held ? *held : nullptr;
}

}  // namespace quenlor_core::facade_layout

QL_PY_CLASS(FacadeLayoutHandle, quenlor_core::facade_layout::facade_layout_handle_type);
QL_PY_FUNCTION(synthesize_facade_layout_handle, quenlor_core::facade_layout::py_synthesize_facade_layout_handle,
               "synthesize_facade_layout_handle(request_json)\n--\n\n"
               "Rebuild every job's facade/roof sensor layout of a request offline and hold it as a\n"
               "FacadeLayoutHandle (read with fields(), exported with to_bytes()).");
QL_PY_FUNCTION(facade_layout_from_bytes, quenlor_core::facade_layout::py_facade_layout_from_bytes,
               "facade_layout_from_bytes(bytes, *, decode_budget=64000000)\n--\n\n"
               "Load a facade layout's export bytes back into the same held shape\n"
               "`synthesize_facade_layout_handle` gives. Every elided (derivable) cell\n"
               "has already been regenerated.");
