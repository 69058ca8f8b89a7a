// Downloaded surface results: `decode_surface_archive` opens the archive and decodes its JSON
// document or surface frame into byte columns; `encode_surface_archive` rewrites it as a
// schema-2 surface frame. Inflating, decoding and writing run without the interpreter lock;
// each column is handed to Python and freed before the next is built.
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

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

// A new bytes object of n bytes filled by fill(char*), or nullptr.
template <class Fill>
PyObject* filled_bytes(std::size_t n, Fill&& fill) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!out) return nullptr;
  if (n) fill(PyBytes_AsString(out));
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
    const std::size_t c = d.values.size();
    PyObject* values = filled_bytes(c * sizeof(double), [&](char* p) {
      GilReleased released;
      d.values.write_f64(0, c, reinterpret_cast<double*>(p));
    });
    d.values = {};
    ok = set_item(out, "values", values);
  }
  ok = ok && set_item(out, "value_offsets", take_column(d.value_offsets));
  if (ok) {
    PyObject* areas = filled_bytes(d.cell_area.size() * sizeof(double), [&](char* p) {
      auto* out_values = reinterpret_cast<double*>(p);
      for (std::size_t i = 0; i < d.cell_area.size(); ++i) out_values[i] = static_cast<double>(d.cell_area[i]);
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

// The keyword-only limits, each required, checked in order.
bool limit(PyObject* o, const char* name, std::optional<std::uint64_t>* u64, std::optional<std::uint32_t>* u32) {
  if (!o) {
    PyErr_Format(PyExc_TypeError, "decode_surface_archive() missing required keyword-only argument: '%s'", name);
    return false;
  }
  if (u64) {
    *u64 = arg::u64(o, name);
    return u64->has_value();
  }
  *u32 = arg::u32(o, name);
  return u32->has_value();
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
  std::optional<std::uint64_t> total, cells, tris;
  std::optional<std::uint32_t> meta;
  if (!limit(total_obj, "max_total_bytes", &total, nullptr) || !limit(meta_obj, "max_metadata_bytes", nullptr, &meta) ||
      !limit(cells_obj, "max_cells", &cells, nullptr) || !limit(tris_obj, "max_triangle_values", &tris, nullptr))
    return nullptr;
  const sa::SurfaceDecodeLimits limits{*total, *meta, *cells, *tris};

  std::optional<sa::SurfaceArchiveOutcome> outcome;
  std::string error;
  {
    GilReleased released;
    auto content = ra::inflate_archive(*archive);
    if (!content) {
      error = sa::SurfaceArchiveError::archive(std::move(content.error())).message();
    } else {
      auto decoded = sa::decode_surface_document(content->view(), limits);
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
  static const char* kwlist[] = {"archive", nullptr};
  PyObject* archive_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:encode_surface_archive", const_cast<char**>(kwlist), &archive_obj))
    return nullptr;
  auto archive = arg::bytes(archive_obj, "archive");
  if (!archive) return nullptr;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint8_t> frame;
  std::string error;
  {
    GilReleased released;
    auto content = ra::inflate_archive(*archive);
    if (!content) {
      error = sa::SurfaceArchiveError::archive(std::move(content.error())).message();
    } else {
      auto decoded = sa::decode_surface_document(content->view(), {kMax, 0xFFFFFFFFU, kMax, kMax});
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
               "encode_surface_archive(archive)\n--\n\n"
               "The schema-2 surface frame of the surface result held in a downloaded archive.");
