// Facade ownership for hosts that split tile payloads themselves: which buildings a tile owns
// (the centre of the building's box in the tile's core) and which stay as context geometry.
// The JSON routes keep the interpreter lock; the f64 buffer route releases it for the checks and
// the partition, reading the coordinate bytes in place.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/facade_ownership/facade_ownership.hpp"
#include "ql_geo/tiling/facade_ownership_buffers/facade_ownership_buffers.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace fo = ql_geo::tiling::facade_ownership;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

// A new str copied from s, or nullptr with the Python error set.
PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// `None` or not given: absent. Sets the error and returns false on a value that does not convert.
bool optional_f64(PyObject* o, const char* name, std::optional<double>& out) {
  // o stays nullptr when the optional argument was not passed, and None counts the same; out is
  // left untouched in both cases.
  if (!o || o == Py_None) return true;
  auto v = arg::f64(o, name);
  if (!v) return false;
  out = *v;
  return true;
}

// Shared by both split functions: format supplies the two required and two optional arguments and
// the name used in error messages, and report chooses between the bare payload and the payload
// with its shrink band.
PyObject* split(PyObject* args, PyObject* kw, const char* format, bool report) {
  static const char* kwlist[] = {"payload_json", "inference_size_m", "core_x_m", "core_y_m", nullptr};
  PyObject *doc_obj, *size_obj, *cx_obj = nullptr, *cy_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &doc_obj, &size_obj, &cx_obj, &cy_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "payload_json");
  if (!doc) return nullptr;
  auto size = arg::f64(size_obj, "inference_size_m");
  if (!size) return nullptr;
  std::optional<double> cx, cy;
  if (!optional_f64(cx_obj, "core_x_m", cx) || !optional_f64(cy_obj, "core_y_m", cy)) return nullptr;
  // Every argument is converted before parsing, so a bad argument is reported ahead of bad JSON; a
  // parse failure goes through errors::raise.
  auto payload = ql_base::json::parse(*doc);
  if (!payload) return errors::raise(payload.error());
  // Each missing core side falls back to the inference size. Example: inference_size_m=100 with
  // core_x_m=80 gives core {80, 100}.
  const fo::CoreExtent core{cx.value_or(*size), cy.value_or(*size)};
  // With a report the nominal is the full inference square, here {100, 100}, and buildings whose
  // centre lies in it but outside the core form the band; without a report the nominal is just the
  // core and the band is not returned.
  const fo::CoreExtent nominal = report ? fo::CoreExtent{*size, *size} : core;
  // Both routes call the report variant; the plain split simply discards shrink_band.
  auto moved = fo::split_facade_core_context_report(*payload, core, nominal);
  if (!moved) return errors::value_error(moved.error());
  if (!report) return text(ql_base::json::to_plain(moved->payload));
  // Band ids are moved into a JSON array, and the reply is written as compact JSON with payload
  // first, then shrink_band.
  ql_base::json::Array band;
  band.reserve(moved->shrink_band.size());
  for (auto& id : moved->shrink_band) band.emplace_back(std::move(id));
  Object out;
  out.push_back(Member{"payload", std::move(moved->payload)});
  out.push_back(Member{"shrink_band", Value(std::move(band))});
  return text(ql_base::json::to_plain(Value(std::move(out))));
}

PyObject* py_split_facade_core_context(PyObject*, PyObject* args, PyObject* kw) {
  return split(args, kw, "OO|OO:split_facade_core_context", false);
}

PyObject* py_split_facade_core_context_report(PyObject*, PyObject* args, PyObject* kw) {
  return split(args, kw, "OO|OO:split_facade_core_context_report", true);
}

// The four extent arguments: the core, and the nominal defaulting to it.
bool extents(PyObject* const o[4], fo::CoreExtent& core, fo::CoreExtent& nominal) {
  // Both core sides are required here; each nominal side defaults to its own core side. Example:
  // core 80 by 60 with only nominal_x_m=100 gives nominal {100, 60}.
  auto cx = arg::f64(o[0], "core_x_m");
  if (!cx) return false;
  auto cy = arg::f64(o[1], "core_y_m");
  if (!cy) return false;
  std::optional<double> nx, ny;
  if (!optional_f64(o[2], "nominal_x_m", nx) || !optional_f64(o[3], "nominal_y_m", ny)) return false;
  core = {*cx, *cy};
  nominal = {nx.value_or(*cx), ny.value_or(*cy)};
  return true;
}

PyObject* py_partition_facade_core_context(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"geometries_json", "core_x_m", "core_y_m", "nominal_x_m", "nominal_y_m", nullptr};
  PyObject* doc_obj;
  PyObject* o[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|OO:partition_facade_core_context", const_cast<char**>(kwlist),
                                   &doc_obj, &o[0], &o[1], &o[2], &o[3]))
    return nullptr;
  auto doc = arg::str(doc_obj, "geometries_json");
  if (!doc) return nullptr;
  fo::CoreExtent core{}, nominal{};
  if (!extents(o, core, nominal)) return nullptr;
  // Checks run in this order: arguments convert, the JSON parses, the core is valid, the nominal
  // is valid, the top level is an object; the first failure is the one raised.
  auto buildings = ql_base::json::parse(*doc);
  if (!buildings) return errors::raise(buildings.error());
  if (!core.valid()) return errors::value_error(core.why_invalid("core"));
  if (!nominal.valid()) return errors::value_error(nominal.why_invalid("nominal"));
  if (!buildings->is_object()) return errors::value_error("geometries must be an object");
  // partition_map classifies the ids of the building map and document renders the resulting lists,
  // which are returned as a str.
  return text(fo::document(fo::partition_map(buildings->as_object(), core, nominal)));
}

PyObject* py_partition_facade_core_context_f64(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"ids",      "coordinates", "offsets",     "core_x_m",
                                 "core_y_m", "nominal_x_m", "nominal_y_m", nullptr};
  PyObject *ids_obj, *coords_obj, *offsets_obj;
  PyObject* o[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|OO:partition_facade_core_context_f64", const_cast<char**>(kwlist),
                                   &ids_obj, &coords_obj, &offsets_obj, &o[0], &o[1], &o[2], &o[3]))
    return nullptr;
  // ids, coordinates and offsets are converted in turn, and the first that fails returns with the
  // error its arg:: function set.
  auto ids = arg::str_seq(ids_obj, "ids");
  if (!ids) return nullptr;
  auto bytes = arg::bytes(coords_obj, "coordinates");
  if (!bytes) return nullptr;
  auto offsets = arg::u32_seq(offsets_obj, "offsets");
  if (!offsets) return nullptr;
  fo::CoreExtent core{}, nominal{};
  if (!extents(o, core, nominal)) return nullptr;
  // Only whole 8-byte values pass: 24 bytes are three f64 values, while 20 bytes raise ValueError
  // naming the size. Anything else partition_f64 rejects comes back as ValueError with its
  // message.
  if (bytes->size() % 8 != 0)
    return errors::value_error("the coordinate buffer must be whole little-endian f64 values, got " +
                               std::to_string(bytes->size()) + " bytes");
  // A `bytes` object never changes, so its buffer is read in place without the lock.
  auto out = quenlor_core::without_gil([&]() -> std::expected<std::string, std::string> {
    namespace buffers = ql_geo::tiling::facade_ownership_buffers;
    auto partition = buffers::partition_f64(*ids, *bytes, *offsets, core, nominal);
    if (!partition) return std::unexpected(std::move(partition.error()));
    // The JSON text is built inside the unlocked block too; the Python str is made only after the
    // lock is back, at the return below.
    return buffers::document(*ids, *partition);
  });
  if (!out) return errors::value_error(out.error());
  return text(*out);
}

}  // namespace

QL_PY_FUNCTION(split_facade_core_context, py_split_facade_core_context,
               "split_facade_core_context(payload_json, inference_size_m, core_x_m=None, core_y_m=None)\n--\n\n"
               "The tile payload with every building the tile does not own (the centre of its box\n"
               "outside the core, closed west and south, open east and north) moved from \"geometries\"\n"
               "into \"context-geometry\", as compact JSON. The core defaults to the inference square.");
QL_PY_FUNCTION(split_facade_core_context_report, py_split_facade_core_context_report,
               "split_facade_core_context_report(payload_json, inference_size_m, core_x_m=None, core_y_m=None)\n"
               "--\n\n"
               "{\"payload\": the moved payload, \"shrink_band\": [ids]}: the split, with the moved\n"
               "buildings whose centre lies in the nominal inference square but outside the core.");
QL_PY_FUNCTION(partition_facade_core_context, py_partition_facade_core_context,
               "partition_facade_core_context(geometries_json, core_x_m, core_y_m, nominal_x_m=None, "
               "nominal_y_m=None)\n--\n\n"
               "The ownership of a building map as {\"core\", \"context\", \"shrink_band\", \"packed\"} id\n"
               "lists, moving nothing; meshes may carry \"coordinates\" or packed \"coordinates_bin\".");
QL_PY_FUNCTION(partition_facade_core_context_f64, py_partition_facade_core_context_f64,
               "partition_facade_core_context_f64(ids, coordinates, offsets, core_x_m, core_y_m, "
               "nominal_x_m=None, nominal_y_m=None)\n--\n\n"
               "The same partition from little-endian f64 coordinates cut by element offsets (one more\n"
               "than ids); \"packed\" is empty. Runs without the interpreter lock.");
