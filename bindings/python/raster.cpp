// Grids rendered to PNG: with a 256-entry colour table over an explicit or automatic range
// (`grid_to_png`, which keeps the interpreter lock), or with one registry colour scheme
// (`render_grid_registry`, which releases it from parsing the entry to the end of encoding); and
// the wind-comfort class table that turns class labels into the ordinals a categorical scheme
// colours.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/encode/png.hpp"
#include "ql_raster/grid/f32_view.hpp"
#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_lut.hpp"
#include "ql_raster/render/render.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::raster {

namespace cm = ql_raster::colormap;
namespace rl = ql_raster::registry_lut;

// The grid argument: a `bytes` object read in place (held for the call), a copy of a
// `bytearray`, or a list or tuple converted element by element to 32-bit floats.
class Values {
 public:
  // The cells as little-endian f32 bytes, or the fault text when a byte form holds a partial cell.
  std::optional<ql_raster::grid::F32View> decode() const {
    // Only the two byte forms fill `b`; a list or tuple is already converted to floats, so it
    // returns at once and never meets the partial-cell check.
    std::span<const std::uint8_t> b;
    if (held_) {
      b = std::span(reinterpret_cast<const std::uint8_t*>(view_.data()), view_.size());
    } else if (is_list_) {
      return ql_raster::grid::F32View(std::span<const float>(list_));
    } else {
      b = std::span<const std::uint8_t>(owned_);
    }
    // A byte form must hold whole 4-byte cells: 16 bytes give 4 cells, while 10 bytes leave 2 over
    // and return no view. Callers turn that into `values_length_error`.
    if (b.size() % 4 != 0) return std::nullopt;
    return ql_raster::grid::F32View(b);
  }

  // It returns no value only with a Python error set: a `TypeError` naming the type, a failed item
  // conversion prefixed with "values", or a failure from the bytes accessors.
  static std::optional<Values> read(PyObject* o);

 private:
  // `view_` points into the buffer of the object held here. `decode` tests this reference to
  // choose the in-place path, so it is set only on the `bytes` path.
  Ref held_;               // the caller's `bytes`
  std::string_view view_;  // its buffer
  // A snapshot of a `bytearray`, so the grid decoded later does not follow any change made to it
  // meanwhile. This is also the path an empty `Values` falls to.
  std::vector<std::uint8_t> owned_;
  std::vector<float> list_;
  // Set only on the list and tuple path; it makes `decode` use `list_` and skip the byte-length
  // check.
  bool is_list_ = false;
};

// The single `%s` receives the argument's type name in `read`.
constexpr const char* kValuesType =
    "values must be `bytes` or `bytearray` of little-endian f32, or a `list` or `tuple` of numbers; got `%s`. A numpy "
    "array, a `memoryview` and an `array(\"f\")` are REFUSED on purpose: this wheel is built against the abi3-py39 "
    "limited API, which cannot read a buffer without a copy, so accepting one would only hide a per-element unbox "
    "(+641 MB at 4096 x 4096). Pass `grid.astype(\"<f4\").tobytes()`, `array.tobytes()` or `bytes(view)`.";

// Each form is checked in a fixed order: `bytes` (read in place), `bytearray` (copied), list or
// tuple (converted item by item), and anything else raises `TypeError`.
std::optional<Values> Values::read(PyObject* o) {
  Values v;
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    // A failure here leaves the Python error from the call set, and nothing is held.
    if (PyBytes_AsStringAndSize(o, &p, &n) != 0) return std::nullopt;
    v.held_ = Ref::borrow(o);
    v.view_ = std::string_view(p, static_cast<std::size_t>(n));
    return v;
  }
  // Unlike `bytes`, the contents are copied right away.
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AsString(o);
    const auto n = static_cast<std::size_t>(PyByteArray_Size(o));
    v.owned_.assign(p, p + n);
    return v;
  }
  const bool is_list = PyList_Check(o), is_tuple = PyTuple_Check(o);
  if (is_list || is_tuple) {
    // Held while items convert: an item's `__float__` may change the container.
    const Ref container = Ref::borrow(o);
    // The length is read once, before any item converts.
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    v.is_list_ = true;
    v.list_.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Ref item = sequence_item(o, i, is_list);
      if (!item) return std::nullopt;
      // A result of -1.0 is also a real value, so only a pending error marks a failed conversion.
      const double d = PyFloat_AsDouble(item.get());
      if (d == -1.0 && PyErr_Occurred()) {
        arg::prefix_pending("values");
        return std::nullopt;
      }
      // Nearest f32; beyond its range an infinity, which renders as no data.
      v.list_.push_back(static_cast<float>(d));
    }
    return v;
  }
  // This is reached by every type not accepted above, including numpy arrays and memoryviews.
  const std::string name = arg::type_name(o);
  PyErr_Format(PyExc_TypeError, kValuesType, name.c_str());
  return std::nullopt;
}

namespace {

// This is the error for a byte form whose length is not a multiple of 4.
PyObject* values_length_error() { return errors::value_error("values must contain complete little-endian f32 values"); }

// An integer 0..255.
std::optional<std::uint8_t> u8(PyObject* o, const char* name) {
  // The value is read as a 64-bit unsigned integer first, then narrowed. 255 passes; 256 raises
  // `OverflowError` with the argument's name.
  auto v = arg::u64(o, name);
  if (!v) return std::nullopt;
  if (*v > 255) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*v);
}

// None or omitted: no value. False with the Python error set on failure.
bool opt_f64(PyObject* o, const char* name, std::optional<double>& out) {
  // `out` is cleared first, so None and omission both leave it empty.
  out.reset();
  if (!o || o == Py_None) return true;
  auto v = arg::f64(o, name);
  if (!v) return false;
  out = *v;
  return true;
}

// `colors`: a sequence (not a str) of sequences of exactly three integers 0..255.
std::optional<std::vector<cm::Rgb>> colors_arg(PyObject* o) {
  constexpr const char* kName = "colors";
  // A str passes `PySequence_Check`, so it is refused by name first. The same test runs on the
  // outer object and on each triple.
  auto as_sequence = [&](PyObject* s) -> bool {
    if (PyUnicode_Check(s)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", kName);
      return false;
    }
    if (!PySequence_Check(s)) {
      arg::set_conversion_error(s, kName, "PySequence");
      return false;
    }
    return true;
  };
  if (!as_sequence(o)) return std::nullopt;
  // The container is held while items are fetched, since fetching may run Python code.
  const Ref container = Ref::borrow(o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    arg::prefix_pending(kName);
    return std::nullopt;
  }
  std::vector<cm::Rgb> out;
  out.reserve(arg::reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Ref item(PySequence_GetItem(o, i));
    if (!item) {
      arg::prefix_pending(kName);
      return std::nullopt;
    }
    if (!as_sequence(item.get())) return std::nullopt;
    const Py_ssize_t k = PySequence_Size(item.get());
    if (k < 0) {
      arg::prefix_pending(kName);
      return std::nullopt;
    }
    // Each entry must have exactly three channels: `(1, 2, 3, 4)` raises "got 4" and `(1, 2)`
    // raises "got 2".
    if (k != 3) {
      PyErr_Format(PyExc_ValueError, "argument '%s': expected a sequence of length 3 (got %zd)", kName, k);
      return std::nullopt;
    }
    cm::Rgb rgb{};
    for (Py_ssize_t c = 0; c < 3; ++c) {
      const Ref channel(PySequence_GetItem(item.get(), c));
      if (!channel) {
        arg::prefix_pending(kName);
        return std::nullopt;
      }
      auto b = u8(channel.get(), kName);
      if (!b) return std::nullopt;
      rgb[static_cast<std::size_t>(c)] = *b;
    }
    out.push_back(rgb);
  }
  return out;
}

// `bad`: a tuple of exactly four integers 0..255.
std::optional<cm::Rgba> bad_arg(PyObject* o) {
  constexpr const char* kName = "bad";
  // Only a real tuple is accepted, not a list.
  if (!PyTuple_Check(o)) {
    arg::set_conversion_error(o, kName, "PyTuple");
    return std::nullopt;
  }
  const Ref held = Ref::borrow(o);
  const Py_ssize_t n = PyTuple_Size(o);
  // This message carries no argument name, unlike the other errors in this parser.
  if (n != 4) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 4, but got tuple of length %zd", n);
    return std::nullopt;
  }
  cm::Rgba out{};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    const Ref item = sequence_item(o, i, false);
    if (!item) return std::nullopt;
    auto b = u8(item.get(), kName);
    if (!b) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *b;
  }
  return out;
}

// `max_long_axis_px`: omitted means 960; None or 0 mean no cap.
bool cap_arg(PyObject* o, std::optional<std::uint32_t>& out) {
  // Three cases: omitted gives 960, None leaves the cap empty, and an explicit 0 also leaves it
  // empty. Any other value becomes the cap, for example 500.
  out.reset();
  if (!o) {
    out = 960;
    return true;
  }
  if (o == Py_None) return true;
  auto v = arg::u32(o, "max_long_axis_px");
  if (!v) return false;
  if (*v != 0) out = *v;
  return true;
}

// width × height, saturating.
std::uint64_t cells_of(std::uint64_t w, std::uint64_t h) {
  // On overflow the result is `UINT64_MAX`. That never matches a real cell count, so an oversized
  // width × height fails the length check rather than wrapping to a small product.
  std::uint64_t p;
  return __builtin_mul_overflow(w, h, &p) ? UINT64_MAX : p;
}

PyObject* png_bytes(const ql_raster::encode::PieceBuffer& png) {
  // The `bytes` object is created at its final size and the encoder's pieces are copied straight
  // into it.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(png.size()));
  if (!out) return errors::pending_or_system_error();
  png.copy_to(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out)));
  return out;
}

// Both entry points share the registry's wording for a length mismatch.
std::string grid_length_text(std::uint64_t values, std::uint64_t cells) {
  return rl::RegistryError::grid_length(values, cells).message();
}

// Every argument is parsed before the grid is decoded, so a bad later argument is reported ahead
// of a length fault. The interpreter lock is held throughout.
PyObject* py_grid_to_png(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"values", "width", "height", "vmin", "vmax", "colors", "alpha", "bad",
                                 "max_long_axis_px", "reverse_rows", nullptr};
  PyObject *values_obj, *width_obj, *height_obj, *vmin_obj = nullptr, *vmax_obj = nullptr, *colors_obj = nullptr,
                                                 *alpha_obj = nullptr, *bad_obj = nullptr, *cap_obj = nullptr,
                                                 *reverse_obj = nullptr;
  // `values`, `width` and `height` are required; the other seven parameters may be omitted.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|OOOOOOO:grid_to_png", const_cast<char**>(kwlist), &values_obj,
                                   &width_obj, &height_obj, &vmin_obj, &vmax_obj, &colors_obj, &alpha_obj, &bad_obj,
                                   &cap_obj, &reverse_obj))
    return nullptr;
  auto values = Values::read(values_obj);
  if (!values) return nullptr;
  auto width = arg::u64(width_obj, "width");
  if (!width) return nullptr;
  auto height = arg::u64(height_obj, "height");
  if (!height) return nullptr;
  std::optional<double> vmin, vmax;
  // The check short-circuits: `vmax` is not parsed when `vmin` already failed.
  if (!opt_f64(vmin_obj, "vmin", vmin) || !opt_f64(vmax_obj, "vmax", vmax)) return nullptr;
  std::optional<std::vector<cm::Rgb>> colors;
  if (colors_obj && colors_obj != Py_None) {
    colors = colors_arg(colors_obj);
    if (!colors) return nullptr;
  }
  std::uint8_t alpha = 255;
  if (alpha_obj && alpha_obj != Py_None) {
    auto a = u8(alpha_obj, "alpha");
    if (!a) return nullptr;
    alpha = *a;
  }
  cm::Rgba bad{255, 255, 255, 255};
  if (bad_obj && bad_obj != Py_None) {
    auto b = bad_arg(bad_obj);
    if (!b) return nullptr;
    bad = *b;
  }
  std::optional<std::uint32_t> cap;
  if (!cap_arg(cap_obj, cap)) return nullptr;
  bool reverse = false;
  if (reverse_obj && reverse_obj != Py_None) {
    auto r = arg::boolean(reverse_obj, "reverse_rows");
    if (!r) return nullptr;
    reverse = *r;
  }

  auto cells = values->decode();
  if (!cells) return values_length_error();
  // For example, width 3 and height 2 expect 6 cells, which is 24 bytes or six numbers.
  const std::uint64_t expected = cells_of(*width, *height);
  if (cells->size() != expected) return errors::value_error(grid_length_text(cells->size(), expected));
  // A one-sided range is refused before any colour or range work starts.
  if (vmin.has_value() != vmax.has_value())
    return errors::value_error("grid_to_png: supply both vmin and vmax, or neither (for auto range)");
  // Without `colors` the default map keeps its own alpha and no-data colour.
  cm::Colormap map = cm::magma_r();
  if (colors) {
    if (colors->size() != 256)
      return errors::value_error("colors must have exactly 256 entries, got " + std::to_string(colors->size()));
    // Here `bad` and `alpha` take effect; they are used only on this path.
    map = cm::continuous(colors->data(), colors->size(), bad, alpha);
  }
  double lo, hi;
  if (vmin) {
    lo = *vmin;
    hi = *vmax;
  } else {
    // With no explicit range, the grid's finite extremes set it. A grid with no finite cell cannot
    // be auto-ranged and raises.
    auto ext = ql_raster::render::finite_extremes(*cells);
    if (!ext) return errors::value_error(ql_raster::encode::EncodeError::auto_range_no_data().message());
    lo = ext->first;
    hi = ext->second;
  }
  auto png = ql_raster::render::draw(*cells, *width, *height, map, lo, hi, cap, reverse);
  if (!png) return errors::value_error(png.error().message());
  return png_bytes(*png);
}

// The length of the maximal ill-formed part of a UTF-8 sequence at p (at least 1), or 0 when a
// well-formed character starts there.
std::size_t ill_formed_length(const unsigned char* p, std::size_t left) {
  // ASCII is well formed at once. Lead bytes C0, C1, F5–FF and stray continuation bytes 80–BF fall
  // to the last branch and count 1.
  const unsigned c = p[0];
  if (c < 0x80) return 0;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // Narrowing the second byte's range excludes overlong forms after E0 and F0, surrogates after
    // ED, and code points above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    // A sequence cut off by the end of the input counts the bytes present; for example, a trailing
    // `E2 82` returns 2.
    if (k >= left) return k;
    const unsigned b = p[k];
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The count is the number of bytes accepted before the bad one. For `E2 82 41`, 82 passes and
    // 41 fails at k = 2, so the result is 2.
    if (b < l || b > h) return k;
  }
  return 0;
}

// "invalid utf-8 sequence of {n} bytes from index {i}" for the first fault; none when valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // The reported index is a byte offset. A lone trailing `C3` after "a" gives "sequence of 1
    // bytes from index 1".
    const std::size_t bad = ill_formed_length(p + i, n - i);
    if (bad) {
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    const unsigned c = p[i];
    // A lead already checked well formed is skipped by the length it implies.
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }
  return std::nullopt;
}

// Arguments, the UTF-8 check and the byte-length check all run with the lock held. Only parsing
// the entry, resolving the scheme, checking the length and drawing run without it.
PyObject* py_render_grid_registry(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"values", "width", "height", "config_json", "reverse_rows", "max_long_axis_px",
                                 nullptr};
  PyObject *values_obj, *width_obj, *height_obj, *config_obj, *reverse_obj = nullptr, *cap_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OO:render_grid_registry", const_cast<char**>(kwlist), &values_obj,
                                   &width_obj, &height_obj, &config_obj, &reverse_obj, &cap_obj))
    return nullptr;
  auto values = Values::read(values_obj);
  if (!values) return nullptr;
  auto width = arg::u64(width_obj, "width");
  if (!width) return nullptr;
  auto height = arg::u64(height_obj, "height");
  if (!height) return nullptr;
  auto config = json_arg::json_arg(config_obj);
  if (!config) return nullptr;
  bool reverse = false;
  if (reverse_obj && reverse_obj != Py_None) {
    auto r = arg::boolean(reverse_obj, "reverse_rows");
    if (!r) return nullptr;
    reverse = *r;
  }
  std::optional<std::uint32_t> cap;
  if (!cap_arg(cap_obj, cap)) return nullptr;

  // The config text is validated while the lock is still held, so its fault reaches Python before
  // any work is released.
  if (auto fault = utf8_fault(config->view())) return errors::value_error("config_json bytes are not UTF-8: " + *fault);
  auto cells = values->decode();
  if (!cells) return values_length_error();

  // The result is declared outside the block, so it outlives `released`; it is read only after the
  // block ends.
  std::expected<ql_raster::encode::PieceBuffer, rl::RegistryError> png;
  {
    GilReleased released;
    png = [&]() -> std::expected<ql_raster::encode::PieceBuffer, rl::RegistryError> {
      auto parsed = ql_raster::registry_cmap::RegistryConfig::parse(config->view());
      if (!parsed) return std::unexpected(parsed.error());
      // The scheme is resolved before the length check, so a bad entry is reported ahead of a
      // length mismatch.
      auto scheme = rl::registry_colormap(*parsed, *cells);
      if (!scheme) return std::unexpected(scheme.error());
      const std::uint64_t expected = cells_of(*width, *height);
      if (cells->size() != expected) return std::unexpected(rl::RegistryError::grid_length(cells->size(), expected));
      auto drawn = ql_raster::render::draw(*cells, *width, *height, scheme->map, scheme->vmin, scheme->vmax, cap,
                                           reverse);
      // Encoding faults are wrapped as registry errors, so the lambda returns a single error type.
      if (!drawn) return std::unexpected(rl::RegistryError::encoding(drawn.error()));
      return std::move(*drawn);
    }();
  }
  // Every failure inside the released block surfaces here as `ValueError` carrying its message.
  if (!png) return errors::value_error(png.error().message());
  return png_bytes(*png);
}

// The wind-comfort classes in table order, with their ordinals.
struct WindClass {
  std::string_view label;
  // Each ordinal is the numeric value a categorical scheme colours for that label.
  float ordinal;
};
// "S" and "S15" share ordinal 5. Lookups scan in table order and take the first match.
constexpr WindClass kWindClasses[] = {{"A", 0.0f}, {"B", 1.0f},   {"C", 2.0f},   {"D", 3.0f},
                                      {"E", 4.0f}, {"S", 5.0f},   {"S15", 5.0f}, {"S20", 6.0f}};

PyObject* py_wind_class_ordinals(PyObject*, PyObject*) {
  std::string text = "{";
  for (const WindClass& c : kWindClasses) {
    // A comma goes before every entry except the first, which is the only time the text is still
    // just "{".
    if (text.size() > 1) text += ',';
    text += '"';
    text += c.label;
    text += "\":";
    text += std::to_string(static_cast<int>(c.ordinal));
    text += ".0";
  }
  text += '}';
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The label must match exactly; an unknown label returns None, not an error.
PyObject* py_wind_class_ordinal(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"label", nullptr};
  PyObject* label_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:wind_class_ordinal", const_cast<char**>(kwlist), &label_obj))
    return nullptr;
  auto label = arg::str(label_obj, "label");
  if (!label) return nullptr;
  for (const WindClass& c : kWindClasses)
    if (c.label == *label) return PyFloat_FromDouble(c.ordinal);
  Py_RETURN_NONE;
}

}  // namespace

}  // namespace quenlor_core::raster

// The "--" line after the signature is the CPython docstring convention that exposes it as
// `__text_signature__`.
QL_PY_FUNCTION(grid_to_png, quenlor_core::raster::py_grid_to_png,
               "grid_to_png(values, width, height, vmin=None, vmax=None, colors=None, alpha=255, "
               "bad=(255, 255, 255, 255), max_long_axis_px=960, reverse_rows=False)\n--\n\n"
               "A row-major f32 grid (bytes, bytearray, or a list or tuple of numbers; NaN and infinities are no\n"
               "data) as a PNG image: coloured with magma_r or a 256-entry table over (vmin, vmax) or the grid's\n"
               "finite extremes, the long side capped by nearest-neighbour sampling, row 0 at the top.");
// Unlike `grid_to_png`, this function has no `colors`, `alpha`, `bad` or `vmin`/`vmax` parameters;
// the registry entry supplies all of them.
QL_PY_FUNCTION(render_grid_registry, quenlor_core::raster::py_render_grid_registry,
               "render_grid_registry(values, width, height, config_json, reverse_rows=False, max_long_axis_px=960)\n"
               "--\n\n"
               "A row-major f32 grid as a PNG image coloured by one resolved registry colour scheme (a\n"
               "visualConfigurations entry as str or bytes): binned labels, binned numeric steps or a linear\n"
               "256-entry table; alpha 200, no data transparent. The interpreter lock is released meanwhile.");
// This takes no arguments and returns a str, not a dict.
QL_PY_FUNCTION_NOARGS(wind_class_ordinals, quenlor_core::raster::py_wind_class_ordinals,
                      "wind_class_ordinals()\n--\n\n"
                      "The wind-comfort class table as compact JSON: labels in table order with their ordinals.");
// The result is a float, for example 6.0 for "S20".
QL_PY_FUNCTION(wind_class_ordinal, quenlor_core::raster::py_wind_class_ordinal,
               "wind_class_ordinal(label)\n--\n\n"
               "The ordinal of a wind-comfort class label (exact, case-sensitive), or None.");
