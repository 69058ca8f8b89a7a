// Weather files and identities: EPW text into the weather document, and the digests that prove
// which weather a document or a run carries. Arguments are taken with the lock held; reading,
// hashing and writing run without it; the result or the error is made with it again.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/epw.hpp"
#include "ql_geodata/weather/identity.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using Outcome = std::expected<std::string, std::string>;

PyObject* finish_bytes(Outcome out) {
  if (!out) return quenlor_core::area_merge::error(out.error());
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

PyObject* finish_str(Outcome out) {
  if (!out) return quenlor_core::area_merge::error(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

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
  return finish_bytes(quenlor_core::without_gil(
      [&]() -> Outcome { return ql_geodata::weather::epw::parse_epw_text(text->view(), options->view()); }));
}

// Both identities: one document read, then digested by `kernel`.
template <class Kernel>
PyObject* identity_of(PyObject* args, PyObject* kw, const char* format, const char* name, Kernel kernel) {
  const char* kwlist[] = {name, nullptr};
  PyObject* doc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &doc_obj)) return nullptr;
  auto doc = quenlor_core::json_arg::json_arg(doc_obj);
  if (!doc) return nullptr;
  return finish_str(quenlor_core::without_gil([&]() -> Outcome {
    auto value = ql_base::json::parse(doc->view());
    if (!value) return std::unexpected(value.error().message());
    auto id = kernel(*value);
    if (!id) return std::unexpected(id.error().message());
    return std::move(*id);
  }));
}

PyObject* py_weather_identity(PyObject*, PyObject* args, PyObject* kw) {
  return identity_of(args, kw, "O:weather_identity", "document",
                     [](const auto& v) { return ql_geodata::weather::identity::weather_identity(v); });
}

PyObject* py_weather_run_identity(PyObject*, PyObject* args, PyObject* kw) {
  return identity_of(args, kw, "O:weather_run_identity", "inputs_json",
                     [](const auto& v) { return ql_geodata::weather::run_identity::weather_run_identity(v); });
}

}  // namespace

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
