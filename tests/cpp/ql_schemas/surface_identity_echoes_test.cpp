// Lenient reading of the identity echoes: shape faults give absent, text faults are errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_schemas/surfaces_hashes/surfaces_hashes.hpp"

namespace json = ql_base::json;
using ql_schemas::surfaces_hashes::GeometryHashes;
using ql_schemas::surfaces_hashes::lenient_opt;
using ql_schemas::surfaces_hashes::SurfaceSynthParams;

namespace {

// Reads `text` as one echo value; the whole text must be consumed.
template <class T>
std::optional<T> echo(std::string_view text) {
  // lenient_opt returns an expected holding an optional: an error is a text fault, and nullopt is
  // a shape fault. echo requires no text fault and a successful finish, so the value must be the
  // whole text.
  json::PullReader r(text);
  auto v = lenient_opt<T>(r);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  EXPECT_TRUE(r.finish().has_value()) << text;
  // On a text fault this returns nullopt as well, so the caller's comparison fails in addition to
  // the EXPECT above.
  return v ? *v : std::nullopt;
}

// Builds GeometryHashes positionally in the order buildings, vegetation, terrain, context,
// composed, which is the order the array form reads.
GeometryHashes hashes(std::optional<std::string> b, std::optional<std::string> v, std::optional<std::string> t,
                      std::optional<std::string> c, std::optional<std::string> x) {
  return GeometryHashes{std::move(b), std::move(v), std::move(t), std::move(c), std::move(x)};
}

TEST(SurfaceEchoes, SensorLayoutHash) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Only a JSON string is a hash. Any other value, null included, gives absent rather than an
  // error.
  const std::vector<Case> cases = {
      {R"("h1")", "h1"},
      {R"("")", ""},  // the empty text is a value, not absence
      {R"("a\"b\n")", "a\"b\n"},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"(["h"])", std::nullopt},
      {R"({"h":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(echo<std::string>(c.text), c.want) << c.text;
}

TEST(SurfaceEchoes, GeometryHashes) {
  struct Case {
    std::string text;
    std::optional<GeometryHashes> want;
  };
  // Object form: unknown members are ignored and null members stay empty. Only the last value of a
  // repeated key is checked, so a bad earlier value is harmless but a bad later one makes the
  // whole record absent. Array form: up to five positional entries, with null for an empty member;
  // a sixth entry makes the record absent.
  const std::vector<Case> cases = {
      {"{}", GeometryHashes{}},  // a record with no members, not an absent record
      {"null", std::nullopt},
      {R"({"buildings":7,"terrain":"t"})", std::nullopt},  // one bad member spoils the record
      {R"({"buildings":"","other":[1,2]})", hashes("", {}, {}, {}, {})},
      {R"({"buildings":null,"composed":"c"})", hashes({}, {}, {}, {}, "c")},
      {R"({"buildings":1,"buildings":"B"})", hashes("B", {}, {}, {}, {})},  // last value counts
      {R"({"buildings":"B","buildings":1})", std::nullopt},
      {R"({"vegetation":"v","terrain":"t","context":"x","composed":"c","buildings":"b"})",
       hashes("b", "v", "t", "x", "c")},
      {R"(["b",null,"t"])", hashes("b", {}, "t", {}, {})},
      {R"(["a","b","c","d","e"])", hashes("a", "b", "c", "d", "e")},
      {R"(["a","b","c","d","e","f"])", std::nullopt},
      {"[]", GeometryHashes{}},
      {R"(["a",1])", std::nullopt},
      {R"("b1")", std::nullopt},
      {"3", std::nullopt},
      {"false", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(echo<GeometryHashes>(c.text), c.want) << c.text;
}

// Builds a synth-params object holding every required key. Extra members are appended after the
// others, so a key repeated in extra replaces the earlier value under the last-value rule.
std::string synth(std::string_view max_sensors = "10", std::string_view extra = "") {
  return std::string(R"({"mode":"all","grid-size":1,"offset":0,"max-sensors":)") + std::string(max_sensors) +
         R"(,"partial-cells":true,"min-coverage":0.05,"emit-cell-tris":false,"surfgrid-version":7)" +
         std::string(extra) + "}";
}

TEST(SurfaceEchoes, SynthParamsValueRules) {
  // The decode of synth(), in the order mode, grid size, offset, max sensors, partial cells, min
  // coverage, emit cell tris, surfgrid version, mesh cleaning.
  const SurfaceSynthParams base{"all", 1.0, 0.0, 10, true, 0.05, false, 7, std::nullopt};
  // Copies base, applies one change and wraps the result as the expected optional.
  auto with = [&](auto change) {
    SurfaceSynthParams p = base;
    change(p);
    return std::optional<SurfaceSynthParams>(p);
  };
  struct Case {
    std::string text;
    std::optional<SurfaceSynthParams> want;
  };
  // max-sensors must be a non-negative integer within u64. 5.0, -1 and 1e1 give absent, and
  // 18446744073709551615 is kept while one more is read as a double and refused. surfgrid-version
  // is bounded in the same way by u32. Booleans must be JSON booleans, while grid-size and mode
  // take any number and string. mesh-cleaning may be missing or null, or a kept string; a number
  // makes the record absent. A missing surfgrid-version also makes it absent. The array form needs
  // eight entries plus an optional ninth that is a string or null.
  const std::vector<Case> cases = {
      {synth(), base},
      {synth("5.0"), std::nullopt},
      {synth("-1"), std::nullopt},
      {synth("18446744073709551616"), std::nullopt},  // beyond u64: read as a double
      {synth("18446744073709551615"), with([](auto& p) { p.max_sensors = 18446744073709551615ULL; })},
      {synth("1e1"), std::nullopt},
      {synth("10", R"(,"surfgrid-version":4294967296)"), std::nullopt},
      {synth("10", R"(,"surfgrid-version":4294967295)"), with([](auto& p) { p.surfgrid_version = 4294967295U; })},
      {synth("10", R"(,"partial-cells":1)"), std::nullopt},
      {synth("10", R"(,"partial-cells":"true")"), std::nullopt},
      {synth("10", R"(,"grid-size":-2,"mode":"sideways")"),
       with([](auto& p) { p.grid_size = -2.0, p.mode = "sideways"; })},
      {synth("10", R"(,"mesh-cleaning":0)"), std::nullopt},
      {synth("10", R"(,"mesh-cleaning":null)"), base},
      {synth("10", R"(,"mesh-cleaning":"whatever")"), with([](auto& p) { p.mesh_cleaning = "whatever"; })},
      {synth("10", R"(,"mode":1,"mode":"roofs")"), with([](auto& p) { p.mode = "roofs"; })},
      {synth("10", R"(,"mode":"roofs","mode":1)"), std::nullopt},
      {synth("10", R"(,"unknown":[{"deep":true}])"), base},
      {R"({"mode":"all","grid-size":1,"offset":0,"max-sensors":10,"partial-cells":true,"min-coverage":0.05,"emit-cell-tris":false})",
       std::nullopt},  // "surfgrid-version" missing
      {R"(["m",1,0,10,true,0.05,true,7])", SurfaceSynthParams{"m", 1.0, 0.0, 10, true, 0.05, true, 7, std::nullopt}},
      {R"(["m",1,0,10,true,0.05,true,7,"off"])", SurfaceSynthParams{"m", 1.0, 0.0, 10, true, 0.05, true, 7, "off"}},
      {R"(["m",1,0,10,true,0.05,true,7,null])", SurfaceSynthParams{"m", 1.0, 0.0, 10, true, 0.05, true, 7, std::nullopt}},
      {R"(["m",1,0,10,true,0.05,true,7,"off",1])", std::nullopt},
      {R"(["m",1,0,10,true,0.05,true])", std::nullopt},
      {R"(["m",1,0,10,true,0.05,true,7,5])", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
      {R"("all")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(echo<SurfaceSynthParams>(c.text), c.want) << c.text;
}

// Faults of the text are not absorbed: the error is the reader's, at the same position as when
// the reader parses the same text on its own.
TEST(SurfaceEchoes, TextFaultsAreTheReadersErrors) {
  // The texts hold malformed JSON, out-of-range numbers, a trailing comma, a bad escape, nesting
  // the reader refuses, and empty input. Both echo types must fail with exactly the message
  // json::parse gives, so a text fault is never turned into absence.
  const std::vector<std::string> texts = {
      synth("10", R"(,"offset":1e999)"),
      synth("10", R"(,"unknown":[-1e400])"),
      R"({"buildings":"b",})",
      "[\"a\",\n\"b\"",
      R"({"buildings":"\x"})",
      std::string(128, '[') + std::string(128, ']'),
      "nul",
      "",
  };
  for (const auto& t : texts) {
    // A fresh reader is used for each echo type, because the first reader stops at its error.
    json::PullReader r(t);
    auto g = lenient_opt<GeometryHashes>(r);
    ASSERT_FALSE(g.has_value()) << t;
    auto reference = json::parse(t);
    ASSERT_FALSE(reference.has_value()) << t;
    EXPECT_EQ(g.error().message(), reference.error().message()) << t;
    json::PullReader r2(t);
    auto s = lenient_opt<SurfaceSynthParams>(r2);
    ASSERT_FALSE(s.has_value()) << t;
    EXPECT_EQ(s.error().message(), reference.error().message()) << t;
  }
  // Numbers are converted even when the reader only checks the grammar of skipped values.
  json::PullReader r(R"({"mode":1e999})", json::PullOptions{json::Numbers::GrammarOnly});
  // Under GrammarOnly, numbers in members the echo reads are still converted, so mode's 1e999
  // fails with the range error.
  auto s = lenient_opt<SurfaceSynthParams>(r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "number out of range at line 1 column 13");
}

// lenient_opt consumes exactly one array element and leaves the reader ready for next_element. The
// 5 is a shape fault for synth params, so it gives absent without disturbing the array around it.
TEST(SurfaceEchoes, ReadsOneValueAndStopsThere) {
  json::PullReader r(R"(["h", {"buildings":"b"}, 5])");
  ASSERT_TRUE(r.begin_array().has_value());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*lenient_opt<std::string>(r), std::optional<std::string>("h"));
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*lenient_opt<GeometryHashes>(r), hashes("b", {}, {}, {}, {}));
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*lenient_opt<SurfaceSynthParams>(r), std::nullopt);
  EXPECT_FALSE(*r.next_element());
  EXPECT_TRUE(r.finish().has_value());
}

// An echo object of many keys is read in linear time (the last-value index is hashed).
TEST(SurfaceEchoes, ManyKeysKeepTheLastValue) {
  std::string t = "{";
  // 20000 distinct keys come before the hash members. buildings must keep its last value B, while
  // the earlier numeric buildings and the string under k5 have no effect.
  for (int i = 0; i < 20000; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  t += R"("buildings":1,"k5":"x","buildings":"B"})";
  EXPECT_EQ(echo<GeometryHashes>(t), hashes("B", {}, {}, {}, {}));
}

}  // namespace
