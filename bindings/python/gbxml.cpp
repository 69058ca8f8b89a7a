// The gbXML import: a building's energy-model export into the analytical model document.
// The argument is taken with the lock held; decoding, parsing, reading and writing the JSON run
// without it; the bytes or the error are made with it again.
#include <expected>
#include <string>

#include "ql_geo/analytical/gbxml/read.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

PyObject* py_analytical_from_gbxml(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:analytical_from_gbxml", const_cast<char**>(kwlist), &data_obj))
    return nullptr;
  auto data = quenlor_core::json_arg::json_arg(data_obj);
  if (!data) return nullptr;
  auto out = quenlor_core::without_gil([&]() -> std::expected<std::string, std::string> {
    auto json = ql_geo::analytical::gbxml::read_to_json(data->view());
    if (!json) return std::unexpected(json.error().message());
    return std::move(*json);
  });
  if (!out) return quenlor_core::area_merge::error(out.error());
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace

QL_PY_FUNCTION(analytical_from_gbxml, py_analytical_from_gbxml,
               "analytical_from_gbxml(data)\n--\n\n"
               "Read a gbXML building file (str or bytes; UTF-8, or UTF-16 with a byte-order mark) into\n"
               "the analytical building model, version 1: zones, surfaces, openings, constructions,\n"
               "shades and counted warnings, returned as compact JSON bytes. Raises ValueError when\n"
               "the data is not text, not well-formed XML, or not a gbXML document.");
