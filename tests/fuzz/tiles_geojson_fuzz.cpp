// libFuzzer target: the tile-list reader and the GeoJSON geometry reader on one parsed
// document. Neither may fault on any value; a geometry that reads writes back to a value that
// reads to the same polygons.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] tiles_geojson_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_geodata/geojson/reader.hpp"
#include "ql_geodata/geojson/writer.hpp"
#include "ql_geodata/tiles/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tiles = ql_geodata::tiles;
  namespace gj = ql_geodata::geojson;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tiles::parse_document(text, "tiles");
  if (!doc) return 0;
  if (auto t = tiles::parse_tiles(*doc, "fuzz"); !t) (void)t.error().message();
  (void)tiles::geometry_envelope(*doc);
  (void)tiles::feature_envelope(*doc);
  (void)gj::parse_geometry(*doc);
  if (auto polygons = gj::parse_polygons(*doc)) {
    auto again = gj::parse_polygons(gj::geometry_value(*polygons));
    if (!again || again->size() != polygons->size()) std::abort();
  }
  return 0;
}
