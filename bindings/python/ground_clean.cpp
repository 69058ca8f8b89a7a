// Ground-material precedence and the ground clean, version 3, on flat ground or draped on a
// terrain mesh. Arguments are converted with the lock held, in signature order and the document
// last; reading, terrain indexing, cleaning and writing run without it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_simprep/ground_clean/ground_clean.hpp"
#include "ql_simprep/ground_precedence/ground_precedence.hpp"
#include "ground_clean_options.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace gc = ql_simprep::ground_clean;
namespace gp = ql_simprep::ground_precedence;

// The name is converted with the lock held. The rank is then looked up and returned as a Python
// int.
PyObject* py_material_rank(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"name", nullptr};
  PyObject* name_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:material_rank", const_cast<char**>(kwlist), &name_obj)) return nullptr;
  auto name = arg::str(name_obj, "name");
  if (!name) return nullptr;
  return PyLong_FromUnsignedLong(gp::material_rank(*name));
}

// Builds one Python list entry per slot of kDefaultPrecedence. A slot that holds a name becomes a
// str, and an empty slot becomes None.
PyObject* py_default_precedence(PyObject*, PyObject*) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(gp::kDefaultPrecedence.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < gp::kDefaultPrecedence.size(); ++i) {
    PyObject* item;
    // The if-initializer binds a reference to the slot, and the branch is chosen by whether that
    // optional holds a name.
    if (const auto& name = gp::kDefaultPrecedence[i]) {
      item = PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()));
      if (!item) {
        // Dropping the list also releases every item already set in it. Slots not yet filled are
        // still null, which the list's deallocation tolerates.
        Py_DECREF(list);
        return nullptr;
      }
    } else {
      // PyList_SetItem steals a reference, so None needs its own increment here.
      Py_INCREF(Py_None);
      item = Py_None;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

using quenlor_core::ground_clean_options::Area;
using quenlor_core::ground_clean_options::Options;
using quenlor_core::ground_clean_options::read_area;
using quenlor_core::ground_clean_options::read_options;

// Owned copies of the terrain arguments, made with the lock held. They outlive the unlocked clean,
// which only views them. Per the docstring, coordinates are flat x, y, z triples in the local
// metre frame.
struct Terrain {
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
  double origin_lon = 0.0;
  double origin_lat = 0.0;
};

// Text of the cleaned document, or the message of the failure.
struct Outcome {
  // On success, text holds the cleaned document; on failure, it holds the error message.
  std::string text;
  bool ok = false;
};

// Reads the layers, optionally frames a terrain mesh, cleans, then writes the result as plain
// JSON. A null terrain means flat ground.
Outcome clean(std::string_view document, const Area& area, const Options& options, const Terrain* terrain) {
  auto layers = gc::read_layers(document);
  if (!layers) return {layers.error().message(), false};
  // The mesh views the copied lists, which live for the whole call. A mesh it refuses means
  // flat ground, not an error.
  std::optional<ql_geo::terrain_sample::TerrainMesh> mesh;
  // framed is set only when the mesh was created, so a refused mesh leaves both empty and the
  // clean receives nullptr.
  std::optional<ql_simprep::ground_stamp::FramedTerrain> framed;
  if (terrain) {
    mesh = ql_geo::terrain_sample::TerrainMesh::create(terrain->coordinates, terrain->indices);
    if (mesh) framed = ql_simprep::ground_stamp::FramedTerrain::at(*mesh, terrain->origin_lon, terrain->origin_lat);
  }
  // Arguments go in this order: the site's latitude, longitude and half side, then z_step, the
  // layer object, the optional default layer and the optional terrain.
  auto cleaned = gc::clean_v3_on_terrain(area.latitude, area.longitude, area.distance, options.z_step,
                                         layers->as_object(), options.default_view(), framed ? &*framed : nullptr);
  if (!cleaned) return {cleaned.error().message(), false};
  *layers = ql_base::json::Value();  // the input tree goes before the output text is built
  // ok is set before writing, and the text is then filled in place inside the returned value.
  Outcome out{{}, true};
  ql_base::json::write_plain(out.text, *cleaned);
  return out;
}

// Runs with the lock held again once the unlocked work has returned. A failure message is raised
// as ValueError.
PyObject* finish(const Outcome& out) {
  if (!out.ok) return errors::value_error(out.text);
  return PyUnicode_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

// The first four arguments are required. default_layer and z_step may be left out, and they stay
// nullptr, which read_options treats like None.
PyObject* py_ground_clean_v3(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"layers_json", "latitude", "longitude", "distance", "default_layer", "z_step", nullptr};
  PyObject *doc_obj = nullptr, *lat_obj = nullptr, *lon_obj = nullptr, *dist_obj = nullptr, *default_obj = nullptr,
           *z_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OO:ground_clean_v3", const_cast<char**>(kwlist), &doc_obj, &lat_obj,
                                   &lon_obj, &dist_obj, &default_obj, &z_obj))
    return nullptr;
  Area area;
  // Each conversion returns as soon as it fails. A bad latitude is therefore reported before the
  // options or the document are looked at.
  if (!read_area(lat_obj, lon_obj, dist_obj, area)) return nullptr;
  Options options;
  if (!read_options(default_obj, z_obj, options)) return nullptr;
  // The document is converted last, after every scalar argument has been checked.
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;

  // Passing a null terrain selects flat ground.
  Outcome out = quenlor_core::without_gil(
      [&] { return clean(document->view(), area, options, nullptr); });
  return finish(out);
}

// This takes the same arguments as ground_clean_v3, with four terrain arguments required between
// distance and the optional trailing pair.
PyObject* py_ground_clean_v3_on_terrain(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"layers_json",      "latitude",         "longitude",     "distance",
                                 "terrain_coordinates", "terrain_indices", "frame_origin_lon", "frame_origin_lat",
                                 "default_layer",    "z_step",           nullptr};
  PyObject *doc_obj = nullptr, *lat_obj = nullptr, *lon_obj = nullptr, *dist_obj = nullptr, *coords_obj = nullptr,
           *indices_obj = nullptr, *olon_obj = nullptr, *olat_obj = nullptr, *default_obj = nullptr, *z_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOO|OO:ground_clean_v3_on_terrain", const_cast<char**>(kwlist),
                                   &doc_obj, &lat_obj, &lon_obj, &dist_obj, &coords_obj, &indices_obj, &olon_obj,
                                   &olat_obj, &default_obj, &z_obj))
    return nullptr;
  Area area;
  if (!read_area(lat_obj, lon_obj, dist_obj, area)) return nullptr;
  Terrain terrain;
  // Coordinates are converted to doubles and indices to 32-bit unsigned values. Both are moved
  // into the Terrain in this frame, so the mesh's views stay valid during the unlocked clean.
  auto coordinates = arg::f64_seq(coords_obj, "terrain_coordinates");
  if (!coordinates) return nullptr;
  terrain.coordinates = std::move(*coordinates);
  auto indices = arg::u32_seq(indices_obj, "terrain_indices");
  if (!indices) return nullptr;
  terrain.indices = std::move(*indices);
  auto origin_lon = arg::f64(olon_obj, "frame_origin_lon");
  if (!origin_lon) return nullptr;
  auto origin_lat = arg::f64(olat_obj, "frame_origin_lat");
  if (!origin_lat) return nullptr;
  terrain.origin_lon = *origin_lon;
  terrain.origin_lat = *origin_lat;
  Options options;
  if (!read_options(default_obj, z_obj, options)) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(doc_obj);
  if (!document) return nullptr;

  // The terrain is passed by address. If the mesh cannot be created, the result is the same as
  // ground_clean_v3.
  Outcome out = quenlor_core::without_gil(
      [&] { return clean(document->view(), area, options, &terrain); });
  return finish(out);
}

}  // namespace

// Registration ties each Python name to its wrapper. The docstrings spell out defaults that the
// code leaves to ground_clean_options.
QL_PY_FUNCTION(material_rank, py_material_rank,
               "material_rank(name)\n--\n\nReturn the automatic precedence rank for one material name.");
QL_PY_FUNCTION_NOARGS(default_precedence, py_default_precedence,
                      "default_precedence()\n--\n\nThe automatic ground-material order, weakest first.");
// The "asphalt" and 0.05 m defaults named in the docstring apply when read_options leaves
// default_layer empty and z_step at kDefaultZStep.
QL_PY_FUNCTION(ground_clean_v3, py_ground_clean_v3,
               "ground_clean_v3(layers_json, latitude, longitude, distance, default_layer=None, z_step=None)\n--\n\n"
               "Clean a ground-material document (str or bytes: layer name -> FeatureCollection in degrees)\n"
               "for one site: every layer cropped to the square of half side `distance` metres about\n"
               "(latitude, longitude), layers in material precedence, a backdrop of the default layer\n"
               "(\"asphalt\" when None) over the whole square, and each layer's vertices at its height\n"
               "(layer i at i * z_step, 0.05 m when None). Returns the cleaned document as str.");
QL_PY_FUNCTION(ground_clean_v3_on_terrain, py_ground_clean_v3_on_terrain,
               "ground_clean_v3_on_terrain(layers_json, latitude, longitude, distance, terrain_coordinates,\n"
               "                           terrain_indices, frame_origin_lon, frame_origin_lat,\n"
               "                           default_layer=None, z_step=None)\n--\n\n"
               "ground_clean_v3 with every height measured from a terrain mesh (flat x, y, z in the local\n"
               "metre frame about (frame_origin_lon, frame_origin_lat), and triangle indices). A mesh\n"
               "that cannot be indexed means flat ground.");
