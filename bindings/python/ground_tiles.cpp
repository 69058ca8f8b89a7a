// Ground materials over an area: the per-rectangle layer documents, the fused compose, merge and
// clean, and the road normalisation that feeds them. Documents are parsed, composed, cleaned and
// written with the interpreter lock released.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_geodata/ground/ground.hpp"
#include "ql_geodata/ground/tiles/tiles.hpp"
#include "ql_geodata/tiles/tiles.hpp"
#include "ql_simprep/ground_clean/ground_clean.hpp"
#include "ground_clean_options.hpp"
#include "ground_layers_result.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace json = ql_base::json;
namespace gt = ql_geodata::ground::tiles;

// Result of the lock-free part of a call: `text` holds the output document when `ok` is true and
// the error message otherwise, and a default-built Outcome counts as a failure.
struct Outcome {
  std::string text;
  bool ok = false;
};

// Turns an Outcome into the Python result once the lock is held again: a failure goes to
// area_merge::error with its message and returns what that returns, and a success becomes a new
// `bytes` object copied from the text.
PyObject* finish(const Outcome& out) {
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

// The three documents of both tiled functions, parsed in argument order with their labels.
struct Documents {
  // ground_materials_compose_and_merge resets each member to an empty Value as soon as it has been
  // used, so its memory is given back before the next step.
  json::Value roads_by_tile, overture, tiles;
};

// Stops at the first document that fails, in the order roads_by_tile, overture_fc, tiles, and
// returns that parser's message, so a later bad document is never reported while an earlier one
// fails. Both callers run it inside without_gil, so it must touch no Python object.
std::expected<Documents, std::string> parse_all(std::string_view roads, std::string_view overture,
                                                std::string_view tiles) {
  Documents d;
  auto r = ql_geodata::tiles::parse_document(roads, "roads_by_tile");
  if (!r) return std::unexpected(std::move(r.error()));
  d.roads_by_tile = std::move(*r);
  auto o = ql_geodata::tiles::parse_document(overture, "overture_fc");
  if (!o) return std::unexpected(std::move(o.error()));
  d.overture = std::move(*o);
  auto t = ql_geodata::tiles::parse_document(tiles, "tiles");
  if (!t) return std::unexpected(std::move(t.error()));
  d.tiles = std::move(*t);
  return d;
}

// The five arguments both area compositions take: the three documents, then the origin.
struct ComposeArgs {
  // The JsonArg holders keep each document's text reachable through view() for the whole call, and
  // the callers read those views inside without_gil after every argument has converted.
  quenlor_core::json_arg::JsonArg roads, overture, tiles;
  double lon, lat;
};

// Converts with the lock held, in the order roads, overture, tiles, origin_lon, origin_lat. That
// is not the Python signature order, so a bad tiles argument is reported before a bad origin_lon.
// On the first failure it returns nullopt, and the caller returns null at once, leaving that
// helper's error as the exception.
std::optional<ComposeArgs> compose_args(PyObject* roads_obj, PyObject* overture_obj, PyObject* lon_obj,
                                        PyObject* lat_obj, PyObject* tiles_obj) {
  auto roads = quenlor_core::json_arg::json_arg(roads_obj);
  if (!roads) return std::nullopt;
  auto overture = quenlor_core::json_arg::json_arg(overture_obj);
  if (!overture) return std::nullopt;
  auto tiles = quenlor_core::json_arg::json_arg(tiles_obj);
  if (!tiles) return std::nullopt;
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return std::nullopt;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return std::nullopt;
  return ComposeArgs{std::move(*roads), std::move(*overture), std::move(*tiles), *lon, *lat};
}

// All five arguments are required. They convert with the lock held; parsing, composing and writing
// plain JSON run inside without_gil, and finish builds the `bytes` afterwards.
PyObject* py_ground_materials_compose_tiles(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"roads_by_tile", "overture_fc", "origin_lon", "origin_lat", "tiles", nullptr};
  PyObject *roads_obj = nullptr, *overture_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *tiles_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:ground_materials_compose_tiles", const_cast<char**>(kwlist),
                                   &roads_obj, &overture_obj, &lon_obj, &lat_obj, &tiles_obj))
    return nullptr;
  auto a = compose_args(roads_obj, overture_obj, lon_obj, lat_obj, tiles_obj);
  if (!a) return nullptr;
  // The lambda captures `a` by reference. `a` lives in this frame until without_gil returns, so
  // the document views stay valid while the lock is released.
  return finish(quenlor_core::without_gil([&]() -> Outcome {
    auto docs = parse_all(a->roads.view(), a->overture.view(), a->tiles.view());
    if (!docs) return {std::move(docs.error()), false};
    // Here the tiles document is passed as parsed JSON, whereas ground_materials_compose_and_merge
    // turns it into rectangles first.
    auto out = gt::compose_tiles_json(docs->roads_by_tile, docs->overture, docs->tiles, a->lon, a->lat);
    if (!out) return {out.error().message(), false};
    return {json::to_plain(*out), true};
  }));
}

// The first eight arguments are required. default_layer and z_step may be omitted, which leaves
// their pointers null for read_options. Every conversion, area and options included, finishes
// before the lock is released.
PyObject* py_ground_materials_compose_and_merge(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"roads_by_tile", "overture_fc", "origin_lon", "origin_lat", "tiles", "latitude",
                                 "longitude", "distance", "default_layer", "z_step", nullptr};
  PyObject *roads_obj = nullptr, *overture_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *tiles_obj = nullptr,
           *clat_obj = nullptr, *clon_obj = nullptr, *dist_obj = nullptr, *default_obj = nullptr, *z_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOOO|OO:ground_materials_compose_and_merge",
                                   const_cast<char**>(kwlist), &roads_obj, &overture_obj, &lon_obj, &lat_obj,
                                   &tiles_obj, &clat_obj, &clon_obj, &dist_obj, &default_obj, &z_obj))
    return nullptr;
  auto a = compose_args(roads_obj, overture_obj, lon_obj, lat_obj, tiles_obj);
  if (!a) return nullptr;
  quenlor_core::ground_clean_options::Area area;
  if (!quenlor_core::ground_clean_options::read_area(clat_obj, clon_obj, dist_obj, area)) return nullptr;
  quenlor_core::ground_clean_options::Options options;
  if (!quenlor_core::ground_clean_options::read_options(default_obj, z_obj, options)) return nullptr;
  // Unlike Outcome, success here is marked by `pieces` being set, and `error` is read only when it
  // is empty. The pieces go to ground_layers_result::placed rather than into a plain copy.
  struct Cleaned {
    std::string error;
    std::optional<json::PlainPieces> pieces;
  };
  Cleaned out = quenlor_core::without_gil([&]() -> Cleaned {
    auto docs = parse_all(a->roads.view(), a->overture.view(), a->tiles.view());
    if (!docs) return {std::move(docs.error()), std::nullopt};
    // The rectangles are read from the parsed tiles document, and the tiles tree is reset right
    // after, before composing starts.
    auto rectangles = ql_geodata::tiles::parse_tiles(docs->tiles, "ground_materials_compose_and_merge");
    if (!rectangles) return {rectangles.error().message(), std::nullopt};
    docs->tiles = json::Value();
    auto merged = gt::compose_and_merge(docs->roads_by_tile, docs->overture, *rectangles, a->lon, a->lat);
    if (!merged) return {merged.error().message(), std::nullopt};
    // The documents are spent: give their memory back before the cleaning builds its own.
    docs->roads_by_tile = json::Value();
    docs->overture = json::Value();
    // When nothing was composed, the result is an empty JSON object, which the docstring gives as
    // b"{}", and the clean is skipped.
    if (merged->empty()) return {{}, json::PlainPieces(json::Value(json::Object{}))};
    // The merged layers are given up to the clean (geometries kept whole move into its result);
    // what it leaves of them, and the cleaned tree once its text is ready, go on the pool.
    auto cleaned = ql_simprep::ground_clean::clean_v3_on_terrain(area.latitude, area.longitude, area.distance,
                                                                  options.z_step, std::move(*merged),
                                                                  options.default_view(), nullptr);
    quenlor_core::ground_layers_result::drop_in_parallel(*merged);
    if (!cleaned) return {cleaned.error().message(), std::nullopt};
    // The pieces are made from the cleaned tree before its members are dropped on the next line.
    // Swapping the two steps would drop the tree before its text is ready.
    Cleaned o{{}, json::PlainPieces(*cleaned)};
    quenlor_core::ground_layers_result::drop_in_parallel(cleaned->as_object());
    return o;
  });
  // Both outcomes become Python objects here, with the lock held again.
  if (!out.pieces) return quenlor_core::area_merge::error(out.error);
  return quenlor_core::ground_layers_result::placed(std::move(*out.pieces));
}

// Takes one required `fc` document. The normalised pieces are joined into a single `bytes` result
// after the lock is back.
PyObject* py_roads_normalize(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fc", nullptr};
  PyObject* fc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:roads_normalize", const_cast<char**>(kwlist), &fc_obj)) return nullptr;
  auto document = quenlor_core::json_arg::json_arg(fc_obj);
  if (!document) return nullptr;
  auto out = quenlor_core::without_gil([&] {
    // Pages freed while the features' small trees are built and torn down are reused within the
    // call, and all given back once the module is idle.
    const quenlor_core::release::HoldFreed hold(true);
    return ql_geodata::ground::roads_normalize_pieces(document->view());
  });
  // The error string from roads_normalize_pieces is passed to area_merge::error as it is.
  if (!out) return quenlor_core::area_merge::error(out.error());
  return quenlor_core::owned_bytes::joined(*out);
}

}  // namespace

// Each docstring starts with a signature line followed by "--" and a blank line, the form CPython
// reads as the function's text signature.
QL_PY_FUNCTION(ground_materials_compose_tiles, py_ground_materials_compose_tiles,
               "ground_materials_compose_tiles(roads_by_tile, overture_fc, origin_lon, origin_lat, tiles)\n--\n\n"
               "The ground-material layer document of every rectangle of `tiles` ([{id, bbox, chunk?}]),\n"
               "each composed as ground_materials_compose with the roads of its key (chunk, else id) in\n"
               "`roads_by_tile` and the area features whose envelopes meet it; null for a rectangle that\n"
               "composed no feature. Returns a JSON array as bytes, in list order.");
QL_PY_FUNCTION(ground_materials_compose_and_merge, py_ground_materials_compose_and_merge,
               "ground_materials_compose_and_merge(roads_by_tile, overture_fc, origin_lon, origin_lat, tiles,\n"
               "                                   latitude, longitude, distance, default_layer=None, z_step=None)\n"
               "--\n\n"
               "ground_materials_compose_tiles followed by merge_and_clean_tile_layers in one call, one\n"
               "rectangle's document held at a time. Returns JSON bytes; b\"{}\" when nothing was composed.");
QL_PY_FUNCTION(roads_normalize, py_roads_normalize,
               "roads_normalize(fc)\n--\n\n"
               "Reshape raw road features for composition: id \"way/\" + properties[\"@id\"], geometry as\n"
               "given (or {}), properties surface, highway, name and lanes (null when absent). One\n"
               "feature per input element, in order. Returns a FeatureCollection as JSON bytes.");
