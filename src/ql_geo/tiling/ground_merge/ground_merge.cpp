#include "ql_geo/tiling/ground_merge/ground_merge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::tiling::ground_merge {
namespace json = ql_base::json;
using json::Value;

namespace {

// Names compare by their UTF-8 bytes (std::string_view compares chars as unsigned bytes).
bool name_less(const json::Member* a, const json::Member* b) { return std::string_view(a->key) < std::string_view(b->key); }

void canonical_object(const json::Object& members, std::string& out) {
  // Geometry objects hold a handful of members: sort pointers on the stack when they fit.
  constexpr std::size_t kSmall = 8;
  std::array<const json::Member*, kSmall> small;
  std::vector<const json::Member*> large;
  const json::Member** first;
  if (members.size() <= kSmall) {
    first = small.data();
  } else {
    large.resize(members.size());
    first = large.data();
  }
  for (std::size_t i = 0; i < members.size(); ++i) first[i] = &members[i];
  std::sort(first, first + members.size(), name_less);
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    push_escaped_string(first[i]->key, out);
    out.push_back(':');
    canonical(first[i]->value, out);
  }
  out.push_back('}');
}

}  // namespace

void push_escaped_string(std::string_view text, std::string& out) { json::push_string(out, text); }

void canonical(const Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case json::Kind::U64: ql_base::numtext::push_u64(out, v.as_u64()); return;
    case json::Kind::I64: ql_base::numtext::push_i64(out, v.as_i64()); return;
    case json::Kind::F64:
      // Parsed documents hold finite doubles only; a tree built in memory may not.
      if (std::isfinite(v.as_f64()))
        ql_base::numtext::push_rendered(out, v.as_f64());
      else
        out += "null";
      return;
    case json::Kind::String: push_escaped_string(v.as_string(), out); return;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        canonical(item, out);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: canonical_object(v.as_object(), out); return;
  }
}

void dedup_key(const Value& feature, std::string& out) {
  out.clear();
  if (const Value* geometry = feature.find("geometry"))
    canonical(*geometry, out);
  else
    out += "{}";
}

TileLayerMerger::Layer& TileLayerMerger::layer(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it != index_.end()) return layers_[it->second];
  index_.emplace(std::string(name), order_.size());
  order_.emplace_back(name);
  return layers_.emplace_back();
}

bool TileLayerMerger::admit(Layer& l, const Value& feature) {
  dedup_key(feature, key_);
  return l.seen.insert(key_).second;
}

void TileLayerMerger::extend(std::string_view name, std::span<const Value> features) {
  Layer& l = layer(name);
  for (const Value& f : features)
    if (admit(l, f)) l.kept.push_back(f);
}

void TileLayerMerger::extend_owned(std::string_view name, json::Array& features) {
  Layer& l = layer(name);
  for (Value& f : features)
    if (admit(l, f)) l.kept.push_back(std::move(f));
}

namespace {

// The features array of a layer value, or null when the value only registers the layer.
template <class V>
auto* features_of(V& value) {
  using A = std::conditional_t<std::is_const_v<V>, const json::Array, json::Array>;
  A* none = nullptr;
  if (value.is_array()) return &value.as_array();
  if (value.is_object())
    for (auto& m : value.as_object())
      if (m.key == "features") return m.value.is_array() ? &m.value.as_array() : none;
  return none;
}

bool skipped(std::string_view name) { return name == "error" || name == "traceback"; }

}  // namespace

void TileLayerMerger::push_owned(Value document) {
  if (!document.is_object()) return;
  for (json::Member& m : document.as_object()) {
    if (skipped(m.key)) continue;
    if (json::Array* features = features_of(m.value)) {
      extend_owned(m.key, *features);
    } else {
      json::Array none;
      extend_owned(m.key, none);
    }
  }
}

void TileLayerMerger::push(const Value& document) {
  if (!document.is_object()) return;
  for (const json::Member& m : document.as_object()) {
    if (skipped(m.key)) continue;
    if (const json::Array* features = features_of(m.value))
      extend(m.key, *features);
    else
      extend(m.key, {});
  }
}

json::Object TileLayerMerger::finish() && {
  json::Object out;
  out.reserve(order_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    layers_[i].seen = {};  // the keys go before the document is handed on
    json::Object fc;
    fc.reserve(2);
    fc.push_back({"type", Value(std::string("FeatureCollection"))});
    fc.push_back({"features", Value(std::move(layers_[i].kept))});
    out.push_back({std::move(order_[i]), Value(std::move(fc))});
  }
  return out;
}

json::Object merge_tile_layers(std::span<const Value> documents) {
  TileLayerMerger merger;
  for (const Value& d : documents) merger.push(d);
  return std::move(merger).finish();
}

json::Object merge_owned_tile_layers(json::Array documents) {
  // The layers in order of first appearance and, per layer, its sources in push order: the
  // same walk `push_owned` makes, without touching a feature.
  struct Source {
    std::size_t layer;
    json::Array* features;  // null: the value only registers the layer
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Source> sources;
  for (Value& d : documents) {
    if (!d.is_object()) continue;
    for (json::Member& m : d.as_object()) {
      if (skipped(m.key)) continue;
      auto [it, fresh] = index.try_emplace(m.key, order.size());
      if (fresh) order.push_back(m.key);
      sources.push_back({it->second, features_of(m.value)});
    }
  }
  // The keys of every feature and their hashes, made source by source on the pool (the bulk of
  // the work).
  std::vector<std::vector<std::string>> keys(sources.size());
  std::vector<std::vector<std::size_t>> hashes(sources.size());
  std::vector<std::vector<char>> admitted(sources.size());
  ql_base::parallel::for_each_index(sources.size(), [&](std::size_t s) {
    if (!sources[s].features) return;
    const json::Array& features = *sources[s].features;
    keys[s].resize(features.size());
    hashes[s].resize(features.size());
    admitted[s].resize(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
      dedup_key(features[i], keys[s][i]);
      hashes[s][i] = std::hash<std::string_view>{}(keys[s][i]);
    }
  });
  std::vector<std::vector<std::size_t>> by_layer(order.size());
  for (std::size_t s = 0; s < sources.size(); ++s) by_layer[sources[s].layer].push_back(s);
  // Each layer admits its features in push order, on its own (layers share no key set), and in
  // shards by key hash: equal keys fall in one shard, so each shard's first sight of a key is the
  // layer's, and a layer's admission is split as many ways as there are threads.
  const std::size_t shards = std::max<std::size_t>(1, ql_base::parallel::concurrency());
  struct Seen {
    std::string_view key;
    std::size_t hash;
    bool operator==(const Seen& o) const noexcept { return key == o.key; }
  };
  struct SeenHash {
    std::size_t operator()(const Seen& s) const noexcept { return s.hash; }
  };
  ql_base::parallel::for_each_index(order.size() * shards, [&](std::size_t task) {
    const std::size_t l = task / shards, shard = task % shards;
    std::unordered_set<Seen, SeenHash> seen;
    for (std::size_t s : by_layer[l]) {
      if (!sources[s].features) continue;
      for (std::size_t i = 0; i < keys[s].size(); ++i)
        if (hashes[s][i] % shards == shard) admitted[s][i] = seen.insert({keys[s][i], hashes[s][i]}).second;
    }
  });
  // The admitted features moved out, layer by layer; the keys let go source by source.
  std::vector<json::Array> kept(order.size());
  ql_base::parallel::for_each_index(order.size() + sources.size(), [&](std::size_t task) {
    if (task >= order.size()) {
      const std::size_t s = task - order.size();
      std::vector<std::string> gone = std::move(keys[s]);
      return;
    }
    for (std::size_t s : by_layer[task]) {
      if (!sources[s].features) continue;
      json::Array& features = *sources[s].features;
      for (std::size_t i = 0; i < features.size(); ++i)
        if (admitted[s][i]) kept[task].push_back(std::move(features[i]));
    }
  });
  json::Object out;
  out.reserve(order.size());
  for (std::size_t l = 0; l < order.size(); ++l) {
    json::Object fc;
    fc.reserve(2);
    fc.push_back({"type", Value(std::string("FeatureCollection"))});
    fc.push_back({"features", Value(std::move(kept[l]))});
    out.push_back({std::move(order[l]), Value(std::move(fc))});
  }
  // The documents' remains (tiles, layer objects, features not kept) are let go on the pool.
  ql_base::parallel::for_each_index(documents.size(), [&](std::size_t d) { Value gone = std::move(documents[d]); });
  return out;
}

json::Array dedup_features(json::Array features) {
  std::unordered_set<std::string> seen;
  std::string key;
  json::Array out;
  for (Value& f : features) {
    dedup_key(f, key);
    if (seen.insert(key).second) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ql_geo::tiling::ground_merge
