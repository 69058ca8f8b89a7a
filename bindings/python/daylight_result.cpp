// Interior daylight results between the worker's JSON and the daylight-points frame, both ways
// exactly, and a description of a frame. One fixed set of frame limits serves reading and
// writing; the kernel work runs without the interpreter lock.
#include <string>
#include <vector>

#include "ql_geo/binary_result/daylight/json_in.hpp"
#include "ql_geo/binary_result/daylight/json_out.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/geodata.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace daylight = ql_geo::binary_result::daylight;
using ql_geo::binary_result::BinaryResultError;

// Shared by both functions that take a single frame argument. The format string carries the
// caller's name, for example "O:decode_daylight_result", so parse errors name the Python function;
// format outlives the parse call.
std::optional<std::string_view> frame_arg(PyObject* args, PyObject* kw, const char* fname) {
  static const char* kwlist[] = {"frame", nullptr};
  PyObject* frame_obj = nullptr;
  const std::string format = std::string("O:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format.c_str(), const_cast<char**>(kwlist), &frame_obj)) return std::nullopt;
  return arg::bytes(frame_obj, "frame");
}

PyObject* py_decode_daylight_result(PyObject*, PyObject* args, PyObject* kw) {
  auto frame = frame_arg(args, kw, "decode_daylight_result");
  if (!frame) return nullptr;
  // Decoding and summary building both run inside the lock-free lambda; a decode failure is passed
  // on as the error alternative.
  auto text = quenlor_core::without_gil([&]() -> std::expected<std::string, BinaryResultError> {
    auto view = daylight::view::decode_daylight(*frame, daylight::kDaylightLimits);
    if (!view) return std::unexpected(std::move(view.error()));
    return view->summary_text();
  });
  // Errors from either decoding or summary go through geodata::value_error.
  if (!text) return quenlor_core::geodata::value_error(std::move(text.error()));
  // The summary text is parsed with Python's json.loads so that the caller gets Python objects
  // rather than text. Every reference taken here is released on each path, and a failure in loads
  // returns its null with its exception set.
  PyObject* json_module = PyImport_ImportModule("json");
  if (!json_module) return nullptr;
  PyObject* loads = PyObject_GetAttrString(json_module, "loads");
  Py_DECREF(json_module);
  if (!loads) return nullptr;
  PyObject* str = PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  if (!str) {
    Py_DECREF(loads);
    return nullptr;
  }
  PyObject* out = PyObject_CallFunctionObjArgs(loads, str, nullptr);
  Py_DECREF(str);
  Py_DECREF(loads);
  return out;
}

PyObject* py_daylight_frame_from_json(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"result", nullptr};
  PyObject* result_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:daylight_frame_from_json", const_cast<char**>(kwlist), &result_obj))
    return nullptr;
  // The result argument goes through json_arg, which the docstring describes as accepting str or
  // bytes; a failed conversion returns null.
  auto document = quenlor_core::json_arg::json_arg(result_obj);
  if (!document) return nullptr;
  auto frame = quenlor_core::without_gil(
      [&] { return daylight::json_in::daylight_frame_from_json(document->view(), daylight::kDaylightLimits); });
  if (!frame) return quenlor_core::geodata::value_error(std::move(frame.error()));
  // Large results are copied into the new bytes in pieces on the pool.
  return quenlor_core::owned_bytes::bytes(frame->data(), frame->size());
}

// Decodes exactly as decode_daylight_result does, but writes the full worker document and returns
// it as bytes rather than as parsed objects.
PyObject* py_daylight_json_from_frame(PyObject*, PyObject* args, PyObject* kw) {
  auto frame = frame_arg(args, kw, "daylight_json_from_frame");
  if (!frame) return nullptr;
  auto text = quenlor_core::without_gil([&]() -> std::expected<std::string, BinaryResultError> {
    auto view = daylight::view::decode_daylight(*frame, daylight::kDaylightLimits);
    if (!view) return std::unexpected(std::move(view.error()));
    return daylight::json_out::document(*view);
  });
  if (!text) return quenlor_core::geodata::value_error(std::move(text.error()));
  // The document comes back as bytes, not str, through the same owned_bytes helper as the frame.
  return quenlor_core::owned_bytes::bytes(text->data(), text->size());
}

}  // namespace

QL_PY_FUNCTION(decode_daylight_result, py_decode_daylight_result,
               "decode_daylight_result(frame)\n--\n\n"
               "Validate a daylight-points frame and describe it: layout, counts, the byte offset, count and\n"
               "dtype of each per-sensor column inside the frame, and every group, room, building and warning.");
QL_PY_FUNCTION(daylight_frame_from_json, py_daylight_frame_from_json,
               "daylight_frame_from_json(result)\n--\n\n"
               "Read the worker's daylight JSON result (str or bytes) and return the daylight-points frame\n"
               "that holds it exactly.");
QL_PY_FUNCTION(daylight_json_from_frame, py_daylight_json_from_frame,
               "daylight_json_from_frame(frame)\n--\n\n"
               "Validate a daylight-points frame and return the worker's daylight JSON it holds, as bytes.");
