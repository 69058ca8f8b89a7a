// Archives both ways: the one-entry "payload.json" ZIP that every JSON upload travels in, and
// the opening and routing of a downloaded result archive.
#include <string_view>
#include <utility>
#include <variant>

#include "ql_geo/result_archive/decode.hpp"
#include "ql_simprep/site_artifacts/zip.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace ra = ql_geo::result_archive;
using namespace quenlor_core;

// Returns a new reference to None, so it can be handed on exactly like a freshly created object.
PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// An empty optional becomes None.
PyObject* optional_float(const std::optional<double>& x) { return x ? PyFloat_FromDouble(*x) : none(); }

PyObject* py_zip_payload_json(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"payload", nullptr};
  PyObject* payload_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:zip_payload_json", const_cast<char**>(kwlist), &payload_obj))
    return nullptr;
  auto payload = arg::bytes(payload_obj, "payload");
  if (!payload) return nullptr;
  // The interpreter lock is released while the archive is compressed; the lambda reads payload by
  // reference, and payload stays alive until the call returns.
  auto archive = without_gil([&] { return ql_simprep::site_artifacts::zip_payload_json(*payload); });
  if (!archive) return errors::raise(archive.error());
  PyObject* out = owned_bytes::bytes(archive->data(), archive->size());
  return out;
}

// Builds {"route": "qlbf", "document": bytes}; if any step fails, the half-filled dict is dropped
// and null is returned.
PyObject* qlbf_route(ra::QlbfDocument& doc) {
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  bool ok = set_item(out, "route", PyUnicode_FromString("qlbf"));
  if (ok) {
    // The content is never resident twice: its pages go back as they are copied.
    PyObject* bytes = owned_bytes::bytes_releasing(doc.bytes.data(), doc.bytes.size());
    // Reset after the copy, so doc keeps nothing of the content while the dict is finished and
    // returned.
    doc.bytes = ra::Content();
    ok = set_item(out, "document", bytes);
  }
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// A list of str, one per legend entry in order. If an entry fails to convert, dropping the list
// also drops the strings already placed; the slots not yet set are null, which list deallocation
// skips.
PyObject* legend_list(const std::vector<std::string>& legend) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(legend.size()));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < legend.size(); ++k) {
    PyObject* s = PyUnicode_FromStringAndSize(legend[k].data(), static_cast<Py_ssize_t>(legend[k].size()));
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(k), s);  // steals s
  }
  return list;
}

// Builds the JSON-route dict with route, shape [rows, columns], min_legend, max_legend, kind,
// dtype, data and legend. ok chains the steps, so the first failure skips the rest and drops the
// dict.
PyObject* json_route(ra::JsonGridTile& tile) {
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // Read once, so kind, dtype, data and legend all follow the same alternative.
  const bool numeric = tile.is_numeric();
  bool ok = set_item(out, "route", PyUnicode_FromString("json"));
  if (ok) {
    PyObject* shape = PyList_New(2);
    PyObject* rows = shape ? PyLong_FromUnsignedLong(tile.rows) : nullptr;
    PyObject* columns = rows ? PyLong_FromUnsignedLong(tile.columns) : nullptr;
    // The two numbers go into shape only when all three objects exist. Otherwise whatever was
    // created is released, and a null shape goes to set_item, whose result decides ok.
    if (columns) {
      PyList_SetItem(shape, 0, rows);  // steal
      PyList_SetItem(shape, 1, columns);
    } else {
      Py_XDECREF(rows);
      Py_XDECREF(shape);
      shape = nullptr;
    }
    ok = set_item(out, "shape", shape);
  }
  ok = ok && set_item(out, "min_legend", optional_float(tile.min_legend));
  ok = ok && set_item(out, "max_legend", optional_float(tile.max_legend));
  ok = ok && set_item(out, "kind", PyUnicode_FromString(numeric ? "numeric" : "categorical"));
  ok = ok && set_item(out, "dtype", PyUnicode_FromString(numeric ? "f64" : "u8"));
  if (ok) {
    PyObject* data;
    if (numeric) {
      auto& column = std::get<ra::F64Column>(tile.values);
      // Little-endian host; the column is never resident twice: its pages go back as copied.
      data = owned_bytes::bytes_releasing(column.data(), column.size() * sizeof(double));
      column = {};
    } else {
      auto& codes = std::get<ra::CategoricalValues>(tile.values).codes;
      data = owned_bytes::bytes(codes.data(), codes.size());
      // The codes are copied and then emptied, so the tile does not hold them beside the new
      // bytes. The legend is left intact for the step below.
      codes = {};
    }
    ok = set_item(out, "data", data);
  }
  if (ok) {
    PyObject* legend = numeric ? none() : legend_list(std::get<ra::CategoricalValues>(tile.values).legend);
    ok = set_item(out, "legend", legend);
  }
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* py_decode_result_archive(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"archive", nullptr};
  PyObject* archive_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:decode_result_archive", const_cast<char**>(kwlist), &archive_obj))
    return nullptr;
  auto archive = arg::bytes(archive_obj, "archive");
  if (!archive) return nullptr;
  auto decoded = without_gil([&] { return ra::decode_result_archive(*archive); });
  if (!decoded) return errors::raise(decoded.error());
  // A QLBF frame goes to qlbf_route; every other result is taken as a JSON grid tile.
  if (auto* doc = std::get_if<ra::QlbfDocument>(&*decoded)) return qlbf_route(*doc);
  return json_route(std::get<ra::JsonGridTile>(*decoded));
}

}  // namespace

QL_PY_FUNCTION(zip_payload_json, py_zip_payload_json,
               "zip_payload_json(payload)\n--\n\n"
               "Wrap payload bytes into the one-entry ZIP archive \"payload.json\", deflated at level 1.");
QL_PY_FUNCTION(decode_result_archive, py_decode_result_archive,
               "decode_result_archive(archive)\n--\n\n"
               "Open a result archive (one-entry ZIP or GZIP): a QLBF frame comes back unchanged, a JSON grid\n"
               "flattened into one numeric or categorical column.");
