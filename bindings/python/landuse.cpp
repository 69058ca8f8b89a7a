// Land-use features classified into a fixed category vocabulary. The document is read, classified
// and written without the lock, the features in runs on the shared pool.
#include <expected>
#include <string>

#include "ql_geodata/landuse/landuse.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

PyObject* py_landuse_classify(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", nullptr};
  PyObject* fc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:landuse_classify", const_cast<char**>(kwlist), &fc_obj))
    return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  auto out = quenlor_core::without_gil([&] { return ql_geodata::landuse::classify_pieces(document->view()); });
  if (!out) return quenlor_core::area_merge::error(out.error());
  return quenlor_core::owned_bytes::joined(*out);
}

}  // namespace

QL_PY_FUNCTION(landuse_classify, py_landuse_classify,
               "landuse_classify(fc)\n--\n\n"
               "Classify the land-use features of a FeatureCollection (str or bytes) by their class,\n"
               "then subtype, into seventeen categories or \"other\"; features without a geometry are\n"
               "dropped. Returns {features, metadata (counts, unmapped classes)} as JSON bytes.");
