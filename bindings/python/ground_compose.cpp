// The ground-material layers of one tile from its roads and map areas. Arguments are converted
// with the lock held (the documents last); reading, composing and writing run without it.
#include <optional>
#include <string>
#include <utility>

#include "ground_layers_result.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/ground/ground.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;

namespace json = ql_base::json;

// The presence of pieces marks success. When pieces is empty, error holds the message to raise.
struct Outcome {
  std::string error;
  std::optional<json::PlainPieces> pieces;
};

// All five arguments are required. Conversion follows this order: the roads document, the map-area
// document, origin longitude, origin latitude, then a bbox of exactly four floats.
PyObject* py_ground_materials_compose(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"roads_fc", "overture_fc", "origin_lon", "origin_lat", "bbox", nullptr};
  PyObject *roads_obj = nullptr, *overture_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *bbox_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:ground_materials_compose", const_cast<char**>(kwlist), &roads_obj,
                                   &overture_obj, &lon_obj, &lat_obj, &bbox_obj))
    return nullptr;
  auto roads = quenlor_core::json_arg::json_arg(roads_obj);
  if (!roads) return nullptr;
  auto overture = quenlor_core::json_arg::json_arg(overture_obj);
  if (!overture) return nullptr;
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return nullptr;
  auto box = arg::f64_fixed(bbox_obj, "bbox", 4);
  if (!box) return nullptr;
  // Per the docstring, the box is ordered min_lon, min_lat, max_lon, max_lat.
  const ql_geodata::ground::Box b{(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
  Outcome out = quenlor_core::without_gil([&]() -> Outcome {
    // compose_text's steps, with the text made in pieces on the pool and placed straight into the
    // result, and the trees let go of on the pool.
    auto roads_doc = json::parse(roads->view());
    // Roads are parsed before map areas, so a syntax error in roads is the one reported when both
    // documents are bad.
    if (!roads_doc) return {roads_doc.error().message(), std::nullopt};
    auto overture_doc = json::parse(overture->view());
    if (!overture_doc) return {overture_doc.error().message(), std::nullopt};
    auto document = ql_geodata::ground::compose(*roads_doc, *overture_doc, *lon, *lat, b);
    // The input trees are released on the pool whether or not compose succeeded. Only an object at
    // the top level is handed over, since drop_in_parallel takes an Object.
    for (json::Value* spent : {&*roads_doc, &*overture_doc})
      if (spent->is_object()) quenlor_core::ground_layers_result::drop_in_parallel(spent->as_object());
    if (!document) return {document.error().message(), std::nullopt};
    // The text pieces are made from the finished tree first. Only after that is the tree itself
    // released on the pool.
    Outcome o{{}, json::PlainPieces(*document)};
    quenlor_core::ground_layers_result::drop_in_parallel(document->as_object());
    return o;
  });
  // A failure message is raised through area_merge::error once the lock is held again.
  if (!out.pieces) return quenlor_core::area_merge::error(out.error);
  // The pieces are moved into placed, which writes them into a new bytes object with the lock
  // released.
  return quenlor_core::ground_layers_result::placed(std::move(*out.pieces));
}

}  // namespace

// The docstring states that the result is bytes of five named layers. The code shown here passes
// on whatever layers compose produced.
QL_PY_FUNCTION(ground_materials_compose, py_ground_materials_compose,
               "ground_materials_compose(roads_fc, overture_fc, origin_lon, origin_lat, bbox)\n--\n\n"
               "The five ground-material layers of one tile (asphalt, concrete, water, soil, vegetation)\n"
               "as JSON bytes: roads buffered by their highway class in the area's frame at the origin,\n"
               "map areas clipped to bbox [min_lon, min_lat, max_lon, max_lat] and classified, and soil\n"
               "and vegetation cut back under streets and water.");
