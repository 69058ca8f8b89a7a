/*
 * Checks that extruded footprint meshes written as a list of texts join into the same bytes as the
 * single-text writers, with and without attribute rows. It also checks that the streaming route
 * from raw text joins into those same bytes. footprints builds a FeatureCollection of n small
 * squares whose source ids repeat every 1500 features. joined concatenates texts in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/extrude/extrude.hpp"

namespace {

// Enough squares for the meshes to be rendered as several texts, with ids that repeat so that
// some meshes hold two prisms.
std::string footprints(int n) {
  std::string text = R"({"type":"FeatureCollection","features":[)";
  auto point = [&](double lon, double lat) {
    text += '[';
    text += std::to_string(lon);
    text += ',';
    text += std::to_string(lat);
    text += ']';
  };
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    // Longitude steps by 1e-4 per feature while each square is 5e-5 wide, so neighbours do not
    // overlap. Latitude cycles over seven rows and heights run from 3 to 13.
    const double lon = 16.0 + i * 1e-4, lat = 48.0 + (i % 7) * 1e-4;
    text += R"({"type":"Feature","properties":{"height":)";
    text += std::to_string(3 + i % 11);
    text += R"(,"source_id":"b)";
    // Features i and i + 1500 share an id. With 4000 features, b0..b999 occur three times (0,
    // 1500, 3000) and b1000..b1499 twice.
    text += std::to_string(i % 1500);
    text += R"("},"geometry":{"type":"Polygon","coordinates":[[)";
    point(lon, lat);
    text += ',';
    point(lon + 5e-5, lat);
    text += ',';
    point(lon + 5e-5, lat + 5e-5);
    text += ',';
    point(lon, lat + 5e-5);
    text += "]]}}";
  }
  text += "]}";
  return text;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& p : texts) out += p;
  return out;
}

TEST(ExtrudeSplitText, JoinedTextsAreTheWholeText) {
  // n = 0 gives an empty collection, and 4000 is large enough that the meshes must span more than
  // two texts.
  for (int n : {0, 1, 40, 4000}) {
    const std::string text = footprints(n);
    auto doc = ql_base::json::parse(text);
    ASSERT_TRUE(doc);
    auto e = ql_geo::extrude::extrude_document(*doc, 16.0, 48.0, 9.0);
    ASSERT_TRUE(e);
    const auto meshes = ql_geo::extrude::write_pieces(*e, false);
    const auto with_rows = ql_geo::extrude::write_pieces(*e, true);
    if (n == 4000) {
      EXPECT_GT(meshes.size(), 2u);
    }
    EXPECT_EQ(joined(meshes), ql_geo::extrude::write_meshes(*e)) << n;
    EXPECT_EQ(joined(with_rows), ql_geo::extrude::write_with_attributes(*e)) << n;
    auto streamed = ql_geo::extrude::extrude_text(text, 16.0, 48.0, 9.0, true);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(joined(*streamed), joined(with_rows)) << n;
  }
}

}  // namespace
