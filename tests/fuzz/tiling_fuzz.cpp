// libFuzzer target: the tiling readers and kernels on arbitrary text. The polygon verdict read
// straight from the text equals the verdict on the value tree. Any text is either not JSON, or
// gets a polygon verdict (a grid within its caps when accepted), a tile list or its
// message, and a prepared terrain whose slices over a few tiles keep every index below the
// vertex count of its own mesh. A building map read in one pass assigns and writes exactly what
// its tree does, and fails with the tree reader's text.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/tiling_fuzz.cpp \
//     src/ql_geo/tiling/{config,validate,geom,tiles,tile_index,transforms,scalar_port}/*.cpp \
//     src/ql_geo/tiling/{site_assign_grid,terrain,terrain_prepare}/*.cpp src/ql_geo/reanchor/affine.cpp \
//     src/ql_geo/reanchor_error/*.cpp src/ql_geo/geo_error.cpp src/ql_geo/wire_index/*.cpp \
//     src/ql_base/json/*.cpp src/ql_base/numtext/*.cpp src/ql_base/digest/*.cpp src/ql_base/parallel/*.cpp \
//     src/ql_base/debug_quote/*.cpp -ltbb -lcrypto -o tiling_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/validate/validate.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"

using namespace ql_geo::tiling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tiles::parse_tile_list(text);
  auto doc = ql_base::json::parse(text);
  // The streaming verdict equals the verdict on the value tree, and fails exactly as parsing does.
  auto streamed = validate::validate_polygon_text(text);
  if (!text.empty() && text.find_first_not_of(" \t\r\n") != std::string_view::npos &&
      text[text.find_first_not_of(" \t\r\n")] == '{') {
    auto read = transforms::read_buildings(text);
    if (read.has_value() != doc.has_value()) std::abort();
    if (!read && read.error().message() != doc.error().message()) std::abort();
    if (read) {
      static const std::vector<tiles::TileEntry> grid = {{0, 0, "a"}, {0, 1, "b"}, {1, 0, "a"}, {0, 1, "c"}};
      for (bool strict : {false, true}) {
        auto by_tree = transforms::assign_buildings_to_tiles(*doc, grid, config::kWindPreset, strict);
        auto by_text = transforms::assign_buildings_to_tiles(*read, grid, config::kWindPreset, strict);
        if (by_tree.has_value() != by_text.has_value()) std::abort();
        if (!by_tree) {
          if (by_tree.error().message() != by_text.error().message()) std::abort();
          continue;
        }
        std::string a, b;
        transforms::write_assignment(a, *doc, *by_tree);
        transforms::write_assignment(b, *read, *by_text);
        if (a != b) std::abort();
      }
    }
  }
  if (!doc) {
    if (streamed || streamed.error().message() != doc.error().message()) std::abort();
    return 0;
  }
  if (!streamed) std::abort();
  const auto tree = validate::validate_polygon_verdict(*doc);
  if (tree.has_value() != streamed->has_value()) std::abort();
  if (!tree && !(tree.error() == streamed->error())) std::abort();
  if (tree && (tree->values.size() != (*streamed)->values.size() || tree->starts != (*streamed)->starts ||
               tree->reversed != (*streamed)->reversed))
    std::abort();
  auto verdict = tiles::generate_tiles(*doc, std::nullopt, 20);
  if (const auto* g = std::get_if<tiles::Grid>(&verdict)) {
    std::size_t n = 0;
    for (const auto& row : g->rows) n += row.size();
    if (n > 2000) std::abort();  // the pre-cap allows at most 100 x 20 cells
  }
  (void)tiles::verdict_json(verdict);
  if (!doc->is_object()) return 0;
  (void)terrain::validate_terrain(doc->as_object());
  const auto slicer = terrain_prepare::TerrainSlicer::from_document(doc->as_object());
  const std::vector<tiles::TileEntry> tiles = {{0, 0, "a"}, {0, 1, "b"}, {1, 0, "c"}};
  const std::vector<std::optional<std::array<double, 4>>> solids = {std::nullopt, std::array<double, 4>{0, 0, 10, 10},
                                                                      std::nullopt};
  for (const auto& origin : {std::optional<std::pair<double, double>>{}, std::optional{std::pair{8.5, 47.4}}}) {
    auto sliced = slicer.slice(tiles, config::kWindPreset, 5.0, solids, origin);
    if (!sliced) std::abort();
    for (const auto& tile : sliced->tiles)
      for (const auto& m : tile)
        for (std::uint32_t i : m.indices)
          if (i >= m.coordinates.size() / 3) std::abort();
  }
  return 0;
}
