// The tile merges of an area run on the JSON path: per-tile result grids in the grid wire form
// joined into one area grid. `merge_tiles` keeps the interpreter lock for the whole call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/merge/merge_json.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_merge.hpp"

namespace quenlor_core::tiling_merge {

namespace {

PyObject* text_result(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* py_merge_tiles(PyObject*, PyObject* args, PyObject* kw) {
  const char* kwlist[] = {"tiles_json", "num_rows", "num_cols", "config_json", nullptr};
  PyObject *tiles_o, *rows_o, *cols_o, *config_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:merge_tiles", const_cast<char**>(kwlist), &tiles_o, &rows_o,
                                   &cols_o, &config_o))
    return nullptr;
  auto tiles = arg::text(tiles_o, "tiles_json");
  if (!tiles) return nullptr;
  auto num_rows = arg::u64(rows_o, "num_rows");
  if (!num_rows) return nullptr;
  auto num_cols = arg::u64(cols_o, "num_cols");
  if (!num_cols) return nullptr;
  auto config_text = arg::text(config_o, "config_json");
  if (!config_text) return nullptr;

  auto config_value = ql_base::json::parse(config_text->view());
  if (!config_value) return json_error(config_value.error());
  auto config = tiling_config_from_value(*config_value);
  if (!config) return area_merge::error(config.error());

  auto merged = ql_geo::tiling::merge::merge_tiles_json(tiles->view(), *num_rows, *num_cols,
                                                        config->inference_size_cells, config->step_cells);
  if (!merged) return area_merge::error(merged.error());
  return text_result(*merged);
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
