// Reading any range of a value column as physical doubles, straight from the bytes the host
// holds: only the requested cells are converted, with the interpreter lock released.
#include <optional>
#include <string_view>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/surface_values/surface_values.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace sv = ql_geo::surface_values;
using namespace quenlor_core;

// The host's dtype codes, matched exactly.
std::optional<std::string_view> tag_of_code(std::string_view code) {
  // Only these four exact codes are known. Anything else, including a code with a byte-order
  // prefix, yields nullopt and a ValueError naming the quoted code.
  if (code == "f2") return "f16";
  if (code == "f4") return "f32";
  if (code == "i2") return "i16";
  if (code == "f8") return "f64";
  return std::nullopt;
}

PyObject* py_surface_values_f64(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"values", "dtype", "divisor", "valid", "start", "end", nullptr};
  PyObject *values_obj, *dtype_obj, *divisor_obj, *valid_obj, *start_obj, *end_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOO:surface_values_f64", const_cast<char**>(kwlist), &values_obj,
                                   &dtype_obj, &divisor_obj, &valid_obj, &start_obj, &end_obj))
    return nullptr;
  auto values = arg::bytes(values_obj, "values");
  if (!values) return nullptr;
  auto dtype = arg::str(dtype_obj, "dtype");
  if (!dtype) return nullptr;
  auto divisor = arg::u32(divisor_obj, "divisor");
  if (!divisor) return nullptr;
  std::optional<std::string_view> valid;
  // None means the column has no validity bitmap.
  if (valid_obj != Py_None) {
    valid = arg::bytes(valid_obj, "valid");
    if (!valid) return nullptr;
  }
  auto start = arg::u64(start_obj, "start");
  if (!start) return nullptr;
  auto end = arg::u64(end_obj, "end");
  if (!end) return nullptr;

  auto tag = tag_of_code(*dtype);
  if (!tag) return errors::value_error("unknown value dtype " + ql_base::debug_quote::quoted(*dtype));
  // ValueBytes::make checks the bytes against the tag, divisor and bitmap. Its error text becomes
  // the ValueError.
  auto column = sv::ValueBytes::make(*tag, *values, *divisor, valid);
  if (!column) return errors::value_error(column.error());
  // The range is half-open and may be empty. For example, start 5 and end 5 on a 10-cell column
  // gives an empty bytes object, while end 11 is refused.
  if (!(*start <= *end && *end <= column->size()))
    return errors::value_error("cells " + std::to_string(*start) + ":" + std::to_string(*end) +
                               " are not in a column of " + std::to_string(column->size()) + " cells");

  // Each requested cell becomes one 8-byte double. For example, cells 10..14 give count 4 and 32
  // bytes.
  const std::size_t count = *end - *start;
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double)));
  if (!out) return nullptr;
  double* dst = reinterpret_cast<double*>(PyBytes_AsString(out));  // the bytes object is not yet shared
  {
    // The lock is released only for the conversion. dst points into a bytes object no Python code
    // can reach yet, so no other thread touches it meanwhile.
    GilReleased released;
    column->write_f64(*start, *end, dst);
  }
  return out;
}

}  // namespace

QL_PY_FUNCTION(surface_values_f64, py_surface_values_f64,
               "surface_values_f64(values, dtype, divisor, valid, start, end)\n--\n\n"
               "Physical values of cells start..end-1 of a value column (dtype \"f2\", \"f4\", \"i2\" or \"f8\";\n"
               "\"i2\" divided by divisor, its missing cells NaN by the validity bitmap) as little-endian f64 bytes.");
