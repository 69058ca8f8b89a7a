// The payload composer: every tile's JSON payload from typed site categories in one call. It keeps
// the interpreter lock for the whole call and runs on the calling thread alone: no worker thread
// is started for it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geo_hash.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/policy/policy.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "tiling_layers.hpp"

namespace quenlor_core::tiling_policy {
namespace {

namespace json = ql_base::json;
namespace policy = ql_geo::tiling::policy;

// The category documents in order, or the message of the first that cannot be read.
std::expected<std::vector<policy::Category>, std::string> read_categories(json::Array& documents) {
  std::vector<policy::Category> out;
  out.reserve(documents.size());
  for (json::Value& doc : documents) {
    if (!doc.is_object()) return std::unexpected(std::string("each category must be an object"));
    const json::Value* key = doc.find("key");
    if (!key || !key->is_string()) return std::unexpected(std::string("category needs 'key'"));
    const json::Value* kind_tag = doc.find("kind");
    if (!kind_tag || !kind_tag->is_string()) return std::unexpected(std::string("category needs 'kind'"));
    const json::Value* strict = doc.find("strict");
    auto kind = policy::CategoryKind::from_tag(kind_tag->as_string(), strict && strict->is_bool() && strict->as_bool(),
                                               doc.find("ctx"));
    if (!kind) return std::unexpected(kind.error().message());
    policy::Category c{key->as_string(), std::move(*kind), json::Value(json::Object{}), std::nullopt, std::nullopt};
    for (json::Member& m : doc.as_object())
      if (m.key == "data") c.data = std::move(m.value);
    out.push_back(std::move(c));
  }
  return out;
}

PyObject* py_compose_tile_payloads(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"categories_json", "tiles_json", "polygon_json", "analysis_type", nullptr};
  PyObject *categories_obj, *tiles_obj, *polygon_obj, *type_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|O:compose_tile_payloads", const_cast<char**>(kwlist),
                                   &categories_obj, &tiles_obj, &polygon_obj, &type_obj))
    return nullptr;
  // ASCII texts (what JSON writers emit by default) are read in place, others through the UTF-8
  // copy the interpreter makes once; each is held for the call.
  auto categories_arg = quenlor_core::arg::text(categories_obj, "categories_json");
  if (!categories_arg) return nullptr;
  auto tiles_arg = quenlor_core::arg::text(tiles_obj, "tiles_json");
  if (!tiles_arg) return nullptr;
  auto polygon_arg = quenlor_core::arg::text(polygon_obj, "polygon_json");
  if (!polygon_arg) return nullptr;
  const std::string_view categories_text = categories_arg->view(), tiles_text = tiles_arg->view(),
                         polygon_text = polygon_arg->view();
  std::optional<std::string> analysis_type;
  if (type_obj && type_obj != Py_None) {
    auto t = arg::str(type_obj, "analysis_type");
    if (!t) return nullptr;
    analysis_type = std::move(*t);
  }

  json::PullReader r(categories_text);
  if (auto open = r.begin_array("a sequence"); !open) return errors::raise(open.error());
  // One pass without a tree for the usual, sound document; any fault sends it through the tree,
  // whose verdict and messages are the document's own.
  auto categories = policy::read_categories(categories_text);
  if (!categories) {
    auto documents = json::parse(categories_text);
    if (!documents) return errors::raise(documents.error());
    auto read = read_categories(documents->as_array());
    if (!read) return errors::value_error(read.error());
    categories = std::move(*read);
  }
  auto tiles = tiling_layers::parse_tiles(tiles_text);
  if (!tiles) return errors::value_error(tiles.error());
  auto polygon = json::parse(polygon_text);
  if (!polygon) return errors::raise(polygon.error());
  const auto config = ql_geo::tiling::config::get_tiling_config(analysis_type);

  auto out = ql_base::parallel::serial(
      [&] { return policy::compose_tile_payloads_json(*categories, *tiles, *polygon, config); });
  if (!out) return errors::raise(out.error());
  return PyUnicode_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace
}  // namespace quenlor_core::tiling_policy

QL_PY_FUNCTION(compose_tile_payloads, quenlor_core::tiling_policy::py_compose_tile_payloads,
               "compose_tile_payloads(categories_json, tiles_json, polygon_json, analysis_type=None)\n--\n\n"
               "Compose every tile's payload from typed site categories.\n\n"
               "categories_json: [{key, kind, data, strict?, ctx?}] with kind one of \"buildings\",\n"
               "\"vegetation\", \"ground-materials\", \"terrain\", \"context\"; tiles_json: [{row,col,tileId}];\n"
               "polygon_json: the area's source GeoJSON Polygon; analysis_type picks the tiling preset.\n"
               "Returns compact JSON {tileId: {key: assigned_data}}, tile ids in byte order: buildings,\n"
               "context items and terrain moved into each tile's frame, vegetation and ground materials\n"
               "whole; terrain categories run after all others. All arguments are str (analysis_type may\n"
               "be None); a bad category, tile list or item raises ValueError.");
