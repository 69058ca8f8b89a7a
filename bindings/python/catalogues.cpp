// Source catalogues: the city-overlay registry (box candidates, outline and point tests, all with
// the interpreter lock held, on `str` documents) and the map-data file index selection (lock
// released while the manifest is read and filtered).
#include <string>
#include <utility>
#include <vector>

#include "ql_geodata/index/index.hpp"
#include "ql_geodata/overlay/overlay.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace overlay = ql_geodata::overlay;

// The AOI box, in the west, south, east, north order the overlay and index calls take.
struct Bounds {
  double west, south, east, north;
};

// Converts the four coordinates in order. The first bad one stops the rest and returns false,
// leaving `out` untouched.
bool read_bounds(PyObject* w, PyObject* s, PyObject* e, PyObject* n, Bounds& out) {
  auto west = arg::f64(w, "west");
  if (!west) return false;
  auto south = arg::f64(s, "south");
  if (!south) return false;
  auto east = arg::f64(e, "east");
  if (!east) return false;
  auto north = arg::f64(n, "north");
  if (!north) return false;
  out = {*west, *south, *east, *north};
  return true;
}

// All five parameters are required and may be given by position or keyword. The registry text is
// read and filtered with the lock held.
PyObject* py_overlay_bbox_candidates(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"sources_json", "west", "south", "east", "north", nullptr};
  PyObject *doc_obj = nullptr, *w = nullptr, *s = nullptr, *e = nullptr, *n = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:overlay_bbox_candidates", const_cast<char**>(kwlist), &doc_obj, &w,
                                   &s, &e, &n))
    return nullptr;
  auto text = arg::str(doc_obj, "sources_json");
  if (!text) return nullptr;
  Bounds b;
  if (!read_bounds(w, s, e, n, b)) return nullptr;
  // The result is already compact JSON text and is handed back as a str. Any error text becomes a
  // ValueError on the next line.
  auto out = overlay::bbox_candidates(*text, b.west, b.south, b.east, b.north);
  if (!out) return quenlor_core::errors::value_error(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

PyObject* py_overlay_aoi_intersects_polygon(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"polygon_geojson", "west", "south", "east", "north", nullptr};
  PyObject *doc_obj = nullptr, *w = nullptr, *s = nullptr, *e = nullptr, *n = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:overlay_aoi_intersects_polygon", const_cast<char**>(kwlist),
                                   &doc_obj, &w, &s, &e, &n))
    return nullptr;
  auto text = arg::str(doc_obj, "polygon_geojson");
  if (!text) return nullptr;
  Bounds b;
  if (!read_bounds(w, s, e, n, b)) return nullptr;
  // Edges and corners count as meeting, so a box that only touches the outline yields True.
  auto out = overlay::aoi_intersects_polygon(*text, b.west, b.south, b.east, b.north);
  if (!out) return quenlor_core::errors::value_error(out.error());
  return PyBool_FromLong(*out ? 1 : 0);
}

PyObject* py_overlay_point_in_polygon(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"polygon_geojson", "lon", "lat", nullptr};
  PyObject *doc_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:overlay_point_in_polygon", const_cast<char**>(kwlist), &doc_obj,
                                   &lon_obj, &lat_obj))
    return nullptr;
  auto text = arg::str(doc_obj, "polygon_geojson");
  if (!text) return nullptr;
  auto lon = arg::f64(lon_obj, "lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "lat");
  if (!lat) return nullptr;
  // A point on any ring yields False, as does a point inside a hole.
  auto out = overlay::point_in_polygon(*text, *lon, *lat);
  if (!out) return quenlor_core::errors::value_error(out.error());
  return PyBool_FromLong(*out ? 1 : 0);
}

PyObject* py_overture_select_files(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"manifest_json", "west", "south", "east", "north", nullptr};
  PyObject *doc_obj = nullptr, *w = nullptr, *s = nullptr, *e = nullptr, *n = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:overture_select_files", const_cast<char**>(kwlist), &doc_obj, &w,
                                   &s, &e, &n))
    return nullptr;
  // The bounds are read before the document, so a bad coordinate raises before the document is
  // converted.
  Bounds b;
  if (!read_bounds(w, s, e, n, b)) return nullptr;
  // A `str` arrives as its own UTF-8; only bytes from outside need the check.
  const bool from_bytes = PyBytes_Check(doc_obj);
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  // The manifest view stays valid while the lock is released, because `document` lives until this
  // function returns.
  auto out = quenlor_core::without_gil([&] {
    return ql_geodata::index::select_files(document->view(), from_bytes, b.west, b.south, b.east, b.north);
  });
  // Failures here are raised through area_merge::error, not as a plain ValueError like the overlay
  // calls.
  if (!out) return quenlor_core::area_merge::error(out.error());
  // The list is created at its final size and each slot is filled in manifest order.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(out->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < out->size(); ++i) {
    const std::string& url = (*out)[i];
    PyObject* item = PyUnicode_FromStringAndSize(url.data(), static_cast<Py_ssize_t>(url.size()));
    if (!item) {
      // Releasing the list also frees the items already stored. Slots not yet filled are null, and
      // the list's deallocation skips them.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals the reference
  }
  return list;
}

}  // namespace

QL_PY_FUNCTION(overlay_bbox_candidates, py_overlay_bbox_candidates,
               "overlay_bbox_candidates(sources_json, west, south, east, north)\n--\n\n"
               "The cities of a sources.json registry (str) whose bbox meets the AOI box, edges included,\n"
               "as a compact JSON array str in registry order; invalid city records are skipped.");
QL_PY_FUNCTION(overlay_aoi_intersects_polygon, py_overlay_aoi_intersects_polygon,
               "overlay_aoi_intersects_polygon(polygon_geojson, west, south, east, north)\n--\n\n"
               "Whether the AOI box shares a point with a Polygon/MultiPolygon of the outline (a GeoJSON\n"
               "geometry, Feature or FeatureCollection as str); touching counts.");
QL_PY_FUNCTION(overlay_point_in_polygon, py_overlay_point_in_polygon,
               "overlay_point_in_polygon(polygon_geojson, lon, lat)\n--\n\n"
               "Whether the point lies strictly inside a polygon of the outline: inside its exterior,\n"
               "outside its holes, on no ring.");
QL_PY_FUNCTION(overture_select_files, py_overture_select_files,
               "overture_select_files(manifest_json, west, south, east, north)\n--\n\n"
               "The URLs of the index manifest's files (str or bytes document) whose bbox meets the AOI box,\n"
               "edges included, as a list of str in manifest order.");
