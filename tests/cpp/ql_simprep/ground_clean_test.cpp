/*
 * Checks ground_clean, which crops each ground-material layer of a document to a square around a
 * latitude and longitude. It orders the layers by material precedence and stamps every position
 * with a height that steps up by z_step per layer in that order. The default layer, asphalt unless
 * another name is given, also receives a backdrop polygon covering the square at height 0. Bad
 * squares, steps, land-cover names and features without geometry are refused with a
 * GroundCleanError whose kind and text the tests pin. The last test covers ground_backdrop's area
 * helpers.
 */
#include "ql_simprep/ground_clean/ground_clean.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/ground_backdrop/ground_backdrop.hpp"
#include "ql_simprep/ground_test_support.hpp"

namespace {

using namespace ground_test;
namespace gcl = ql_simprep::ground_clean;
using Kind = gcl::GroundCleanError::Kind;

constexpr double kLat = 48.0, kLon = 2.0, kDist = 100.0;

std::expected<Value, gcl::GroundCleanError> clean(const std::string& doc, std::optional<std::string_view> def = {},
                                                  double z_step = 0.05, double lat = kLat, double lon = kLon,
                                                  double dist = kDist) {
  Value layers = parse(doc);
  // No terrain is passed, so every height is the layer height over flat ground.
  return gcl::clean_v3_on_terrain(lat, lon, dist, z_step, layers.as_object(), def, nullptr);
}

std::string num(double x) {
  std::string s;
  // Renders a double with the project's number-to-text routine, used here to build the expected
  // JSON text and feature coordinates.
  ql_base::numtext::push_rendered(s, x);
  return s;
}

// A polygon feature around the centre, its corners given as fractions of the square.
std::string box_feature(const ql_simprep::ground_clip::Square& s, double fx0, double fy0, double fx1, double fy1) {
  const double w = s.east - s.west, h = s.north - s.south;
  // Fractions outside 0..1 place a corner beyond the square, which is how the tests build features
  // that cross or cover its edges.
  const double x0 = s.west + fx0 * w, x1 = s.west + fx1 * w, y0 = s.south + fy0 * h, y1 = s.south + fy1 * h;
  // The ring is closed: five positions with the first repeated last, which is why each box
  // contributes five heights.
  return R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[)" + num(x0) + "," +
         num(y0) + "],[" + num(x1) + "," + num(y0) + "],[" + num(x1) + "," + num(y1) + "],[" + num(x0) + "," +
         num(y1) + "],[" + num(x0) + "," + num(y0) + "]]]}}";
}

std::string collection(const std::vector<std::string>& features) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
  return out + "]}";
}

// The heights of every position of a layer's features, in order.
std::vector<std::string> heights(const Value& layer) {
  std::vector<std::string> out;
  std::function<void(const Value&)> walk = [&](const Value& v) {
    // A position is recognised as an array whose first element is a number. Its third element is
    // read as the stamped height, so every position must already carry three elements.
    if (!v.is_array() || v.as_array().empty()) return;
    if (v.as_array()[0].is_number()) {
      out.push_back(plain(v.as_array()[2]));
      return;
    }
    for (const Value& x : v.as_array()) walk(x);
  };
  for (const Value& f : layer.find("features")->as_array()) walk(*f.find("geometry")->find("coordinates"));
  return out;
}

TEST(GroundClean, EmptyDocumentIsTheBackdropAlone) {
  auto out = clean("{}");
  ASSERT_TRUE(out);
  const auto s = gcl::crop_square(kLat, kLon, kDist);
  // Half the square's side in degrees: 100 m over the 6371009 m radius, times 180/pi, is about
  // 0.000899. Longitude widens it by 1/cos(48°), about 1.494, to about 0.001344.
  const double d = (kDist / 6371009.0) * 57.29577951308232;
  const double c = std::cos(kLat * 0.017453292519943295);
  EXPECT_EQ(s.west, kLon - d / c);
  EXPECT_EQ(s.east, d / c + kLon);
  EXPECT_EQ(s.south, kLat - d);
  EXPECT_EQ(s.north, d + kLat);
  auto corner = [&](double x, double y) { return "[" + num(x) + "," + num(y) + ",0.0]"; };
  // The backdrop is the default layer's single feature with id default_bbox. It is a closed ring
  // on the square's corners, counter-clockwise from south-west, at height 0.0.
  EXPECT_EQ(plain(*out),
            R"({"asphalt":{"type":"FeatureCollection","features":[{"type":"Feature","id":"default_bbox","properties":{},)"
            R"("geometry":{"type":"Polygon","coordinates":[[)" +
                corner(s.west, s.south) + "," + corner(s.east, s.south) + "," + corner(s.east, s.north) + "," +
                corner(s.west, s.north) + "," + corner(s.west, s.south) + "]]}}]}}");
}

TEST(GroundClean, LayersStackInPrecedenceAtProductHeights) {
  const auto s = gcl::crop_square(kLat, kLon, kDist);
  const std::string f = collection({box_feature(s, 0.2, 0.2, 0.4, 0.4)});
  auto out = clean(R"({"asphalt":)" + f + R"(,"soil":)" + f + R"(,"vegetation":)" + f + R"(,"concrete":)" + f +
                   R"(,"grass":)" + f + R"(,"water":)" + f + "}");
  ASSERT_TRUE(out);
  // Output follows precedence, not input order. grass is an unranked name and falls between water
  // and concrete.
  const char* order[] = {"water", "grass", "concrete", "vegetation", "soil", "asphalt"};
  // These are the multiples of 0.05 as doubles produce them; the third is 0.15000000000000002
  // rather than 0.15.
  const char* z[] = {"0.05", "0.1", "0.15000000000000002", "0.2", "0.25", "0.30000000000000004"};
  const auto& members = out->as_object();
  ASSERT_EQ(members.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(members[i].key, order[i]);
    auto hs = heights(members[i].value);
    // Only asphalt, the default layer here, carries the backdrop's five positions at 0.0, and they
    // come ahead of the box's five.
    const std::size_t backdrop = members[i].key == "asphalt" ? 5 : 0;
    ASSERT_EQ(hs.size(), backdrop + 5);
    for (std::size_t k = 0; k < hs.size(); ++k) EXPECT_EQ(hs[k], k < backdrop ? "0.0" : z[i]) << order[i];
  }
}

TEST(GroundClean, DefaultLayerNamedAnythingGetsTheBackdropAmongItsRank) {
  // water 5 and zz without features come out as empty collections. The default name grass is added
  // with a backdrop even though the input lacks it.
  auto out = clean(R"({"soil":null,"water":5,"zz":{"type":"FeatureCollection"}})", "grass");
  ASSERT_TRUE(out);
  std::vector<std::string> keys;
  for (const auto& m : out->as_object()) keys.push_back(m.key);
  // grass and zz share rank 1 and sort by bytes, between water at rank 0 and soil at rank 4.
  EXPECT_EQ(keys, (std::vector<std::string>{"water", "grass", "zz", "soil"}));
  const auto& members = out->as_object();
  EXPECT_EQ(plain(members[0].value), R"({"type":"FeatureCollection","features":[]})");
  EXPECT_EQ(members[1].value.find("features")->as_array().size(), 1u);
  // The added default layer holds only the backdrop, whose id begins with d.
  EXPECT_EQ(*members[1].value.find("features")->as_array()[0].find("id")->as_string().data(), 'd');
  EXPECT_EQ(plain(members[2].value), R"({"type":"FeatureCollection","features":[]})");
}

TEST(GroundClean, RefusalsAndTheirTexts) {
  const std::string land_cover =
      "` is a land-cover class, not a ground material the simulation can resolve. Remove the layer: the model fills "
      "ground it cannot classify with the default material. Accepted names are: asphalt, concrete, soil, vegetation, "
      "water.";
  const std::string no_geometry = R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":null},)"
                                  R"({"type":"Feature","geometry":null},{"type":"Feature"}]})";
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string doc;
    std::optional<std::string_view> def;
    double lat, lon, dist;
    Kind kind;
    std::string message;
  };
  // A land-cover name is refused whether it is a layer or the default name. soil is reported ahead
  // of asphalt because it comes first in precedence. Feature 2 is the first lacking a geometry
  // key; the two null geometries before it are dropped, not refused. The last case shows the
  // square is checked before the land-cover name.
  const std::vector<Case> cases = {
      {R"({"soil":null,"building":null})", {}, kLat, kLon, kDist, Kind::LandCoverLayer,
       "ground_materials layer `building" + land_cover},
      {R"({"soil":null})", "building", kLat, kLon, kDist, Kind::LandCoverLayer,
       "ground_materials layer `building" + land_cover},
      {R"({"asphalt":)" + no_geometry + R"(,"soil":)" + no_geometry + "}", {}, kLat, kLon, kDist, Kind::Layer,
       "layer soil: feature 2 has no geometry"},
      {"{}", {}, nan, kLon, kDist, Kind::Square,
       "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude NaN, longitude 2, "
       "distance 100"},
      {"{}", {}, kLat, -inf, kDist, Kind::Square,
       "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude 48, longitude -inf, "
       "distance 100"},
      {"{}", {}, kLat, kLon, 0.0, Kind::Square,
       "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude 48, longitude 2, "
       "distance 0"},
      {"{}", {}, kLat, kLon, -2.5, Kind::Square,
       "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude 48, longitude 2, "
       "distance -2.5"},
      {R"({"building":null})", {}, kLat, kLon, inf, Kind::Square,
       "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude 48, longitude 2, "
       "distance inf"},
  };
  for (const auto& c : cases) {
    auto out = clean(c.doc, c.def, 0.05, c.lat, c.lon, c.dist);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Matching is byte-exact: Building is not the land-cover name, so it is accepted as an unranked
  // layer.
  EXPECT_TRUE(clean(R"({"Building":null})"));
}

TEST(GroundClean, FullCoverSitsAtZeroOthersAtTheirLayerHeight) {
  const auto s = gcl::crop_square(kLat, kLon, kDist);
  struct Case {
    std::string feature;
    const char* z;
  };
  // Position 5 is the box's first position after asphalt's five backdrop positions. As the second
  // layer, asphalt would sit at 0.1, but a feature covering enough of the square drops to 0.0. A
  // 99 % cover does, 97 % does not, and a feature cut to the whole square does.
  const std::vector<Case> cases = {
      {box_feature(s, -0.5, -0.5, 1.5, 1.5), "0.0"},  // cut to the whole square
      {box_feature(s, 0.0, 0.0, 0.97, 1.0), "0.1"},   // 97 %
      {box_feature(s, 0.0, 0.0, 0.99, 1.0), "0.0"},   // 99 %
  };
  for (const auto& c : cases) {
    auto out = clean(R"({"water":null,"asphalt":)" + collection({c.feature}) + "}");
    ASSERT_TRUE(out);
    auto hs = heights(out->as_object()[1].value);
    ASSERT_GT(hs.size(), 5u);
    EXPECT_EQ(hs[5], c.z) << c.feature;
  }
  // The rule is the default layer's alone.
  auto other = clean(R"({"soil":)" + collection({cases[0].feature}) + "}");
  ASSERT_TRUE(other);
  // Soil is not the default layer, so its whole-square feature stays at the first layer height,
  // 0.05.
  EXPECT_EQ(heights(other->as_object()[0].value)[0], "0.05");
}

TEST(GroundClean, NonFiniteStepIsRefusedAndTheClampedLatitudeHolds) {
  // A step that is not finite would write null heights: refused before anything is cropped.
  for (double step : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto out = clean("{}", {}, step);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, gcl::GroundCleanError::Kind::ZStep);
    // Only the message prefix is pinned; the rendered step follows it.
    EXPECT_EQ(out.error().message().rfind("ground clean needs a finite z_step; got ", 0), 0u);
  }

  // A latitude of 90 is held at 89.9, so south and north straddle 89.9 rather than the pole.
  const auto polar = gcl::crop_square(90.0, kLon, kDist);
  const double d = (kDist / 6371009.0) * 57.29577951308232;
  EXPECT_EQ(polar.south, 89.9 - d);
  EXPECT_EQ(polar.north, d + 89.9);
}

TEST(GroundClean, ParallelCropsGiveTheLayerTextOfACropAlone) {
  const auto s = gcl::crop_square(kLat, kLon, kDist);
  std::vector<std::string> water, soil;
  for (int i = 0; i < 300; ++i) {
    // f runs from -0.1 to 1.125 in steps of 0.025, repeating every 50 features.
    const double f = (i % 50) / 40.0 - 0.1;  // some inside, some across the edges, some outside
    water.push_back(box_feature(s, f, 0.1, f + 0.1, 0.3));
    soil.push_back(box_feature(s, 0.2, f, 0.5, f + 0.15));
  }
  auto both = clean(R"({"soil":)" + collection(soil) + R"(,"water":)" + collection(water) + "}");
  auto water_alone = clean(R"({"water":)" + collection(water) + "}");
  auto soil_alone = clean(R"({"water":null,"soil":)" + collection(soil) + "}");
  ASSERT_TRUE(both && water_alone && soil_alone);
  // Cropping both layers together gives each layer the same text as cropping it alone; water comes
  // first by precedence.
  EXPECT_EQ(plain(both->as_object()[0].value), plain(water_alone->as_object()[0].value));
  EXPECT_EQ(plain(both->as_object()[1].value), plain(soil_alone->as_object()[1].value));
  // More than 100 of the 300 water boxes survive the crop, so the comparison covers many features.
  EXPECT_GT(both->as_object()[0].value.find("features")->as_array().size(), 100u);
}

// Layers long enough to be cropped and stamped in several runs of features: each layer's text is
// the one its crop gives with the other layers emptied (fewer features in all: one piece), the
// default layer's full cover among them; and the failure is the first one in layer order, then in
// feature order, wherever the runs fall.
TEST(GroundClean, RunsOfLongLayersJoinAsOneCrop) {
  const auto s = gcl::crop_square(kLat, kLon, kDist);
  const std::string point = R"({"type":"Feature","properties":{"p":1},"geometry":{"type":"Point","coordinates":[)" +
                            num(s.west + 1e-6) + "," + num(s.south + 1e-6) + "]}}";
  std::vector<std::string> soil, asphalt;
  for (int i = 0; i < 500; ++i) {
    const double f = (i % 50) / 40.0 - 0.1;  // inside, across an edge, or outside the square
    // Every seventh soil feature is a point just inside the south-west corner, mixing a second
    // geometry type into the runs.
    soil.push_back(i % 7 == 3 ? point : box_feature(s, 0.2, f, 0.5, f + 0.15));
    // Feature 300 covers the whole square, giving the default layer a full-cover feature.
    asphalt.push_back(i == 300 ? box_feature(s, -0.1, -0.1, 1.1, 1.1) : box_feature(s, f, 0.1, f + 0.1, 0.3));
  }
  const std::string both = R"({"soil":)" + collection(soil) + R"(,"asphalt":)" + collection(asphalt) + "}";
  auto all = clean(both);
  auto soil_alone = clean(R"({"soil":)" + collection(soil) + R"(,"asphalt":null})");
  auto asphalt_alone = clean(R"({"soil":null,"asphalt":)" + collection(asphalt) + "}");
  ASSERT_TRUE(all && soil_alone && asphalt_alone);
  // The combined output must be exactly the two single-layer texts joined, each taken from a run
  // with the other layer null.
  EXPECT_EQ(plain(*all), R"({"soil":)" + plain(soil_alone->as_object()[0].value) + R"(,"asphalt":)" +
                             plain(asphalt_alone->as_object()[1].value) + "}");
  EXPECT_GT(all->as_object()[1].value.find("features")->as_array().size(), 200u);

  // Features without geometry: {layer, position} pairs, and the failure expected.
  struct Case {
    std::vector<std::pair<std::string, int>> broken;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"asphalt", 480}, {"asphalt", 20}}, "layer asphalt: feature 20 has no geometry"},
      {{{"asphalt", 5}, {"soil", 499}}, "layer soil: feature 499 has no geometry"},
      {{{"soil", 300}, {"soil", 260}, {"water", 700}}, "layer water: feature 700 has no geometry"},
  };
  for (const Case& c : cases) {
    // Water gets 800 identical in-square boxes so that index 700 exists.
    std::vector<std::string> so = soil, as = asphalt, wa(800, box_feature(s, 0.4, 0.4, 0.6, 0.6));
    for (const auto& [layer, at] : c.broken)
      (layer == "soil" ? so : layer == "asphalt" ? as : wa)[at] = R"({"type":"Feature","properties":{}})";
    auto failed = clean(R"({"soil":)" + collection(so) + R"(,"asphalt":)" + collection(as) + R"(,"water":)" +
                        collection(wa) + "}");
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST(GroundBackdrop, RingAndFeatureAreas) {
  using ql_simprep::ground_backdrop::feature_area;
  using ql_simprep::ground_backdrop::ring_area;
  // ring_area sums shoelace terms over consecutive positions without wrapping back and ignores any
  // third coordinate. The open ring [1,1],[5,1],[5,4],[1,4] sums -4 + 15 + 16 = 27, giving 13.5.
  // Closing it adds -3 for 24, giving 12. A malformed position or too few positions gives 0.
  const std::pair<const char*, double> rings[] = {
      {"[[0,0],[4,0],[4,3],[0,3],[0,0]]", 12.0}, {"[[1,1],[5,1],[5,4],[1,4]]", 13.5}, {"[[1,1],[5,1],[5,4],[1,4],[1,1]]", 12.0}, {"[[0,0],[4,0]]", 0.0},
      {"[[0,0]]", 0.0}, {"[[0,0],[1],[4,3]]", 0.0}, {"{}", 0.0}, {"[[0,0],[4,0],[4,3,9],[0,0]]", 6.0},
  };
  for (const auto& [r, a] : rings) EXPECT_EQ(ring_area(parse(r)), a) << r;
  // Holes are subtracted (16 - 1 = 15), and a hole larger than its exterior gives 0 rather than a
  // negative. MultiPolygon members are united (16 + 16 - 4 overlap = 28). A malformed member
  // zeroes the whole area, while a member that is not an array is passed over.
  const std::pair<const char*, double> geometries[] = {
      {R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[2,1],[2,2],[1,2],[1,1]]]})", 15.0},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]],[[0,0],[4,0],[4,4],[0,0]]]})", 0.0},
      {R"({"type":"Polygon","coordinates":[]})", 0.0},
      {R"({"type":"Point","coordinates":[1,2]})", 0.0},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[4,0],[4,4],[0,4],[0,0]]],[[[2,2],[6,2],[6,6],[2,6],[2,2]]]]})",
       28.0},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1]]],[[[2,2],[6,2],[6,6],[2,6],[2,2]]]]})", 0.0},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[4,0],[4,4],[0,4],[0,0]]],7]})", 16.0},
  };
  for (const auto& [g, a] : geometries) EXPECT_NEAR(feature_area(parse(g)), a, 1e-12) << g;
}

}  // namespace
