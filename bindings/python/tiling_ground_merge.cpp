// Merging per-tile ground-material documents back into one, deduplicating plain feature lists,
// and the fused merge-and-clean. Documents are read, merged, cleaned and written with the
// interpreter lock released; the merged layers reach the clean inside the kernel.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/outline.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/ground_merge/ground_merge.hpp"
#include "ql_simprep/ground_clean/ground_clean.hpp"
#include "ground_clean_options.hpp"
#include "ground_layers_result.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace quenlor_core::tiling_ground_merge {

namespace json = ql_base::json;
namespace gm = ql_geo::tiling::ground_merge;

// A JSON array read as a tree ("invalid type: …, expected a sequence" for any other value).
std::expected<json::Value, json::Error> parse_array(std::string_view text) {
  json::PullReader r(text);
  if (auto open = r.begin_array("a sequence"); !open) return std::unexpected(std::move(open.error()));
  return json::parse(text);
}

// The tile documents of a merge: one entry per array element, null for a tile without one. A
// large array is read element by element on the pool from its outline; any doubt (no outline,
// an element that does not read) sends it to the one reading of the whole text, whose verdict
// and error text are the document's own.
std::expected<json::Array, json::Error> parse_tile_documents(std::string_view text) {
  if (text.size() >= (std::size_t{1} << 20)) {
    if (auto outline = json::array_outline(text)) {
      const auto& spans = *outline;
      json::Array out(spans.size());
      std::atomic<bool> faulty{false};
      ql_base::parallel::for_each_index(spans.size(), [&](std::size_t i) {
        if (faulty.load(std::memory_order_relaxed)) return;
        auto one = json::parse(text.substr(spans[i].begin, spans[i].end - spans[i].begin));
        if (!one) {
          faulty = true;
          return;
        }
        out[i] = std::move(*one);
      });
      if (!faulty) return out;
    }
  }
  auto doc = parse_array(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(doc->as_array());
}

namespace {

// The merge of documents this call owns: their features are moved, not copied (the result is
// the one a merge of borrowed documents gives).
json::Object merged(json::Array documents) { return gm::merge_owned_tile_layers(std::move(documents)); }

// Text of the result (written, or made ready in pieces), or the message of the failure.
struct Outcome {
  std::string text;
  bool ok = false;
  std::optional<json::PlainPieces> pieces;
};

PyObject* as_bytes(Outcome& out) {
  if (!out.ok) return errors::value_error(out.text);
  if (!out.pieces) return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
  return ground_layers_result::placed(std::move(*out.pieces));
}

PyObject* py_merge_tile_layers(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_results_json", nullptr};
  PyObject* doc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:merge_tile_layers", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto document = json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  Outcome out = without_gil([&]() -> Outcome {
    auto tiles = parse_tile_documents(document->view());
    if (!tiles) return {tiles.error().message(), false, std::nullopt};
    json::Value result(merged(std::move(*tiles)));
    Outcome o{{}, true, json::PlainPieces(result)};
    ground_layers_result::drop_in_parallel(result.as_object());
    return o;
  });
  return as_bytes(out);
}

PyObject* py_dedup_material_features(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"features_json", nullptr};
  PyObject* doc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:dedup_material_features", const_cast<char**>(kwlist), &doc_obj))
    return nullptr;
  auto document = json_arg::json_arg(doc_obj);
  if (!document) return nullptr;
  Outcome out = without_gil([&]() -> Outcome {
    auto features = parse_array(document->view());
    if (!features) return {features.error().message(), false, std::nullopt};
    json::Value kept(gm::dedup_features(std::move(features->as_array())));
    Outcome o{{}, true, std::nullopt};
    json::write_plain(o.text, kept);
    return o;
  });
  if (!out.ok) return errors::value_error(out.text);
  return PyUnicode_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

PyObject* py_merge_and_clean_tile_layers(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"tile_layers_json", "latitude", "longitude", "distance", "default_layer", "z_step",
                                 nullptr};
  PyObject *doc_obj = nullptr, *lat_obj = nullptr, *lon_obj = nullptr, *dist_obj = nullptr, *default_obj = nullptr,
           *z_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|OO:merge_and_clean_tile_layers", const_cast<char**>(kwlist),
                                   &doc_obj, &lat_obj, &lon_obj, &dist_obj, &default_obj, &z_obj))
    return nullptr;
  quenlor_core::ground_clean_options::Area area;
  if (!quenlor_core::ground_clean_options::read_area(lat_obj, lon_obj, dist_obj, area)) return nullptr;
  quenlor_core::ground_clean_options::Options options;
  if (!quenlor_core::ground_clean_options::read_options(default_obj, z_obj, options)) return nullptr;
  auto document = json_arg::json_arg(doc_obj);
  if (!document) return nullptr;

  Outcome out = without_gil([&]() -> Outcome {
    auto tiles = parse_tile_documents(document->view());
    if (!tiles) return {tiles.error().message(), false, std::nullopt};
    json::Object layers = merged(std::move(*tiles));
    // An area without any layer stays empty: no backdrop over ground nobody asked for.
    if (layers.empty()) return {"{}", true, std::nullopt};
    // The merged layers are given up to the clean (their geometries move into its result); what
    // it leaves of them is dropped here.
    auto cleaned = ql_simprep::ground_clean::clean_v3_on_terrain(area.latitude, area.longitude, area.distance,
                                                                  options.z_step, std::move(layers),
                                                                  options.default_view(), nullptr);
    ground_layers_result::drop_in_parallel(layers);
    if (!cleaned) return {cleaned.error().message(), false, std::nullopt};
    Outcome o{{}, true, json::PlainPieces(*cleaned)};
    ground_layers_result::drop_in_parallel(cleaned->as_object());
    return o;
  });
  return as_bytes(out);
}

}  // namespace

}  // namespace quenlor_core::tiling_ground_merge

namespace {
using quenlor_core::tiling_ground_merge::py_dedup_material_features;
using quenlor_core::tiling_ground_merge::py_merge_and_clean_tile_layers;
using quenlor_core::tiling_ground_merge::py_merge_tile_layers;
}  // namespace

QL_PY_FUNCTION(merge_tile_layers, py_merge_tile_layers,
               "merge_tile_layers(tile_results_json)\n--\n\n"
               "Merge a JSON array of per-tile ground-material documents (or nulls) into one document of\n"
               "layers, in order of first appearance, each layer's duplicate features (same geometry)\n"
               "kept once, the earliest tile's copy. Returns compact UTF-8 JSON bytes.");
QL_PY_FUNCTION(dedup_material_features, py_dedup_material_features,
               "dedup_material_features(features_json)\n--\n\n"
               "The features of a JSON array that remain when later features with the same geometry are\n"
               "dropped, as a compact JSON array str.");
QL_PY_FUNCTION(merge_and_clean_tile_layers, py_merge_and_clean_tile_layers,
               "merge_and_clean_tile_layers(tile_layers_json, latitude, longitude, distance,\n"
               "                            default_layer=None, z_step=None)\n--\n\n"
               "merge_tile_layers followed by ground_clean_v3 in one call, the merged layers never leaving\n"
               "the kernel. Returns compact UTF-8 JSON bytes; b\"{}\" when the merge holds no layer.");
