// Legend ranges: the colour-scale range of one grid (`legend_range`), of several grids sharing a
// legend (`shared_legend_range`), or the fixed range a registry colour scheme declares
// (`registry_fixed_range`). Grids are measured in the bytes the host holds, with the interpreter
// lock released.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_raster/legend/cell_sources.hpp"
#include "ql_raster/legend/legend.hpp"
#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_error.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::legend {

namespace lg = ql_raster::legend;

// One grid argument: a `bytes` object read in place (held), a copy of a `bytearray` made while
// the lock is held, or any other object, whose type name is kept for the message raised after
// the dtype and mode are checked.
class GridBytes {
 public:
  // Decides the kind of the argument once. A bytes object is viewed in its own buffer and kept
  // alive by held_. A bytearray is copied because other Python code could resize it once the lock
  // is released. Anything else keeps only its type name, with ok_ false.
  static GridBytes read(PyObject* o) {
    GridBytes g;
    if (PyBytes_Check(o)) {
      char* p = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(o, &p, &n) == 0) {
        g.held_ = Ref::borrow(o);
        g.view_ = std::span(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
        g.ok_ = true;
      }
    } else if (PyByteArray_Check(o)) {
      const char* p = PyByteArray_AsString(o);
      const auto n = static_cast<std::size_t>(PyByteArray_Size(o));
      g.owned_.assign(p, p + n);
      g.view_ = std::span<const std::uint8_t>(g.owned_);
      g.ok_ = true;
    } else {
      g.type_ = arg::type_name(o);
    }
    return g;
  }
  GridBytes() = default;
  // A copied grid gets its view rebuilt over the moved vector, so it never points into the
  // moved-from object. A held bytes keeps its view into the Python buffer, which the moved
  // reference still keeps alive.
  GridBytes(GridBytes&& o) noexcept
      : held_(std::move(o.held_)), owned_(std::move(o.owned_)), type_(std::move(o.type_)), ok_(o.ok_) {
    view_ = held_ ? o.view_ : std::span<const std::uint8_t>(owned_);
  }
  // Only move construction is provided, which is what push_back into a vector needs; a GridBytes
  // cannot be assigned.
  GridBytes& operator=(GridBytes&&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string& type() const noexcept { return type_; }
  std::span<const std::uint8_t> view() const noexcept { return view_; }

 private:
  // Keeps a bytes argument alive while view_ points into its buffer; empty for a copy or a refused
  // object.
  Ref held_;
  // The bytearray copy that view_ covers; empty otherwise.
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  // Set only for a refused object, for the text of the TypeError.
  std::string type_;
  bool ok_ = false;
};

namespace {

// Builds the TypeError naming the type received; callers raise it only after dtype and mode have
// passed.
PyObject* values_type_error(const std::string& type) {
  const std::string m =
      "values must be `bytes` or `bytearray` of little-endian f64 (dtype \"f8\") or f32 (dtype \"f4\"); got `" + type +
      "`. A numpy array, a `memoryview` and an `array(\"f\"/\"d\")` are REFUSED on purpose: this wheel is built "
      "against the abi3-py39 limited API, which cannot read a buffer without a copy. Pass "
      "`grid.astype(\"<f8\").tobytes()` (or `\"<f4\"` for dtype=\"f4\"), `array.tobytes()` or `bytes(view)`.";
  return errors::type_error(m);
}

// `fixed`: None, or a tuple of exactly two numbers.
bool fixed_arg(PyObject* o, std::optional<std::pair<double, double>>& out) {
  // Cleared first, so a None argument and every failure leave no pair behind.
  out.reset();
  if (!o || o == Py_None) return true;
  // Only a real tuple is accepted: a list of two numbers raises the conversion error, not a
  // ValueError.
  if (!PyTuple_Check(o)) {
    arg::set_conversion_error(o, "fixed", "PyTuple");
    return false;
  }
  // The tuple is held for the loop because converting an item may run Python code such as
  // __float__.
  const Ref held = Ref::borrow(o);
  const Py_ssize_t n = PyTuple_Size(o);
  // The length is checked before any item is converted, so (1, 2, 3) fails here with length 3.
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return false;
  }
  double v[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const Ref item = sequence_item(o, i, false);
    if (!item) return false;
    auto d = arg::f64(item.get(), "fixed");
    if (!d) return false;
    v[i] = *d;
  }
  out = std::pair{v[0], v[1]};
  return true;
}

// The mode and the pair combined, or the message of the first fault.
std::optional<std::string> mode_of(std::string_view mode, const std::optional<std::pair<double, double>>& fixed,
                                   lg::LegendMode& out) {
  // Quoted once, for whichever of the two messages needs it.
  const std::string q = ql_base::debug_quote::quoted(mode);
  // Example: mode "exact" with fixed=(0, 1) returns the first message, mode "fixed" without a pair
  // returns the second, and "max" falls through to the last. Success returns nullopt with out set.
  if (mode == "exact" || mode == "trimmed") {
    if (fixed) return "`fixed` is only valid with mode \"fixed\", not " + q;
    out = mode == "exact" ? lg::LegendMode::exact() : lg::LegendMode::trimmed();
    return std::nullopt;
  }
  if (mode == "fixed") {
    if (!fixed) return std::string("mode \"fixed\" requires `fixed=(min, max)`");
    out = lg::LegendMode::fixed(fixed->first, fixed->second);
    return std::nullopt;
  }
  return "mode must be \"exact\", \"trimmed\" or \"fixed\", got " + q;
}

std::string dtype_error(std::string_view dtype) {
  return "dtype must be \"f8\" or \"f4\", got " + ql_base::debug_quote::quoted(dtype);
}

const char* length_error(bool f8) {
  return f8 ? "values must contain complete little-endian f8 (f64) values"
            : "values must contain complete little-endian f4 (f32) values";
}

// There are three outcomes. A measuring error becomes ValueError, an empty Range becomes None, and
// a range becomes a tuple of two floats.
PyObject* range_result(const std::expected<lg::Range, lg::LegendError>& r) {
  if (!r) return errors::value_error(r.error().message());
  if (!*r) Py_RETURN_NONE;
  return Py_BuildValue("(dd)", (*r)->first, (*r)->second);
}

// The arguments both range functions share, converted in signature order: mode (default
// "exact"), the fixed pair and dtype (default "f8"). False with the error set.
bool common_args(PyObject* mode_obj, PyObject* fixed_obj, PyObject* dtype_obj, std::string& mode,
                 std::optional<std::pair<double, double>>& fixed, std::string& dtype) {
  // Missing and None both mean the default. Values are only converted here; the dtype checks and
  // mode_of validate them later, so an unknown mode text passes this step.
  mode = "exact";
  if (mode_obj && mode_obj != Py_None) {
    auto m = arg::str(mode_obj, "mode");
    if (!m) return false;
    mode = std::move(*m);
  }
  if (!fixed_arg(fixed_obj, fixed)) return false;
  dtype = "f8";
  if (dtype_obj && dtype_obj != Py_None) {
    auto d = arg::str(dtype_obj, "dtype");
    if (!d) return false;
    dtype = std::move(*d);
  }
  return true;
}

PyObject* py_legend_range(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"values", "mode", "fixed", "dtype", "divisor", "valid", nullptr};
  PyObject *values_obj, *mode_obj = nullptr, *fixed_obj = nullptr, *dtype_obj = nullptr, *divisor_obj = nullptr,
                        *valid_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OOOOO:legend_range", const_cast<char**>(kwlist), &values_obj,
                                   &mode_obj, &fixed_obj, &dtype_obj, &divisor_obj, &valid_obj))
    return nullptr;
  // The grid is read before the other arguments, but a refused type is reported only after dtype
  // and mode, so those errors come first.
  GridBytes values = GridBytes::read(values_obj);
  std::string mode, dtype;
  std::optional<std::pair<double, double>> fixed;
  if (!common_args(mode_obj, fixed_obj, dtype_obj, mode, fixed, dtype)) return nullptr;
  // A missing or None divisor leaves 1. Divisor and valid are read only by the f2 and i2 path
  // below, and an f8 or f4 grid is measured without them.
  std::uint32_t divisor = 1;
  if (divisor_obj && divisor_obj != Py_None) {
    auto d = arg::u32(divisor_obj, "divisor");
    if (!d) return nullptr;
    divisor = *d;
  }
  std::optional<std::string_view> valid;
  if (valid_obj && valid_obj != Py_None) {
    // valid must be bytes and is passed on as a view of the validity bits.
    valid = arg::bytes(valid_obj, "valid");
    if (!valid) return nullptr;
  }

  // The scaled dtypes are the 2-byte ones, renamed for the column reader: "f2" becomes "f16" and
  // "i2" becomes "i16". Any other dtype besides f8 and f4 is refused.
  const bool scaled = dtype == "f2" || dtype == "i2";
  if (!scaled && dtype != "f8" && dtype != "f4") return errors::value_error(dtype_error(dtype));
  lg::LegendMode lm;
  if (auto fault = mode_of(mode, fixed, lm)) return errors::value_error(*fault);
  if (!values.ok()) return values_type_error(values.type());
  const auto bytes = values.view();

  if (scaled) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto column = ql_geo::surface_values::ValueBytes::make(dtype == "f2" ? "f16" : "i16", raw, divisor, valid);
    // Any error of the column reader becomes the ValueError with its text.
    if (!column) return errors::value_error(column.error());
    // Unlike the f8 and f4 path, fixed mode still goes through measure here.
    auto r = without_gil([&] { return lg::measure(lg::ColumnCells{&*column}, lm); });
    return range_result(r);
  }
  const bool f8 = dtype == "f8";
  // Fixed mode returns before the grid is checked beyond its type. For example, 7 bytes with dtype
  // f8 and fixed=(0, 1) give whatever fixed_range makes of the pair, with no length error.
  if (lm.mode == lg::Mode::Fixed) return range_result(lg::fixed_range(lm.min, lm.max));
  // Cells must be whole: 12 bytes are three f4 cells but one and a half f8 cells, so f8 fails
  // here.
  if (bytes.size() % (f8 ? 8 : 4) != 0) return errors::value_error(length_error(f8));
  // The bytes stay valid without the lock, being held or owned by values for the whole call.
  auto r = without_gil([&] {
    return f8 ? lg::measure(lg::F64Bytes{bytes}, lm) : lg::measure(lg::F32Bytes(bytes), lm);
  });
  return range_result(r);
}

PyObject* py_shared_legend_range(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"grids", "mode", "fixed", "dtype", nullptr};
  PyObject *grids_obj, *mode_obj = nullptr, *fixed_obj = nullptr, *dtype_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OOO:shared_legend_range", const_cast<char**>(kwlist), &grids_obj,
                                   &mode_obj, &fixed_obj, &dtype_obj))
    return nullptr;
  // A str is itself a sequence, so it is refused by name before the generic sequence check would
  // accept it.
  if (PyUnicode_Check(grids_obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'grids': a str is not accepted as a sequence");
    return nullptr;
  }
  if (!PySequence_Check(grids_obj)) {
    arg::set_conversion_error(grids_obj, "grids", "PySequence");
    return nullptr;
  }
  // Each element is held (or copied) as it is read: a `__getitem__` that changes the sequence
  // cannot free what has been read.
  std::vector<GridBytes> grids;
  {
    // The sequence is held while its items are fetched, since PySequence_GetItem may run Python
    // code.
    const Ref held = Ref::borrow(grids_obj);
    const Py_ssize_t n = PySequence_Size(grids_obj);
    // A negative size, like a failed item fetch below, leaves Python's error pending, and
    // prefix_pending marks it with the argument name.
    if (n < 0) {
      arg::prefix_pending("grids");
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Ref item(PySequence_GetItem(grids_obj, i));
      if (!item) {
        arg::prefix_pending("grids");
        return nullptr;
      }
      grids.push_back(GridBytes::read(item.get()));
    }
  }
  std::string mode, dtype;
  std::optional<std::pair<double, double>> fixed;
  if (!common_args(mode_obj, fixed_obj, dtype_obj, mode, fixed, dtype)) return nullptr;

  // For several grids only f8 and f4 are measured; f2 and i2 are refused here with the same
  // message as any unknown dtype.
  if (dtype != "f8" && dtype != "f4") return errors::value_error(dtype_error(dtype));
  lg::LegendMode lm;
  if (auto fault = mode_of(mode, fixed, lm)) return errors::value_error(*fault);
  // The first refused grid, in sequence order, names its type in the TypeError.
  for (const GridBytes& g : grids)
    if (!g.ok()) return values_type_error(g.type());
  const bool f8 = dtype == "f8";
  // Fixed mode returns before any length check, so even an empty sequence of grids gives the
  // result of fixed_range.
  if (lm.mode == lg::Mode::Fixed) return range_result(lg::fixed_range(lm.min, lm.max));
  // Each grid must hold whole cells; one ragged grid fails the whole call.
  for (const GridBytes& g : grids)
    if (g.view().size() % (f8 ? 8 : 4) != 0) return errors::value_error(length_error(f8));
  // Views over every grid are built without the lock and pooled, so measure sees one set of cells.
  // With "trimmed", the percentiles are taken over all cells together, not over each grid.
  auto r = without_gil([&]() -> std::expected<lg::Range, lg::LegendError> {
    if (f8) {
      std::vector<lg::F64Bytes> parts;
      for (const GridBytes& g : grids) parts.push_back(lg::F64Bytes{g.view()});
      return lg::measure(lg::Pooled<lg::F64Bytes>(std::move(parts)), lm);
    }
    std::vector<lg::F32Bytes> parts;
    for (const GridBytes& g : grids) parts.emplace_back(g.view());
    return lg::measure(lg::Pooled<lg::F32Bytes>(std::move(parts)), lm);
  });
  return range_result(r);
}

PyObject* py_registry_fixed_range(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"config_json", nullptr};
  PyObject* config_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:registry_fixed_range", const_cast<char**>(kwlist), &config_obj))
    return nullptr;
  auto text = arg::str(config_obj, "config_json");
  if (!text) return nullptr;
  auto config = ql_raster::registry_cmap::RegistryConfig::parse(*text);
  if (!config) return errors::value_error(config.error().message());
  // Only numeric steps give a range; any other kind of steps returns None.
  const auto* steps = std::get_if<ql_raster::registry_cmap::NumberSteps>(&config->steps);
  if (!steps) Py_RETURN_NONE;
  // Only the first and last steps are compared; the steps between them are not checked here, so
  // [0, 5, 3, 10] gives (0.0, 10.0).
  const double first = steps->front(), last = steps->back();
  // Written as a negation so that a NaN, which fails every comparison, is refused: [0, NaN] and
  // [10, 0] both raise.
  if (!(std::isfinite(first) && std::isfinite(last) && first < last))
    return errors::value_error(
        ql_raster::registry_lut::RegistryError::config(
            "`steps` numeric range must be finite and strictly increasing (steps[0] < steps[-1])")
            .message());
  return Py_BuildValue("(dd)", first, last);
}

}  // namespace

}  // namespace quenlor_core::legend

// These registrations sit outside the namespace, so each function is named with its full
// qualification.
QL_PY_FUNCTION(legend_range, quenlor_core::legend::py_legend_range,
               "legend_range(values, mode=\"exact\", fixed=None, dtype=\"f8\", divisor=1, valid=None)\n--\n\n"
               "The colour-scale range (min, max) of a grid's finite cells, or None: \"exact\" extremes, \"trimmed\"\n"
               "2nd and 98th percentiles, or a checked \"fixed\" pair. Cells are little-endian \"f8\", \"f4\", \"f2\" or\n"
               "\"i2\" (divided by divisor, missing where the validity bit is clear).");
QL_PY_FUNCTION(shared_legend_range, quenlor_core::legend::py_shared_legend_range,
               "shared_legend_range(grids, mode=\"exact\", fixed=None, dtype=\"f8\")\n--\n\n"
               "One colour-scale range for several grids sharing a legend: the modes of legend_range applied once\n"
               "to the finite cells of every grid pooled (\"f8\" or \"f4\").");
QL_PY_FUNCTION(registry_fixed_range, quenlor_core::legend::py_registry_fixed_range,
               "registry_fixed_range(config_json)\n--\n\n"
               "The fixed range (steps[0], steps[-1]) of a registry colour scheme with numeric steps, or None for\n"
               "label steps or none.");
