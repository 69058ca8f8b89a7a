// Mesh wire packing for hosts: the blob packers and unpackers, the wire-index check, single-mesh
// and batch packing. The blob functions are small per call and keep the interpreter lock; the
// index check, pack_mesh and the batch packers run their kernel work with the lock released.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/frame/recenter.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/packing_batch/packing_batch.hpp"
#include "ql_geo/wire_index/wire_index.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/list_items.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::packing_checked {
// A GeoError as ValueError with its message.
inline PyObject* e(const ql_geo::GeoError& error) { return errors::raise(error); }
}  // namespace quenlor_core::packing_checked

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace json = ql_base::json;
namespace pk = ql_geo::packing;
namespace pb = ql_geo::packing_batch;
using quenlor_core::packing_checked::e;
using quenlor_core::set_item;
using quenlor_core::without_gil;

// ---- small result builders (lock held) ----

// Lists of at least this many items (2 MiB of item pointers) have their array mapped on the pool;
// smaller arrays are mostly memory the C allocator reuses, already mapped.
constexpr std::uint64_t kMapListFrom = std::uint64_t{1} << 18;

PyObject* str_from(const std::string& s) {
  PyObject* out = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  return out ? out : errors::pending_or_system_error();
}

template <class T, class Make>
PyObject* list_from(const std::vector<T>& values, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

PyObject* float_list(const std::vector<float>& v) {
  return list_from(v, [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); });
}
PyObject* u32_int_list(const std::vector<std::uint32_t>& v) {
  return list_from(v, [](std::uint32_t i) { return PyLong_FromUnsignedLong(i); });
}

// Indices as a list of ints. A mesh names each vertex several times, mostly close to where it
// named it before, so a small direct-mapped table keeps the int object made last for each slot
// and an index that finds its own value there shares that object (ints never change): far fewer
// objects to make and to fault in. The table stays in cache, so indices without such locality
// cost little more than one object each; it borrows the objects the list holds, so nothing is
// released at the end. (A slot per vertex, which would share every repeated index, is slower on
// indices without locality: each reuse touches an old object far out of cache.) The list's own
// array, one pointer per index, is mapped on the pool while the items are made.
template <class ForEach>
PyObject* index_list(std::uint64_t count, ForEach for_each) {
  constexpr std::size_t kSlots = 1 << 14;
  struct Slot {
    std::uint32_t value;
    PyObject* object;
  };
  std::vector<Slot> table(kSlots, Slot{0, nullptr});
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) return nullptr;
  PyObject** const items = quenlor_core::list_items(list);
  std::optional<ql_base::parallel::TaskGroup> pages;
  if (items && count >= kMapListFrom) {
    pages.emplace();
    pages->spawn([items, count] { ql_base::parallel::populate(items, count * sizeof(PyObject*)); });
  }
  bool ok = true;
  Py_ssize_t i = 0;
  auto put = [&](PyObject* o) {  // takes a new reference
    if (items)
      items[i++] = o;
    else
      PyList_SetItem(list, i++, o);
  };
  for_each([&](std::uint32_t x) {
    if (!ok || i >= static_cast<Py_ssize_t>(count)) return;
    Slot& s = table[x & (kSlots - 1)];
    if (s.object == nullptr || s.value != x) {
      s = Slot{x, PyLong_FromUnsignedLong(x)};
      if (!s.object) {
        ok = false;
        return;
      }
    } else {
      Py_INCREF(s.object);
    }
    put(s.object);
  });
  if (pages) pages->wait();  // before the list can go
  if (ok && i == static_cast<Py_ssize_t>(count)) return list;
  Py_DECREF(list);  // empty slots are skipped
  return ok ? errors::fault("checked index text changed its count") : nullptr;
}

PyObject* missing_keyword(const char* function, const char* name) {
  return errors::type_error(std::string(function) + "() missing 1 required keyword-only argument: '" + name + "'");
}

// A parameter that must be a `list` (subclasses accepted).
bool require_list(PyObject* o, const char* name) {
  if (PyList_Check(o)) return true;
  arg::set_conversion_error(o, name, "PyList");
  return false;
}

// ---- indices read from Python elements under the wire-index rule ----

// One element as the JSON value it stands for; nullopt with an exception set on failure.
std::optional<json::Value> element_value(PyObject* item) {
  if (PyBool_Check(item)) return json::Value(item == Py_True);
  if (PyLong_Check(item)) {
    long long s = PyLong_AsLongLong(item);
    if (!(s == -1 && PyErr_Occurred())) {
      if (s < 0) return json::Value(static_cast<std::int64_t>(s));
      return json::Value(static_cast<std::uint64_t>(s));
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
    unsigned long long u = PyLong_AsUnsignedLongLong(item);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json::Value(static_cast<std::uint64_t>(u));
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
    errors::value_error("index integer is outside the u64 JSON domain");
    return std::nullopt;
  }
  if (PyFloat_Check(item)) {
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return std::isfinite(d) ? json::Value(d) : json::Value();
  }
  if (item == Py_None) return json::Value();
  PyObject* r = PyObject_Repr(item);  // may run Python code; its exception propagates
  if (!r) return std::nullopt;
  auto text = arg::str(r, "indices");
  Py_DECREF(r);
  if (!text) return std::nullopt;
  return json::Value(std::move(*text));
}

// The list is read by position up to the smaller of its length at the start and its current
// length: a repr() of some element may run code that shrinks it.
std::optional<std::vector<std::uint32_t>> indices_from_python(PyObject* list) {
  const quenlor_core::Ref held = quenlor_core::Ref::borrow(list);
  const Py_ssize_t initial = PyList_Size(list);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(initial));
  // Reading an int runs no Python code, so the list can only change while another element is
  // described; its length is asked again only then.
  Py_ssize_t size = initial;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    if (!item) return std::nullopt;
    // The common element, an int of the index domain, is taken as it is; every other element
    // goes through the JSON value it stands for, which the rule then refuses or accepts.
    if (Py_TYPE(item) == &PyLong_Type) {  // the exact type: no flag lookup
      const long long v = PyLong_AsLongLong(item);
      if (v >= 0 && v <= 0xFFFFFFFFll) {
        out.push_back(static_cast<std::uint32_t>(v));
        continue;
      }
    }
    if (PyLong_Check(item) && !PyBool_Check(item)) {
      const long long v = PyLong_AsLongLong(item);
      if (v >= 0 && v <= 0xFFFFFFFFll) {
        out.push_back(static_cast<std::uint32_t>(v));
        continue;
      }
      if (v == -1 && PyErr_Occurred()) PyErr_Clear();  // too large for i64: described below
    }
    Py_INCREF(item);  // kept alive across a repr() that may change the list
    auto value = element_value(item);
    Py_DECREF(item);
    if (!value) return std::nullopt;
    size = std::min(initial, PyList_Size(list));
    auto index = ql_geo::wire_index::index_from_json(*value);
    if (!index) {
      e(index.error());
      return std::nullopt;
    }
    out.push_back(*index);
  }
  return out;
}

// ---- blob functions (lock held throughout) ----

// A new `bytes` of `size` uninitialised bytes (the interpreter's allocator, so large temporary
// buffers are recycled instead of being returned to the system after every call).
PyObject* raw_bytes(std::size_t size) {
  return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
}
std::uint8_t* data_of(PyObject* b) { return reinterpret_cast<std::uint8_t*>(PyBytes_AsString(b)); }


PyObject* py_pack_coordinates(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:pack_coordinates", const_cast<char**>(kwlist), &obj)) return nullptr;
  const bool is_list = PyList_Check(obj);
  if (!is_list && !PyTuple_Check(obj)) {
    arg::set_conversion_error(obj, "coordinates", "PySequence");
    return nullptr;
  }
  // One pass: each block of elements is converted to f32 lanes on the stack and encoded straight
  // into the text. Every element is still converted before any packing error is raised (a
  // conversion error wins), so the first value the wire cannot carry is only remembered.
  const std::size_t n = static_cast<std::size_t>(is_list ? PyList_Size(obj) : PyTuple_Size(obj));
  PyObject* text = raw_bytes(ql_base::base64::encoded_size(n * 4));
  if (!text) return nullptr;
  char* out = PyBytes_AsString(text);
  pb::advise_huge_pages(out, static_cast<std::size_t>(PyBytes_Size(text)));
  constexpr std::size_t kBlock = 768;  // 3072 bytes: whole Base64 quads per block
  float block[kBlock];
  bool bad = false;
  double bad_value = 0.0;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t m = std::min(kBlock, n - at);
    for (std::size_t j = 0; j < m; ++j) {
      const auto i = static_cast<Py_ssize_t>(at + j);
      const quenlor_core::Ref item = quenlor_core::sequence_item(obj, i, is_list);  // held: __float__ may run code
      double d = item ? PyFloat_AsDouble(item.get()) : -1.0;
      if (d == -1.0 && PyErr_Occurred()) {
        Py_DECREF(text);
        if (item) arg::prefix_pending("coordinates");
        return nullptr;
      }
      if (!pk::wire_f32(d, block[j]) && !bad) {
        bad = true;
        bad_value = d;
      }
    }
    ql_base::base64::encode_into({reinterpret_cast<const std::uint8_t*>(block), m * 4}, out + at / 3 * 16);
  }
  PyObject* result = nullptr;
  if (n % 3 != 0)
    e(ql_geo::GeoError::coordinates_length(n));
  else if (bad)
    e(ql_geo::GeoError::coordinate_range(bad_value));
  else
    result = PyUnicode_DecodeASCII(out, PyBytes_Size(text), "strict");
  Py_DECREF(text);
  return result;
}

PyObject* py_unpack_coordinates(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates_bin", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:unpack_coordinates", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto text = arg::text(obj, "coordinates_bin");
  if (!text) return nullptr;
  const std::string_view view = text->view();
  auto whole = [&]() -> PyObject* {
    auto lanes = pk::unpack_coordinates_enc(view, ql_geo::bin_encoding::Encoding::Raw);
    if (!lanes) return e(lanes.error());
    return float_list(*lanes);
  };
  auto size = ql_geo::bin_encoding::raw_decoded_size(view, ql_geo::bin_encoding::MAX_INFLATED_BYTES);
  if (!size) return e(size.error());
  if (*size % 4 != 0) return whole();  // the length fault, after any symbol fault
  // Decoded a block at a time straight into the list: no column of all the lanes is held.
  // Blocks are whole quads, so a symbol fault is found at the same offset as in one pass; a
  // block that ends in "=" before the last one is left to the one pass, which names it.
  constexpr std::size_t kBlock = 4096;  // characters: 3072 bytes, 768 lanes
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(*size / 4));
  if (!list) return nullptr;
  alignas(4) std::uint8_t block[kBlock / 4 * 3];
  Py_ssize_t k = 0;
  for (std::size_t at = 0; at < view.size(); at += kBlock) {
    const std::string_view piece = view.substr(at, kBlock);
    if (at + kBlock < view.size() && piece.back() == '=') {
      Py_DECREF(list);
      return whole();
    }
    if (auto ok = ql_base::base64::decode_into(piece, block); !ok) {
      Py_DECREF(list);
      auto fault = ok.error();
      fault.offset += at;
      return e(ql_geo::GeoError::invalid_base64(fault.message()));
    }
    const std::size_t bytes = piece.size() / 4 * 3 - (piece.size() >= 1 && piece.back() == '=') -
                              (piece.size() >= 2 && piece[piece.size() - 2] == '=');
    for (std::size_t j = 0; j + 4 <= bytes; j += 4) {
      float f;
      std::memcpy(&f, block + j, 4);
      PyObject* item = PyFloat_FromDouble(static_cast<double>(f));
      if (!item) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, k++, item);  // steals
    }
  }
  return list;
}

PyObject* py_pack_indices(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"indices", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:pack_indices", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto wide = arg::u64_list(obj, "indices");
  if (!wide) return nullptr;
  std::vector<std::uint32_t> indices(wide->size());
  for (std::size_t i = 0; i < wide->size(); ++i) {
    if ((*wide)[i] > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "argument 'indices': out of range integral type conversion attempted");
      return nullptr;
    }
    indices[i] = static_cast<std::uint32_t>((*wide)[i]);
  }
  auto text = pk::pack_indices(indices);
  if (!text) return e(text.error());
  return str_from(*text);
}

PyObject* py_unpack_indices(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"indices_bin", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:unpack_indices", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto text = arg::text(obj, "indices_bin");
  if (!text) return nullptr;
  auto lanes = pk::unpack_indices_enc(text->view());
  if (!lanes) return e(lanes.error());
  return u32_int_list(*lanes);
}

PyObject* py_packed_index_count(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"indices_bin", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:packed_index_count", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto text = arg::text(obj, "indices_bin");
  if (!text) return nullptr;
  auto count = pk::packed_index_count(text->view());
  if (!count) return e(count.error());
  return PyLong_FromUnsignedLongLong(*count);
}

PyObject* py_recenter_f32(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:recenter_f32", const_cast<char**>(kwlist), &obj)) return nullptr;
  auto coordinates = arg::f64_list(obj, "coordinates");
  if (!coordinates) return nullptr;
  const auto r = ql_geo::frame::recenter_f32(*coordinates);
  PyObject* centroid = Py_BuildValue("[ddd]", r.centroid[0], r.centroid[1], r.centroid[2]);
  if (!centroid) return nullptr;
  PyObject* local = float_list(r.local);
  if (!local) {
    Py_DECREF(centroid);
    return nullptr;
  }
  return Py_BuildValue("(NN)", centroid, local);
}

// ---- wire-index check and single-mesh packing ----

PyObject* py_validate_mesh_indices(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"indices_json", "vertex_count", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* count_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:validate_mesh_indices", const_cast<char**>(kwlist), &text_obj,
                                   &count_obj))
    return nullptr;
  auto text = arg::text(text_obj, "indices_json");
  if (!text) return nullptr;
  auto vertex_count = arg::u64(count_obj, "vertex_count");
  if (!vertex_count) return nullptr;
  // Checked (and, for the common document, read) with the lock released; the list is then
  // filled from the indices kept, or straight from the checked text.
  auto checked =
      without_gil([&] { return ql_geo::wire_index::check_mesh_indices_kept(text->view(), *vertex_count); });
  if (!checked) return errors::raise(checked.error());
  return index_list(checked->count, [&](auto&& f) { checked->for_each(f); });
}

// The coordinates of pack_mesh as the f32 lanes they travel as, read once: no f64 copy of the
// mesh is kept. The first non-finite value (an error) and the first value the wire cannot carry
// (an answer) are remembered with their f64 value.
struct CoordinateLanes {
  std::vector<float> lanes;
  std::optional<double> not_finite, not_representable;
};

std::optional<CoordinateLanes> coordinate_lanes(PyObject* obj) {
  const bool is_list = PyList_Check(obj);
  if (!is_list && !PyTuple_Check(obj)) {
    arg::set_conversion_error(obj, "coordinates", "PySequence");
    return std::nullopt;
  }
  const quenlor_core::Ref held = quenlor_core::Ref::borrow(obj);
  const Py_ssize_t n = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
  CoordinateLanes out;
  out.lanes.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d;
    PyObject* const borrowed = is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
    if (borrowed && Py_TYPE(borrowed) == &PyFloat_Type) {
      d = PyFloat_AsDouble(borrowed);  // an exact float runs no code: no reference needed
    } else {
      const quenlor_core::Ref item = quenlor_core::Ref::borrow(borrowed);  // held: __float__ may run code
      if (!item) return std::nullopt;
      d = PyFloat_AsDouble(item.get());
    }
    if (d == -1.0 && PyErr_Occurred()) {
      arg::prefix_pending("coordinates");
      return std::nullopt;
    }
    if (!pk::wire_f32(d, out.lanes[static_cast<std::size_t>(i)])) {
      if (!std::isfinite(d) && !out.not_finite) out.not_finite = d;
      if (!out.not_representable) out.not_representable = d;
    }
  }
  return out;
}

// pack_mesh reading its arguments in order, one element after another: the route for any
// element that is not an exact float or int (its conversion may run code, raise, or change the
// lists) and for lengths that are not whole triples.
PyObject* pack_mesh_in_order(PyObject* coords_obj, PyObject* indices_obj) {
  auto coordinates = coordinate_lanes(coords_obj);
  if (!coordinates) return nullptr;
  if (!require_list(indices_obj, "indices")) return nullptr;
  auto indices = indices_from_python(indices_obj);
  if (!indices) return nullptr;

  // The checks, in their order: malformed input is an error, what the wire cannot carry an
  // answer.
  const auto& lanes = coordinates->lanes;
  auto verdict = without_gil([&]() -> std::expected<std::optional<std::string>, ql_geo::GeoError> {
    if (lanes.size() % 3 != 0) return std::unexpected(ql_geo::GeoError::coordinates_length(lanes.size()));
    if (indices->size() % 3 != 0) return std::unexpected(ql_geo::GeoError::indices_length(indices->size()));
    if (coordinates->not_finite) return std::unexpected(ql_geo::GeoError::coordinate_range(*coordinates->not_finite));
    const std::uint64_t vertices = lanes.size() / 3;
    std::uint32_t widest = 0;
    for (const std::uint32_t i : *indices) {
      if (i >= vertices) return std::unexpected(ql_geo::GeoError::index_out_of_range(i, vertices));
      widest |= i;
    }
    if (coordinates->not_representable)
      return ql_geo::GeoError::coordinate_range(*coordinates->not_representable).message();
    if (widest >= 0x80000000u)
      for (const std::uint32_t i : *indices)
        if (i >= 0x80000000u) return ql_geo::GeoError::portable_index_range(i).message();
    return std::nullopt;
  });
  if (!verdict) return e(verdict.error());
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  if (*verdict) {
    if (!set_item(d, "not_representable", str_from(**verdict))) {
      Py_DECREF(d);
      return nullptr;
    }
    return d;
  }
  // Both texts are encoded straight into buffers made for them, with the lock released, and
  // become `str` objects once.
  const std::size_t coord_bytes = lanes.size() * 4, index_bytes = indices->size() * 4;
  PyObject* ctext = raw_bytes(ql_base::base64::encoded_size(coord_bytes));
  PyObject* itext = ctext ? raw_bytes(ql_base::base64::encoded_size(index_bytes)) : nullptr;
  if (!itext) {
    Py_XDECREF(ctext);
    Py_DECREF(d);
    return nullptr;
  }
  char* cout = PyBytes_AsString(ctext);
  char* iout = PyBytes_AsString(itext);
  pb::advise_huge_pages(cout, static_cast<std::size_t>(PyBytes_Size(ctext)));
  pb::advise_huge_pages(iout, static_cast<std::size_t>(PyBytes_Size(itext)));
  without_gil([&] {
    // Every index is below 2^31 here, so its u32 lanes are its i32 lanes. Both texts are cut
    // into pieces of whole three-byte groups (no padding but at the very end) encoded on the
    // shared pool, so the pages of the new texts are also first touched in parallel.
    constexpr std::size_t kPiece = std::size_t{3} << 18;
    const std::span<const std::uint8_t> in[2] = {{reinterpret_cast<const std::uint8_t*>(lanes.data()), coord_bytes},
                                                 {reinterpret_cast<const std::uint8_t*>(indices->data()), index_bytes}};
    char* const out[2] = {cout, iout};
    const std::size_t first = (coord_bytes + kPiece - 1) / kPiece;
    const std::size_t pieces = first + (index_bytes + kPiece - 1) / kPiece;
    ql_base::parallel::for_each_index(pieces, [&](std::size_t k) {
      const std::size_t t = k < first ? 0 : 1;
      const std::size_t at = (k < first ? k : k - first) * kPiece;
      ql_base::base64::encode_into(in[t].subspan(at, std::min(kPiece, in[t].size() - at)), out[t] + at / 3 * 4);
    });
  });
  PyObject* cstr = PyUnicode_DecodeASCII(cout, PyBytes_Size(ctext), "strict");
  Py_DECREF(ctext);
  PyObject* istr = cstr ? PyUnicode_DecodeASCII(iout, PyBytes_Size(itext), "strict") : nullptr;
  Py_DECREF(itext);
  if (!istr) {
    Py_XDECREF(cstr);
    Py_DECREF(d);
    return nullptr;
  }
  // set_item consumes its value whether or not it succeeds.
  if (!set_item(d, "coordinates_bin", cstr)) {
    Py_DECREF(istr);
    Py_DECREF(d);
    return nullptr;
  }
  if (!set_item(d, "indices_bin", istr)) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The earliest position of one kind of fault, with the value found there; pieces read apart
// merge to what a reading in order finds first.
template <class T>
struct FirstAt {
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t at = kNone;
  T value{};
  void note(std::size_t i, T v) noexcept {
    if (i < at) {
      at = i;
      value = v;
    }
  }
  void merge(const FirstAt& o) noexcept { note(o.at, o.value); }
  bool found() const noexcept { return at != kNone; }
};

struct PieceVerdict {
  bool declined = false;  // an element the pool does not read: the in-order route decides
  FirstAt<double> not_finite, not_representable;
  FirstAt<std::uint32_t> out_of_range, not_portable;
  void merge(const PieceVerdict& o) noexcept {
    declined = declined || o.declined;
    not_finite.merge(o.not_finite);
    not_representable.merge(o.not_representable);
    out_of_range.merge(o.out_of_range);
    not_portable.merge(o.not_portable);
  }
};

// A coordinate the pool reads: an exact float, or an exact int whose f64 is exact (|v| <= 2^53,
// where the interpreter's own conversion gives the same value). Neither runs code or raises.
bool plain_coordinate(PyObject* item, double& d) noexcept {
  if (Py_TYPE(item) == &PyFloat_Type) {
    d = PyFloat_AsDouble(item);
    return true;
  }
  if (Py_TYPE(item) != &PyLong_Type) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow || v > (1ll << 53) || v < -(1ll << 53)) return false;
  d = static_cast<double>(v);
  return true;
}

// An index the pool reads: an exact int of the index domain [0, 2^32).
bool plain_index(PyObject* item, std::uint32_t& x) noexcept {
  if (Py_TYPE(item) != &PyLong_Type) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow || v < 0 || v > 0xFFFFFFFFll) return false;
  x = static_cast<std::uint32_t>(v);
  return true;
}

// pack_mesh for the arguments hosts pass: lists (or a tuple of coordinates) of exact floats and
// ints, whole triples. The two result texts are allocated once at their final sizes and the
// elements are read, checked and encoded straight into them in pieces on the shared pool, with
// no copy of the mesh in between. The pool reads Python objects while the calling thread holds
// the interpreter lock and waits: no Python code runs anywhere meanwhile, so the sequences and
// their elements can neither change nor be freed, and the pool only reads exact floats and
// ints through calls that run no code and raise nothing. Any other element declines the route
// (nullopt, nothing raised), and the in-order route then reads the same unchanged arguments.
std::optional<PyObject*> pack_mesh_on_pool(PyObject* coords_obj, PyObject* indices_obj) {
  const bool coords_list = PyList_Check(coords_obj);
  if ((!coords_list && !PyTuple_Check(coords_obj)) || !PyList_Check(indices_obj)) return std::nullopt;
  const std::size_t nc = static_cast<std::size_t>(coords_list ? PyList_Size(coords_obj) : PyTuple_Size(coords_obj));
  const std::size_t ni = static_cast<std::size_t>(PyList_Size(indices_obj));
  if (nc % 3 != 0 || ni % 3 != 0) return std::nullopt;
  const std::uint64_t vertices = nc / 3;

  const quenlor_core::Ref ctext(raw_bytes(ql_base::base64::encoded_size(nc * 4)));
  if (!ctext) return nullptr;
  const quenlor_core::Ref itext(raw_bytes(ql_base::base64::encoded_size(ni * 4)));
  if (!itext) return nullptr;
  char* const cout = PyBytes_AsString(ctext.get());
  char* const iout = PyBytes_AsString(itext.get());
  pb::advise_huge_pages(cout, static_cast<std::size_t>(PyBytes_Size(ctext.get())));
  pb::advise_huge_pages(iout, static_cast<std::size_t>(PyBytes_Size(itext.get())));

  // Pieces and blocks are whole triples of 4-byte lanes, so every block encodes to whole
  // Base64 groups at its own place in the text (no padding: the lengths are whole triples).
  constexpr std::size_t kBlock = 3072;
  constexpr std::size_t kPiece = 4 * kBlock;
  const std::size_t cpieces = (nc + kPiece - 1) / kPiece;
  const std::size_t pieces = cpieces + (ni + kPiece - 1) / kPiece;
  std::vector<PieceVerdict> verdicts(pieces);
  ql_base::parallel::for_each_index(pieces, [&](std::size_t k) {
    PieceVerdict& v = verdicts[k];
    const bool coords = k < cpieces;
    const std::size_t b = (coords ? k : k - cpieces) * kPiece;
    const std::size_t e = std::min(b + kPiece, coords ? nc : ni);
    union {
      float f[kBlock];
      std::uint32_t u[kBlock];
    } lanes;
    for (std::size_t at = b; at < e && !v.declined; at += kBlock) {
      const std::size_t m = std::min(kBlock, e - at);
      for (std::size_t j = 0; j < m; ++j) {
        if (coords) {
          PyObject* item = coords_list ? PyList_GetItem(coords_obj, static_cast<Py_ssize_t>(at + j))
                                       : PyTuple_GetItem(coords_obj, static_cast<Py_ssize_t>(at + j));
          double d;
          if (!plain_coordinate(item, d)) {
            v.declined = true;
            return;
          }
          if (!pk::wire_f32(d, lanes.f[j])) {
            if (!std::isfinite(d)) v.not_finite.note(at + j, d);
            v.not_representable.note(at + j, d);
          }
        } else {
          std::uint32_t& x = lanes.u[j];
          if (!plain_index(PyList_GetItem(indices_obj, static_cast<Py_ssize_t>(at + j)), x)) {
            v.declined = true;
            return;
          }
          if (x >= vertices) v.out_of_range.note(at + j, x);
          if (x >= 0x80000000u) v.not_portable.note(at + j, x);
        }
      }
      ql_base::base64::encode_into({reinterpret_cast<const std::uint8_t*>(&lanes), m * 4},
                                   (coords ? cout : iout) + at / 3 * 16);
    }
  });
  PieceVerdict all;
  for (const PieceVerdict& v : verdicts) all.merge(v);
  if (all.declined) return std::nullopt;

  // The checks in their order: malformed input is an error, what the wire cannot carry an
  // answer.
  if (all.not_finite.found()) return e(ql_geo::GeoError::coordinate_range(all.not_finite.value));
  if (all.out_of_range.found()) return e(ql_geo::GeoError::index_out_of_range(all.out_of_range.value, vertices));
  std::optional<std::string> answer;
  if (all.not_representable.found())
    answer = ql_geo::GeoError::coordinate_range(all.not_representable.value).message();
  else if (all.not_portable.found())
    answer = ql_geo::GeoError::portable_index_range(all.not_portable.value).message();
  quenlor_core::Ref d(PyDict_New());
  if (!d) return nullptr;
  if (answer) return set_item(d.get(), "not_representable", str_from(*answer)) ? d.release() : nullptr;
  if (!set_item(d.get(), "coordinates_bin", PyUnicode_DecodeASCII(cout, PyBytes_Size(ctext.get()), "strict")))
    return nullptr;
  if (!set_item(d.get(), "indices_bin", PyUnicode_DecodeASCII(iout, PyBytes_Size(itext.get()), "strict")))
    return nullptr;
  return d.release();
}

PyObject* py_pack_mesh(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "indices", nullptr};
  PyObject* coords_obj = nullptr;
  PyObject* indices_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:pack_mesh", const_cast<char**>(kwlist), &coords_obj, &indices_obj))
    return nullptr;
  if (auto done = pack_mesh_on_pool(coords_obj, indices_obj)) return *done;
  return pack_mesh_in_order(coords_obj, indices_obj);
}

// ---- batch packing ----

struct BatchLimitsArgs {
  PyObject* max_meshes = nullptr;
  PyObject* max_coordinate_values = nullptr;
  PyObject* max_indices = nullptr;
  PyObject* max_output_bytes = nullptr;
};

std::optional<pb::MeshBatchLimits> convert_limits(const char* function, const BatchLimitsArgs& a) {
  const std::pair<PyObject*, const char*> all[] = {{a.max_meshes, "max_meshes"},
                                                   {a.max_coordinate_values, "max_coordinate_values"},
                                                   {a.max_indices, "max_indices"},
                                                   {a.max_output_bytes, "max_output_bytes"}};
  for (auto [o, name] : all)
    if (!o) {
      missing_keyword(function, name);
      return std::nullopt;
    }
  pb::MeshBatchLimits lim{};
  std::uint64_t* fields[] = {&lim.max_meshes, &lim.max_coordinate_values, &lim.max_indices, &lim.max_output_bytes};
  for (int i = 0; i < 4; ++i) {
    auto v = arg::u64(all[i].first, all[i].second);
    if (!v) return std::nullopt;
    *fields[i] = *v;
  }
  return lim;
}

// The counts are compared with the limits before any element is converted, so an oversized
// input is refused without being copied.
bool counts_within(std::uint64_t coordinates, std::uint64_t indices, std::uint64_t meshes,
                   const pb::MeshBatchLimits& lim) {
  auto over = [](const char* what, std::uint64_t n, std::uint64_t limit) {
    errors::value_error(std::string(what) + " count " + std::to_string(n) + " exceeds the configured limit of " +
                        std::to_string(limit));
    return false;
  };
  if (coordinates > lim.max_coordinate_values) return over("coordinate", coordinates, lim.max_coordinate_values);
  if (indices > lim.max_indices) return over("index", indices, lim.max_indices);
  if (meshes > lim.max_meshes) return over("mesh", meshes, lim.max_meshes);
  return true;
}

// Each span is a tuple of exactly four ints: coordinate start, coordinate count, index start,
// index count.
std::optional<std::vector<pb::MeshInputSpan>> spans_from_python(PyObject* list) {
  const quenlor_core::Ref held = quenlor_core::Ref::borrow(list);
  const Py_ssize_t n = PyList_Size(list);
  std::vector<pb::MeshInputSpan> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    // The tuple is held while its members convert: a member's __index__ may empty the list.
    const quenlor_core::Ref span = quenlor_core::sequence_item(list, i, true);
    if (!span) return std::nullopt;
    PyObject* item = span.get();
    if (!PyTuple_Check(item)) {
      arg::set_conversion_error(item, "spans", "PyTuple");
      return std::nullopt;
    }
    const Py_ssize_t len = PyTuple_Size(item);
    if (len != 4) {
      errors::value_error("argument 'spans': expected a tuple of 4 integers, got a tuple of length " +
                          std::to_string(len));
      return std::nullopt;
    }
    std::uint64_t v[4];
    for (Py_ssize_t k = 0; k < 4; ++k) {
      const quenlor_core::Ref member = quenlor_core::sequence_item(item, k, false);
      auto x = arg::u64(member.get(), "spans");
      if (!x) return std::nullopt;
      v[k] = *x;
    }
    out.push_back({v[0], v[1], v[2], v[3]});
  }
  return out;
}

// The checks run with the lock released; the two outputs are then allocated once at their exact
// sizes as the result `bytes` objects and written in place with the lock released again, so the
// packed bytes are never copied.
PyObject* run_batch(std::span<const double> coordinates, std::span<const std::uint32_t> indices,
                    const std::vector<pb::MeshInputSpan>& spans, const pb::MeshBatchLimits& lim) {
  auto checked = without_gil([&] { return pb::check_mesh_batch(coordinates, indices, spans, lim); });
  if (!checked) return errors::raise(checked.error());

  auto reserve = [](std::size_t size, const char* what) -> PyObject* {
    PyObject* b = raw_bytes(size);
    if (!b && PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      errors::raise(pb::MeshBatchError::reserve(size, what));
    }
    return b;
  };
  PyObject* coords = reserve(coordinates.size() * 4, "coordinate");
  if (!coords) return nullptr;
  PyObject* idx = reserve(indices.size() * 4, "index");
  if (!idx) {
    Py_DECREF(coords);
    return nullptr;
  }
  std::uint8_t* c_out = data_of(coords);
  std::uint8_t* i_out = data_of(idx);
  pb::advise_huge_pages(c_out, coordinates.size() * 4);
  pb::advise_huge_pages(i_out, indices.size() * 4);
  without_gil([&] { pb::write_batch(coordinates, indices, c_out, i_out); });

  PyObject* span_list = list_from(*checked, [](const pb::MeshByteSpan& s) {
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.coordinate_offset),
                         static_cast<unsigned long long>(s.coordinate_length),
                         static_cast<unsigned long long>(s.index_offset),
                         static_cast<unsigned long long>(s.index_length));
  });
  PyObject* d = span_list ? PyDict_New() : nullptr;
  if (!d) {
    Py_DECREF(coords);
    Py_DECREF(idx);
    Py_XDECREF(span_list);
    return nullptr;
  }
  // set_item consumes its value whether or not it succeeds.
  if (!set_item(d, "coordinate_bytes", coords)) {
    Py_DECREF(idx);
    Py_DECREF(span_list);
  } else if (!set_item(d, "index_bytes", idx)) {
    Py_DECREF(span_list);
  } else if (set_item(d, "spans", span_list)) {
    return d;
  }
  Py_DECREF(d);
  return nullptr;
}

// A little-endian lane buffer as native lanes: read in place when its storage is aligned for the
// lane type (a `bytes` buffer always is; it never changes and the call holds a reference), else
// copied into `copy`.
template <class T>
std::span<const T> lanes_of(std::string_view bytes, std::vector<T>& copy) {
  const std::size_t n = bytes.size() / sizeof(T);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0)
    return {reinterpret_cast<const T*>(bytes.data()), n};
  copy.resize(n);
  if (n) std::memcpy(copy.data(), bytes.data(), n * sizeof(T));
  return copy;
}

PyObject* py_pack_mesh_batch(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "indices", "spans", "max_meshes", "max_coordinate_values",
                                 "max_indices", "max_output_bytes", nullptr};
  PyObject *coords_obj = nullptr, *indices_obj = nullptr, *spans_obj = nullptr;
  BatchLimitsArgs la;
  // Keyword-only parameters can only be marked optional in the format; presence is checked after.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|$OOOO:pack_mesh_batch", const_cast<char**>(kwlist), &coords_obj,
                                   &indices_obj, &spans_obj, &la.max_meshes, &la.max_coordinate_values,
                                   &la.max_indices, &la.max_output_bytes))
    return nullptr;
  if (!require_list(coords_obj, "coordinates") || !require_list(indices_obj, "indices") ||
      !require_list(spans_obj, "spans"))
    return nullptr;
  auto lim = convert_limits("pack_mesh_batch", la);
  if (!lim) return nullptr;
  if (!counts_within(PyList_Size(coords_obj), PyList_Size(indices_obj), PyList_Size(spans_obj), *lim)) return nullptr;

  auto coordinates = arg::f64_list(coords_obj, "coordinates");
  if (!coordinates) return nullptr;
  auto indices = indices_from_python(indices_obj);
  if (!indices) return nullptr;
  auto spans = spans_from_python(spans_obj);
  if (!spans) return nullptr;
  return run_batch(*coordinates, *indices, *spans, *lim);
}

PyObject* py_pack_mesh_batch_bytes(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates_f64_le", "indices_u32_le", "spans", "max_meshes",
                                 "max_coordinate_values", "max_indices", "max_output_bytes", nullptr};
  PyObject *coords_obj = nullptr, *indices_obj = nullptr, *spans_obj = nullptr;
  BatchLimitsArgs la;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|$OOOO:pack_mesh_batch_bytes", const_cast<char**>(kwlist),
                                   &coords_obj, &indices_obj, &spans_obj, &la.max_meshes, &la.max_coordinate_values,
                                   &la.max_indices, &la.max_output_bytes))
    return nullptr;
  auto coord_bytes = arg::bytes(coords_obj, "coordinates_f64_le");
  if (!coord_bytes) return nullptr;
  auto index_bytes = arg::bytes(indices_obj, "indices_u32_le");
  if (!index_bytes) return nullptr;
  if (!require_list(spans_obj, "spans")) return nullptr;
  auto lim = convert_limits("pack_mesh_batch_bytes", la);
  if (!lim) return nullptr;
  if (coord_bytes->size() % 8 != 0) return errors::value_error("coordinate byte length must be a multiple of 8");
  if (index_bytes->size() % 4 != 0) return errors::value_error("index byte length must be a multiple of 4");
  if (!counts_within(coord_bytes->size() / 8, index_bytes->size() / 4, PyList_Size(spans_obj), *lim)) return nullptr;
  auto spans = spans_from_python(spans_obj);
  if (!spans) return nullptr;

  std::vector<double> coord_copy;
  std::vector<std::uint32_t> index_copy;
  const auto coordinates = lanes_of<double>(*coord_bytes, coord_copy);
  const auto indices = lanes_of<std::uint32_t>(*index_bytes, index_copy);
  return run_batch(coordinates, indices, *spans, *lim);
}

}  // namespace

QL_PY_FUNCTION(pack_coordinates, py_pack_coordinates,
               "pack_coordinates(coordinates)\n--\n\n"
               "The coordinates_bin text of a flat x, y, z list: little-endian f32, Base64. Every value\n"
               "must round to a finite f32 below 1e5 in magnitude (recentre with recenter_f32 first).");
QL_PY_FUNCTION(unpack_coordinates, py_unpack_coordinates,
               "unpack_coordinates(coordinates_bin)\n--\n\n"
               "The f32 lanes of a coordinates_bin text as a list of floats.");
QL_PY_FUNCTION(pack_indices, py_pack_indices,
               "pack_indices(indices)\n--\n\n"
               "The indices_bin text of a list of triangle indices: 32-bit little-endian, Base64.\n"
               "Every index must be below 2^31.");
QL_PY_FUNCTION(unpack_indices, py_unpack_indices,
               "unpack_indices(indices_bin)\n--\n\n"
               "The u32 lanes of an indices_bin text as a list of ints.");
QL_PY_FUNCTION(packed_index_count, py_packed_index_count,
               "packed_index_count(indices_bin)\n--\n\n"
               "The number of indices an indices_bin text holds, from its length alone.");
QL_PY_FUNCTION(recenter_f32, py_recenter_f32,
               "recenter_f32(coordinates)\n--\n\n"
               "(centroid, local): the centroid of the complete x, y, z triples and each triple minus\n"
               "the centroid, rounded to f32.");
QL_PY_FUNCTION(validate_mesh_indices, py_validate_mesh_indices,
               "validate_mesh_indices(indices_json, vertex_count)\n--\n\n"
               "The flat indices of a JSON index array (flat or one array per triangle), each a\n"
               "non-negative integer below 2^32 and below vertex_count, in whole triangles.");
QL_PY_FUNCTION(pack_mesh, py_pack_mesh,
               "pack_mesh(coordinates, indices)\n--\n\n"
               "{'coordinates_bin', 'indices_bin'} for a well-formed mesh, or {'not_representable': reason}\n"
               "when the wire cannot carry it; a malformed mesh raises ValueError.");
QL_PY_FUNCTION(pack_mesh_batch, py_pack_mesh_batch,
               "pack_mesh_batch(coordinates, indices, spans, *, max_meshes, max_coordinate_values, "
               "max_indices, max_output_bytes)\n--\n\n"
               "Packs many meshes at once into concatenated f32 coordinate and i32 index bytes with\n"
               "one (coordinate offset, length, index offset, length) byte span per mesh.");
QL_PY_FUNCTION(pack_mesh_batch_bytes, py_pack_mesh_batch_bytes,
               "pack_mesh_batch_bytes(coordinates_f64_le, indices_u32_le, spans, *, max_meshes, "
               "max_coordinate_values, max_indices, max_output_bytes)\n--\n\n"
               "pack_mesh_batch from little-endian f64 coordinate and u32 index buffers.");
