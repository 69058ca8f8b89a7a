// The tile merges of an area run on the JSON path: per-tile result grids in the grid wire form
// joined into one area grid, and the grid placed on the Earth and cut to the area polygon. Every
// function here keeps the interpreter lock for the whole call.
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/clip/clip.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_geo/tiling/merge/merge_json.hpp"
#include "ql_geo/tiling/merge_smart/merge_smart.hpp"
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"
#include "ql_geo/tiling/merge_stream/smart_json.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_merge.hpp"

namespace quenlor_core::tiling_merge {

namespace {

// Builds the Python str from the exact byte count, so a text holding a NUL byte is kept whole; the
// bytes are decoded as UTF-8, and a failed decode leaves null with the exception set.
PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The four arguments every tile merge takes, converted in order (the tiles text, the two grid
// counts, the configuration text); nothing when one fails, its exception set.
struct MergeArgs {
  // The tiles text is held for the whole call, so the view passed to the merge stays valid until
  // the merge returns.
  json_arg::JsonArg tiles;
  // Tile counts of the area grid, not cell counts: the merged grid is num_rows x step_cells by
  // num_cols x step_cells cells.
  std::uint64_t num_rows, num_cols;
  json_arg::JsonArg config_text;
};

// Arguments are converted in signature order and the first failure stops the rest, so the caller
// sees the exception of the earliest bad argument; the later arguments are not looked at.
std::optional<MergeArgs> merge_args(PyObject* tiles_o, PyObject* rows_o, PyObject* cols_o, PyObject* config_o) {
  auto tiles = arg::text(tiles_o, "tiles_json");
  if (!tiles) return std::nullopt;
  auto num_rows = arg::u64(rows_o, "num_rows");
  if (!num_rows) return std::nullopt;
  auto num_cols = arg::u64(cols_o, "num_cols");
  if (!num_cols) return std::nullopt;
  auto config_text = arg::text(config_o, "config_json");
  if (!config_text) return std::nullopt;
  return MergeArgs{std::move(*tiles), *num_rows, *num_cols, std::move(*config_text)};
}

// The tiling configuration read from its text; nothing when it fails, its exception set.
std::optional<ql_geo::tiling::config::TilingConfig> merge_config(const MergeArgs& a) {
  // Parse errors of the configuration text are raised through json_error, while a value that
  // parses but is no valid TilingConfig goes through area_merge::error.
  auto value = ql_base::json::parse(a.config_text.view());
  if (!value) {
    json_error(value.error());
    return std::nullopt;
  }
  auto config = tiling_config_from_value(*value);
  if (!config) {
    area_merge::error(config.error());
    return std::nullopt;
  }
  return *config;
}

// Runs one merge; a merged grid beyond memory raises MemoryError naming the cells it asked for
// (num_rows x num_cols tiles of step x step cells each).
template <class Body>
PyObject* merge_call(const MergeArgs& a, std::uint64_t step_cells, Body&& body) {
  // The body runs inside the try, so an allocation failure anywhere in the merge or in building
  // the result string ends up in the handler below.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // The merges refuse a grid whose cell count overflows before they allocate it.
    std::uint64_t h = 0, w = 0, cells = 0;
    // The size is recomputed with checked multiplication. For example, num_rows 3, num_cols 4 and
    // step_cells 256 give h 768, w 1024 and 786432 cells, and the error names a 768 x 1024 grid. A
    // product that does not fit 64 bits falls back to a bare MemoryError.
    if (__builtin_mul_overflow(a.num_rows, step_cells, &h) || __builtin_mul_overflow(a.num_cols, step_cells, &w) ||
        __builtin_mul_overflow(h, w, &cells))
      return PyErr_NoMemory();
    return grid_no_memory(h, w);
  }
}

// Plain merge: arguments are converted first, then the configuration is read, then the merge runs
// under merge_call. An argument error is therefore raised before a configuration error.
PyObject* py_merge_tiles(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"tiles_json", "num_rows", "num_cols", "config_json", nullptr};
  PyObject *tiles_o, *rows_o, *cols_o, *config_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:merge_tiles", const_cast<char**>(kwlist), &tiles_o, &rows_o,
                                   &cols_o, &config_o))
    return nullptr;
  auto a = merge_args(tiles_o, rows_o, cols_o, config_o);
  if (!a) return nullptr;
  auto config = merge_config(*a);
  if (!config) return nullptr;

  // step_cells is passed separately so the memory handler can size the grid without the lambda's
  // state.
  return merge_call(*a, config->step_cells, [&]() -> PyObject* {
    // inference_size_cells is the tile side N and step_cells is the central crop n kept from each
    // tile.
    auto merged = ql_geo::tiling::merge::merge_tiles_json(a->tiles.view(), a->num_rows, a->num_cols,
                                                          config->inference_size_cells, config->step_cells);
    // A merge error is turned into the call's exception, and its return value is the function's
    // result.
    if (!merged) return area_merge::error(merged.error());
    return text_result(*merged);
  });
}

}  // namespace

}  // namespace quenlor_core::tiling_merge

QL_PY_FUNCTION(merge_tiles, quenlor_core::tiling_merge::py_merge_tiles,
               "merge_tiles(tiles_json, num_rows, num_cols, config_json)\n--\n\n"
               "Joins the tile grids of an area run into one grid: from every N x N tile (tiles_json, a JSON\n"
               "array of {row, col, rows, cols, data_bin}) only its central n x n cells, laid edge to edge,\n"
               "later tiles on top where they hold a value (N and n from the tiling config). Returns the\n"
               "merged grid as the JSON text {\"rows\":H,\"cols\":W,\"data_bin\":\"...\"} (Base64 of\n"
               "little-endian f32), NaN where no tile gave a value.");

// ---------------------------------------------------------------------------------------------
// The wind merges: each cell from the tile most reliable there for the wind bearing.

namespace quenlor_core::tiling_merge {

namespace {

// Same order as the plain merge, with the wind bearing converted between the four shared arguments
// and the configuration.
PyObject* py_merge_tiles_directional(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"tiles_json", "num_rows", "num_cols", "config_json", "wind_direction_deg", nullptr};
  PyObject *tiles_o, *rows_o, *cols_o, *config_o, *bearing_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:merge_tiles_directional", const_cast<char**>(kwlist), &tiles_o,
                                   &rows_o, &cols_o, &config_o, &bearing_o))
    return nullptr;
  auto a = merge_args(tiles_o, rows_o, cols_o, config_o);
  if (!a) return nullptr;
  // The bearing is read as a double in degrees, with no range check made here.
  auto bearing = arg::f64(bearing_o, "wind_direction_deg");
  if (!bearing) return nullptr;
  auto config = merge_config(*a);
  if (!config) return nullptr;

  return merge_call(*a, config->step_cells, [&]() -> PyObject* {
    auto merged = ql_geo::tiling::merge_smart::merge_tiles_directional_json(
        a->tiles.view(), a->num_rows, a->num_cols, config->inference_size_cells, config->step_cells, *bearing);
    if (!merged) return area_merge::error(merged.error());
    return text_result(*merged);
  });
}

// block_o starts as Py_None so that an omitted block and an explicit None both take the default.
PyObject* py_merge_tiles_smart(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"tiles_json", "num_rows", "num_cols", "config_json", "wind_direction_deg", "block", nullptr};
  PyObject *tiles_o, *rows_o, *cols_o, *config_o, *bearing_o, *block_o = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|O:merge_tiles_smart", const_cast<char**>(kwlist), &tiles_o,
                                   &rows_o, &cols_o, &config_o, &bearing_o, &block_o))
    return nullptr;
  auto a = merge_args(tiles_o, rows_o, cols_o, config_o);
  if (!a) return nullptr;
  auto bearing = arg::f64(bearing_o, "wind_direction_deg");
  if (!bearing) return nullptr;
  // The default is used unless a block is given. Any u64 is accepted here, including 0, and passed
  // on unchanged.
  std::uint64_t block = ql_geo::tiling::merge_stream::kDefaultBlock;
  if (block_o != Py_None) {
    auto given = arg::u64(block_o, "block");
    if (!given) return nullptr;
    block = *given;
  }
  // The configuration is read only after every argument, including block, has converted.
  auto config = merge_config(*a);
  if (!config) return nullptr;

  // The lock stays held: the blocks run on the pool meanwhile and touch no Python object.
  return merge_call(*a, config->step_cells, [&]() -> PyObject* {
    // The block changes how the output is split into work, not the merged values.
    auto merged = ql_geo::tiling::merge_stream::merge_tiles_smart_json(
        a->tiles.view(), a->num_rows, a->num_cols, config->inference_size_cells, config->step_cells, *bearing, block);
    if (!merged) return area_merge::error(merged.error());
    return text_result(*merged);
  });
}

}  // namespace

}  // namespace quenlor_core::tiling_merge

QL_PY_FUNCTION(merge_tiles_directional, quenlor_core::tiling_merge::py_merge_tiles_directional,
               "merge_tiles_directional(tiles_json, num_rows, num_cols, config_json, wind_direction_deg)\n--\n\n"
               "Joins the tile grids of a wind analysis into one grid: every cell of the centre-crop window\n"
               "is taken from the overlapping tile whose reliability for the wind bearing (degrees clockwise\n"
               "from north) is highest there among those with a finite value; ties go to the tile first in\n"
               "(row, col) order. Returns the grid wire text {\"rows\":H,\"cols\":W,\"data_bin\":\"...\"},\n"
               "NaN where no tile gave a value.");
QL_PY_FUNCTION(merge_tiles_smart, quenlor_core::tiling_merge::py_merge_tiles_smart,
               "merge_tiles_smart(tiles_json, num_rows, num_cols, config_json, wind_direction_deg, block=None)\n--\n\n"
               "The directional merge blended with a wind-aligned Gaussian: where the overlapping tiles\n"
               "disagree and no hole in the data is within a few cells, the selected value is mixed with the\n"
               "selection smoothed along the wind. Computed in output blocks of at most block x block cells\n"
               "(None: 928; 0 acts as 1) on the worker pool; the block changes only speed and memory. Returns\n"
               "the grid wire text {\"rows\":H,\"cols\":W,\"data_bin\":\"...\"}, NaN where no tile gave a value.");

// ---------------------------------------------------------------------------------------------
// Georeferencing and clip of a merged grid.


namespace quenlor_core::tiling_merge {

namespace {

namespace json = ql_base::json;
namespace clip = ql_geo::tiling::clip;

// A double as the plain writer prints it: shortest round-trip text, null when not finite.
void push_number(std::string& out, double x) {
  // JSON has no NaN or infinity, so a non-finite coordinate or origin is written as null to keep
  // the text parseable.
  if (std::isfinite(x)) ql_base::numtext::push_rendered(out, x);
  else out += "null";
}

// Parses the polygon, projects its ring into metres and writes the result by hand in a fixed
// member order: polygon_meters, origin_lon, origin_lat.
PyObject* py_project_polygon_to_meters(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"polygon_json", nullptr};
  PyObject* o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:project_polygon_to_meters", const_cast<char**>(kwlist), &o))
    return nullptr;
  auto text = arg::text(o, "polygon_json");
  if (!text) return nullptr;
  auto polygon = json::parse(text->view());
  if (!polygon) return json_error(polygon.error());
  auto projected = clip::project_polygon_to_meters(*polygon);
  // Every projection failure is reported with this one message, whatever the cause.
  if (!projected) return area_merge::error("invalid polygon: ring needs >= 2 vertices");
  // Each vertex becomes a two-element array. For example, vertices (0,0) and (10,5) give
  // {"polygon_meters":[[0,0],[10,5]],"origin_lon":…,"origin_lat":…}.
  std::string out = "{\"polygon_meters\":[";
  for (std::size_t i = 0; i < projected->polygon_meters.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    push_number(out, projected->polygon_meters[i].first);
    out += ',';
    push_number(out, projected->polygon_meters[i].second);
    out += ']';
  }
  out += "],\"origin_lon\":";
  push_number(out, projected->origin_lon);
  out += ",\"origin_lat\":";
  push_number(out, projected->origin_lat);
  out += '}';
  return text_result(out);
}

// All four arguments are converted before any JSON is parsed, so a wrong argument type is raised
// ahead of a malformed polygon or configuration.
PyObject* py_compute_grid_bounds(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"polygon_json", "num_rows", "num_cols", "config_json", nullptr};
  PyObject *p, *r, *c, *g;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:compute_grid_bounds", const_cast<char**>(kwlist), &p, &r, &c, &g))
    return nullptr;
  auto polygon_text = arg::text(p, "polygon_json");
  if (!polygon_text) return nullptr;
  auto num_rows = arg::u64(r, "num_rows");
  if (!num_rows) return nullptr;
  auto num_cols = arg::u64(c, "num_cols");
  if (!num_cols) return nullptr;
  auto config_text = arg::text(g, "config_json");
  if (!config_text) return nullptr;
  auto polygon = json::parse(polygon_text->view());
  if (!polygon) return json_error(polygon.error());
  auto config_value = json::parse(config_text->view());
  if (!config_value) return json_error(config_value.error());
  auto config = tiling_config_from_value(*config_value);
  if (!config) return area_merge::error(config.error());
  // Only step_m is taken from the configuration. The four bounds come back in the order min_lon,
  // min_lat, max_lon, max_lat, and are written out in that order.
  auto bounds = ql_geo::tiling::merge::compute_grid_bounds(*polygon, *num_rows, *num_cols, config->step_m);
  // A failed bounds computation gets this single message, whether the polygon or the grid size
  // caused it.
  if (!bounds) return area_merge::error("invalid polygon or empty grid");
  std::string out = "{\"min_lon\":";
  push_number(out, (*bounds)[0]);
  out += ",\"min_lat\":";
  push_number(out, (*bounds)[1]);
  out += ",\"max_lon\":";
  push_number(out, (*bounds)[2]);
  out += ",\"max_lat\":";
  push_number(out, (*bounds)[3]);
  out += '}';
  return text_result(out);
}

// Converts all seven arguments in order, decodes the grid, reads the polygon points, clips in
// place and re-encodes from the same buffer.
PyObject* py_clip_to_polygon(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"grid_bin", "rows", "cols", "polygon_meters_json", "origin_x", "origin_y", "cell_size_m", nullptr};
  PyObject *gb, *ro, *co, *pm, *ox, *oy, *cs;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOO:clip_to_polygon", const_cast<char**>(kwlist), &gb, &ro, &co, &pm,
                                   &ox, &oy, &cs))
    return nullptr;
  auto grid_bin = arg::text(gb, "grid_bin");
  if (!grid_bin) return nullptr;
  auto rows = arg::u64(ro, "rows");
  if (!rows) return nullptr;
  auto cols = arg::u64(co, "cols");
  if (!cols) return nullptr;
  auto points_text = arg::text(pm, "polygon_meters_json");
  if (!points_text) return nullptr;
  auto origin_x = arg::f64(ox, "origin_x");
  if (!origin_x) return nullptr;
  auto origin_y = arg::f64(oy, "origin_y");
  if (!origin_y) return nullptr;
  auto cell_size = arg::f64(cs, "cell_size_m");
  if (!cell_size) return nullptr;

  // Checks that rows x cols x 4 bytes per f32 cell fits before anything is decoded or reserved.
  if (!ql_geo::tiling::grid::cell_count(*rows, *cols, 4)) return area_merge::error("grid allocation size overflows");
  // The grid is decoded once into one buffer, clipped there in place and encoded from it.
  std::vector<std::uint8_t> cells;
  // layout gives the decoded size without decoding. Only grids of at least 1 << 21 bytes (2097152
  // bytes, 524288 f32 cells) take the reserve-and-prefault path.
  if (auto shape = ql_base::base64::layout(grid_bin->view()); shape && shape->decoded_size >= (std::size_t{1} << 21)) {
    // A large grid lands on fresh pages: map them in large pieces before they are written.
    cells.reserve(shape->decoded_size + 8);
    // Pre-touches the whole reserved capacity so the decode writes into pages that are already
    // mapped.
    ql_base::parallel::prefault(cells.data(), cells.capacity());
  }
  // Decodes into cells against the given rows and cols; a size that does not match is reported
  // with the decoder's message.
  auto bytes = ql_geo::tiling::grid::decode_f32_bytes(grid_bin->view(), *rows, *cols, cells);
  if (!bytes) return area_merge::error(bytes.error().message());
  // The decoded byte count is kept because cells may hold more capacity than the grid uses; the
  // clip and the encode both use exactly this size.
  const std::size_t size = bytes->size();
  // Points are read after the grid decodes, so a bad grid is reported before a bad polygon.
  auto points = clip::read_points(points_text->view());
  if (!points) return json_error(points.error());
  // Cells whose centres fall outside the polygon are set to NaN in place, in the same
  // little-endian f32 bytes.
  clip::clip_f32_le(std::span<std::uint8_t>(cells.data(), size), *rows, *cols, *points, *origin_x, *origin_y, *cell_size);
  // Encodes straight from the clipped buffer into the grid wire text.
  return text_result(ql_geo::tiling::grid::wire_json_f32_le(*rows, *cols, std::span<const std::uint8_t>(cells.data(), size)));
}

}  // namespace

}  // namespace quenlor_core::tiling_merge

// Registers the metre projection with its signature in the docstring.
QL_PY_FUNCTION(project_polygon_to_meters, quenlor_core::tiling_merge::py_project_polygon_to_meters,
               "project_polygon_to_meters(polygon_json)\n--\n\n"
               "The exterior ring of a GeoJSON-like polygon in the area's local metre frame (origin at the\n"
               "ring's south-west corner): {\"polygon_meters\":[[x,y],...],\"origin_lon\":...,\"origin_lat\":...}.");
// Registers the bounds computation with its signature in the docstring.
QL_PY_FUNCTION(compute_grid_bounds, quenlor_core::tiling_merge::py_compute_grid_bounds,
               "compute_grid_bounds(polygon_json, num_rows, num_cols, config_json)\n--\n\n"
               "The geographic bounds of a merged grid of num_rows x num_cols tiles of step_m metres anchored\n"
               "at the ring's south-west corner: {\"min_lon\":...,\"min_lat\":...,\"max_lon\":...,\"max_lat\":...}.");
// Registers the polygon clip with its signature in the docstring.
QL_PY_FUNCTION(clip_to_polygon, quenlor_core::tiling_merge::py_clip_to_polygon,
               "clip_to_polygon(grid_bin, rows, cols, polygon_meters_json, origin_x, origin_y, cell_size_m)\n--\n\n"
               "The grid (Base64 of little-endian f32) with every cell whose centre lies outside the metre\n"
               "polygon set to NaN, as the grid wire text {\"rows\":R,\"cols\":C,\"data_bin\":\"...\"}.");
