// Python bindings of mesh cleaning: one mesh (`clean_mesh`) or many packed meshes cleaned in
// parallel (`clean_meshes`), on little-endian byte buffers. Arguments are checked with the
// interpreter lock held, the kernel runs without it, results are built with it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/mesh_clean/batch/batch.hpp"
#include "ql_geo/mesh_clean/clean.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::mesh_clean {

using ql_geo::mesh_clean::CleanError;
using ql_geo::mesh_clean::CleanReport;
using ql_geo::mesh_clean::Face;

// Coordinate bytes (length already a whole number of triples) to a list of [T; 3].
template <class T>
std::vector<std::array<T, 3>> triples(std::string_view bytes) {
  std::vector<std::array<T, 3>> out(bytes.size() / sizeof(std::array<T, 3>));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(std::array<T, 3>));
  return out;
}

// Little-endian u32 index bytes (length already whole triangles) to triangles, in one copy.
std::vector<Face> to_faces(std::string_view bytes) {
  std::vector<Face> out(bytes.size() / sizeof(Face));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Face));
  return out;
}

namespace {
constexpr const char* kReportKeys[7] = {"vertices_welded",   "degenerate_faces_removed", "duplicate_faces_removed",
                                        "faces_flipped",     "closed_components",        "open_components",
                                        "non_manifold_edges"};

// The seven keys as interned `str` objects, made once (with the lock held) and kept: a batch
// builds one dict per entity, and making the key texts anew for each was a serial cost.
PyObject* const* report_keys() {
  static PyObject* keys[7] = {};
  if (keys[6] == nullptr) {
    for (int k = 0; k < 7; ++k) {
      if (keys[k] != nullptr) continue;
      keys[k] = PyUnicode_InternFromString(kReportKeys[k]);
      if (keys[k] == nullptr) return nullptr;
    }
  }
  return keys;
}
}  // namespace

// A report dict: a copy of one all-zero report made once (copying a dict of seven entries is a
// block copy; building one inserts seven times and grows its table on the way), then only the
// non-zero counts set. Key order is that of the zero report, the order above.
PyObject* report_dict(const CleanReport& r) {
  static PyObject* zero = nullptr;
  if (zero == nullptr) {
    PyObject* const* keys = report_keys();
    if (keys == nullptr) return nullptr;
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    PyObject* v = PyLong_FromLong(0);
    for (int k = 0; k < 7 && v != nullptr; ++k)
      if (PyDict_SetItem(d, keys[k], v) != 0) Py_CLEAR(v);
    if (v == nullptr) {
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(v);
    zero = d;
  }
  PyObject* const* keys = report_keys();
  PyObject* d = PyDict_Copy(zero);
  if (d == nullptr) return nullptr;
  const std::uint64_t values[7] = {r.vertices_welded,  r.degenerate_faces_removed, r.duplicate_faces_removed,
                                   r.faces_flipped,    r.closed_components,        r.open_components,
                                   r.non_manifold_edges};
  for (int k = 0; k < 7; ++k) {
    if (values[k] == 0) continue;
    PyObject* v = PyLong_FromUnsignedLongLong(values[k]);
    if (v == nullptr || PyDict_SetItem(d, keys[k], v) != 0) {
      Py_XDECREF(v);
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(v);
  }
  return d;
}

// Input errors become ValueError with the kernel's text; a broken invariant is a fault.
PyObject* error(const CleanError& e) {
  if (e.is_fault()) return errors::fault(e.message());
  return errors::value_error(e.message());
}

namespace {

enum class Dtype { F32, F64 };

// Copies in 1 MiB chunks on the shared pool. Large buffers are fresh memory, and first-touching
// it page by page is the slow part of a copy: spread over the workers it no longer serialises
// a batch that is otherwise cleaned in parallel. The workers touch plain memory only.
void parallel_copy(void* dst, const void* src, std::size_t size) {
  constexpr std::size_t chunk = std::size_t{1} << 20;
  ql_base::parallel::for_each_index((size + chunk - 1) / chunk, [&](std::size_t i) {
    const std::size_t begin = i * chunk;
    std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin,
                std::min(chunk, size - begin));
  });
}

// An uninitialised array filled from `bytes` (a whole number of elements).
template <class E>
std::unique_ptr<E[]> copied(std::string_view bytes) {
  std::unique_ptr<E[]> out(new E[bytes.size() / sizeof(E)]);
  parallel_copy(out.get(), bytes.data(), bytes.size());
  return out;
}

// The elements of a `bytes` buffer (a whole number of them), read in place: a `bytes` object
// never changes and the call holds a reference to it, so the kernel may read it with the lock
// released. Only a buffer not aligned for the element type (never the case for `bytes`) is
// copied, into `copy`.
template <class E>
std::span<const E> in_place(std::string_view bytes, std::unique_ptr<E[]>& copy) {
  const std::size_t n = bytes.size() / sizeof(E);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(E) == 0) return {reinterpret_cast<const E*>(bytes.data()), n};
  copy = copied<E>(bytes);
  return {copy.get(), n};
}

// The length check of a u32 buffer.
bool whole_u32(std::string_view bytes, const char* name) {
  if (bytes.size() % 4 == 0) return true;
  errors::value_error(std::string(name) + " must be whole little-endian u32 values");
  return false;
}

// The two index checks, on the byte length: whole u32 values, then whole triangles.
bool index_bytes_ok(std::string_view bytes) {
  if (bytes.size() % 4 != 0) {
    errors::value_error("indices must be whole little-endian u32 values");
    return false;
  }
  if ((bytes.size() / 4) % 3 != 0) {
    errors::value_error("indices must be whole triangles (a multiple of 3)");
    return false;
  }
  return true;
}

std::optional<Dtype> dtype_of(const std::string& dtype) {
  if (dtype == "f32") return Dtype::F32;
  if (dtype == "f64") return Dtype::F64;
  errors::value_error("dtype must be \"f32\" or \"f64\", got " + ql_base::debug_quote::quoted(dtype));
  return std::nullopt;
}

bool whole_triples(std::string_view coordinates, Dtype dtype) {
  const std::size_t width = dtype == Dtype::F32 ? 4 : 8;
  if (coordinates.size() % (3 * width) == 0) return true;
  errors::value_error("coordinates must be whole little-endian triples of " + std::to_string(width) +
                      "-byte values, got " + std::to_string(coordinates.size()) + " bytes");
  return false;
}

// The dtype argument: absent means "f32"; given, it must be a str.
std::optional<std::string> dtype_arg(PyObject* o) {
  if (o == nullptr) return std::string("f32");
  return arg::str(o, "dtype");
}

PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  for (PyObject* o : items)
    if (o == nullptr) {
      for (PyObject* x : items) Py_XDECREF(x);
      return nullptr;
    }
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) {
    for (PyObject* x : items) Py_DECREF(x);
    return nullptr;
  }
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SetItem(t, i++, o);  // steals
  return t;
}

template <class T>
PyObject* clean_one(PyObject* coords_obj, std::string_view coords, PyObject* indices_obj, std::string_view indices) {
  auto positions = triples<T>(coords);
  auto faces = to_faces(indices);
  auto out = without_gil([&] {
    return ql_geo::mesh_clean::clean_mesh<T>(positions, faces);
  });
  if (!out) return error(out.error());
  PyObject* report = report_dict(out->report);
  if (report == nullptr) return nullptr;
  if (out->report.changes() == 0) {
    // Nothing changed: the caller's own objects come back, not copies.
    Py_INCREF(coords_obj);
    Py_INCREF(indices_obj);
    return tuple_of({coords_obj, indices_obj, report});
  }
  PyObject* pos_bytes = owned_bytes::column(out->positions ? std::move(*out->positions) : std::move(positions));
  PyObject* face_bytes = pos_bytes ? owned_bytes::column(std::move(out->faces)) : nullptr;
  return tuple_of({pos_bytes, face_bytes, report});
}

PyObject* py_clean_mesh(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "indices", "dtype", nullptr};
  PyObject *coords_obj = nullptr, *indices_obj = nullptr, *dtype_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:clean_mesh", const_cast<char**>(kwlist), &coords_obj,
                                   &indices_obj, &dtype_obj))
    return nullptr;
  auto coords = arg::bytes(coords_obj, "coordinates");
  if (!coords) return nullptr;
  auto index_bytes = arg::bytes(indices_obj, "indices");
  if (!index_bytes) return nullptr;
  auto dtype_text = dtype_arg(dtype_obj);
  if (!dtype_text) return nullptr;

  if (!index_bytes_ok(*index_bytes)) return nullptr;
  auto dtype = dtype_of(*dtype_text);
  if (!dtype || !whole_triples(*coords, *dtype)) return nullptr;

  return *dtype == Dtype::F32 ? clean_one<float>(coords_obj, *coords, indices_obj, *index_bytes)
                              : clean_one<double>(coords_obj, *coords, indices_obj, *index_bytes);
}

// A new `bytes` of `count` elements of E, written by the caller (with the lock released).
template <class E>
Ref fresh_bytes(std::size_t count, std::span<E>& data) {
  Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(E))));
  if (!out) {
    errors::pending_or_system_error();
    return out;
  }
  data = {reinterpret_cast<E*>(PyBytes_AsString(out.get())), count};
  return out;
}

template <class T>
PyObject* clean_many(std::string_view coords, std::string_view vo_in, std::string_view indices,
                     std::string_view fo_in) {
  namespace batch = ql_geo::mesh_clean::batch;
  using P = std::array<T, 3>;
  std::unique_ptr<P[]> position_copy;
  std::unique_ptr<Face[]> face_copy;
  std::unique_ptr<std::uint32_t[]> vo_copy, fo_copy;
  const std::span<const P> positions = in_place(coords, position_copy);
  const std::span<const Face> faces = in_place(indices, face_copy);
  const std::span<const std::uint32_t> vert_offsets = in_place(vo_in, vo_copy);
  const std::span<const std::uint32_t> face_offsets = in_place(fo_in, fo_copy);
  // The positions each mesh keeps are found first by the weld alone (a small part of a clean),
  // so the positions are written straight into a result of their exact size. The faces go into
  // input-sized regions of a room (a clean never grows a list) that is itself a result object:
  // returned as written when no mesh dropped a face, closed up into one of its exact size
  // otherwise. Every fresh page is one of a result, first touched by the worker that writes it.
  auto counts = without_gil(
      [&] { return batch::kept_position_counts<T>(positions, vert_offsets, faces, face_offsets); });
  if (!counts) return error(counts.error());
  const std::size_t entities = counts->size();
  std::span<std::uint32_t> out_vo, out_fo;
  Ref vo_bytes = fresh_bytes(entities + 1, out_vo);
  if (!vo_bytes) return nullptr;
  out_vo[0] = 0;
  for (std::size_t e = 0; e < entities; ++e) out_vo[e + 1] = out_vo[e] + (*counts)[e];  // at most the input total
  std::span<P> out_p;
  std::span<Face> room_f;
  Ref pos_bytes = fresh_bytes(out_vo[entities], out_p);
  if (!pos_bytes) return nullptr;
  Ref face_room = fresh_bytes(faces.size(), room_f);
  if (!face_room) return nullptr;
  auto results = without_gil([&] {
    return batch::clean_regions<T>(positions, vert_offsets, faces, face_offsets, out_vo, out_p, room_f);
  });
  if (!results) return error(results.error());
  for (std::size_t e = 0; e < entities; ++e)
    if ((*results)[e].positions != (*counts)[e])
      return error(CleanError(ql_geo::mesh_clean::InternalFault{
          "the weld alone kept " + std::to_string((*counts)[e]) + " positions of mesh " + std::to_string(e) +
          " and its clean " + std::to_string((*results)[e].positions)}));

  const batch::Totals totals = batch::totals(*results);
  const bool shrank_f = totals.faces != faces.size();
  std::span<Face> out_f = room_f;
  Ref face_bytes = shrank_f ? fresh_bytes(totals.faces, out_f) : std::move(face_room);
  if (!face_bytes) return nullptr;
  Ref fo_bytes = fresh_bytes(entities + 1, out_fo);
  if (!fo_bytes) return nullptr;
  Ref reports(PyList_New(static_cast<Py_ssize_t>(entities)));
  if (!reports) return nullptr;

  // The pool writes the face offsets and closes up the faces if they shrank while this thread,
  // holding the lock, makes the report dicts: the serial part of the call overlaps the parallel
  // one. Python code sees none of these objects before both are done.
  ql_base::parallel::TaskGroup writing;
  writing.spawn([&] {
    batch::output_offsets(*results, out_vo, out_fo);
    if (shrank_f) batch::close_up<Face>(room_f, face_offsets, out_fo, out_f);
  });
  bool made = true;
  for (std::size_t e = 0; e < entities && made; ++e) {
    PyObject* d = report_dict((*results)[e].report);
    if (d == nullptr)
      made = false;
    else
      PyList_SetItem(reports.get(), static_cast<Py_ssize_t>(e), d);  // steals
  }
  without_gil([&] { writing.wait(); });
  if (!made) return nullptr;
  return tuple_of({pos_bytes.release(), vo_bytes.release(), face_bytes.release(), fo_bytes.release(),
                   reports.release()});
}

PyObject* py_clean_meshes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "vert_offsets", "indices", "face_offsets", "dtype", nullptr};
  PyObject *coords_obj = nullptr, *vo_obj = nullptr, *indices_obj = nullptr, *fo_obj = nullptr,
           *dtype_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|O:clean_meshes", const_cast<char**>(kwlist), &coords_obj,
                                   &vo_obj, &indices_obj, &fo_obj, &dtype_obj))
    return nullptr;
  auto coords = arg::bytes(coords_obj, "coordinates");
  if (!coords) return nullptr;
  auto vo_bytes = arg::bytes(vo_obj, "vert_offsets");
  if (!vo_bytes) return nullptr;
  auto index_bytes = arg::bytes(indices_obj, "indices");
  if (!index_bytes) return nullptr;
  auto fo_bytes = arg::bytes(fo_obj, "face_offsets");
  if (!fo_bytes) return nullptr;
  auto dtype_text = dtype_arg(dtype_obj);
  if (!dtype_text) return nullptr;

  if (!whole_u32(*vo_bytes, "vert_offsets") || !whole_u32(*fo_bytes, "face_offsets")) return nullptr;
  if (!index_bytes_ok(*index_bytes)) return nullptr;
  auto dtype = dtype_of(*dtype_text);
  if (!dtype || !whole_triples(*coords, *dtype)) return nullptr;

  return *dtype == Dtype::F32 ? clean_many<float>(*coords, *vo_bytes, *index_bytes, *fo_bytes)
                              : clean_many<double>(*coords, *vo_bytes, *index_bytes, *fo_bytes);
}

}  // namespace

}  // namespace quenlor_core::mesh_clean

QL_PY_FUNCTION(clean_mesh, quenlor_core::mesh_clean::py_clean_mesh,
               "clean_mesh(coordinates, indices, dtype=\"f32\")\n--\n\n"
               "Clean one triangle mesh without tolerance: weld bit-identical positions, drop degenerate and\n"
               "duplicate triangles, make the winding consistent and turn closed parts outward. Returns\n"
               "(coordinates, indices, report); when nothing changed, the argument objects themselves.");
QL_PY_FUNCTION(clean_meshes, quenlor_core::mesh_clean::py_clean_meshes,
               "clean_meshes(coordinates, vert_offsets, indices, face_offsets, dtype=\"f32\")\n--\n\n"
               "Clean many packed meshes in parallel, each on its own (indices local to each mesh).\n"
               "Returns (coordinates, vert_offsets, indices, face_offsets, reports) in mesh order.");
