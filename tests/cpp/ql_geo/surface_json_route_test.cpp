/*
 * Tests the JSON route of the surface archive decoder, `surface_archive_json::decode`. Each
 * document comes out as a not-surface verdict, an error message, or a `SurfaceJobDecode` holding
 * per-surface columns. `outcome` reduces any result to one comparable string, and `surface`
 * unwraps a result expected to be a surface. `entry` and `doc` build a valid document that each
 * case then alters. The tests pin exact error texts and the order in which checks fire, and cover
 * repeated ids, root member copying, the fields text, value and triangle columns, reuse across
 * documents, and the entry readers in `surface_archive_check`. They also check that cost stays
 * linear under repeated members and that `SurfaceDecodeLimits` leave JSON decoding unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_check/surface_archive_check.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

namespace {

namespace sa = ql_geo::surface_archive;
namespace check = ql_geo::surface_archive_check;

// "not-surface", the error text, or "surface".
std::string outcome(const std::string& text) {
  // Parser and check errors come back as their message text, verbatim, so the tables can compare
  // error wording and classification in one column.
  auto r = ql_geo::surface_archive_json::decode(text);
  if (!r) return r.error().message();
  return std::holds_alternative<sa::NotSurface>(*r) ? "not-surface" : "surface";
}

// The two EXPECTs report a failed or not-surface decode, with its message, before the surface
// alternative is taken out.
sa::SurfaceJobDecode surface(const std::string& text) {
  auto r = ql_geo::surface_archive_json::decode(text);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::holds_alternative<sa::SurfaceJobDecode>(*r));
  return std::get<sa::SurfaceJobDecode>(std::move(*r));
}

// A valid entry of nu × nv cells with the given extra members (each starting with a comma).
std::string entry(int nu = 2, int nv = 1, std::string values = "[1, 2]", std::string extra = "") {
  // The default 2 × 1 grid with "[1, 2]" has as many values as cells. An empty `values` drops the
  // member entirely, so tests can check a missing list. `extra` is pasted raw before the closing
  // brace.
  return "{\"origin\": [0, 0, 0], \"u-axis\": [1, 0, 0], \"v-axis\": [0, 1, 0], \"grid-size\": 0.5, \"nu\": " +
         std::to_string(nu) + ", \"nv\": " + std::to_string(nv) + ", \"area\": 1, \"mean\": 2, \"peak\": 3" +
         (values.empty() ? "" : ", \"values\": " + values) + extra + "}";
}

// `root_extra` lands after the `surfaces` member, so it tests both root members that follow the
// surface table and a second `surfaces` member that replaces the first.
std::string doc(std::string surfaces, std::string root_extra = "") {
  return "{\"surfaces\": " + surfaces + root_extra + "}";
}

// Prefix of errors raised by the JSON parser itself, as opposed to "malformed JSON result
// document" and "surface …" check errors.
const char* kJson = "invalid JSON surface result: ";

TEST(SurfaceJsonRoute, Outcomes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", "not-surface"},
      {"[]", "not-surface"},
      {"12", "not-surface"},
      {"\"x\"", "not-surface"},
      {"null", "not-surface"},
      {"{\"surfaces\": null}", "not-surface"},
      {"{\"surfaces\": [1, 2]}", "not-surface"},
      {"{\"surfaces\": {}}", "surface"},
      {doc("{\"a\": " + entry() + "}", ", \"values\": [1]"), "not-surface"},
      {doc("{\"a\": " + entry() + "}", ", \"output_bin\": 1"),
       "malformed JSON result document: retired mixed-result field `output_bin` is not accepted"},
      {"{\"values_bin\": 1, \"output\": [], \"output_bin_encoding\": 2}",
       "malformed JSON result document: retired mixed-result field `output_bin_encoding` is not accepted"},
      {"{\"output_bin_x\": 1, \"values_binary\": 2}", "not-surface"},
      {doc("{\"a\": " + entry() + "}") + " x", std::string(kJson) + "trailing characters at line 1 column " +
                                                     std::to_string(doc("{\"a\": " + entry() + "}").size() + 2)},
      {"[1] 2", std::string(kJson) + "trailing characters at line 1 column 5"},
      {"", std::string(kJson) + "EOF while parsing a value at line 1 column 0"},
      {"  \n", std::string(kJson) + "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", std::string(kJson) + "expected value at line 1 column 1"},
      {doc("{\"a\": 1}"), "surface a must be an object"},
      {doc("{\"a\": 1}", ", \"output\": 0"), "not-surface"},
      {doc("{\"a\": " + entry(2, 1, "[1, 2]", ", \"cell-tris_bin\": 1, \"values_bin_dtype\": 2") + "}"),
       "surface a contains retired result field values_bin_dtype"},
      // The retired entry key is reported before any scalar check of any entry.
      {doc("{\"z\": {}, \"b\": " + entry(2, 1, "[1, 2]", ", \"cell-tris_bin\": 1") + "}"),
       "surface b contains retired result field cell-tris_bin"},
      {doc("{\"a\": " + entry(2, 1, "[1, 1e400]") + "}"), std::string(kJson) + "number out of range at line 1 column " +
                                                              std::to_string(doc("{\"a\": " + entry(2, 1, "[1, 1e400") + "}").size() - 3)},
      {doc("{\"a\": " + entry(2, 1, "[1, 2]", ", \"note\": 1e400") + "}"), "surface"},
      {doc("{\"a\": " + entry(2, 1, "[1, 2]") + "}", ", \"big\": [1e400, {\"x\": -1e999}]"), "surface"},
  };
  // Streaming the text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(SurfaceJsonRoute, NestingLimit) {
  // `nested(n)` puts n arrays inside the root object, so the deepest value is at depth n + 1. 126
  // arrays still decode and 127 trip the recursion limit. `rfind(prefix, 0) == 0` is a starts-with
  // test, because the message goes on past the prefix.
  auto nested = [](int n) { return "{\"k\": " + std::string(n, '[') + std::string(n, ']') + ", \"surfaces\": {}}"; };
  EXPECT_EQ(outcome(nested(126)), "surface");
  EXPECT_EQ(outcome(nested(127)).rfind(std::string(kJson) + "recursion limit exceeded", 0), 0U);
}

TEST(SurfaceJsonRoute, RepeatedIdsKeepFirstPositionAndLastData) {
  // Id `a` appears twice: the second `a` has two cells, [3, 4], and `b` has one, [2].
  auto d = surface(doc("{\"a\": " + entry(1, 1, "[1]") + ", \"b\": " + entry(1, 1, "[2]") + ", \"a\": " +
                       entry(2, 1, "[3, 4]") + "}"));
  // `a` keeps the slot of its first appearance, so the id order is a, b.
  EXPECT_EQ(d.ids, (std::vector<std::string>{"a", "b"}));
  // The offsets follow the last data for `a`: 0, then 0 + 2, then 2 + 1. The values come out as
  // a's [3, 4] followed by b's [2].
  EXPECT_EQ(d.value_offsets, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(d.values.values_f64(), (std::vector<double>{3, 4, 2}));
}

TEST(SurfaceJsonRoute, LaterSurfacesReplaceEarlier) {
  // A later root "surfaces" member replaces an earlier one completely. The invalid {"a": 1} is
  // never checked once {} replaces it, and a trailing null turns the document back into
  // not-surface.
  EXPECT_EQ(outcome(doc("{\"a\": 1}", ", \"surfaces\": {}")), "surface");
  EXPECT_EQ(outcome(doc("{}", ", \"surfaces\": null")), "not-surface");
}

TEST(SurfaceJsonRoute, RootJsonCopiesMembersVerbatim) {
  auto d = surface("{\"x\" : [1, 2.50] , \"surfaces\": {}, \"x\":{\"k\" :\"\\u0041\"}, \"\\u00e9\\n\": 1E2}");
  EXPECT_EQ(d.root_json, "{\"x\":[1, 2.50],\"x\":{\"k\" :\"\\u0041\"},\"\xC3\xA9\\n\":1E2}");
  EXPECT_EQ(d.fields_json(), "[]");
  EXPECT_EQ(d.value_offsets, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(d.triangles.has_value());
}

TEST(SurfaceJsonRoute, FieldsText) {
  // The id contains an escaped quote, which must survive into the fields text. The member "x" is
  // not a known field, and "values" sits in the middle of the members.
  auto d = surface(doc(
      "{\"s\\\"1\": {\"origin\": [0, 0,  0], \"cell-area\": [1, 2], \"x\": true, \"values\": [1, 2], "
      "\"u-axis\": [1,0,0], \"v-axis\": [0,1,0], \"grid-size\": 0.5, \"nu\": 2, \"nv\": 1, \"area\": 1, \"mean\": 2, "
      "\"peak\": 3}}"));
  // The fields text copies each member verbatim except two: "values" is removed, and an array
  // "cell-area" is written as 0.
  EXPECT_EQ(d.fields_json(),
            "[[\"s\\\"1\",{\"origin\":[0, 0,  0],\"cell-area\":0,\"x\":true,\"u-axis\":[1,0,0],\"v-axis\":[0,1,0],"
            "\"grid-size\":0.5,\"nu\":2,\"nv\":1,\"area\":1,\"mean\":2,\"peak\":3}]]");
  // `extra` is 1 for this entry, which carries "x", and 0 for the entry below, which does not. An
  // array "cell-area" gives state 2 and fills the float column.
  EXPECT_EQ(d.extra, std::vector<std::uint8_t>{1});
  EXPECT_EQ(d.cell_area_state, std::vector<std::uint8_t>{2});
  EXPECT_EQ(d.cell_area, (std::vector<float>{1.0f, 2.0f}));
  // Two null "cell-area" members are both kept in the fields text. The state becomes 1 and each
  // cell's area is NaN.
  auto n = surface(doc("{\"s\": " + entry(2, 1, "[1, 2]", ", \"cell-area\": null, \"cell-area\": null") + "}"));
  EXPECT_NE(n.fields_json().find("\"cell-area\":null,\"cell-area\":null"), std::string::npos);
  EXPECT_EQ(n.cell_area_state, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(std::isnan(n.cell_area[0]) && std::isnan(n.cell_area[1]));
  EXPECT_EQ(n.extra, std::vector<std::uint8_t>{0});
}

TEST(SurfaceJsonRoute, ValuesAndTriangles) {
  // Surface a has three cells with a null value and a "cell-tris" list of one triangle, null and
  // []. Surface b has two cells and neither member.
  auto d = surface(doc("{\"a\": " +
                       entry(3, 1, "[1, null, 2]",
                             ", \"cell-tris\": [[0,0,0,1,0,0,0,1,0], null, []], \"cell-area\": [0.1, null, 3]") +
                       ", \"b\": " + entry(2, 1, "[5, 6]") + "}"));
  // Values from all surfaces share one column: a's three cells come first, with null read as NaN,
  // then b's, so v[4] is b's second cell.
  auto v = d.values.values_f64();
  EXPECT_EQ(v[0], 1.0);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[4], 6.0);
  ASSERT_TRUE(d.triangles);
  // The triangle columns span all five cells. The mask is 1 for a listed array, even an empty one,
  // and 0 for null or an absent member. The offsets are cumulative value counts: 9 after cell 0,
  // with no growth after that.
  EXPECT_EQ(d.triangles->mask, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(d.triangles->offsets, (std::vector<std::uint32_t>{0, 9, 9, 9, 9, 9}));
  EXPECT_EQ(d.triangles->values.size(), 9U);
  // `cell_tris_state` is per surface: 2 for a, which has an array, and 0 for b, which has no
  // member. In `cell_area`, cells without a value (a's null and every cell of b) are NaN.
  EXPECT_EQ(d.cell_tris_state, (std::vector<std::uint8_t>{2, 0}));
  EXPECT_EQ(d.cell_area[0], 0.1f);
  EXPECT_TRUE(std::isnan(d.cell_area[3]));
  // Without an array "cell-tris" anywhere, no triangles.
  EXPECT_FALSE(surface(doc("{\"a\": " + entry(2, 1, "[1, 2]", ", \"cell-tris\": null") + "}")).triangles);
}

TEST(SurfaceJsonRoute, BuffersKeptBetweenDocumentsLeaveNoTrace) {
  // One thread reads a large document, a failing one and a small one: each answer holds exactly
  // its own cells, fields and triangles, sized to them.
  std::string big_values = "[", big_tris = "[";
  // 5000 cells with one nine-number triangle each give 45000 triangle values. Each triangle's last
  // number differs, so the values are not all the same.
  for (int i = 0; i < 5000; ++i) {
    big_values += (i ? "," : "") + std::to_string(i);
    big_tris += std::string(i ? "," : "") + "[0,0,0,1,0,0,0,1," + std::to_string(i) + "]";
  }
  const auto big = surface(doc("{\"a\": " + entry(5000, 1, big_values + "]", ", \"cell-tris\": " + big_tris +
                                                     "], \"cell-area\": " + big_values + "], \"x\": 1") + "}"));
  EXPECT_EQ(big.values.size(), 5000U);
  EXPECT_EQ(big.triangles->values.size(), 45000U);
  // The unterminated values list fails in the parser, between the large and the small document.
  EXPECT_EQ(outcome(doc("{\"a\": " + entry(2, 1, "[1, 2, 3") + "}")).rfind(kJson, 0), 0U);
  // The small document must show nothing of the large one: no triangles, two NaN areas and no "x"
  // member.
  const auto small = surface(doc("{\"b\": " + entry(2, 1, "[7, 8]") + "}"));
  EXPECT_EQ(small.values.values_f64(), (std::vector<double>{7.0, 8.0}));
  EXPECT_TRUE(std::isnan(small.cell_area[0]) && small.cell_area.size() == 2U);
  EXPECT_FALSE(small.triangles);
  EXPECT_EQ(small.fields_json(), "[[\"b\",{\"origin\":[0, 0, 0],\"u-axis\":[1, 0, 0],\"v-axis\":[0, 1, 0],"
                                 "\"grid-size\":0.5,\"nu\":2,\"nv\":1,\"area\":1,\"mean\":2,\"peak\":3}]]");
}

TEST(SurfaceJsonRoute, NegativeZeroOrigins) {
  // The origin's -0.0 comes out as +0, while the axis keeps its sign bit. nu = 0 gives zero cells,
  // so the offsets are {0, 0}.
  auto d = surface(doc("{\"a\": {\"origin\": [-0.0, 0, 5], \"u-axis\": [-0.0, 1, 0], \"v-axis\": [0, 1, 0], "
                       "\"grid-size\": 1, \"nu\": 0, \"nv\": 3, \"area\": 1, \"mean\": 2, \"peak\": 3, "
                       "\"values\": []}}"));
  EXPECT_FALSE(std::signbit(d.origins[0][0]));
  EXPECT_TRUE(std::signbit(d.grids[0].u_axis[0]));
  EXPECT_EQ(d.value_offsets, (std::vector<std::uint32_t>{0, 0}));
}

// ---- entry checks ----------------------------------------------------------------------------

std::string checked(const std::string& members) {
  // Wraps raw members as the single entry "s", so each case names exactly the members present.
  return outcome(doc("{\"s\": {" + members + "}}"));
}

// The defaults describe a 3 × 4 grid, which needs 12 values.
std::string scalars(std::string origin = "[0,0,0]", std::string grid = "1", std::string nu = "3",
                    std::string nv = "4") {
  return "\"origin\": " + origin + ", \"u-axis\": [1,0,0], \"v-axis\": [0,1,0], \"grid-size\": " + grid +
         ", \"nu\": " + nu + ", \"nv\": " + nv + ", \"area\": 1, \"mean\": 2, \"peak\": 3";
}

// Twelve values match the default grid. Other lists test the count and element checks.
std::string twelve(std::string values = "[1,2,3,4,5,6,7,8,9,10,11,12]") { return ", \"values\": " + values; }

TEST(SurfaceEntryChecks, Table) {
  const std::string vec = "surface s origin must be a finite three-component vector";
  const std::string el1 = "surface s origin[1] must be a finite number";
  const std::string cells = "surface s values must contain exactly 12 cells";
  const std::string u32n = "surface s nu must be an unsigned 32-bit integer";
  struct Case {
    std::string members;
    std::string expected;
  };
  // Origin checks come first, so members with no origin at all fail as a vector. A wrong-type
  // element is reported by index. An out-of-range element is reported by index, but together with
  // a wrong-type element the whole-vector message wins. A grid size of -0.0 is not positive. "3.0"
  // counts as an integer, while 2.5, -1 and 2^32 do not. 94906265² = 9007199136250225 is still
  // below 2^53 = 9007199254740992 and is reported as a count. 94906266² = 9007199326062756 is past
  // it and is not representable. The count is checked before the elements: with 11 values, the bad
  // fifth element goes unreported. Null values are allowed, and the scalars "peak" etc. are
  // checked after the values.
  const Case cases[] = {
      {scalars() + twelve(), "surface"},
      {"\"u-axis\": [1,0,0]", vec},
      {scalars("null") + twelve(), vec},
      {scalars("[1, 2]") + twelve(), vec},
      {scalars("[1, 2, 3, 4]") + twelve(), vec},
      {scalars("[]") + twelve(), vec},
      {scalars("[ ]") + twelve(), vec},
      {scalars("{}") + twelve(), vec},
      {scalars("[1, \"a\", 3]") + twelve(), el1},
      {scalars("[1, null, 3]") + twelve(), el1},
      {scalars("[1, [2], 3]") + twelve(), el1},
      {scalars("[1e400, 0, 0]") + twelve(), "surface s origin[0] must be a finite number"},
      {scalars("[1e400, \"a\", 0]") + twelve(), vec},
      {scalars("[0, 0, 0]", "0") + twelve(), "surface s grid-size must be positive"},
      {scalars("[0, 0, 0]", "-0.0") + twelve(), "surface s grid-size must be positive"},
      {scalars("[0, 0, 0]", "\"2\"") + twelve(), "surface s grid-size must be a finite number"},
      {scalars("[0, 0, 0]", "1e400") + twelve(), "surface s grid-size must be a finite number"},
      {scalars("[0,0,0]", "1", "3.0") + twelve(), "surface"},
      {scalars("[0,0,0]", "1", "2.5") + twelve(), u32n},
      {scalars("[0,0,0]", "1", "-1") + twelve(), u32n},
      {scalars("[0,0,0]", "1", "4294967296") + twelve(), u32n},
      {scalars("[0,0,0]", "1", "null") + twelve(), "surface s nu must be a finite number"},
      {scalars("[0,0,0]", "1", "94906265", "94906265") + twelve(), "surface s values must contain exactly "
                                                                  "9007199136250225 cells"},
      {scalars("[0,0,0]", "1", "94906266", "94906266") + twelve(), "surface s cell count is not representable"},
      {scalars("[0,0,0]", "1", "0", "7") + twelve("[]"), "surface"},
      {scalars() + twelve("[1,2,3,4,5,6,7,8,9,10,11]"), cells},
      {scalars() + twelve("null"), cells},
      {scalars(), cells},
      {scalars() + twelve("[1,2,3,4,null,6,7,8,9,10,11,12]"), "surface"},
      {scalars() + twelve("[1,2,3,4,\"x\",6,7,8,9,10,11,12]"), "surface s values[4] must be a finite number"},
      {scalars() + twelve("[1,2,3,4,\"x\",6,7,8,9,10,11]"), cells},
      {scalars() + twelve() + ", \"cell-area\": 5", "surface s cell-area must contain exactly 12 cells"},
      {scalars() + twelve() + ", \"cell-area\": [1,2,3,4,5,6,7,8,9,10,11,true]",
       "surface s cell-area[11] must be a finite number"},
      {scalars() + ", \"values\": [1,2,3,4,5,6,7,8,9,10,11,12], \"peak\": \"high\"",
       "surface s peak must be a finite number"},
  };
  // Streaming the members names the failing case.
  for (const auto& c : cases) EXPECT_EQ(checked(c.members), c.expected) << c.members;
}

TEST(SurfaceEntryChecks, CellTris) {
  // One 1 × 1 cell with one value, so "cell-tris" must hold exactly one list.
  auto one = [](std::string tris) {
    return checked(scalars("[0,0,0]", "1", "1", "1") + twelve("[1]") + ", \"cell-tris\": " + tris);
  };
  const std::string incomplete = "surface s cell-tris[0] must contain complete triangles";
  // A triangle list must contain complete triangles, nine numbers each. A length that falls short
  // fails with "incomplete" before any element is checked, as the eight-element and four-element
  // cases show.
  EXPECT_EQ(one("[[1, 2, 3]]"), incomplete);
  EXPECT_EQ(one("[true]"), incomplete);
  EXPECT_EQ(one("[[1, null, 3, 4, 5, 6, 7, 8, 9]]"), "surface s cell-tris[0][1] must be a finite number");
  EXPECT_EQ(one("[[1, 2, 3, 4, 5, 6, 7, 8, \"x\"]]"), "surface s cell-tris[0][8] must be a finite number");
  EXPECT_EQ(one("[[1, 2, 3, 4, 5, 6, 7, \"x\"]]"), incomplete);
  EXPECT_EQ(one("[[1, 2, 3, null]]"), incomplete);
  // An empty list, two lists or an object all fail the per-cell count. A null list stands for a
  // cell without triangles.
  EXPECT_EQ(one("[]"), "surface s cell-tris must contain exactly 1 cells");
  EXPECT_EQ(one("[[], []]"), "surface s cell-tris must contain exactly 1 cells");
  EXPECT_EQ(one("{}"), "surface s cell-tris must contain exactly 1 cells");
  EXPECT_EQ(one("[null]"), "surface");
  // An out-of-range number fails in the parser before the entry check sees the short list.
  EXPECT_EQ(one("[[1e400]]").rfind(std::string(kJson) + "number out of range", 0), 0U);
}

TEST(SurfaceEntryChecks, NumberAndVectorReaders) {
  // `number` skips surrounding whitespace and turns overflow into infinity, leaving callers to
  // reject it. It refuses two tokens, "-inf", null, arrays and quoted text.
  EXPECT_EQ(check::number("12"), 12.0);
  EXPECT_EQ(check::number("-0.5e1"), -5.0);
  EXPECT_TRUE(std::isinf(*check::number("1e400")));
  EXPECT_FALSE(check::number("1 2"));
  EXPECT_FALSE(check::number("-inf"));
  EXPECT_EQ(check::number(" 7 "), 7.0);
  EXPECT_FALSE(check::number("null"));
  EXPECT_FALSE(check::number("[1]"));
  EXPECT_FALSE(check::number(" [1e400]"));
  EXPECT_FALSE(check::number("\"1\""));
  // `vector` allows whitespace inside the brackets but not trailing text, which gets the
  // whole-vector message. A non-number element is reported by its index. `count` takes -0.0 as 0.
  EXPECT_EQ(*check::vector("[ 1 ,2, 3 ]", "origin", "s"), (check::Triple{1, 2, 3}));
  EXPECT_EQ(check::vector("[1,2,3] x", "origin", "s").error(), "surface s origin must be a finite three-component vector");
  EXPECT_EQ(check::vector("[1,2,{\"a\":1}]", "origin", "s").error(), "surface s origin[2] must be a finite number");
  EXPECT_EQ(check::count("-0.0", "nv", "s").value(), 0U);
}

// Repeated members cost work in proportion to the document, not to the square of the repeats.
TEST(SurfaceJsonRoute, RepeatsStayLinear) {
  // Processor time of the whole process (the decode may use the pool), best of three: a busy
  // machine delays a run but does not add work to it, so load cannot decide the verdict.
  auto cpu_seconds = [] {
    // CLOCK_PROCESS_CPUTIME_ID counts processor time across all threads of the process, so work on
    // other threads is included.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  auto time_of = [&](const std::string& text) {
    // Starts far above any plausible run, so the first trial always sets `best`.
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      const double t0 = cpu_seconds();
      (void)ql_geo::surface_archive_json::decode(text);
      best = std::min(best, cpu_seconds() - t0);
    }
    return best;
  };
  // Joins n copies of `unit` with commas, between `head` and `tail`.
  auto repeated = [](int n, const std::string& unit, const std::string& head, const std::string& tail) {
    std::string s = head;
    for (int k = 0; k < n; ++k) s += (k ? "," : "") + unit;
    return s + tail;
  };
  const std::string e = entry(1, 1, "[1]");
  // Each frame marks with '|' where the repeats go. The four frames repeat, in turn, a surface id,
  // the root "surfaces" member, an entry's "values" member and a plain root member.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"\"a\": " + e, "{\"surfaces\": {|}}"},
      {"\"surfaces\": {\"a\": " + e + "}", "{|}"},
      {"\"values\": [1]", "{\"surfaces\": {\"a\": {" + scalars("[0,0,0]", "1", "1", "1") + ", |}}}"},
      {"\"k\": [1, 2]", "{\"surfaces\": {}, |}"},
  };
  for (const auto& [unit, frame] : shapes) {
    const auto bar = frame.find('|');
    const std::string head = frame.substr(0, bar), tail = frame.substr(bar + 1);
    // Sixteen times the repeats: linear work grows sixteenfold, quadratic work 256-fold; the
    // bound of 64x leaves a busy machine a fourfold margin either way.
    const double small = time_of(repeated(4000, unit, head, tail));
    const double large = time_of(repeated(64000, unit, head, tail));
    // The 0.05 s term keeps timer noise from deciding the result when `small` is close to zero.
    EXPECT_LT(large, 64 * small + 0.05) << unit;
  }
}

}  // namespace

namespace {

// The caller's limits bind frames only: a JSON document decodes to the same columns under any
// of them, the smallest included.
TEST(SurfaceJsonRoute, LimitsDoNotBindDocuments) {
  // Every bit set: the largest 64-bit value, used as a limit that never binds.
  const std::uint64_t kAll = ~std::uint64_t{0};
  const std::string two = doc("{\"a\": " + entry(2, 1, "[1, 2]", ", \"cell-area\": [0.5, null]") + "}");
  const std::string tris = doc("{\"a\": " + entry(2, 1, "[1, 2]", ", \"cell-tris\": [[0,0,0,1,0,0,0,1,0], null]") + "}");
  // The last limit set is all zeros, the smallest possible.
  const sa::SurfaceDecodeLimits limits[] = {{kAll, 0, 1, kAll}, {31, 0, kAll, kAll}, {kAll, 0, kAll, 8}, {0, 0, 0, 0}};
  // The three documents cover a null area, a null triangle list and a repeated id.
  for (const std::string& text : {two, tris, doc("{\"a\": " + entry() + ", \"a\": " + entry() + "}")}) {
    const auto whole = surface(text);
    for (const auto& l : limits) {
      // Under each limit set, `decode_surface_document` must give the same values, fields text,
      // area count and triangles as the plain decode.
      auto r = sa::decode_surface_document(text, l);
      ASSERT_TRUE(r) << r.error().message();
      const auto& d = std::get<sa::SurfaceJobDecode>(*r);
      EXPECT_EQ(d.values, whole.values);
      EXPECT_EQ(d.fields_json(), whole.fields_json());
      EXPECT_EQ(d.cell_area.size(), whole.cell_area.size());
      EXPECT_EQ(d.triangles.has_value(), whole.triangles.has_value());
      if (d.triangles) {
        EXPECT_EQ(d.triangles->values, whole.triangles->values);
      }
    }
  }
}

}  // namespace
