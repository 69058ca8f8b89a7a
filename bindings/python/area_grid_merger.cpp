// The AreaGridMerger class: the tile result archives of one area run merged into one grid while
// they arrive, from any number of host threads. Construction reads and checks everything with the
// interpreter lock held; `push` and `finish` release it for all their work, decode archives with
// no lock at all, and change the shared state only under its mutex (area_grid_merger_state.hpp).
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area_grid_merger_state.hpp"
#include "ql_geo/area_grid_merger/area_grid_merger.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_document.hpp"
#include "support/owned_bytes.hpp"
#include "support/registry.hpp"
#include "tiling_merge.hpp"

namespace quenlor_core::area_grid_merger {
namespace {

namespace kernel = ql_geo::area_grid_merger;
namespace sv = ql_geo::surface_values;

// The Python object's layout: the header, the State this object alone owns (deleted in
// merger_dealloc), and the canvas size copied at construction. raise reads that size to name the
// grid in a MemoryError without touching the merger, which take_for_finish may already have moved
// out of the state.
struct PyMerger {
  PyObject_HEAD
  State* state;  // owned
  std::uint64_t canvas_rows;
  std::uint64_t canvas_cols;
};

// Maps an Outcome to the call's Python result. Done gives None and Reason gives a str return
// value, not an exception. Error, NoMemory, Fault and GridNoMemory go through the error helpers,
// and GridNoMemory names the canvas as rows by columns. The last line covers a kind value outside
// the enum.
PyObject* raise(PyObject* self, Outcome&& o) {
  switch (o.kind) {
    case Outcome::Kind::GridNoMemory: {
      const auto* m = reinterpret_cast<const PyMerger*>(self);
      return tiling_merge::grid_no_memory(m->canvas_rows, m->canvas_cols);
    }
    case Outcome::Kind::Done: Py_RETURN_NONE;
    case Outcome::Kind::Reason:
      return PyUnicode_FromStringAndSize(o.text.data(), static_cast<Py_ssize_t>(o.text.size()));
    case Outcome::Kind::Error: return errors::value_error(o.text);
    case Outcome::Kind::NoMemory: return PyErr_NoMemory();
    case Outcome::Kind::Fault: return errors::fault(o.text);
  }
  return errors::fault("unknown outcome");
}

// Runs with the interpreter lock held. It reads four required arguments and three optional ones,
// where None means unset, then parses both JSON documents and builds the kernel merger. Every
// check happens before a Python object is allocated, so a failure leaves nothing to free but
// locals.
PyObject* merger_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"num_rows", "num_cols", "config_json", "polygon_json", "strategy",
                                 "wind_direction_deg", "block", nullptr};
  PyObject *rows_obj, *cols_obj, *config_obj, *polygon_obj;
  PyObject *strategy_obj = Py_None, *wind_obj = Py_None, *block_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OOO:AreaGridMerger", const_cast<char**>(kwlist), &rows_obj,
                                   &cols_obj, &config_obj, &polygon_obj, &strategy_obj, &wind_obj, &block_obj))
    return nullptr;
  auto num_rows = arg::u64(rows_obj, "num_rows");
  if (!num_rows) return nullptr;
  auto num_cols = arg::u64(cols_obj, "num_cols");
  if (!num_cols) return nullptr;
  // The strategy name is passed on as text; AreaGridMerger::make judges whether it is known.
  std::string strategy = "default";
  if (strategy_obj != Py_None) {
    auto s = arg::str(strategy_obj, "strategy");
    if (!s) return nullptr;
    strategy = std::move(*s);
  }
  // A None wind stays nullopt; after a conversion, an empty optional means arg::f64 failed.
  std::optional<double> wind;
  if (wind_obj != Py_None) {
    wind = arg::f64(wind_obj, "wind_direction_deg");
    if (!wind) return nullptr;
  }
  std::optional<std::uint64_t> block;
  if (block_obj != Py_None) {
    block = arg::u64(block_obj, "block");
    if (!block) return nullptr;
  }

  // The config is read as any JSON value and then turned into a tiling config; that step's error
  // text becomes the ValueError.
  auto config_doc = area_merge::json_document<area_merge::AnyValue>(config_obj, "config_json");
  if (!config_doc) return nullptr;
  auto config = tiling_merge::tiling_config_from_value(*config_doc);
  if (!config) return errors::value_error(config.error());
  auto polygon = area_merge::json_document<area_merge::AnyValue>(polygon_obj, "polygon_json");
  if (!polygon) return nullptr;
  // make checks the sizes, config, polygon, strategy, wind and block together; its error string
  // becomes a ValueError.
  auto merger = kernel::AreaGridMerger::make(*num_rows, *num_cols, *config, *polygon, strategy, wind, block);
  if (!merger) return errors::value_error(merger.error());

  // The State is held by a unique_ptr until the object exists, so a failed alloc below frees it.
  auto state = std::make_unique<State>();
  state->merger = std::make_unique<kernel::AreaGridMerger>(std::move(*merger));
  // This bound caps State::decoding: a push beyond it waits in push before decoding.
  state->max_decoding = ql_base::parallel::concurrency();  // as many as the shared pool has cores
  // The allocator comes from the type's own slot, as the type is a heap type made by
  // PyType_FromSpec.
  auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* m = reinterpret_cast<PyMerger*>(self);
  // Copied now, while the merger is certain to be in the state.
  m->canvas_rows = state->merger->canvas_rows();
  m->canvas_cols = state->merger->canvas_cols();
  // Ownership passes to the object only after allocation succeeded; merger_dealloc deletes it.
  m->state = state.release();
  return self;
}

PyObject* merger_new_guarded(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&] { return merger_new(type, args, kw); });
}

// Frees the state with the interpreter lock released, since its tiles, spares and canvas may be
// large. It then frees the object through the type's tp_free and drops the reference each
// heap-type instance holds on its type. The null check covers an object whose state was never set.
void merger_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (State* state = reinterpret_cast<PyMerger*>(self)->state) {
    GilReleased released;  // held tiles and a canvas may be large
    delete state;
  }
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Arguments are converted with the interpreter lock held. The push itself runs with the lock
// released: it is admitted, decodes into a spare block and merges under State's mutex. The archive
// view stays valid throughout because the argument tuple keeps the bytes alive.
PyObject* py_push(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"row", "col", "archive", nullptr};
    PyObject *row_obj, *col_obj, *archive_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:push", const_cast<char**>(kwlist), &row_obj, &col_obj,
                                     &archive_obj))
      return nullptr;
    auto row = arg::u64(row_obj, "row");
    if (!row) return nullptr;
    auto col = arg::u64(col_obj, "col");
    if (!col) return nullptr;
    auto archive = arg::bytes(archive_obj, "archive");  // held by the argument tuple for the call
    if (!archive) return nullptr;
    // The reference is taken with the lock held; self outlives the call, so the state does too.
    State& state = *reinterpret_cast<PyMerger*>(self)->state;
    Outcome out = without_gil([&] {
      // A decoder that takes a Content selects push's in-place path: the archive is inflated into
      // a reused spare block of the state.
      return push(state, *row, *col, *archive, [](std::string_view a, ql_geo::result_archive::Content& c) {
        return ql_geo::area_grid_tile::decode_tile_in(a, c);
      });
    });
    // A tile that cannot be used comes back as a str result; only faults raise.
    return raise(self, std::move(out));
  });
}

// A column's cells as new `bytes`, copied once; the column's memory goes as the copy proceeds.
template <class T>
PyObject* released_bytes(std::vector<T>& v) {
  PyObject* out = owned_bytes::bytes_releasing(v.data(), v.size() * sizeof(T));
  // Swapping with an empty vector drops the capacity too, which clear() would keep. The column is
  // left empty, so each column can become bytes only once.
  std::vector<T>().swap(v);
  return out;
}

// Returns None when the grid has no value range; otherwise it returns the pair's first element
// (min_legend) or second (max_legend).
PyObject* optional_float(const std::optional<std::pair<double, double>>& range, bool first) {
  if (!range) Py_RETURN_NONE;
  return PyFloat_FromDouble(first ? range->first : range->second);
}

// Builds the result dict. It takes the grid by non-const reference because each value column is
// moved out, and emptied, as it becomes bytes. set takes a new reference and drops it whether or
// not the insert worked. The && chain stops at the first failure, so later values are never built.
PyObject* grid_dict(kernel::MergedGrid& g) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  auto set = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  // Four floats in stored order, or None when the grid has no bounds. PyList_SetItem steals each
  // float, so a failure only has to release the list.
  auto bounds = [&]() -> PyObject* {
    if (!g.bounds) Py_RETURN_NONE;
    PyObject* list = PyList_New(4);
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < 4; ++k) {
      PyObject* f = PyFloat_FromDouble((*g.bounds)[static_cast<std::size_t>(k)]);
      if (!f) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, k, f);
    }
    return list;
  };
  // The legend's strings are copied into a list of str in order, or None when the grid has no
  // legend.
  auto legend = [&]() -> PyObject* {
    if (!g.legend) Py_RETURN_NONE;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(g.legend->size()));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < g.legend->size(); ++k) {
      const std::string& s = (*g.legend)[k];
      PyObject* t = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      if (!t) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(k), t);
    }
    return list;
  };
  // The defaults fit F64 (f8, divisor 1). Only I16 carries its own divisor, and the codes name
  // half, single, 16-bit integer and double elements.
  std::uint32_t divisor = 1;
  const char* dtype = "f8";
  auto& cells = g.canvas.cells();
  switch (g.canvas.kind()) {
    case sv::Kind::F16: dtype = "f2"; break;
    case sv::Kind::F32: dtype = "f4"; break;
    case sv::Kind::I16:
      dtype = "i2";
      divisor = std::get<sv::I16Cells>(cells).divisor;
      break;
    case sv::Kind::F64: break;
  }
  // Called inside the chain, so a column is released only after every earlier key went in.
  auto values = [&]() -> PyObject* {
    switch (g.canvas.kind()) {
      case sv::Kind::F16: return released_bytes(std::get<sv::F16Cells>(cells).bits);
      case sv::Kind::F32: return released_bytes(std::get<sv::F32Cells>(cells).values);
      case sv::Kind::I16: return released_bytes(std::get<sv::I16Cells>(cells).values);
      case sv::Kind::F64: return released_bytes(std::get<sv::F64Cells>(cells).values);
    }
    // Not reached for the four kinds handled above.
    return nullptr;
  };
  // Only I16 grids carry a validity column; every other kind gives None.
  auto valid = [&]() -> PyObject* {
    if (g.canvas.kind() != sv::Kind::I16) Py_RETURN_NONE;
    return released_bytes(std::get<sv::I16Cells>(cells).valid);
  };
  // shape is a (rows, cols) tuple built from two unsigned long long values with the "K" code.
  const bool ok = set("shape", Py_BuildValue("(KK)", static_cast<unsigned long long>(g.rows),
                                             static_cast<unsigned long long>(g.cols))) &&
                  set("bounds", bounds()) && set("min_legend", optional_float(g.range, true)) &&
                  set("max_legend", optional_float(g.range, false)) && set("legend", legend()) &&
                  set("value_divisor", PyLong_FromUnsignedLong(divisor)) &&
                  set("values_dtype", PyUnicode_FromString(dtype)) && set("values", values()) &&
                  set("valid", valid());
  // Dropping the dict releases whatever values went in. Columns already turned into bytes stay
  // emptied in the grid.
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// With the interpreter lock released, take_for_finish refuses later pushes, waits for the admitted
// ones and moves the merger out, and finish then computes the grid. The lock is taken again when
// the block ends, before any Python object is built.
PyObject* py_finish(PyObject* self, PyObject*) {
  return registry::guarded([&]() -> PyObject* {
    State& state = *reinterpret_cast<PyMerger*>(self)->state;
    std::optional<kernel::MergedGrid> grid;
    // Read only when no grid was made: either take_for_finish's refusal or grid_no_memory.
    Outcome failed = Outcome::done();
    {
      GilReleased released;
      auto taken = take_for_finish(state);
      if (!taken) {
        failed = std::move(taken.error());
      } else {
        // The merger is no one else's now: the grid is computed with no lock held.
        std::unique_ptr<kernel::AreaGridMerger> merger = std::move(*taken);
        try {
          // finish consumes the merger. The emptied merger is freed when the else block ends,
          // still without the interpreter lock.
          grid.emplace(std::move(*merger).finish());
        } catch (const std::bad_alloc&) {
          failed = Outcome::grid_no_memory();  // the grid (or its f4 form) could not be had
        }
      }
    }
    if (!grid) return raise(self, std::move(failed));
    PyObject* d = grid_dict(*grid);
    // The grid's bytes are its one copy in Python's memory.
    if (!d && PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      return raise(self, Outcome::grid_no_memory());
    }
    return d;
  });
}

// push takes keywords, so its three-argument function is cast through void(*)(void) to the
// PyCFunction type the table holds.
PyMethodDef kMethods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_push)), METH_VARARGS | METH_KEYWORDS,
     "push($self, row, col, archive)\n--\n\n"
     "Merge (or hold) one tile's result archive. Returns None when the tile is taken, the reason as a str when it "
     "cannot be used; faults of the run raise ValueError."},
    {"finish", py_finish, METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "The area grid: a dict with shape, bounds, min_legend, max_legend, legend, value_divisor, values_dtype, values "
     "and valid. Waits for the pushes already under way; later calls are refused."},
    {nullptr, nullptr, 0, nullptr},
};

// The type has no tp_init: every check and all construction happen in tp_new.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(merger_new_guarded)},
    {Py_tp_dealloc, reinterpret_cast<void*>(merger_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "AreaGridMerger(num_rows, num_cols, config_json, polygon_json, strategy='default', "
                    "wind_direction_deg=None, block=None)\n--\n\n"
                    "The tile results of one area run merged into one grid as they arrive, from any number of "
                    "threads; strategies \"default\", \"directional\" and \"directional_blend\".")},
    {0, nullptr},
};

// The basic size is the PyMerger layout with no items. With only the default flags, the type
// cannot be subclassed and is not tracked by the garbage collector.
PyType_Spec kSpec = {"quenlor_core.AreaGridMerger", sizeof(PyMerger), 0, Py_TPFLAGS_DEFAULT, kSlots};

// The static keeps one reference for the process, and each call hands out another. A failed
// creation is not retried.
PyObject* merger_type() {
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

}  // namespace
}  // namespace quenlor_core::area_grid_merger

QL_PY_CLASS(AreaGridMerger, quenlor_core::area_grid_merger::merger_type);
