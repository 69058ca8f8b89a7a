// libFuzzer target: the text readers of the per-tile layer functions. The plain rewrite of a JSON
// text must give exactly what the tree writer gives (or the same fault); the ground-layer check
// must answer every text with a verdict; the object outline's spans, when they read, must be
// the document's members (an array's too, and cut in pieces of any size the array is placed
// alike); seating and both assignments over whatever parses must neither fail nor read outside
// the value.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/tile_layers_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp \
//     src/ql_geo/ground_materials/*.cpp src/ql_geo/tiling/ground/*.cpp src/ql_geo/tiling/vegetation/*.cpp \
//     src/ql_geo/tiling/vegetation_geometry/*.cpp src/ql_geo/tiling/transforms/*.cpp \
//     src/ql_geo/tiling/tile_index/*.cpp src/ql_geo/tiling/tiles/*.cpp src/ql_geo/tiling/config/*.cpp \
//     src/ql_geo/tiling/validate/*.cpp src/ql_geo/tiling/geom/*.cpp src/ql_geo/tiling/scalar_port/*.cpp \
//     src/ql_geo/geo_error.cpp src/ql_geo/wire_index/*.cpp src/ql_base/digest/*.cpp src/ql_base/parallel/*.cpp \
//     src/ql_base/alloc/*.cpp src/ql_base/unicode/*.cpp -ltbb -lcrypto -ldl -o tile_layers_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/outline.hpp"
#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/ground_materials/ground_layers.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"

namespace json = ql_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  std::string out;
  auto rewritten = json::rewrite_plain(out, text);
  if (tree.has_value() != rewritten.has_value()) std::abort();
  if (tree && out != json::to_plain(*tree)) std::abort();
  if (!tree && rewritten.error().message() != tree.error().message()) std::abort();

  // The outline's promise: when every key and value span reads, the document reads, with these
  // members (a repeated key keeping its first place and last value).
  if (auto outline = json::object_outline(text)) {
    json::Object members;
    bool read = true;
    for (const auto& m : *outline) {
      json::PullReader k(text.substr(m.key_begin, m.key_end - m.key_begin));
      auto key = k.read_string();
      if (!key || !k.finish()) {
        read = false;
        break;
      }
      std::string name(*key);
      auto value = json::parse(text.substr(m.value_begin, m.value_end - m.value_begin));
      if (!value) {
        read = false;
        break;
      }
      bool found = false;
      for (auto& old : members)
        if (old.key == name) {
          old.value = std::move(*value);
          found = true;
        }
      if (!found) members.push_back({std::move(name), std::move(*value)});
    }
    if (read && (!tree || json::to_plain(*tree) != json::to_plain(json::Value(std::move(members))))) std::abort();
  }
  // The same promise for an array's elements; and placed in pieces of any size (as large texts
  // are, on the pool), an array is placed alike.
  const auto outline = json::array_outline(text);
  const auto cut = json::detail::array_outline_in_pieces(text, 1 + size % 13);
  if (outline.has_value() != cut.has_value()) std::abort();
  if (outline) {
    if (outline->size() != cut->size()) std::abort();
    for (std::size_t k = 0; k < outline->size(); ++k)
      if ((*outline)[k].begin != (*cut)[k].begin || (*outline)[k].end != (*cut)[k].end) std::abort();
  }
  if (outline) {
    json::Array items;
    bool read = true;
    for (const auto& e : *outline) {
      auto value = json::parse(text.substr(e.begin, e.end - e.begin));
      if (!value) {
        read = false;
        break;
      }
      items.push_back(std::move(*value));
    }
    if (read && (!tree || json::to_plain(*tree) != json::to_plain(json::Value(std::move(items))))) std::abort();
  }

  (void)ql_geo::ground_materials::validate_ground_layers(text);
  if (!tree || !tree->is_object()) return 0;
  static const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 0, "a"}, {0, 1, "b"}, {1, 0, "a"}, {5, 5, "c"}};
  static const json::Value polygon = json::parse(R"({"coordinates":[[[13.0,52.0],[13.1,52.1]]]})").value();
  const auto config = ql_geo::tiling::config::kOtherPreset;
  (void)ql_geo::tiling::vegetation::assign_vegetation_to_tiles(tree->as_object(), tiles, polygon, config);
  (void)ql_geo::tiling::ground::assign_ground_materials_to_tiles(tree->as_object(), tiles, polygon, config);
  if (auto features = tree->find("features"); features && features->is_array())
    (void)ql_geo::tiling::vegetation::dedup_vegetation_features(features->as_array());
  return 0;
}
