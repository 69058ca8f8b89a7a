// libFuzzer target: the payload composer over whatever category list parses, on three fixed tiles
// under both presets. The value map and the text writer must agree byte for byte, or fail with the
// same message; the categories read in one pass (when that reading vouches for the document) must
// compose the same text (or fail with the same message) as those read through the tree, and it
// must vouch for no document the tree route refuses; nothing may read outside the documents.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/tile_payloads_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp src/ql_base/digest/*.cpp \
//     src/ql_base/parallel/*.cpp src/ql_geo/geo_error.cpp src/ql_geo/wire_index/*.cpp \
//     src/ql_geo/tiling/policy/*.cpp src/ql_geo/tiling/ground/*.cpp src/ql_geo/tiling/vegetation/*.cpp \
//     src/ql_geo/tiling/vegetation_geometry/*.cpp src/ql_geo/tiling/transforms/*.cpp \
//     src/ql_geo/tiling/terrain/*.cpp src/ql_geo/tiling/terrain_prepare/*.cpp \
//     src/ql_geo/tiling/site_assign_grid/*.cpp src/ql_geo/tiling/tile_index/*.cpp src/ql_geo/tiling/tiles/*.cpp \
//     src/ql_geo/tiling/config/*.cpp src/ql_geo/tiling/validate/*.cpp src/ql_geo/tiling/geom/*.cpp \
//     src/ql_geo/tiling/scalar_port/*.cpp \
//     src/ql_geo/reanchor/*.cpp src/ql_geo/reanchor_error/*.cpp -ltbb -lcrypto -o tile_payloads_fuzz
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/policy/policy.hpp"

namespace json = ql_base::json;
namespace policy = ql_geo::tiling::policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto fast = policy::read_categories(input);
  auto doc = json::parse(input);
  if (fast && (!doc || !doc->is_array())) __builtin_trap();
  if (!doc || !doc->is_array()) return 0;
  bool all_read = true;
  std::vector<policy::Category> categories;
  for (const json::Value& d : doc->as_array()) {
    const json::Value* key = d.find("key");
    const json::Value* kind = d.find("kind");
    all_read = all_read && d.is_object();
    if (!key || !key->is_string() || !kind || !kind->is_string()) {
      all_read = false;
      continue;
    }
    const json::Value* strict = d.find("strict");
    auto k = policy::CategoryKind::from_tag(kind->as_string(), strict && strict->is_bool() && strict->as_bool(),
                                            d.find("ctx"));
    if (!k) {
      all_read = false;
      continue;
    }
    const json::Value* payload = d.find("data");
    categories.push_back({key->as_string(), *k, payload ? *payload : json::Value(json::Object{}), std::nullopt, std::nullopt});
  }
  if (fast && (!all_read || fast->size() != categories.size())) __builtin_trap();
  static const json::Value polygon =
      *json::parse(R"({"type":"Polygon","coordinates":[[[13.2,52.45],[13.3,52.45],[13.2,52.5]]]})");
  const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 1, "x"}, {1, 0, "a"}, {0, 0, "m"}};
  for (const auto& config : {ql_geo::tiling::config::kWindPreset, ql_geo::tiling::config::kOtherPreset}) {
    auto map = policy::compose_tile_payloads(categories, tiles, polygon, config);
    auto text = policy::compose_tile_payloads_json(categories, tiles, polygon, config);
    if (map.has_value() != text.has_value()) __builtin_trap();
    if (!map) {
      if (map.error().message() != text.error().message()) __builtin_trap();
      if (fast) {
        auto fast_text = policy::compose_tile_payloads_json(*fast, tiles, polygon, config);
        if (fast_text || fast_text.error().message() != text.error().message()) __builtin_trap();
      }
      continue;
    }
    std::string want = "{";
    for (const auto& t : *map) {
      if (want.size() > 1) want += ',';
      json::push_string(want, t.tile_id);
      want += ':';
      json::write_plain(want, json::Value(t.payload));
    }
    want += '}';
    if (want != *text) __builtin_trap();
    if (fast) {
      auto fast_text = policy::compose_tile_payloads_json(*fast, tiles, polygon, config);
      if (!fast_text || *fast_text != *text) __builtin_trap();
    }
  }
  return 0;
}
