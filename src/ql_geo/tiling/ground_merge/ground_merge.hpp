// The tile layer merger: per-tile ground-material documents (layer name → FeatureCollection, or
// a bare array of features) joined back into one document of layers, each feature kept once.
// Two features of a layer are duplicates when their "geometry" members have the same canonical
// text (below); the first one pushed wins. Layers come out in order of first appearance.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::ground_merge {

// Appends the merger's comparison text of a value: no white space; integers in decimal and
// doubles in the writer's shortest round-trip text (so 1 and 1.0 differ); strings escaped as the
// plain writer does; object members sorted by the UTF-8 bytes of their names.
void canonical(const ql_base::json::Value& value, std::string& out);
// Appends one JSON string literal, escaped as the plain writer does.
void push_escaped_string(std::string_view text, std::string& out);

// The duplicate key of a feature: the canonical text of its "geometry" member when it is an
// object that has one (null included), else "{}". Replaces the contents of `out`.
void dedup_key(const ql_base::json::Value& feature, std::string& out);

// Owned by one caller for one merge; no lock, no global state.
class TileLayerMerger {
 public:
  // Registers `name` when new and appends the features that are not duplicates (copied).
  void extend(std::string_view name, std::span<const ql_base::json::Value> features);
  // The same, moving the features out of `features`.
  void extend_owned(std::string_view name, ql_base::json::Array& features);
  // One tile's document, taken over. Anything but an object adds nothing; members "error" and
  // "traceback" are skipped; an array value is a layer's features, an object's "features" array
  // too; any other value registers an empty layer.
  void push_owned(ql_base::json::Value document);
  // A tile's document read but not taken over: its features are copied.
  void push(const ql_base::json::Value& document);

  bool empty() const noexcept { return order_.empty(); }
  // The merged document: name → {"type": "FeatureCollection", "features": kept}, in `order`.
  ql_base::json::Object finish() &&;

 private:
  struct Layer {
    std::unordered_set<std::string> seen;
    ql_base::json::Array kept;
  };
  Layer& layer(std::string_view name);
  // Whether the feature's key is new to the layer (and now recorded).
  bool admit(Layer& layer, const ql_base::json::Value& feature);

  std::vector<std::string> order_;
  std::vector<Layer> layers_;  // parallel to order_
  std::unordered_map<std::string, std::size_t> index_;
  std::string key_;  // reused for every feature
};

// The merge of borrowed documents in list order (a null entry is a tile without a document).
ql_base::json::Object merge_tile_layers(std::span<const ql_base::json::Value> documents);

// The merge of documents taken over, in list order: the result of `push_owned` of each in turn
// and `finish`, with the duplicate keys made and the layers merged on the shared pool. An empty
// object when no document names a layer.
ql_base::json::Object merge_owned_tile_layers(ql_base::json::Array documents);

// The features of a plain list that remain under the duplicate rule, in input order (moved out
// of the list taken over).
ql_base::json::Array dedup_features(ql_base::json::Array features);

}  // namespace ql_geo::tiling::ground_merge
