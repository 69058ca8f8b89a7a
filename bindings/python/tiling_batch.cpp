// The building batchers of the tiling group: the sensor estimate of one building, the partition
// of buildings by estimated sensors, and batches by count with optional occluder halos. Documents
// are `str` only; every call keeps the interpreter lock (one pass over text the caller owns).
#include <cmath>
#include <expected>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_geo/tiling/building_batch/building_batch.hpp"
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::tiling {

namespace json = ql_base::json;
namespace sb = ql_geo::tiling::sensor_batch;

// One building's geometry read leniently: the estimate never refuses a building, so whatever is
// malformed only empties a list (and so lowers the estimate to 0.0).
struct SensorBuilding {
  // A flat coordinate list. Null elements are kept as NaN so that later values keep their
  // positions.
  std::vector<double> coordinates;
  // Indices in document order. Elements that are not usable become -1 rather than being dropped.
  std::vector<std::int64_t> indices;
};

namespace {

// Every reader step yields either a value or the JSON error that stops the whole call.
template <class T>
using Result = std::expected<T, json::Error>;

// "coordinates": numbers as f64 and null as NaN; any other element empties the list.
Result<void> lenient_coordinates(json::PullReader& r, std::vector<double>& out) {
  // Clearing first means a skipped non-array leaves the list empty. It also means a repeated
  // "coordinates" member keeps only its last value.
  out.clear();
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != json::Next::Array) return r.skip_value();
  if (auto ok = r.begin_array(); !ok) return ok;
  bool bad = false;
  for (;;) {
    // numbers_in_array consumes a run of numbers, calling back for each one. It yields true once
    // the array closes and false when it stops at an element that is not a number, which the code
    // below then handles.
    auto done = r.numbers_in_array([&](const json::Number& n) { out.push_back(n.to_double()); });
    if (!done) return std::unexpected(done.error());
    if (*done) break;
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::Next::Null) {
      out.push_back(std::nan(""));
    } else {
      // The element is still skipped and reading goes on, so the reader ends after the array and
      // the next member still reads. For example, [1, "a", 2] sets bad and yields an empty list.
      bad = true;
    }
    if (auto ok = r.skip_value(); !ok) return ok;
  }
  if (bad) out.clear();
  return {};
}

// "indices": every element kept in place: an integer below 2^63 or a negative integer as is,
// anything else as -1 (which makes the estimate 0.0).
Result<void> lenient_indices(json::PullReader& r, std::vector<std::int64_t>& out) {
  out.clear();
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != json::Next::Array) return r.skip_value();
  if (auto ok = r.begin_array(); !ok) return ok;
  for (;;) {
    auto done = r.numbers_in_array([&](const json::Number& n) {
      // A U64 below 2^63 fits in int64 unchanged. A U64 of 2^63 or more, and any number of another
      // kind such as a fraction, becomes -1.
      if (n.kind == json::NumberKind::U64 && n.u < (std::uint64_t{1} << 63)) {
        out.push_back(static_cast<std::int64_t>(n.u));
      } else if (n.kind == json::NumberKind::I64) {
        out.push_back(n.i);
      } else {
        out.push_back(-1);
      }
    });
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    // A non-number element such as null, a string or an object adds -1 and is skipped. This keeps
    // every element's slot, so the list length equals the array length.
    out.push_back(-1);
    if (auto ok = r.skip_value(); !ok) return ok;
  }
}

}  // namespace

// Reads one building value at the reader's position. A value that is not an object has no
// geometry; a member given twice counts with its last value.
Result<SensorBuilding> parse_sensor_building(json::PullReader& r) {
  SensorBuilding b;
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  // A value that is not an object is consumed whole and gives a building with both lists empty,
  // not an error.
  if (*next != json::Next::Object) {
    if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
    return b;
  }
  if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // next_key yields an empty optional when the object closes, which ends the building.
    if (!*key) return b;
    Result<void> ok;
    // Each lenient reader clears its list before filling it, so a member given twice counts with
    // its last value.
    if (**key == "coordinates") {
      ok = lenient_coordinates(r, b.coordinates);
    } else if (**key == "indices") {
      ok = lenient_indices(r, b.indices);
    } else {
      ok = r.skip_value();
    }
    if (!ok) return std::unexpected(ok.error());
  }
}

namespace {

PyObject* py_estimate_synthesized_sensor_count(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"building_json", "grid_size", nullptr};
  PyObject *doc_obj, *grid_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:estimate_synthesized_sensor_count", const_cast<char**>(kwlist),
                                   &doc_obj, &grid_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "building_json");
  if (!doc) return nullptr;
  auto grid = arg::f64(grid_obj, "grid_size");
  if (!grid) return nullptr;
  // The whole text must be one building value. Malformed geometry only empties lists, but
  // malformed JSON raises.
  json::PullReader r(*doc);
  auto building = parse_sensor_building(r);
  if (!building) return errors::raise(building.error());
  // After the building, the reader has to finish the text without error; otherwise that error is
  // raised.
  if (auto ok = r.finish(); !ok) return errors::raise(ok.error());
  return PyFloat_FromDouble(sb::estimate_synthesized_sensor_count(building->coordinates, building->indices, *grid));
}

PyObject* py_batch_buildings_by_sensor_estimate(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"buildings_json", "grid_size", "max_estimated_sensors", nullptr};
  PyObject *doc_obj, *grid_obj, *max_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:batch_buildings_by_sensor_estimate", const_cast<char**>(kwlist),
                                   &doc_obj, &grid_obj, &max_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "buildings_json");
  if (!doc) return nullptr;
  auto grid = arg::f64(grid_obj, "grid_size");
  if (!grid) return nullptr;
  auto max = arg::f64(max_obj, "max_estimated_sensors");
  if (!max) return nullptr;

  json::PullReader r(*doc);
  // The top level must be an object; any other value raises the reader's error.
  if (auto ok = r.begin_object(); !ok) return errors::raise(ok.error());
  std::vector<sb::Building> buildings;
  std::unordered_map<std::string, std::size_t> position;
  for (;;) {
    auto key = r.next_key();
    if (!key) return errors::raise(key.error());
    if (!*key) break;
    // The key is copied because reading the building value that follows moves the reader on.
    std::string id(**key);
    auto b = parse_sensor_building(r);
    if (!b) return errors::raise(b.error());
    // position maps an id to its index in buildings. A repeated id keeps its first slot but takes
    // the last geometry: {"a":A1,"b":B,"a":A2} gives [a with A2, b].
    auto [it, fresh] = position.try_emplace(id, buildings.size());
    sb::Building& slot = fresh ? buildings.emplace_back() : buildings[it->second];  // first place, last value
    if (fresh) slot.id = std::move(id);
    slot.coordinates = std::move(b->coordinates);
    slot.indices = std::move(b->indices);
  }
  if (auto ok = r.finish(); !ok) return errors::raise(ok.error());
  // Assigning an empty map releases its memory before batching, and buildings is emptied the same
  // way once the batches exist.
  position = {};

  auto batches = sb::batch_buildings_by_sensor_estimate(buildings, *grid, *max);
  buildings = {};
  // The output is assembled by hand as an array of arrays of ids. push_string writes each id as an
  // escaped JSON string, and commas go before every element except the first.
  std::string out = "[";
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t k = 0; k < batches[i].size(); ++k) {
      if (k) out += ',';
      json::push_string(out, batches[i][k]);
    }
    out += ']';
  }
  out += ']';
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* py_batch_buildings(PyObject*, PyObject* args, PyObject* kw) {
  namespace bb = ql_geo::tiling::building_batch;
  static const char* kwlist[] = {"buildings_json", "batch_size", "halo_radius_m", nullptr};
  PyObject *doc_obj, *size_obj, *halo_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:batch_buildings", const_cast<char**>(kwlist), &doc_obj, &size_obj,
                                   &halo_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "buildings_json");
  if (!doc) return nullptr;
  auto size = arg::u64(size_obj, "batch_size");
  if (!size) return nullptr;
  std::optional<double> halo;
  // None counts as no halo, the same as leaving halo_radius_m out.
  if (halo_obj && halo_obj != Py_None) {
    auto h = arg::f64(halo_obj, "halo_radius_m");
    if (!h) return nullptr;
    halo = *h;
  }
  auto buildings = bb::read_buildings(*doc);
  // Read failures are raised through value_error with the reader's message.
  if (!buildings) return errors::value_error(buildings.error());
  auto batches = bb::batch_buildings(*buildings, *size, halo);
  // Whether a halo was given tells the manifest writer whether to emit occluder sets.
  std::string out = bb::manifest_json(batches, *buildings, halo.has_value());
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace
}  // namespace quenlor_core::tiling

QL_PY_FUNCTION(estimate_synthesized_sensor_count, quenlor_core::tiling::py_estimate_synthesized_sensor_count,
               "estimate_synthesized_sensor_count(building_json, grid_size)\n--\n\n"
               "Estimated surface sensors of one building (a JSON object with \"coordinates\" and \"indices\"):\n"
               "its total triangle area over grid_size². inf for a grid size that is not a finite number above\n"
               "0 or a non-finite area; 0.0 for missing or malformed geometry. Never refuses a building.");

QL_PY_FUNCTION(batch_buildings_by_sensor_estimate, quenlor_core::tiling::py_batch_buildings_by_sensor_estimate,
               "batch_buildings_by_sensor_estimate(buildings_json, grid_size, max_estimated_sensors)\n--\n\n"
               "Cut the buildings of a {id: building} JSON object, in id byte order, into batches whose\n"
               "estimated sensors add up to at most max_estimated_sensors (a building above it alone).\n"
               "Returns compact JSON: an array of arrays of ids.");

QL_PY_FUNCTION(batch_buildings, quenlor_core::tiling::py_batch_buildings,
               "batch_buildings(buildings_json, batch_size, halo_radius_m=None)\n--\n\n"
               "Split the buildings of a {key: building} JSON object, in document order, into batches of\n"
               "batch_size (0 taken as 1). With a halo, each batch also names the buildings whose plan box\n"
               "touches the batch box grown by halo_radius_m. Returns compact JSON\n"
               "{\"batches\": [[key, ...], ...], \"occluder_sets\": null or [[key, ...], ...]}.");
