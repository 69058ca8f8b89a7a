// frame_reanchor: moves a document of meshes and ground-material layers from one local metre
// frame into another. Arguments are read with the lock held; the whole rewrite, from the first
// read of the document to the finished text, runs on the calling thread without it.
#include <string>

#include "ql_geo/reanchor/stream.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;

PyObject* py_frame_reanchor(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"document", "lon0", "lat0", "lon1", "lat1", nullptr};
  PyObject *doc_obj = nullptr, *lon0_obj = nullptr, *lat0_obj = nullptr, *lon1_obj = nullptr, *lat1_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:frame_reanchor", const_cast<char**>(kwlist), &doc_obj, &lon0_obj,
                                   &lat0_obj, &lon1_obj, &lat1_obj))
    return nullptr;
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  auto lon0 = arg::f64(lon0_obj, "lon0");
  if (!lon0) return nullptr;
  auto lat0 = arg::f64(lat0_obj, "lat0");
  if (!lat0) return nullptr;
  auto lon1 = arg::f64(lon1_obj, "lon1");
  if (!lon1) return nullptr;
  auto lat1 = arg::f64(lat1_obj, "lat1");
  if (!lat1) return nullptr;

  auto out = quenlor_core::without_gil([&] {
    return ql_geo::reanchor::stream::reanchor_document(document->view(), *lon0, *lat0, *lon1, *lat1);
  });
  if (!out) return errors::value_error(out.error().text());
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace

QL_PY_FUNCTION(frame_reanchor, py_frame_reanchor,
               "frame_reanchor(document, lon0, lat0, lon1, lat1)\n--\n\n"
               "Re-anchor a JSON object of meshes and ground-material layers from the local metre\n"
               "frame about (lon0, lat0) into the frame about (lon1, lat1): x' = x * scale + dx,\n"
               "y' = y + dy, z kept. document is str or bytes; returns the rewritten document as\n"
               "UTF-8 JSON bytes. Failures raise ValueError \"{Variant}: {message}\".");
