// The area functions: tiling presets, the polygon verdict, the tile grid of a polygon and the
// tile offsets. Documents are `str` only; every call keeps the interpreter lock (the work is
// small and the verdicts are built from Python-owned text).
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/scalar_port/scalar_port.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"
#include "ql_geo/tiling/validate/validate.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_layers.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace errors = quenlor_core::errors;
namespace tiling = ql_geo::tiling;

// Builds a Python str from the exact bytes of s. The explicit length keeps embedded NUL bytes.
// Bytes that are not valid UTF-8 give a null result with the Python error set, and every caller
// passes that result straight back.
PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// `None` (or not given) is absent; otherwise a `str`. Sets the error and returns false on a
// wrong type.
bool optional_str(PyObject* o, const char* name, std::optional<std::string>& out) {
  // A null pointer means the keyword was never passed. Both that and None leave out unchanged, so
  // it stays nullopt.
  if (!o || o == Py_None) return true;
  auto s = arg::str(o, name);
  if (!s) return false;
  // out is written only after a successful conversion, so a type error leaves it as it was.
  out = std::move(*s);
  return true;
}

PyObject* py_get_tiling_config(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"analysis_type", nullptr};
  PyObject* type_obj = nullptr;
  // "|O" makes the only argument optional, so type_obj stays nullptr when it is left out, and
  // optional_str reads that as absent.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|O:get_tiling_config", const_cast<char**>(kwlist), &type_obj))
    return nullptr;
  std::optional<std::string> type;
  if (!optional_str(type_obj, "analysis_type", type)) return nullptr;
  // The preset is looked up from the optional type and written to JSON by the config module. No
  // error path exists past argument checking.
  return text(tiling::config::to_json(tiling::config::get_tiling_config(type)));
}

PyObject* py_validate_polygon(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"polygon_json", nullptr};
  PyObject* doc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:validate_polygon", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "polygon_json");
  if (!doc) return nullptr;
  // The result has two layers. The outer error means the text could not be read as JSON and is
  // raised. The inner value is the verdict: accepted, or refused with a reason that is returned as
  // JSON rather than raised.
  auto read = tiling::validate::validate_polygon_text(*doc);
  if (!read) return errors::raise(read.error());
  const auto& verdict = *read;
  std::string out;
  // The two accepted replies are fixed literals, so no writer is needed. On a refusal,
  // push_refusal appends the refusal JSON to out, which starts empty.
  if (verdict)
    out = verdict->reversed ? "{\"ok\":true,\"reversed\":true}" : "{\"ok\":true,\"reversed\":false}";
  else
    tiling::validate::push_refusal(out, verdict.error());
  return text(out);
}

PyObject* py_generate_tiles_for_polygon(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"polygon_json", "analysis_type", "max_tiles_override", nullptr};
  PyObject *doc_obj = nullptr, *type_obj = nullptr, *limit_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:generate_tiles_for_polygon", const_cast<char**>(kwlist), &doc_obj,
                                   &type_obj, &limit_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "polygon_json");
  if (!doc) return nullptr;
  std::optional<std::string> type;
  if (!optional_str(type_obj, "analysis_type", type)) return nullptr;
  std::optional<std::uint64_t> limit;
  // None counts the same as leaving max_tiles_override out; both leave limit as nullopt.
  if (limit_obj && limit_obj != Py_None) {
    limit = arg::u64(limit_obj, "max_tiles_override");
    if (!limit) return nullptr;
  }
  auto read = tiling::validate::validate_polygon_text(*doc);
  if (!read) return errors::raise(read.error());
  // The polygon verdict, accepted or refused, is moved whole into generate_tiles. A refused
  // polygon therefore still produces a JSON verdict instead of an exception, and only unreadable
  // text raises.
  return text(tiling::tiles::verdict_json(tiling::tiles::generate_tiles(std::move(*read), type, limit)));
}

PyObject* py_tile_sw_offset_scalar(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"row", "col", "step_m", "inference_size_m", nullptr};
  PyObject *row_obj, *col_obj, *step_obj, *size_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:tile_sw_offset_scalar", const_cast<char**>(kwlist), &row_obj,
                                   &col_obj, &step_obj, &size_obj))
    return nullptr;
  // All four arguments are required. row and col must convert to unsigned 64-bit integers and the
  // sizes to doubles; each converter leaves a Python error set on failure.
  auto row = arg::u64(row_obj, "row");
  if (!row) return nullptr;
  auto col = arg::u64(col_obj, "col");
  if (!col) return nullptr;
  auto step = arg::f64(step_obj, "step_m");
  if (!step) return nullptr;
  auto size = arg::f64(size_obj, "inference_size_m");
  if (!size) return nullptr;
  // By the documented formula, row 0, col 1, step 256 and size 512 give x = 1.5*256 - 256 = 128
  // and y = 0.5*256 - 256 = -128.
  const auto [x, y] = tiling::scalar_port::tile_sw_offset(*row, *col, *step, *size);
  // "(dd)" builds a 2-tuple of Python floats in the order x, y.
  return Py_BuildValue("(dd)", x, y);
}

PyObject* py_assign_buildings_to_tiles(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"buildings_json", "tiles_json", "analysis_type", "strict", nullptr};
  PyObject *buildings_obj, *tiles_obj, *type_obj = nullptr, *strict_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|OO:assign_buildings_to_tiles", const_cast<char**>(kwlist),
                                   &buildings_obj, &tiles_obj, &type_obj, &strict_obj))
    return nullptr;
  // The UTF-8 views the interpreter makes once, held for the call (no second copy).
  auto buildings_arg = arg::text(buildings_obj, "buildings_json");
  if (!buildings_arg) return nullptr;
  auto tiles_arg = arg::text(tiles_obj, "tiles_json");
  if (!tiles_arg) return nullptr;
  // These views point into buffers held by buildings_arg and tiles_arg. Those objects must stay
  // alive until the last use of the views below, which is the end of this function.
  const std::string_view buildings_text = buildings_arg->view(), tiles_text = tiles_arg->view();
  std::optional<std::string> type;
  if (!optional_str(type_obj, "analysis_type", type)) return nullptr;
  bool strict = false;
  // strict is checked only for presence. An explicit None therefore goes to arg::boolean instead
  // of meaning false.
  if (strict_obj) {
    auto s = arg::boolean(strict_obj, "strict");
    if (!s) return nullptr;
    strict = *s;
  }
  // An object is read in one pass without a tree; any other document gets the tree reader's
  // verdict (a syntax fault anywhere wins over the type).
  {
    // Only the first token is peeked. If peek fails (empty or unreadable start), or the value is
    // not an object, a full parse runs. A syntax error is then raised first: "[1,2" raises the
    // parse error, while "[1,2]" reaches begin_object and raises its type error.
    ql_base::json::PullReader r(buildings_text);
    auto first = r.peek();
    if (!first || *first != ql_base::json::Next::Object) {
      auto parsed = ql_base::json::parse(buildings_text);
      if (!parsed) return errors::raise(parsed.error());
      auto opened = r.begin_object();
      // begin_object on a reader whose next value is not an object gives the reader's own type
      // error. The fixed "expected a map" text covers only the case where opening succeeds anyway.
      return errors::raise(opened ? ql_base::json::Error{"invalid type, expected a map"} : opened.error());
    }
  }
  // Once the object check has passed, read_buildings reads the buildings text again from the
  // start.
  auto buildings = tiling::transforms::read_buildings(buildings_text);
  if (!buildings) return errors::raise(buildings.error());
  auto tiles = quenlor_core::tiling_layers::parse_tiles(tiles_text);
  // A tiles failure is raised through value_error with the parser's message. The other failures go
  // through errors::raise with their error values.
  if (!tiles) return errors::value_error(tiles.error());
  auto result = tiling::transforms::assign_buildings_to_tiles(*buildings, *tiles,
                                                              tiling::config::get_tiling_config(type), strict);
  if (!result) return errors::raise(result.error());
  std::string out;
  // The writer takes the parsed buildings as well as the assignment, which refers back to them for
  // the building data it emits.
  tiling::transforms::write_assignment(out, *buildings, *result);
  return text(out);
}

PyObject* py_transform_building_coords(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coordinates", "offset_x", "offset_y", nullptr};
  PyObject *coords_obj, *x_obj, *y_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:transform_building_coords", const_cast<char**>(kwlist), &coords_obj,
                                   &x_obj, &y_obj))
    return nullptr;
  auto coords = arg::f64_seq(coords_obj, "coordinates");
  if (!coords) return nullptr;
  auto ox = arg::f64(x_obj, "offset_x");
  if (!ox) return nullptr;
  auto oy = arg::f64(y_obj, "offset_y");
  if (!oy) return nullptr;
  auto moved = tiling::transforms::transform_building_coords(*coords, *ox, *oy);
  if (!moved) return errors::raise(moved.error());
  // PyList_New gives a list of the right length with empty slots. Releasing it after a failed
  // float creation also releases the items already stored in it.
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(moved->size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < moved->size(); ++i) {
    PyObject* f = PyFloat_FromDouble((*moved)[i]);
    if (!f) {
      Py_DECREF(out);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to f, so f is not released here.
    PyList_SetItem(out, static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

}  // namespace

// Each registration pairs a Python name with its C function and docstring. The "--\n\n" after the
// first line is the CPython convention that marks that line as the text signature shown by
// inspect.
QL_PY_FUNCTION(assign_buildings_to_tiles, py_assign_buildings_to_tiles,
               "assign_buildings_to_tiles(buildings_json, tiles_json, analysis_type=None, strict=False)\n--\n\n"
               "Hand every tile the buildings (a JSON object of key -> {\"coordinates\": [x, y, z, ...], ...}\n"
               "in site metres) whose box strictly overlaps its context square, moved into the tile's\n"
               "metres. Returns compact JSON {tileId: {key: building}} ordered by tile id; strict makes a\n"
               "bad building raise ValueError instead of being skipped.");
QL_PY_FUNCTION(transform_building_coords, py_transform_building_coords,
               "transform_building_coords(coordinates, offset_x, offset_y)\n--\n\n"
               "A new list of x - offset_x, y - offset_y, z for a flat list of x, y, z numbers.");
QL_PY_FUNCTION(get_tiling_config, py_get_tiling_config,
               "get_tiling_config(analysis_type=None)\n--\n\n"
               "The tiling preset of an analysis type as compact JSON: inference_size_m,\n"
               "inference_size_cells, context_size_m, step_m, step_cells, cell_size_m. No type, \"\",\n"
               "\"wind-speed\" and \"pedestrian-wind-comfort\" take the wind preset (context 512 m, step\n"
               "256 m); every other text the other one (context 768 m, step 512 m).");
QL_PY_FUNCTION(validate_polygon, py_validate_polygon,
               "validate_polygon(polygon_json)\n--\n\n"
               "Judge a GeoJSON Polygon (str). Returns compact JSON: {\"ok\":true,\"reversed\":...} when\n"
               "accepted, else the refusal's \"kind\" (with \"index\" or \"i\"/\"j\") and \"ok\":false last.\n"
               "Raises ValueError only for text that is not JSON.");
QL_PY_FUNCTION(generate_tiles_for_polygon, py_generate_tiles_for_polygon,
               "generate_tiles_for_polygon(polygon_json, analysis_type=None, max_tiles_override=None)\n--\n\n"
               "Cut a GeoJSON Polygon (str) into its tile grid. Returns a compact JSON verdict: the\n"
               "grid (\"ok\":true, rows of tiles with tileId, empty, centroid and size), the polygon's\n"
               "refusal, \"bbox_too_large\" or \"too_many_non_empty\" (\"ok\":false last).");
QL_PY_FUNCTION(tile_sw_offset_scalar, py_tile_sw_offset_scalar,
               "tile_sw_offset_scalar(row, col, step_m, inference_size_m)\n--\n\n"
               "The south-west corner (x_sw, y_sw) of tile (row, col) in site metres:\n"
               "((col + 0.5) * step_m) - inference_size_m * 0.5, and the same with row.");
