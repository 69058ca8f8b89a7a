// The SiteTerrain class (one terrain document read, checked, prepared and hashed once, shared by
// every site built with it) and terrain_triangle_cap. The document is read, checked, prepared
// and hashed with the interpreter lock released.
#include "site_terrain.hpp"

#include <new>
#include <string>

#include "geo_hash.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/registry.hpp"

namespace quenlor_core::site_terrain {
namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
using ql_geo::tiling::terrain_handle::SiteTerrain;

// The shared_ptr lives in its own heap allocation because the Python object is raw memory with no
// C++ constructor. The slot stays null until construction stores the handle.
struct PySiteTerrain {
  PyObject_HEAD
  std::shared_ptr<SiteTerrain>* handle;  // owned; null only while construction fails
};

PyObject* site_terrain_type();

// The document is parsed and the terrain built before the object is allocated, so a refusal raises
// ValueError and no half-made object is ever created.
PyObject* site_terrain_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"document", nullptr};
    PyObject* document_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:SiteTerrain", const_cast<char**>(kwlist), &document_obj))
      return nullptr;
    auto document = json_arg::json_arg(document_obj);
    if (!document) return nullptr;
    auto handle = without_gil([&] { return SiteTerrain::from_document(document->view()); });
    if (!handle) return errors::value_error(handle.error());
    // Allocation goes through the type's tp_alloc slot, so a subclass type passed as type also
    // gets its own size.
    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<PySiteTerrain*>(self)->handle = new std::shared_ptr<SiteTerrain>(std::move(*handle));
    return self;
  });
}

void site_terrain_dealloc(PyObject* self) {
  // A heap type is referenced by each of its instances, so the type is released after the memory
  // is freed.
  PyTypeObject* type = Py_TYPE(self);
  auto* handle = reinterpret_cast<PySiteTerrain*>(self)->handle;
  if (handle) {
    // The last reference may free a large prepared terrain: without the lock.
    GilReleased released;
    delete handle;
  }
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* get_group_hash(PyObject* self, void*) {
  const auto* handle = reinterpret_cast<PySiteTerrain*>(self)->handle;
  // Returns None both when there is no handle and when the terrain has no group hash.
  if (!handle || !(*handle)->group_hash()) Py_RETURN_NONE;
  return geo_hash::str_from(*(*handle)->group_hash());
}

PyGetSetDef kGetSet[] = {
    {"group_hash", get_group_hash, nullptr,
     "The terrain's group hash as \"ground-geometry\", or None when it could not be computed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(site_terrain_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(site_terrain_dealloc)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("SiteTerrain(document)\n--\n\nOne site terrain, read once. See the module documentation.")},
    {0, nullptr},
};

// The basic size covers the handle pointer; the flags request no garbage-collector support.
PyType_Spec kSpec = {"quenlor_core.SiteTerrain", sizeof(PySiteTerrain), 0, Py_TPFLAGS_DEFAULT, kSlots};

PyObject* site_terrain_type() {
  // The static is set only once: if creation fails on the first call, every later call also
  // returns null. Each successful call hands back a new reference, which the caller must release.
  static PyObject* type = PyType_FromSpec(&kSpec);  // once per process, kept for its life
  if (!type) return nullptr;
  Py_INCREF(type);
  return type;
}

// Sums n / 3 per entry with the remainder dropped; for example, lengths [7, 3] give 2 + 1 = 3
// triangles. over_cap is true only above 500000, so exactly 500000 is not over.
PyObject* py_terrain_triangle_cap(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"index_lengths", nullptr};
  PyObject* lengths_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:terrain_triangle_cap", const_cast<char**>(kwlist), &lengths_obj))
    return nullptr;
  auto lengths = geo_hash::u64_seq(lengths_obj, "index_lengths");
  if (!lengths) return nullptr;
  constexpr std::uint64_t kLimit = 500000;  // triangles, not indices
  const std::string text = without_gil([&] {
    unsigned __int128 triangles = 0;  // each entry divided on its own; the sum cannot overflow
    for (const std::uint64_t n : *lengths) triangles += n / 3;
    const bool over_cap = triangles > kLimit;
    std::string out = "{\"triangles\":";
    // A 128-bit value has at most 39 decimal digits, so the 48-byte buffer, filled from its end,
    // always holds them.
    char digits[48];
    char* end = digits + sizeof digits;
    char* p = end;
    // A do-while is used so that a zero total still writes "0".
    do {
      *--p = static_cast<char>('0' + static_cast<int>(triangles % 10));
      triangles /= 10;
    } while (triangles != 0);
    out.append(p, end);
    out += ",\"limit\":500000,\"over_cap\":";
    out += over_cap ? "true}" : "false}";
    return out;
  });
  return geo_hash::str_from(text);
}

}  // namespace

// Returns a new hold on the terrain, or null for any object that is not a SiteTerrain (subclasses
// pass the check). Errors from creating the type are cleared, so a null return never leaves an
// exception set.
std::shared_ptr<SiteTerrain> handle_of(PyObject* o) {
  PyObject* type = site_terrain_type();
  if (!type) {
    PyErr_Clear();
    return nullptr;
  }
  const int is = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
  Py_DECREF(type);
  if (!is) return nullptr;
  const auto* handle = reinterpret_cast<PySiteTerrain*>(o)->handle;
  return handle ? *handle : nullptr;
}

}  // namespace quenlor_core::site_terrain

QL_PY_CLASS(SiteTerrain, quenlor_core::site_terrain::site_terrain_type);
QL_PY_FUNCTION(terrain_triangle_cap, quenlor_core::site_terrain::py_terrain_triangle_cap,
               "terrain_triangle_cap(index_lengths)\n--\n\n"
               "The triangle count of terrain index arrays of the given lengths against the tile artifacts' cap: "
               "{\"triangles\":T,\"limit\":500000,\"over_cap\":B}.");
