// The per-tile layer functions: vegetation and ground materials given to the tiles of an area,
// the merge of per-tile vegetation results, and the host's check of a ground-materials document.
// Every call keeps the interpreter lock (documents are `str`, read and written in one pass).
#include <expected>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/ground_materials/ground_layers.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_layers.hpp"
#include "tiling_merge.hpp"

namespace quenlor_core::tiling_layers {

namespace json = ql_base::json;

// `config_json` as a JSON value. A text that is no JSON (such as a bare preset name) gets a
// message that says what is expected instead.
std::expected<json::Value, std::string> parse_config_json(std::string_view config_json) {
  auto value = json::parse(config_json);
  if (!value)
    return std::unexpected(
        "config_json must be a TilingConfig object (dataclasses.asdict(config)), not an analysis-type name (e.g. "
        "\"solar\"). JSON parse error: " +
        value.error().message());
  return std::move(*value);
}

namespace {

namespace tiling = ql_geo::tiling;

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A document that must be one JSON object ("invalid type: …, expected a map" for another value).
std::expected<json::Value, json::Error> parse_object(std::string_view doc) {
  json::PullReader r(doc);
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  return json::parse(doc);
}

// The four documents of an assignment, read in argument order; the first failure is raised.
struct AreaArgs {
  json::Value layers;
  std::vector<tiling::tiles::TileEntry> tiles;
  json::Value polygon;
  tiling::config::TilingConfig config;
};

std::optional<AreaArgs> area_args(PyObject* args, PyObject* kw, const char* fn, const char* first_name) {
  const char* kwlist[] = {first_name, "tiles_json", "polygon_json", "config_json", nullptr};
  PyObject *a, *b, *c, *d;
  std::string format = std::string("OOOO:") + fn;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format.c_str(), const_cast<char**>(kwlist), &a, &b, &c, &d))
    return std::nullopt;
  auto layers_text = arg::str(a, first_name);
  if (!layers_text) return std::nullopt;
  auto tiles_text = arg::str(b, "tiles_json");
  if (!tiles_text) return std::nullopt;
  auto polygon_text = arg::str(c, "polygon_json");
  if (!polygon_text) return std::nullopt;
  auto config_text = arg::str(d, "config_json");
  if (!config_text) return std::nullopt;

  AreaArgs out;
  auto layers = parse_object(*layers_text);
  if (!layers) return errors::raise(layers.error()), std::nullopt;
  out.layers = std::move(*layers);
  auto tiles = parse_tiles(*tiles_text);
  if (!tiles) return errors::value_error(tiles.error()), std::nullopt;
  out.tiles = std::move(*tiles);
  auto polygon = json::parse(*polygon_text);
  if (!polygon) return errors::raise(polygon.error()), std::nullopt;
  out.polygon = std::move(*polygon);
  auto config_value = parse_config_json(*config_text);
  if (!config_value) return errors::value_error(config_value.error()), std::nullopt;
  auto config = tiling_merge::tiling_config_from_value(*config_value);
  if (!config) return errors::value_error(config.error()), std::nullopt;
  out.config = *config;
  return out;
}

PyObject* py_assign_vegetation_to_tiles(PyObject*, PyObject* args, PyObject* kw) {
  auto in = area_args(args, kw, "assign_vegetation_to_tiles", "vegetation_json");
  if (!in) return nullptr;
  auto refs = tiling::vegetation::assign_vegetation_refs(in->layers.as_object(), in->tiles, in->polygon, in->config);
  if (!refs) return errors::raise(refs.error());
  // Written straight from the references: the same text as the owning form, without a copy.
  std::string out = "{";
  for (std::size_t t = 0; t < refs->size(); ++t) {
    const auto& tile = (*refs)[t];
    if (t) out += ',';
    json::push_string(out, tile.tile_id);
    out += ":{";
    for (std::size_t f = 0; f < tile.features.size(); ++f) {
      if (f) out += ',';
      json::push_string(out, tile.features[f]->key);
      out += ':';
      json::write_plain(out, tile.features[f]->value);
    }
    out += '}';
  }
  out += '}';
  return text(out);
}

PyObject* py_assign_ground_materials_to_tiles(PyObject*, PyObject* args, PyObject* kw) {
  auto in = area_args(args, kw, "assign_ground_materials_to_tiles", "layers_json");
  if (!in) return nullptr;
  auto tiles = tiling::ground::assign_ground_materials_to_tiles(in->layers.as_object(), in->tiles, in->polygon,
                                                                in->config);
  std::string out = "{";
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (t) out += ',';
    json::push_string(out, tiles[t].tile_id);
    out += ':';
    json::write_plain(out, json::Value(std::move(tiles[t].layers)));
  }
  out += '}';
  return text(out);
}

PyObject* py_dedup_vegetation_features(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_results_json", nullptr};
  PyObject* doc_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:dedup_vegetation_features", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto doc = arg::str(doc_obj, "tile_results_json");
  if (!doc) return nullptr;
  json::PullReader r(*doc);
  if (auto open = r.begin_array("a sequence"); !open) return errors::raise(open.error());
  auto value = json::parse(*doc);
  if (!value) return errors::raise(value.error());
  json::Value merged(tiling::vegetation::dedup_vegetation_features(value->as_array()));
  return text(json::to_plain(merged));
}

PyObject* py_validate_ground_layers(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"document", nullptr};
  PyObject* doc_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:validate_ground_layers", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto doc = json_arg::json_arg(doc_obj);
  if (!doc) return nullptr;
  auto ok = ql_geo::ground_materials::validate_ground_layers(doc->view());
  if (!ok) return errors::raise(ok.error());
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace quenlor_core::tiling_layers

QL_PY_FUNCTION(assign_vegetation_to_tiles, quenlor_core::tiling_layers::py_assign_vegetation_to_tiles,
               "assign_vegetation_to_tiles(vegetation_json, tiles_json, polygon_json, config_json)\n--\n\n"
               "Give each vegetation feature ({key: GeoJSON feature}, degrees), whole and unchanged, to every\n"
               "tile whose context box strictly contains its seat point (a point as it is, a polygon at its\n"
               "outer ring's centroid). config_json is a TilingConfig object. Returns compact JSON\n"
               "{tile id: {key: feature}} with tile ids in byte order; a feature that cannot be seated raises\n"
               "ValueError naming its key.");

QL_PY_FUNCTION(dedup_vegetation_features, quenlor_core::tiling_layers::py_dedup_vegetation_features,
               "dedup_vegetation_features(tile_results_json)\n--\n\n"
               "Merge per-tile vegetation results (a JSON array of FeatureCollections or nulls) into one\n"
               "{key: feature} object, keeping the first feature under each key: its id, its properties'\n"
               "osmid or @id, or its seat point rounded to six decimals. Returns compact JSON.");

QL_PY_FUNCTION(assign_ground_materials_to_tiles, quenlor_core::tiling_layers::py_assign_ground_materials_to_tiles,
               "assign_ground_materials_to_tiles(layers_json, tiles_json, polygon_json, config_json)\n--\n\n"
               "Give each ground-material feature ({material: FeatureCollection}, degrees), whole and labelled\n"
               "with its material, to every tile whose context box its bounding box strictly overlaps.\n"
               "Returns compact JSON {tile id: {material: FeatureCollection}} with tile ids in byte order.");

QL_PY_FUNCTION(validate_ground_layers, quenlor_core::tiling_layers::py_validate_ground_layers,
               "validate_ground_layers(document)\n--\n\n"
               "Check the layer names of a ground-materials document (str or bytes): each, trimmed and\n"
               "lower-cased, must be one of asphalt, concrete, soil, vegetation, water, at most once.\n"
               "Returns None, or raises ValueError saying what to fix.");
