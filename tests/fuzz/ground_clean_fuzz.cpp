// libFuzzer target: the ground clean and the tile layer merger on any text. A text that reads as
// a JSON object is cleaned about a fixed point: either it is refused with a layer or land-cover
// message, or every position of the output has three items and lies inside the crop square
// (cropped polygons are clamped into it, untouched geometry passed the inside test). A text that
// reads as an array is merged twice, from borrowed and from owned documents, and both merges
// must write the same text; every kept feature's key must be unique within its layer. An object's
// layers, repeated to hundreds of features, clean alike whether borrowed or given up.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/ground_clean_fuzz.cpp \
//     src/ql_simprep/ground_*/*.cpp src/ql_geo/tiling/ground_merge/*.cpp \
//     src/ql_geo/terrain_sample/*.cpp src/ql_base/json/*.cpp src/ql_base/numtext/*.cpp \
//     src/ql_base/geos/*.cpp src/ql_base/parallel/*.cpp src/ql_base/debug_quote/*.cpp \
//     src/ql_base/alloc/*.cpp src/ql_base/unicode/*.cpp -lgeos_c -ltbb -ldl -o ground_clean_fuzz
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/ground_merge/ground_merge.hpp"
#include "ql_simprep/ground_clean/ground_clean.hpp"

namespace json = ql_base::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every position (an array whose first item is a number) has three items inside the square.
void check_positions(const json::Value& v, const ql_simprep::ground_clip::Square& s) {
  if (!v.is_array() || v.as_array().empty()) return;
  const json::Array& items = v.as_array();
  if (items[0].is_number()) {
    check(items.size() == 3 && items[1].is_number());
    const double x = items[0].to_double(), y = items[1].to_double();
    check(s.west <= x && x <= s.east && s.south <= y && y <= s.north);
    return;
  }
  for (const json::Value& item : items) check_positions(item, s);
}

void clean(const json::Value& layers) {
  const double lat = 48.0, lon = 2.0, dist = 500.0;
  auto out = ql_simprep::ground_clean::clean_v3_on_terrain(lat, lon, dist, 0.05, layers.as_object(), std::nullopt,
                                                            nullptr);
  if (!out) {
    check(out.error().kind != ql_simprep::ground_clean::GroundCleanError::Kind::Square);
    return;
  }
  const auto square = ql_simprep::ground_clean::crop_square(lat, lon, dist);
  for (const json::Member& layer : out->as_object())
    for (const json::Value& f : layer.value.find("features")->as_array())
      check_positions(*f.find("geometry")->find("coordinates"), square);
  check(static_cast<bool>(json::parse(json::to_plain(*out))));
}

// The layers with every features list repeated until they hold hundreds of features in all (so
// they are cropped in runs on the pool), cleaned from borrowed layers and from layers given up:
// the same text, or the same failure.
void clean_long(const json::Value& layers) {
  std::size_t total = 0;
  for (const json::Member& m : layers.as_object())
    if (const json::Value* f = m.value.find("features"); f && f->is_array()) total += f->as_array().size();
  if (total == 0) return;
  const std::size_t times = 1 + 600 / total;
  json::Value longer = layers;
  for (json::Member& m : longer.as_object()) {
    if (!m.value.is_object()) continue;
    for (json::Member& inner : m.value.as_object()) {
      if (inner.key != "features" || !inner.value.is_array()) continue;
      json::Array once = inner.value.as_array(), all;
      for (std::size_t t = 0; t < times; ++t) all.insert(all.end(), once.begin(), once.end());
      inner.value = json::Value(std::move(all));
    }
  }
  const double lat = 48.0, lon = 2.0, dist = 500.0;
  auto borrowed = ql_simprep::ground_clean::clean_v3_on_terrain(lat, lon, dist, 0.05, longer.as_object(),
                                                                 std::nullopt, nullptr);
  json::Value given = longer;
  auto taken = ql_simprep::ground_clean::clean_v3_on_terrain(lat, lon, dist, 0.05, std::move(given.as_object()),
                                                              std::nullopt, nullptr);
  check(borrowed.has_value() == taken.has_value());
  if (borrowed)
    check(json::to_plain(*borrowed) == json::to_plain(*taken));
  else
    check(borrowed.error().message() == taken.error().message());
}

void merge(const json::Value& tiles) {
  namespace gm = ql_geo::tiling::ground_merge;
  const json::Object borrowed = gm::merge_tile_layers(tiles.as_array());
  gm::TileLayerMerger merger;
  json::Value owned = tiles;
  for (json::Value& d : owned.as_array()) merger.push_owned(std::move(d));
  const json::Value a(borrowed), b(std::move(merger).finish());
  check(json::to_plain(a) == json::to_plain(b));
  std::string key;
  for (const json::Member& layer : borrowed) {
    std::set<std::string> keys;
    for (const json::Value& f : layer.value.find("features")->as_array()) {
      gm::dedup_key(f, key);
      check(keys.insert(key).second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  if (!doc) return 0;
  if (doc->is_object()) {
    clean(*doc);
    clean_long(*doc);
  }
  if (doc->is_array()) merge(*doc);
  return 0;
}
