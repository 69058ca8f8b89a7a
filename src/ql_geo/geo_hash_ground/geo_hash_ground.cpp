/*
 * Hashes a ground layer, which is a GeoJSON FeatureCollection of polygon features for one
 * material, by two routes: one from a parsed JSON tree and one from raw JSON text read with a pull
 * reader. Both routes fill a Preimage tagged kGroundLayerTag with the framed material, the count
 * of polygonal features, and then one block per feature. Each block holds nested counts of
 * polygons, rings, positions and components, followed by each component's double bits, and the
 * routes return the lowercase hex of the finished preimage. The tree route checks shapes in
 * BlockWriter while it writes. The text route first scans with scan_feature to keep each polygonal
 * feature's coordinates text, then TextBlockWriter builds each block in a buffer that is appended
 * to the preimage. The ground-materials functions sort materials by name and hash each layer into
 * a leaf; the layer hash then composes those leaves at tile level.
 */
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"

namespace ql_geo::geo_hash_ground {

namespace json = ql_base::json;
using geo_hash::Preimage;

namespace {

// The value at "/geometry/<member>" of a feature, or nullptr.
const json::Value* geometry_member(const json::Value& feature, std::string_view member) {
  // Either lookup can yield nullptr, so callers treat a missing geometry and a missing member in
  // the same way.
  const json::Value* geometry = feature.find("geometry");
  return geometry ? geometry->find(member) : nullptr;
}

// Only a string "type" equal to "Polygon" or "MultiPolygon" counts; features of any other type, or
// with no type, are left out of the hash rather than rejected.
bool is_polygonal(const json::Value& feature) {
  const json::Value* type = geometry_member(feature, "type");
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  return t == "Polygon" || t == "MultiPolygon";
}

// A polygonal feature found by the first loop. The coordinates point into the tree, which must
// outlive the hashing. The multi flag decides whether the coordinates are a list of polygons or a
// single polygon.
struct Feature {
  const json::Value* coordinates;
  bool multi;
};

// Writes one feature's geometry block, checking shapes on the way.
class BlockWriter {
 public:
  BlockWriter(Preimage& pre, const std::string& quoted_name) : pre_(pre), name_(quoted_name) {}

  // Each block opens with a polygon count: the array length for a MultiPolygon, or a fixed 1 for a
  // Polygon, whose coordinates are the polygon itself. position is the index among polygonal
  // features and is used only in error messages.
  std::expected<void, GeoError> feature(const Feature& f, std::size_t position) {
    position_ = position;
    if (f.multi) {
      if (!f.coordinates->is_array()) return fail("MultiPolygon coordinates are not an array");
      const auto& polygons = f.coordinates->as_array();
      pre_.u64(polygons.size());
      for (const auto& polygon : polygons)
        if (auto ok = this->polygon(polygon); !ok) return ok;
      return {};
    }
    pre_.u64(1);
    return polygon(*f.coordinates);
  }

 private:
  // Every array's length is written before its elements at each level. A position [1.5, 2]
  // therefore writes 2, then the bits of 1.5, then the bits of 2.0. The number of components per
  // position is not fixed.
  std::expected<void, GeoError> polygon(const json::Value& polygon) {
    if (!polygon.is_array()) return fail("a polygon part is not a ring array");
    pre_.u64(polygon.as_array().size());
    for (const auto& ring : polygon.as_array()) {
      if (!ring.is_array()) return fail("a ring is not a position array");
      pre_.u64(ring.as_array().size());
      for (const auto& position : ring.as_array()) {
        if (!position.is_array()) return fail("a position is not an array");
        pre_.u64(position.as_array().size());
        for (const auto& component : position.as_array()) {
          if (!component.is_number()) return fail("position component " + json::to_plain(component) + " is not a number");
          double x = component.to_double();
          if (!std::isfinite(x))
            return std::unexpected(GeoError::not_hashable("ground coordinate is " + ql_base::numtext::plain_decimal(x) +
                                                          ", which has no canonical byte form"));
          if (x == 0.0) x = 0.0;  // -0 hashes as +0
          pre_.f64_bits(x);
        }
      }
    }
    return {};
  }

  // The position counts polygonal features only, so "feature 0" is the first polygonal feature,
  // not the first element of the array.
  std::unexpected<GeoError> fail(const std::string& what) const {
    return std::unexpected(
        GeoError::not_hashable("ground layer " + name_ + " feature " + std::to_string(position_) + ": " + what));
  }

  Preimage& pre_;
  const std::string& name_;
  std::size_t position_ = 0;
};

}  // namespace

// Returns an error before anything is hashed when "features" is missing or not an array.
std::expected<std::string, GeoError> entity_hash_ground_layer(std::string_view material,
                                                              const json::Value& collection) {
  const std::string name = ql_base::debug_quote::quoted(material);
  const json::Value* features = collection.find("features");
  if (!features || !features->is_array())
    return std::unexpected(GeoError::not_hashable(
        "ground layer " + name + ": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection"));

  // Every polygonal feature must carry coordinates before anything is hashed, so a missing
  // member is reported even behind an earlier malformed one.
  std::vector<Feature> polygonal;
  for (const auto& feature : features->as_array()) {
    if (!is_polygonal(feature)) continue;
    const json::Value* coordinates = geometry_member(feature, "coordinates");
    if (!coordinates)
      return std::unexpected(
          GeoError::not_hashable("ground layer " + name + ": a polygonal feature has no `geometry.coordinates`"));
    // The type lookup cannot be null here, because is_polygonal already found a string "type".
    polygonal.push_back({coordinates, geometry_member(feature, "type")->as_string() == "MultiPolygon"});
  }

  // Preimage order is the tag, the framed material, the polygonal feature count, then each block
  // in array order; reordering any of these changes every ground hash.
  Preimage pre(geo_hash::kGroundLayerTag);
  pre.framed(material);
  pre.u64(polygonal.size());
  BlockWriter writer(pre, name);
  // The first failing feature ends the loop and its error is returned, so no partial hash is
  // produced.
  for (std::size_t f = 0; f < polygonal.size(); ++f)
    if (auto ok = writer.feature(polygonal[f], f); !ok) return std::unexpected(ok.error());
  return geo_hash::hex_lower(pre.finish());
}

std::expected<std::vector<std::string>, GeoError> ground_material_leaves(const json::Value& layers) {
  if (!layers.is_object())
    return std::unexpected(GeoError::not_hashable("ground-materials is not a JSON object keyed by material name"));
  std::vector<const json::Member*> order;
  order.reserve(layers.as_object().size());
  for (const auto& member : layers.as_object()) order.push_back(&member);
  // std::string compares its bytes as unsigned, a prefix first.
  std::sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<std::string> leaves;
  leaves.reserve(order.size());
  // Leaves follow sorted name order, so a leaf's index is its material's rank by name; the first
  // failing layer aborts the whole list.
  for (const json::Member* member : order) {
    auto leaf = entity_hash_ground_layer(member->key, member->value);
    if (!leaf) return std::unexpected(leaf.error());
    leaves.push_back(std::move(*leaf));
  }
  return leaves;
}

// Leaves are composed in the sorted order ground_material_leaves gives them.
std::expected<std::string, GeoError> ground_materials_layer_hash(const json::Value& layers) {
  auto leaves = ground_material_leaves(layers);
  if (!leaves) return std::unexpected(leaves.error());
  return geo_hash::compose_hash(std::span<const std::string>(*leaves), geo_hash::ComposeLevel::Tile);
}

namespace {

// Uses the same message as the tree route, so both routes report a missing or malformed collection
// in the same words.
GeoError not_a_collection(const std::string& name) {
  return GeoError::not_hashable("ground layer " + name +
                                ": no `features` array \u2014 the wire form is a GeoJSON FeatureCollection");
}

// What the first pass learns of one "features" array.
struct FeatureScan {
  std::vector<Feature> polygonal;  // Feature::coordinates unused: the spans are kept beside
  // The raw text of each polygonal feature's coordinates, as a view into the collection text; it
  // is indexed in step with polygonal.
  std::vector<std::string_view> coordinates;
  // Checked only after the whole scan, so a missing coordinates member is reported before any
  // shape fault in an earlier feature, as in the tree route.
  bool missing_coordinates = false;
};

// The members of one feature object: the last "geometry", and in it the last "type" and the
// last "coordinates", as the reader keeps repeated keys.
bool scan_feature(json::PullReader& r, FeatureScan& scan) {
  // Returns false on a read fault and leaves the feature partly read. Otherwise it returns true,
  // including when the feature is not polygonal.
  if (!r.begin_object()) return false;
  bool polygonal = false, multi = false;
  std::optional<std::string_view> coordinates;
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    if (**key != "geometry") {
      if (!r.skip_value()) return false;
      continue;
    }
    // A later "geometry" replaces an earlier one whole.
    polygonal = multi = false;
    coordinates.reset();
    auto next = r.peek();
    if (!next) return false;
    if (*next != json::Next::Object) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (!r.begin_object()) return false;
    for (;;) {
      auto member = r.next_key();
      if (!member) return false;
      if (!*member) break;
      if (**member == "type") {
        auto kind = r.peek();
        if (!kind) return false;
        // A non-string type makes the geometry non-polygonal, which matches is_polygonal on the
        // tree.
        if (*kind == json::Next::String) {
          auto type = r.read_string();
          if (!type) return false;
          polygonal = *type == "Polygon" || *type == "MultiPolygon";
          multi = *type == "MultiPolygon";
        } else {
          polygonal = false;
          if (!r.skip_value()) return false;
        }
      } else if (**member == "coordinates") {
        // The coordinates are only delimited here; their shape is checked by TextBlockWriter in
        // the second pass.
        auto raw = r.raw_value();
        if (!raw) return false;
        coordinates = *raw;
      } else if (!r.skip_value()) {
        return false;
      }
    }
  }
  // The last geometry decides, so a later non-object geometry clears an earlier polygonal one.
  if (!polygonal) return true;
  if (!coordinates) {
    scan.missing_coordinates = true;
    return true;
  }
  // The text goes into the parallel coordinates vector, which is why the pointer is left null.
  scan.polygonal.push_back({nullptr, multi});
  scan.coordinates.push_back(*coordinates);
  return true;
}

// Writes one feature's geometry block from its coordinates text into `block`, each count written
// as a placeholder and filled in when its array closes.
class TextBlockWriter {
 public:
  TextBlockWriter(std::string& block, const std::string& quoted_name) : block_(block), name_(quoted_name) {}

  // A fresh reader over just the coordinates text starts each block at its outer array.
  std::expected<void, GeoError> feature(std::string_view coordinates, bool multi, std::size_t position) {
    position_ = position;
    json::PullReader r(coordinates);
    if (!multi) {
      put_u64(1);
      return polygon(r);
    }
    // kind gives Null on a read fault, so malformed text is reported as a wrong shape.
    if (kind(r) != json::Next::Array) return fail("MultiPolygon coordinates are not an array");
    r.begin_array();
    // The polygon count is known only when the array closes, so eight zero bytes are reserved now
    // and overwritten by patch.
    const std::size_t count_at = placeholder();
    std::uint64_t polygons = 0;
    while (more(r)) {
      if (auto ok = polygon(r); !ok) return ok;
      ++polygons;
    }
    patch(count_at, polygons);
    return {};
  }

 private:
  // Mirrors the levels and messages of BlockWriter::polygon, with each count patched after its
  // loop ends.
  std::expected<void, GeoError> polygon(json::PullReader& r) {
    if (kind(r) != json::Next::Array) return fail("a polygon part is not a ring array");
    r.begin_array();
    const std::size_t rings_at = placeholder();
    std::uint64_t rings = 0;
    while (more(r)) {
      if (kind(r) != json::Next::Array) return fail("a ring is not a position array");
      r.begin_array();
      const std::size_t positions_at = placeholder();
      std::uint64_t positions = 0;
      while (more(r)) {
        if (kind(r) != json::Next::Array) return fail("a position is not an array");
        r.begin_array();
        const std::size_t components_at = placeholder();
        std::uint64_t components = 0;
        while (more(r)) {
          if (kind(r) != json::Next::Number) {
            auto raw = r.raw_value();
            // The component's text is parsed to a Value so that to_plain prints it as the tree
            // route's message does; if reading or parsing fails, null is printed.
            auto value = json::parse(raw ? *raw : std::string_view("null"));
            return fail("position component " + json::to_plain(value ? *value : json::Value()) + " is not a number");
          }
          auto n = r.read_number();
          double x = n ? n->to_double() : 0.0;  // the text was read once already: never fails
          if (x == 0.0) x = 0.0;  // -0 hashes as +0
          put_f64(x);
          ++components;
        }
        patch(components_at, components);
        ++positions;
      }
      patch(positions_at, positions);
      ++rings;
    }
    patch(rings_at, rings);
    return {};
  }

  static json::Next kind(json::PullReader& r) {
    auto next = r.peek();
    return next ? *next : json::Next::Null;
  }
  // A read fault in next_element ends the loop as if the array had closed.
  static bool more(json::PullReader& r) {
    auto m = r.next_element();
    return m && *m;
  }
  // Appends the eight bytes of v in the machine's memory order.
  void put_u64(std::uint64_t v) { block_.append(reinterpret_cast<const char*>(&v), 8); }
  void put_f64(double v) { block_.append(reinterpret_cast<const char*>(&v), 8); }
  std::size_t placeholder() {
    block_.append(8, '\0');
    return block_.size() - 8;
  }
  // at must be an offset that placeholder returned into the current block, because the block is
  // cleared between features.
  void patch(std::size_t at, std::uint64_t count) { std::memcpy(block_.data() + at, &count, 8); }

  std::unexpected<GeoError> fail(const std::string& what) const {
    return std::unexpected(
        GeoError::not_hashable("ground layer " + name_ + " feature " + std::to_string(position_) + ": " + what));
  }

  std::string& block_;
  const std::string& name_;
  std::size_t position_ = 0;
};

}  // namespace

// When "features" is repeated only the last one counts; if that last one is not an array, there is
// no collection.
std::expected<std::string, GeoError> entity_hash_ground_layer_text(std::string_view material,
                                                                   std::string_view collection) {
  const std::string name = ql_base::debug_quote::quoted(material);
  // First pass: the last "features" member, its polygonal features and their coordinates.
  json::PullReader r(collection);
  auto next = r.peek();
  if (!next || *next != json::Next::Object || !r.begin_object()) return std::unexpected(not_a_collection(name));
  std::optional<FeatureScan> features;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(not_a_collection(name));
    if (!*key) break;
    if (**key != "features") {
      r.skip_value();
      continue;
    }
    auto kind = r.peek();
    // A later non-array "features" discards the scan of an earlier array.
    if (!kind || *kind != json::Next::Array) {
      features.reset();
      r.skip_value();
      continue;
    }
    FeatureScan scan;
    r.begin_array();
    for (;;) {
      auto more = r.next_element();
      if (!more || !*more) break;
      auto element = r.peek();
      if (element && *element == json::Next::Object) {
        scan_feature(r, scan);
      } else {
        r.skip_value();
      }
    }
    // Replacing the whole scan keeps only the last array's features and its missing-coordinates
    // flag.
    features = std::move(scan);
  }
  if (!features) return std::unexpected(not_a_collection(name));
  if (features->missing_coordinates)
    return std::unexpected(
        GeoError::not_hashable("ground layer " + name + ": a polygonal feature has no `geometry.coordinates`"));

  // Second pass: every polygonal feature's block, in document order.
  geo_hash::Preimage pre(geo_hash::kGroundLayerTag);
  pre.framed(material);
  pre.u64(features->polygonal.size());
  std::string block;
  TextBlockWriter writer(block, name);
  // Each block is built whole, since its counts are patched only after their arrays close, and
  // only then handed to the preimage.
  for (std::size_t f = 0; f < features->polygonal.size(); ++f) {
    block.clear();
    if (auto ok = writer.feature(features->coordinates[f], features->polygonal[f].multi, f); !ok)
      return std::unexpected(ok.error());
    pre.bytes(block);
  }
  return geo_hash::hex_lower(pre.finish());
}

std::expected<std::vector<std::string>, TextFault> ground_material_leaves_text(std::string_view text) {
  json::PullReader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(TextFault(std::move(next.error())));
  // Non-object text is validated first, so a syntax error anywhere is reported ahead of the shape
  // error.
  if (*next != json::Next::Object) {
    if (auto ok = json::validate(text); !ok) return std::unexpected(TextFault(std::move(ok.error())));
    return std::unexpected(
        TextFault(GeoError::not_hashable("ground-materials is not a JSON object keyed by material name")));
  }
  // Each material's source text; a repeated name keeps its last value, as the reader does.
  std::vector<std::pair<std::string, std::string_view>> layers;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(TextFault(std::move(ok.error())));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(TextFault(std::move(key.error())));
    if (!*key) break;
    std::string name(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(TextFault(std::move(raw.error())));
    layers.emplace_back(std::move(name), *raw);
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(TextFault(std::move(ok.error())));
  // The stable sort keeps source order among equal names, so the last entry of each run is the one
  // written last. For example, b, a, b sorts to a, b, b, and the loop keeps a and the second b.
  std::stable_sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string_view>> unique;
  unique.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (i + 1 == layers.size() || layers[i + 1].first != layers[i].first) unique.push_back(std::move(layers[i]));
  // Each call reads only its own entry of unique and its view of text, and produces only its own
  // leaf or fault.
  auto leaves = ql_base::parallel::ordered_map(unique.size(), [&](std::size_t i) -> std::expected<std::string, TextFault> {
    auto leaf = entity_hash_ground_layer_text(unique[i].first, unique[i].second);
    if (!leaf) return std::unexpected(TextFault(std::move(leaf.error())));
    return std::move(*leaf);
  });
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  return std::move(*leaves);
}

}  // namespace ql_geo::geo_hash_ground
