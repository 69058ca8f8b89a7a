// The three stateless steps of a range read of a remote map-data (FlatGeobuf) file: the header
// layout, the packed R-tree search step and the decoding of the fetched feature bodies. The host
// does every fetch; these only compute from the bytes handed in. `bytes` arguments are read in
// place (they cannot change) with a strong reference held for the call.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ql_geodata/fgb_ranges/decode.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"
#include "ql_geodata/fgb_ranges/search.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/geodata.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;
namespace ranges = ql_geodata::fgb_ranges;

// Views the characters as unsigned bytes without copying. The span is valid only while the object
// that owns the view is alive.
std::span<const std::uint8_t> as_span(std::string_view v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// Sets `value` (stolen) under `key`; false with the exception set on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its constructor already failed and set an exception, so nothing is stored
  // and false is returned. Otherwise the reference is dropped once the dict holds its own.
  if (!value) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// An empty optional becomes a new reference to None; a present value becomes a Python int.
PyObject* optional_int(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* py_fgb_layout(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"prefix", nullptr};
  PyObject* prefix_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:fgb_layout", const_cast<char**>(kwlist), &prefix_obj))
    return nullptr;
  auto prefix = arg::bytes(prefix_obj, "prefix");
  if (!prefix) return nullptr;
  // Only a header is read: the lock stays held.
  auto l = ranges::layout(as_span(*prefix));
  if (!l) return geodata::value_error(l.error());
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // index_node_size is copied into the optional<uint64_t> that optional_int takes.
  std::optional<std::uint64_t> node_size;
  if (l->index_node_size) node_size = *l->index_node_size;
  // The || chain stops at the first failure, so later values are never built and nothing leaks.
  // The half-filled dict is then released with the exception left set.
  if (!set_item(out, "header_len", PyLong_FromUnsignedLongLong(l->header_len)) ||
      !set_item(out, "required_prefix_len", PyLong_FromUnsignedLongLong(l->required_prefix_len)) ||
      !set_item(out, "index_len", optional_int(l->index_len)) ||
      !set_item(out, "features_offset", optional_int(l->features_offset)) ||
      !set_item(out, "features_count", optional_int(l->features_count)) ||
      !set_item(out, "index_node_size", optional_int(node_size))) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// New references to the items of `fetched_nodes`, released with the object.
struct HeldItems {
  // Filled by fetched_entries. The destructor releases every item when py_fgb_index_search_step
  // returns, on every path, after the kernel has finished reading the spans.
  std::vector<PyObject*> items;
  HeldItems() = default;
  // Copying is deleted so that each reference is released exactly once.
  HeldItems(const HeldItems&) = delete;
  HeldItems& operator=(const HeldItems&) = delete;
  ~HeldItems() {
    for (PyObject* o : items) Py_DECREF(o);
  }
};

// A sequence (not a str) of (offset, bytes) 2-tuples, each tuple held for the call so that its
// bytes stay alive while they are read without the lock.
bool fetched_entries(PyObject* o, HeldItems& held, std::vector<ranges::search::Fetched>& out) {
  const char* name = "fetched_nodes";
  // A str is itself a sequence, so it is refused explicitly before the sequence check.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", name);
    return false;
  }
  if (!PySequence_Check(o)) {
    arg::set_conversion_error(o, name, "PySequence");
    return false;
  }
  // The length is read once. If a list shrinks while its items are being converted, a later
  // PySequence_GetItem fails, and that error is reported under the argument name.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    arg::prefix_pending(name);
    return false;
  }
  held.items.reserve(arg::reserve_hint(n));
  out.reserve(arg::reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);  // new reference, kept in `held`
    if (!item) {
      arg::prefix_pending(name);
      return false;
    }
    // The item is stored before the type checks, so a rejected item is still released by held.
    held.items.push_back(item);
    if (!PyTuple_Check(item)) {
      arg::set_conversion_error(item, name, "PyTuple");
      return false;
    }
    if (PyTuple_Size(item) != 2) {
      PyErr_Format(PyExc_ValueError, "argument '%s': expected a tuple of length 2 (got %zd)", name,
                   PyTuple_Size(item));
      return false;
    }
    // A tuple's items cannot change while the tuple is held.
    auto offset = arg::u64(PyTuple_GetItem(item, 0), name);
    if (!offset) return false;
    auto data = arg::bytes(PyTuple_GetItem(item, 1), name);
    if (!data) return false;
    out.push_back({*offset, as_span(*data)});
  }
  return true;
}

// Builds a list of (offset, length) int tuples. PyList_SetItem takes over each tuple; if a tuple
// fails to build, the list is released along with its unfilled slots.
PyObject* range_list(const std::vector<ranges::search::ByteRange>& ranges) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ranges.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    PyObject* t = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].offset),
                                static_cast<unsigned long long>(ranges[i].length));
    if (!t) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

// Conversion order is header, bbox, file_size, fetched_nodes, then merge_gap_bytes. The step then
// runs without the lock over spans into the header and the held tuples' bytes.
PyObject* py_fgb_index_search_step(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"header", "bbox", "file_size", "fetched_nodes", "merge_gap_bytes", nullptr};
  PyObject *header_obj = nullptr, *bbox_obj = nullptr, *size_obj = nullptr, *fetched_obj = nullptr;
  PyObject* gap_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|O:fgb_index_search_step", const_cast<char**>(kwlist),
                                   &header_obj, &bbox_obj, &size_obj, &fetched_obj, &gap_obj))
    return nullptr;
  auto header = arg::bytes(header_obj, "header");
  if (!header) return nullptr;
  auto bbox = arg::f64_fixed(bbox_obj, "bbox", 4);
  if (!bbox) return nullptr;
  auto file_size = arg::u64(size_obj, "file_size");
  if (!file_size) return nullptr;
  HeldItems held;
  std::vector<ranges::search::Fetched> fetched;
  if (!fetched_entries(fetched_obj, held, fetched)) return nullptr;
  // Leaving merge_gap_bytes out, or passing None, uses kDefaultMergeGap.
  std::uint64_t gap = ranges::search::kDefaultMergeGap;
  if (gap_obj != Py_None) {
    auto g = arg::u64(gap_obj, "merge_gap_bytes");
    if (!g) return nullptr;
    gap = *g;
  }
  // The four converted numbers are copied into the fixed array that step takes.
  const std::array<double, 4> box{(*bbox)[0], (*bbox)[1], (*bbox)[2], (*bbox)[3]};
  auto step = without_gil([&] { return ranges::search::step(as_span(*header), box, *file_size, fetched, gap); });
  if (!step) return geodata::value_error(step.error());
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // If the need list fails, the features list is never built.
  if (!set_item(out, "need", range_list(step->need)) || !set_item(out, "features", range_list(step->features))) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* py_fgb_decode_range_features(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"header", "features_bytes", "bbox", nullptr};
  PyObject *header_obj = nullptr, *bodies_obj = nullptr, *bbox_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:fgb_decode_range_features", const_cast<char**>(kwlist),
                                   &header_obj, &bodies_obj, &bbox_obj))
    return nullptr;
  auto header = arg::bytes(header_obj, "header");
  if (!header) return nullptr;
  auto bodies = arg::bytes(bodies_obj, "features_bytes");
  if (!bodies) return nullptr;
  auto bbox = arg::f64_fixed(bbox_obj, "bbox", 4);
  if (!bbox) return nullptr;
  const std::array<double, 4> box{(*bbox)[0], (*bbox)[1], (*bbox)[2], (*bbox)[3]};
  // The decode limits are derived from the combined length of header and bodies, and are fixed
  // before the lock is released.
  const auto limits = ql_geodata::fgb::DecodeLimits::for_input(header->size() + bodies->size());
  auto doc = without_gil(
      [&] { return ranges::decode::decode_range_features(as_span(*header), as_span(*bodies), box, limits); });
  // The decode error is turned into text by decode_message and handed to area_merge::error.
  if (!doc) return area_merge::error(ql_geodata::fgb::decode_message(doc.error()));
  return owned_bytes::joined_releasing(*doc);
}

}  // namespace

QL_PY_FUNCTION(fgb_layout, py_fgb_layout,
               "fgb_layout(prefix)\n--\n\n"
               "Where a map-data file's header ends, its index length, features offset, feature count and\n"
               "index node size, from the file's first bytes; the last four are None while the prefix is\n"
               "shorter than required_prefix_len.");
QL_PY_FUNCTION(fgb_index_search_step, py_fgb_index_search_step,
               "fgb_index_search_step(header, bbox, file_size, fetched_nodes, merge_gap_bytes=None)\n--\n\n"
               "One step of the walk down a remote file's packed R-tree: {\"need\": index ranges still to\n"
               "fetch, \"features\": feature byte ranges once every matching leaf is reached}.");
QL_PY_FUNCTION(fgb_decode_range_features, py_fgb_decode_range_features,
               "fgb_decode_range_features(header, features_bytes, bbox)\n--\n\n"
               "The fetched feature bodies of a range read (the search step's ranges, concatenated) decoded\n"
               "into one GeoJSON FeatureCollection as compact UTF-8 JSON bytes, features outside the box\n"
               "dropped again.");
