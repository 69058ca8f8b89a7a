// libFuzzer target for the ground materials of a whole area: the road map, the area features and
// the rectangle list (the input cut at its first two NUL bytes) composed rectangle by rectangle,
// and merged one rectangle at a time and cleaned. Both routes must take any documents without a
// crash; when the per-rectangle route succeeds it gives one entry per rectangle, and the merging
// route then reads the same rectangles and succeeds as well.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz ground_tiles_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_geodata/ground/tiles/tiles.hpp"
#include "ql_geodata/tiles/tiles.hpp"
#include "ql_simprep/ground_clean/ground_clean.hpp"

namespace {

namespace json = ql_base::json;
namespace gt = ql_geodata::ground::tiles;

std::string_view next_part(std::string_view& rest, std::string_view absent) {
  if (rest.data() == nullptr) return absent;
  const std::size_t cut = rest.find('\0');
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.data() == nullptr) rest = std::string_view("", 0);
  const std::string_view roads_text = next_part(rest, "{}");
  const std::string_view areas_text = next_part(rest, R"({"type":"FeatureCollection","features":[]})");
  const std::string_view tiles_text = next_part(rest, R"([{"id":"a","bbox":[12.99,51.99,13.01,52.01]}])");
  auto roads = ql_geodata::tiles::parse_document(roads_text, "roads_by_tile");
  auto areas = ql_geodata::tiles::parse_document(areas_text, "overture_fc");
  auto tiles = ql_geodata::tiles::parse_document(tiles_text, "tiles");
  if (!roads || !areas || !tiles) return 0;

  auto each = gt::compose_tiles_json(*roads, *areas, *tiles, 13.0, 52.0);
  if (each && (!each->is_array() || !tiles->is_array() || each->as_array().size() != tiles->as_array().size()))
    std::abort();

  auto rectangles = ql_geodata::tiles::parse_tiles(*tiles, "ground_materials_compose_and_merge");
  if (each && !rectangles) std::abort();
  if (!rectangles) return 0;
  auto merged = gt::compose_and_merge(*roads, *areas, *rectangles, 13.0, 52.0);
  if (each.has_value() != merged.has_value()) std::abort();
  if (!merged || merged->empty()) return 0;
  (void)ql_simprep::ground_clean::clean_v3_on_terrain(52.0, 13.0, 500.0, ql_simprep::ground_clean::kDefaultZStep,
                                                      std::move(*merged), std::nullopt, nullptr);
  return 0;
}
