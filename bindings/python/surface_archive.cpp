// Downloaded surface results: `decode_surface_archive` opens the archive and decodes its JSON
// document or surface frame into byte columns; `encode_surface_archive` rewrites it as a
// schema-2 surface frame. Inflating, decoding and writing run without the interpreter lock;
// each column is handed to Python and freed before the next is built.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace sa = ql_geo::surface_archive;
namespace ra = ql_geo::result_archive;
using namespace quenlor_core;

// A new bytes object of `cells` doubles, cells [b, e) written by fill(b, e, out + b) with the
// lock released: a large one mapped up front in large pages and filled in pieces on the pool
// (fresh pages are most of what writing a column costs). Null with the error set on failure.
template <class Fill>
PyObject* f64_bytes(std::size_t cells, Fill&& fill) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * sizeof(double)));
  if (!out) return nullptr;
  if (cells == 0) return out;
  auto* values = reinterpret_cast<double*>(PyBytes_AsString(out));
  GilReleased released;
  constexpr std::size_t kPiece = std::size_t{1} << 15;
  if (cells < 4 * kPiece) {
    fill(std::size_t{0}, cells, values);
    return out;
  }
  ql_base::parallel::prefault(values, cells * sizeof(double));
  ql_base::parallel::for_each_index((cells + kPiece - 1) / kPiece, [&](std::size_t k) {
    const std::size_t b = k * kPiece;
    const std::size_t e = std::min(cells, b + kPiece);
    fill(b, e, values + b);
  });
  return out;
}

template <class T>
PyObject* take_column(std::vector<T>& v) {
  PyObject* out = owned_bytes::bytes(v.data(), v.size() * sizeof(T));
  v = {};
  return out;
}

PyObject* triangles_dict(std::optional<sa::DecodedTriangles>& t) {
  if (!t) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  bool ok = set_item(out, "values", take_column(t->values));
  ok = ok && set_item(out, "offsets", take_column(t->offsets));
  ok = ok && set_item(out, "mask", take_column(t->mask));
  t.reset();
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* surface_dict(sa::SurfaceJobDecode& d) {
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  bool ok = set_item(out, "route", PyUnicode_FromString("surface"));
  if (ok) {
    ok = set_item(out, "root_json", owned_bytes::bytes(d.root_json.data(), d.root_json.size()));
    d.root_json = {};
  }
  if (ok) {
    const std::string fields = d.fields_json();
    d.stored_fields_json.reset();
    ok = set_item(out, "fields_json", owned_bytes::bytes(fields.data(), fields.size()));
  }
  ok = ok && set_item(out, "cell_area_state", take_column(d.cell_area_state));
  ok = ok && set_item(out, "cell_tris_state", take_column(d.cell_tris_state));
  if (ok) {
    // Physical values written straight into the bytes object.
    PyObject* values = f64_bytes(d.values.size(), [&](std::size_t b, std::size_t e, double* to) {
      d.values.write_f64(b, e, to);
    });
    d.values = {};
    ok = set_item(out, "values", values);
  }
  ok = ok && set_item(out, "value_offsets", take_column(d.value_offsets));
  if (ok) {
    PyObject* areas = f64_bytes(d.cell_area.size(), [&](std::size_t b, std::size_t e, double* to) {
      for (std::size_t i = b; i < e; ++i) *to++ = static_cast<double>(d.cell_area[i]);
    });
    d.cell_area = {};
    ok = set_item(out, "cell_area", areas);
  }
  ok = ok && set_item(out, "triangles", triangles_dict(d.triangles));
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// One keyword-only limit, checked in order. Decode requires each; encode takes an absent one
// (or None) at `fallback`, the largest value of its type.
template <class T>
bool limit(PyObject* o, const char* name, std::optional<T>& out, std::optional<T> fallback = std::nullopt) {
  if (!o || (fallback && o == Py_None)) {
    if (fallback) {
      out = fallback;
      return true;
    }
    PyErr_Format(PyExc_TypeError, "decode_surface_archive() missing required keyword-only argument: '%s'", name);
    return false;
  }
  if constexpr (std::is_same_v<T, std::uint64_t>) out = arg::u64(o, name);
  else out = arg::u32(o, name);
  return out.has_value();
}

// The four limits from their objects (any of them null), in the order the caller sees them checked.
std::optional<sa::SurfaceDecodeLimits> limits_from(PyObject* total_obj, PyObject* meta_obj, PyObject* cells_obj,
                                                   PyObject* tris_obj, bool required) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const auto wide = required ? std::nullopt : std::optional<std::uint64_t>(kMax64);
  const auto narrow = required ? std::nullopt : std::optional<std::uint32_t>(kMax32);
  std::optional<std::uint64_t> total, cells, tris;
  std::optional<std::uint32_t> meta;
  if (!limit(total_obj, "max_total_bytes", total, wide) || !limit(meta_obj, "max_metadata_bytes", meta, narrow) ||
      !limit(cells_obj, "max_cells", cells, wide) || !limit(tris_obj, "max_triangle_values", tris, wide))
    return std::nullopt;
  return sa::SurfaceDecodeLimits{*total, *meta, *cells, *tris};
}

PyObject* py_decode_surface_archive(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"archive", "max_total_bytes", "max_metadata_bytes", "max_cells",
                                 "max_triangle_values", nullptr};
  PyObject *archive_obj = nullptr, *total_obj = nullptr, *meta_obj = nullptr, *cells_obj = nullptr,
           *tris_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OOOO:decode_surface_archive", const_cast<char**>(kwlist),
                                   &archive_obj, &total_obj, &meta_obj, &cells_obj, &tris_obj))
    return nullptr;
  auto archive = arg::bytes(archive_obj, "archive");
  if (!archive) return nullptr;
  const auto limits = limits_from(total_obj, meta_obj, cells_obj, tris_obj, true);
  if (!limits) return nullptr;

  std::optional<sa::SurfaceArchiveOutcome> outcome;
  std::string error;
  {
    GilReleased released;
    // Only what can matter to the answer is kept of the inflated document.
    const ra::ContentNeed need = sa::content_need(*limits);
    auto content = ra::inflate_archive(*archive, &need);
    if (!content) {
      error = sa::SurfaceArchiveError::archive(std::move(content.error())).message();
    } else {
      auto decoded = sa::decode_surface_content(*content, *limits);
      *content = ra::Content();  // the document is freed before any column reaches Python
      if (decoded) outcome = std::move(*decoded);
      else error = decoded.error().message();
    }
  }
  if (!outcome) return errors::value_error(error);
  if (std::holds_alternative<sa::NotSurface>(*outcome)) {
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    if (!set_item(out, "route", PyUnicode_FromString("not-surface"))) {
      Py_DECREF(out);
      return nullptr;
    }
    return out;
  }
  return surface_dict(std::get<sa::SurfaceJobDecode>(*outcome));
}

PyObject* py_encode_surface_archive(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"archive", "max_total_bytes", "max_metadata_bytes", "max_cells",
                                 "max_triangle_values", nullptr};
  PyObject *archive_obj = nullptr, *total_obj = nullptr, *meta_obj = nullptr, *cells_obj = nullptr,
           *tris_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OOOO:encode_surface_archive", const_cast<char**>(kwlist),
                                   &archive_obj, &total_obj, &meta_obj, &cells_obj, &tris_obj))
    return nullptr;
  auto archive = arg::bytes(archive_obj, "archive");
  if (!archive) return nullptr;
  // Without limits only the archive's inflation cap binds; with decode's limits a frame is held
  // to them as decode holds it. A JSON document is read whole either way: the archive's
  // inflation cap bounds its text.
  const auto limits = limits_from(total_obj, meta_obj, cells_obj, tris_obj, false);
  if (!limits) return nullptr;
  std::vector<std::uint8_t> frame;
  std::string error;
  {
    GilReleased released;
    const ra::ContentNeed need = sa::content_need(*limits);
    auto content = ra::inflate_archive(*archive, &need);
    if (!content) {
      error = sa::SurfaceArchiveError::archive(std::move(content.error())).message();
    } else {
      auto decoded = sa::decode_surface_content(*content, *limits);
      *content = ra::Content();
      if (!decoded) {
        error = decoded.error().message();
      } else if (std::holds_alternative<sa::NotSurface>(*decoded)) {
        error = "the archive holds no surface result";
      } else {
        auto written = ql_geo::surface_archive_encode::encode_surface_frame(
            std::get<sa::SurfaceJobDecode>(std::move(*decoded)));
        if (written) frame = std::move(*written);
        else error = written.error().message();
      }
    }
  }
  if (!error.empty()) return errors::value_error(error);
  PyObject* out = owned_bytes::bytes(frame.data(), frame.size());
  return out;
}

}  // namespace

QL_PY_FUNCTION(decode_surface_archive, py_decode_surface_archive,
               "decode_surface_archive(archive, *, max_total_bytes, max_metadata_bytes, max_cells, max_triangle_values)\n"
               "--\n\n"
               "Decode a downloaded surface result archive (JSON document or surface frame) into byte columns;\n"
               "{\"route\": \"not-surface\"} for a result of another shape. The limits bind frames only.");
QL_PY_FUNCTION(encode_surface_archive, py_encode_surface_archive,
               "encode_surface_archive(archive, *, max_total_bytes=None, max_metadata_bytes=None, max_cells=None, "
               "max_triangle_values=None)\n--\n\n"
               "The schema-2 surface frame of the surface result held in a downloaded archive. The optional\n"
               "limits are decode_surface_archive's and bind frames alike; an absent (or None) one does not bind.");
