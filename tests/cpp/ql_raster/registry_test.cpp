/*
 * Tests parsing a registry colour config and building a colormap from it. RegistryConfig::parse
 * validates the JSON in a fixed rule order and reports the first failure.
 * registry_lut::registry_colormap then chooses a linear or categorical map from the colours, the
 * steps and colorInterpolation, and returns the map with its vmin and vmax. auto_range picks a
 * display range from float cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_lut.hpp"

namespace {

using namespace ql_raster;
using registry_cmap::RegistryConfig;

// Reduces a parse result to "ok" or its error text, so cases compare as strings.
std::string parse_error(const std::string& text) {
  auto r = RegistryConfig::parse(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(RegistryConfig, ErrorsInRuleOrder) {
  const std::string U = "registry config unusable: ";
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"[1]", U + "config must be a JSON object"},
      {"{}", U + "config has no `colors`"},
      {R"({"steps": 5})", U + "config has no `colors`"},  // the first failure wins
      {R"({"colors": {}})", U + "`colors` must be an array of RGB triples"},
      {R"({"colors": [[0, 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [[0, 12.5, 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [[0, -1, 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [[0, 256, 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [[0, "1", 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [[0, null, 0]]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": [5]})", U + "`colors` entries must be [r, g, b] whole numbers in 0..=255"},
      {R"({"colors": []})", U + "`colors` must hold between 1 and 256 entries"},
      {R"({"colors": [[0,0,0]], "steps": 5})", U + "`steps` must be an array or null"},
      {R"({"colors": [[0,0,0]], "steps": [1, "a"]})",
       U + "`steps` mixes numbers and non-numbers; the reference would fail on the same input"},
      {R"({"colors": [[0,0,0]], "steps": [null]})",
       U + "`steps` mixes numbers and non-numbers; the reference would fail on the same input"},
      {R"({"colors": [[0,0,0]], "steps": ["a", 1]})",
       U + "`steps` mixes strings and non-strings; the reference would fail on the same input"},
      {R"({"colors": [[0,0,0,9]], "steps": [1, 2.5], "colorInterpolation": "binned"})", "ok"},
      {R"({"colors": [[12.0, 0, 255]], "steps": null})", "ok"},
  };
  // Each case must produce exactly its message. A config that breaks several rules reports the
  // first, so steps of the wrong type are only checked once the colours pass. A whole number
  // written as 12.0 is accepted.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // 257 colours.
  std::string many = R"({"colors": [)";
  // Builds 257 triples, one more than the 256 allowed.
  for (int i = 0; i < 257; ++i) many += (i ? ",[1,2,3]" : "[1,2,3]");
  many += "]}";
  EXPECT_EQ(parse_error(many), U + "`colors` must hold between 1 and 256 entries");
  // Syntax: the reader's description with its position.
  const std::string syntax = parse_error(R"({"colors": [[1,2,3])");
  // Only the prefix and the position words are checked, not the reader's exact description.
  EXPECT_TRUE(syntax.starts_with("registry config is not valid JSON: ")) << syntax;
  EXPECT_NE(syntax.find(" at line 1 column "), std::string::npos) << syntax;
}

TEST(RegistryConfig, Fields) {
  // A fourth colour component and the unknown key x are accepted; only r, g and b are kept.
  auto c = RegistryConfig::parse(R"({"colors": [[0,0,0,9],[1,2,3]], "steps": ["a","b"], "colorInterpolation": "binned", "x": 1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->colors.size(), 2u);
  EXPECT_EQ(c->colors[0], (colormap::Rgb{0, 0, 0}));
  EXPECT_TRUE(c->binned);
  EXPECT_EQ(std::get<registry_cmap::LabelSteps>(c->steps), (std::vector<std::string>{"a", "b"}));
  // colorInterpolation is matched case-sensitively, so "Binned" is not binned. An empty steps
  // array counts as no steps.
  auto d = RegistryConfig::parse(R"({"colors": [[0,0,0]], "steps": [], "colorInterpolation": "Binned"})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->binned);
  EXPECT_TRUE(std::holds_alternative<registry_cmap::NoSteps>(d->steps));
}

// Parses, then builds the colormap over the given cells, reporting the first error from either
// stage.
std::string scheme_error(const std::string& text, std::vector<float> cells = {}) {
  auto c = RegistryConfig::parse(text);
  if (!c) return c.error().message();
  auto s = registry_lut::registry_colormap(*c, grid::F32View(std::span<const float>(cells)));
  return s ? std::string("ok") : s.error().message();
}

TEST(RegistryColormap, Errors) {
  const std::string U = "registry config unusable: ";
  EXPECT_EQ(scheme_error(R"({"colors": [[0,0,0]]})"), U + "a linear colorInterpolation needs at least 2 colors");
  // Binned without label steps still counts as linear and needs two colours. With label steps it
  // becomes categorical, which fails only when there are more labels than colours; the same labels
  // without binned are fine.
  EXPECT_EQ(scheme_error(R"({"colors": [[0,0,0]], "colorInterpolation": "binned"})"),
            U + "a linear colorInterpolation needs at least 2 colors");
  EXPECT_EQ(scheme_error(R"({"colors": [[0,0,0],[1,1,1]], "steps": ["a","b","c"], "colorInterpolation": "binned"})"),
            U + "categorical config has more `steps` than `colors`");
  EXPECT_EQ(scheme_error(R"({"colors": [[0,0,0],[1,1,1]], "steps": ["a","b","c"]})"), "ok");
  // Numeric steps with binned build even with one colour.
  EXPECT_EQ(scheme_error(R"({"colors": [[0,0,0]], "steps": [1, 2], "colorInterpolation": "binned"})"), "ok");
}

TEST(RegistryColormap, WindClasses) {
  std::string colours;
  // Eight colours whose red is 0, 10, ..., 70, so red identifies the class.
  for (int i = 0; i < 8; ++i) colours += (i ? "," : "") + std::string("[") + std::to_string(i * 10) + ",1,2]";
  auto c = RegistryConfig::parse(R"({"colors": [)" + colours +
                                 R"(], "steps": ["A","B","C","D","E","S","S15","S20"], "colorInterpolation": "binned"})");
  ASSERT_TRUE(c);
  auto s = registry_lut::registry_colormap(*c, {});
  ASSERT_TRUE(s);
  // Eight labels give vmin 0 and vmax 8. Value k picks class k, and values at or above 8 clamp to
  // the last class.
  EXPECT_EQ(s->vmin, 0.0);
  EXPECT_EQ(s->vmax, 8.0);
  for (int k = 0; k <= 6; ++k) EXPECT_EQ(s->map.rgba_for(static_cast<float>(k), s->vmin, s->vmax) & 0xFF, k * 10u);
  EXPECT_EQ(s->map.rgba_for(8.0f, s->vmin, s->vmax) & 0xFF, 70u);
  EXPECT_EQ(s->map.rgba_for(100.0f, s->vmin, s->vmax) & 0xFF, 70u);
  // Alpha sits in the top byte and is 200 for a data value here.
  EXPECT_EQ(s->map.rgba_for(3.0f, 0, 0) >> 24, 200u);
  // No data: the colour of ordinal 0, transparent.
  EXPECT_EQ(s->map.rgba_for(std::numeric_limits<float>::quiet_NaN(), 0, 8), 0x00020100u);
}

TEST(RegistryColormap, RangesAndNoData) {
  auto two = RegistryConfig::parse(R"({"colors": [[0,0,0],[255,255,255]], "steps": [10, 99, 20]})");
  ASSERT_TRUE(two);
  auto s = registry_lut::registry_colormap(*two, {});
  ASSERT_TRUE(s);
  // Numeric steps [10, 99, 20] give vmin 10 and vmax 20, the first and last steps; the 99 between
  // them does not widen the range. The map is a 256-entry interpolation, and no-data is
  // transparent black.
  EXPECT_EQ(s->vmin, 10.0);
  EXPECT_EQ(s->vmax, 20.0);
  EXPECT_EQ(s->map.count, 256u);
  EXPECT_EQ(s->map.no_data, (colormap::Rgba{0, 0, 0, 0}));
}

TEST(AutoRange, Rules) {
  auto range = [](std::vector<float> v) { return registry_lut::auto_range(grid::F32View(std::span<const float>(v))); };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A constant grid gets a range one unit above its value, and no finite cells give 0..1.
  EXPECT_EQ(range({7, 7, 7}), (std::pair{7.0, 8.0}));
  EXPECT_EQ(range({nan, inf, -inf}), (std::pair{0.0, 1.0}));
  EXPECT_EQ(range({}), (std::pair{0.0, 1.0}));
  // Uses the percentiles of the finite cells, 1.06 and 3.94 as in the percentile test; the NaN is
  // skipped.
  EXPECT_EQ(range({1, 2, 3, 4, nan}), (std::pair{1.06, 3.94}));
  // Percentiles equal while the extremes differ: the extremes.
  std::vector<float> v(50, 5.0f);
  v.push_back(100.0f);
  EXPECT_EQ(range(v), (std::pair{5.0, 100.0}));
  // The difference overflows f32 range? No: widened to f64 it does not; take huge f32 extremes.
  EXPECT_EQ(range({-3e38f, 3e38f}).first, registry_cmap::percentile(std::vector<double>{-3e38f, 3e38f}, 2));
}

}  // namespace
