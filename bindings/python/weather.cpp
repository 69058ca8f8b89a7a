// Weather files and identities: EPW text into the weather document, the digests that prove
// which weather a document or a run carries, and the selections made from them (a station's hours
// in a window, one analysis's model inputs, the stations nearest a site). Arguments are taken with the lock held; reading,
// hashing and writing run without it; the result or the error is made with it again.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/epw.hpp"
#include "ql_geodata/weather/identity.hpp"
#include "ql_geodata/weather/model_inputs.hpp"
#include "ql_geodata/weather/stations.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using Outcome = std::expected<std::string, std::string>;

// Takes the outcome by value, so each kernel result moves in; the identities use `finish_str`,
// every other weather function uses this bytes form, and both route failures through
// `area_merge::error`.
PyObject* finish_bytes(Outcome out) {
  if (!out) return quenlor_core::area_merge::error(out.error());
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

PyObject* finish_str(Outcome out) {
  if (!out) return quenlor_core::area_merge::error(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

// The text and options are taken through `json_arg`, the same converter as the documents, so the
// doc string's "str or bytes" holds for the EPW text too.
PyObject* py_weather_parse_epw(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"text", "options_json", nullptr};
  PyObject *text_obj = nullptr, *options_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:weather_parse_epw", const_cast<char**>(kwlist), &text_obj,
                                   &options_obj))
    return nullptr;
  auto text = quenlor_core::json_arg::json_arg(text_obj);
  if (!text) return nullptr;
  auto options = quenlor_core::json_arg::json_arg(options_obj);
  if (!options) return nullptr;
  // The lambda's return type is fixed to `Outcome`, so `finish_bytes` receives the type it takes
  // whatever the parser itself returns.
  return finish_bytes(quenlor_core::without_gil(
      [&]() -> Outcome { return ql_geodata::weather::epw::parse_epw_text(text->view(), options->view()); }));
}

// Both identities: one document read, then digested by `kernel`.
template <class Kernel>
PyObject* identity_of(PyObject* args, PyObject* kw, const char* format, const char* name, Kernel kernel) {
  // Not static, because the keyword name differs per caller; the array lives on the stack and is
  // needed only during the parse call.
  const char* kwlist[] = {name, nullptr};
  PyObject* doc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &doc_obj)) return nullptr;
  auto doc = quenlor_core::json_arg::json_arg(doc_obj);
  if (!doc) return nullptr;
  // Parsing and digesting both run with the lock released, so the result text is the only thing
  // handed back to Python.
  return finish_str(quenlor_core::without_gil([&]() -> Outcome {
    auto value = ql_base::json::parse(doc->view());
    // A parse fault keeps only the reader's `message()`; its text becomes the error that
    // `finish_str` raises.
    if (!value) return std::unexpected(value.error().message());
    // Whatever the kernel returns must expose `message()` on its error, as both identity kernels
    // do here.
    auto id = kernel(*value);
    if (!id) return std::unexpected(id.error().message());
    return std::move(*id);
  }));
}

// The generic lambda adapts the namespaced kernel to the single parsed-value call that
// `identity_of` makes.
PyObject* py_weather_identity(PyObject*, PyObject* args, PyObject* kw) {
  return identity_of(args, kw, "O:weather_identity", "document",
                     [](const auto& v) { return ql_geodata::weather::identity::weather_identity(v); });
}

PyObject* py_weather_run_identity(PyObject*, PyObject* args, PyObject* kw) {
  return identity_of(args, kw, "O:weather_run_identity", "inputs_json",
                     [](const auto& v) { return ql_geodata::weather::run_identity::weather_run_identity(v); });
}

// Both two-document selections: the first document is read before the second.
template <class Kernel>
PyObject* two_documents(PyObject* args, PyObject* kw, const char* format, const char* first, const char* second,
                        Kernel kernel) {
  // Built per call, like `identity_of`'s list, since both keyword names come from the caller.
  const char* kwlist[] = {first, second, nullptr};
  PyObject *a_obj = nullptr, *b_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &a_obj, &b_obj)) return nullptr;
  auto a = quenlor_core::json_arg::json_arg(a_obj);
  if (!a) return nullptr;
  auto b = quenlor_core::json_arg::json_arg(b_obj);
  if (!b) return nullptr;
  // Only views cross into the released section; the kernel parses both texts itself.
  return finish_bytes(quenlor_core::without_gil([&]() -> Outcome { return kernel(a->view(), b->view()); }));
}

PyObject* py_weather_filter_hours(PyObject*, PyObject* args, PyObject* kw) {
  return two_documents(args, kw, "OO:weather_filter_hours", "station_json", "time_period_json",
                       [](std::string_view a, std::string_view b) {
                         return ql_geodata::weather::stations::filter_hours_text(a, b);
                       });
}

PyObject* py_weather_model_inputs(PyObject*, PyObject* args, PyObject* kw) {
  return two_documents(args, kw, "OO:weather_model_inputs", "document", "request_json",
                       [](std::string_view a, std::string_view b) {
                         return ql_geodata::weather::model_inputs::model_inputs_text(a, b);
                       });
}

PyObject* py_weather_nearest_stations(PyObject*, PyObject* args, PyObject* kw) {
  // Here the catalogue is converted before the numbers, the reverse of the walk and mesh bindings,
  // so a bad catalogue is reported first.
  static const char* kwlist[] = {"catalog_json", "lat", "lon", "radius_km", "limit", nullptr};
  PyObject *cat_obj = nullptr, *lat_obj = nullptr, *lon_obj = nullptr, *radius_obj = nullptr, *limit_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:weather_nearest_stations", const_cast<char**>(kwlist), &cat_obj,
                                   &lat_obj, &lon_obj, &radius_obj, &limit_obj))
    return nullptr;
  auto catalog = quenlor_core::json_arg::json_arg(cat_obj);
  if (!catalog) return nullptr;
  auto lat = quenlor_core::arg::f64(lat_obj, "lat");
  if (!lat) return nullptr;
  auto lon = quenlor_core::arg::f64(lon_obj, "lon");
  if (!lon) return nullptr;
  auto radius = quenlor_core::arg::f64(radius_obj, "radius_km");
  if (!radius) return nullptr;
  // `limit` is taken as an unsigned 64-bit count, unlike the three floats, through a separate
  // converter.
  auto limit = quenlor_core::arg::u64(limit_obj, "limit");
  if (!limit) return nullptr;
  return finish_bytes(quenlor_core::without_gil([&]() -> Outcome {
    return ql_geodata::weather::stations::nearest_stations_text(catalog->view(), *lat, *lon, *radius, *limit);
  }));
}

}  // namespace

// Four of the six weather registrations return bytes; `weather_identity` and
// `weather_run_identity` return str, as their `finish_str` path gives.
QL_PY_FUNCTION(weather_filter_hours, py_weather_filter_hours,
               "weather_filter_hours(station_json, time_period_json)\n--\n\n"
               "Cut every hourly array of a station record's weatherData to the hours inside a time window\n"
               "{start_month, start_day, start_hour, end_month, end_day, end_hour} (days may run over the\n"
               "new year, hours over midnight). Returns the filtered record as JSON bytes.");

QL_PY_FUNCTION(weather_model_inputs, py_weather_model_inputs,
               "weather_model_inputs(document, request_json)\n--\n\n"
               "The hourly arrays an analysis's model reads ({analysis_type, time_period, solar_model?}),\n"
               "cut to the window and named as the payload names them, from a weather document; refuses\n"
               "gaps in the window and, for the irradiance model, less than a full year. JSON bytes.");

QL_PY_FUNCTION(weather_nearest_stations, py_weather_nearest_stations,
               "weather_nearest_stations(catalog_json, lat, lon, radius_km, limit)\n--\n\n"
               "The stations of a catalogue {stations: [...]} within radius_km of the site, nearest first\n"
               "(ties in catalogue order), at most limit of them, each {uuid, fileName, location_data}.");

QL_PY_FUNCTION(weather_parse_epw, py_weather_parse_epw,
               "weather_parse_epw(text, options_json)\n--\n\n"
               "Parse the whole text of an EPW weather file (str or bytes) into the weather document\n"
               "\"ql.weather/1\" (location, period, time basis, 34 hourly arrays with null gaps, the gap\n"
               "rows per reading and the document identity), returned as compact JSON bytes.\n"
               "options_json: null, {} or {\"max_bytes\": n, \"max_rows\": n} lowering the bounds.");

QL_PY_FUNCTION(weather_identity, py_weather_identity,
               "weather_identity(document)\n--\n\n"
               "The identity of a weather document (str or bytes): \"sha256:\" and 64 hex digits over\n"
               "its location numbers, hour basis, period, calendar and the seven model readings.");

QL_PY_FUNCTION(weather_run_identity, py_weather_run_identity,
               "weather_run_identity(inputs_json)\n--\n\n"
               "The identity of what one run carries: {latitude, longitude, window (six integers),\n"
               "columns (name to array of numbers)} as \"sha256:\" and 64 hex digits.");
