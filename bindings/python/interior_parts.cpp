// Interior daylight preparation: the exact per-floor sensor counts of a daylight request. The
// request is read, counted and written without the interpreter lock.
#include <expected>
#include <string>

#include "ql_simprep/interior_parts/counts.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;

PyObject* py_daylight_sensor_counts(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"request", nullptr};
  PyObject* request_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:daylight_sensor_counts", const_cast<char**>(kwlist), &request_obj))
    return nullptr;
  auto request = quenlor_core::json_arg::json_arg(request_obj);
  if (!request) return nullptr;
  auto text = quenlor_core::without_gil([&]() -> std::expected<std::string, ip::PartsError> {
    auto doc = ip::parse_request(request->view());
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto counts = ip::counts::sensor_counts(std::move(*doc), true);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return ip::counts::document(*counts);
  });
  if (!text) return quenlor_core::area_merge::error(text.error().message());
  return quenlor_core::owned_bytes::bytes(text->data(), text->size());
}

}  // namespace

QL_PY_FUNCTION(daylight_sensor_counts, py_daylight_sensor_counts,
               "daylight_sensor_counts(request)\n--\n\n"
               "Count, per floor, exactly the sensors the daylight worker places for an interior\n"
               "daylight request (str or bytes), each with the SHA-256 of its sensors; returns the\n"
               "count document as compact JSON bytes.");
