// Map and city data normalised for the simulation: building footprints normalised and extruded.
// Arguments are converted with the lock held (in signature order, numbers before the document);
// reading, the kernel and writing run without it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ql_geo/extrude/extrude.hpp"
#include "ql_geodata/buildings/buildings.hpp"
#include "ql_geodata/buildings/tiles/tiles.hpp"
#include "ql_geodata/tiles/tiles.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;

// The written document, or the message of the failure.
struct Outcome {
  std::string text;
  bool ok = false;
};

PyObject* finish(Outcome out) {
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

PyObject* py_buildings_normalize(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", "source", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:buildings_normalize", const_cast<char**>(kwlist), &fc_obj,
                                   &source_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  return finish(quenlor_core::without_gil([&]() -> Outcome {
    auto out = ql_geodata::buildings::normalize_text(document->view(), *source);
    if (!out) return {std::move(out.error()), false};
    return {std::move(*out), true};
  }));
}

// Both extrusion functions: the three numbers converted in order, then the document.
PyObject* extrude(PyObject* args, PyObject* kw, const char* format, bool with_attributes) {
  static const char* kwlist[] = {"fc", "origin_lon", "origin_lat", "default_height", nullptr};
  PyObject *fc_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *height_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &fc_obj, &lon_obj, &lat_obj,
                                   &height_obj))
    return nullptr;
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return nullptr;
  auto height = arg::f64(height_obj, "default_height");
  if (!height) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  return finish(quenlor_core::without_gil([&]() -> Outcome {
    auto out = ql_geo::extrude::extrude_text(document->view(), *lon, *lat, *height, with_attributes);
    if (!out) return {std::move(out.error()), false};
    return {std::move(*out), true};
  }));
}

PyObject* py_extrude_footprints_to_dotbim(PyObject*, PyObject* args, PyObject* kw) {
  return extrude(args, kw, "OOOO:extrude_footprints_to_dotbim", false);
}

PyObject* py_extrude_footprints_with_attributes(PyObject*, PyObject* args, PyObject* kw) {
  return extrude(args, kw, "OOOO:extrude_footprints_with_attributes", true);
}

// Both tiled functions: source, default_height, then the two documents; the footprint document is
// read before the tile list, each failure naming its argument.
PyObject* assign_and_extrude(PyObject* args, PyObject* kw, const char* format, bool with_attributes) {
  static const char* kwlist[] = {"fc", "source", "tiles", "default_height", nullptr};
  PyObject *fc_obj = nullptr, *source_obj = nullptr, *tiles_obj = nullptr, *height_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(kwlist), &fc_obj, &source_obj, &tiles_obj,
                                   &height_obj))
    return nullptr;
  auto source = arg::str(source_obj, "source");
  if (!source) return nullptr;
  auto height = arg::f64(height_obj, "default_height");
  if (!height) return nullptr;
  auto fc = quenlor_core::json_arg::json_arg(fc_obj);
  if (!fc) return nullptr;
  auto tiles = quenlor_core::json_arg::json_arg(tiles_obj);
  if (!tiles) return nullptr;
  return finish(quenlor_core::without_gil([&]() -> Outcome {
    namespace bt = ql_geodata::buildings::tiles;
    auto fc_doc = ql_geodata::tiles::parse_document(fc->view(), "fc");
    if (!fc_doc) return {std::move(fc_doc.error()), false};
    auto tiles_doc = ql_geodata::tiles::parse_document(tiles->view(), "tiles");
    if (!tiles_doc) return {std::move(tiles_doc.error()), false};
    auto out = with_attributes ? bt::assign_and_extrude_with_attributes_json(std::move(*fc_doc), *source, *tiles_doc, *height)
                               : bt::assign_and_extrude_bytes(std::move(*fc_doc), *source, *tiles_doc, *height);
    if (!out) return {out.error().message(), false};
    return {std::move(*out), true};
  }));
}

PyObject* py_buildings_assign_and_extrude(PyObject*, PyObject* args, PyObject* kw) {
  return assign_and_extrude(args, kw, "OOOO:buildings_assign_and_extrude", false);
}

PyObject* py_buildings_assign_and_extrude_with_attributes(PyObject*, PyObject* args, PyObject* kw) {
  return assign_and_extrude(args, kw, "OOOO:buildings_assign_and_extrude_with_attributes", true);
}

}  // namespace

QL_PY_FUNCTION(buildings_assign_and_extrude, py_buildings_assign_and_extrude,
               "buildings_assign_and_extrude(fc, source, tiles, default_height)\n--\n\n"
               "Normalise an area's footprints once, hand each to every rectangle of `tiles` ([{id, bbox,\n"
               "chunk?}]) its envelope meets, and extrude each rectangle's footprints in its own frame\n"
               "(origin at its south-west corner): {tile id: mesh map} as JSON bytes, in list order.");

QL_PY_FUNCTION(buildings_assign_and_extrude_with_attributes, py_buildings_assign_and_extrude_with_attributes,
               "buildings_assign_and_extrude_with_attributes(fc, source, tiles, default_height)\n--\n\n"
               "As buildings_assign_and_extrude, each rectangle's value being {\"meshes\": ..., \"attributes\": ...}.");

QL_PY_FUNCTION(buildings_normalize, py_buildings_normalize,
               "buildings_normalize(fc, source)\n--\n\n"
               "Normalise a FeatureCollection of building footprints (str or bytes) from the source\n"
               "named by `source` (any non-empty label): polygon features only, each with its geometry\n"
               "and the properties height (fallback 9.0), min_height, num_floors and source_id.\n"
               "Returns the collection as JSON bytes.");

QL_PY_FUNCTION(extrude_footprints_to_dotbim, py_extrude_footprints_to_dotbim,
               "extrude_footprints_to_dotbim(fc, origin_lon, origin_lat, default_height)\n--\n\n"
               "Extrude footprint polygons into prism meshes in the local metre frame about the origin:\n"
               "{building id: {mesh_id, coordinates, indices}} as JSON bytes. Features sharing an id\n"
               "share one mesh; a footprint without a positive height takes default_height.");

QL_PY_FUNCTION(extrude_footprints_with_attributes, py_extrude_footprints_with_attributes,
               "extrude_footprints_with_attributes(fc, origin_lon, origin_lat, default_height)\n--\n\n"
               "As extrude_footprints_to_dotbim, returning {\"meshes\": ..., \"attributes\": {id: {height,\n"
               "min_height, num_floors, source_id}}} as JSON bytes.");
