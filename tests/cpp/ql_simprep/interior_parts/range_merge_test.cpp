/*
 * Tests the byte-level merging of per-range chunk outputs into one floor's text. `Scan` reads
 * number, string and object spans from raw chunk bytes and reports faults by byte position.
 * `merge_floor_fast` checks the chunks against the planned ranges and the floor totals, copies the
 * sensor texts unchanged, and recomputes the room statistics over the whole floor.
 * `room_stats::of` must sort in IEEE total order. The range-warnings helpers merge warning texts
 * part by part and list a floor's planned ranges.
 */
#include "ql_simprep/interior_parts/range_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chunk_fixtures.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/interior_parts/byte_scan.hpp"
#include "ql_simprep/interior_parts/range_merge_scan.hpp"
#include "ql_simprep/interior_parts/range_warnings.hpp"
#include "ql_simprep/interior_parts/room_stats.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;
using ip::byte_scan::Scan;
using ip::range_merge::merge_floor_fast;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using chunk_fixtures::Chunk;
using chunk_fixtures::df;
using chunk_fixtures::sensor;

// Errors are turned into "ERROR " + message so a single string comparison covers both outcomes;
// the warnings are copied out only on success.
std::string merged(const std::vector<Chunk>& chunks, const Ranges& planned, ip::range_warnings::FloorWarnings* w = nullptr) {
  std::vector<std::string> texts;
  for (const auto& c : chunks) texts.push_back(c.text());
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto r = merge_floor_fast("F1", views, planned);
  if (!r) return "ERROR " + r.error().message();
  if (w) *w = r->warnings;
  return r->text;
}

// Takes raw chunk texts instead of fixtures and also checks that every error carries the context
// "merge".
std::string merged_texts(const std::vector<std::string>& texts, const Ranges& planned) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto r = merge_floor_fast("F1", views, planned);
  if (!r) {
    EXPECT_STREQ(r.error().context, "merge");
    return "ERROR " + r.error().message();
  }
  return r->text;
}

// Each case runs one scanner operation on a chunk of floor "K" and checks both its result and
// where pos stopped. On success pos is just past the span, e.g. at byte 7, the comma, for
// "12.5e-3,". On failure pos is the byte named in the message.
TEST(ByteScan, SpansAndFaultsCarryTheirBytePositions) {
  struct Case {
    std::string text;
    std::string op;
    std::string expected;  // the span, the value, or the message
    std::size_t pos;
  };
  const std::vector<Case> cases = {
      {R"(12.5e-3,)", "number", "12.5e-3", 7},
      {"x", "number", R"(floor K: expected a number (byte 0))", 0},
      {"+18446744073709551615}", "usize", "18446744073709551615", 21},
      {"18446744073709551616}", "usize", R"(floor K: "18446744073709551616" is not an integer (byte 20))", 20},
      {"1.5,", "usize", R"(floor K: "1.5" is not an integer (byte 3))", 3},
      {"-1}", "usize", R"(floor K: "-1" is not an integer (byte 2))", 2},
      {"1e999,", "f64", "inf", 5},
      {"-1e999,", "f64", "-inf", 6},
      {"1-2,", "f64", R"(floor K: "1-2" is not a number (byte 3))", 3},
      {R"("a\"b",)", "string", R"("a\"b")", 6},
      {R"("a\\")", "string", R"("a\\")", 5},
      {"x", "string", R"(floor K: expected a string (byte 0))", 0},
      {R"("abc)", "string", R"(floor K: unterminated string (byte 4))", 4},
      {R"("ab\")", "string", R"(floor K: unterminated string (byte 5))", 5},
      {"\"a\xff\"", "string", R"(floor K: invalid utf-8 (byte 4))", 4},
      {R"({"a":[1,{"b":"}]"}],"c":{}}x)", "object", R"({"a":[1,{"b":"}]"}],"c":{}})", 27},
      {"[]", "object", R"(floor K: expected an object (byte 0))", 0},
      {R"({"a":{})", "object", R"(floor K: unterminated object (byte 7))", 7},
      {R"({"a":"})", "object", R"(floor K: unterminated string (byte 7))", 7},
      {R"({"x":)", "expect", "", 5},
      {R"({"y":)", "expect", R"(floor K: expected "{\"x\":" (byte 0))", 0},
  };
  for (const auto& c : cases) {
    Scan s(c.text, "K");
    std::string got;
    // Stores either the formatted value or the error message in got, so the same comparison covers
    // both.
    auto show = [&](auto r, auto value) {
      if (r) got = value(*r);
      else got = r.error().message();
    };
    if (c.op == "number") show(s.number_span(), [](std::string_view v) { return std::string(v); });
    if (c.op == "usize") show(s.number_usize(), [](std::uint64_t v) { return std::to_string(v); });
    // Only overflowing exponents are given to number_f64, so the result is shown by its sign. The
    // cases show that 1e999 becomes an infinity rather than being refused.
    if (c.op == "f64") show(s.number_f64(), [](double v) { return std::string(v > 0 ? "inf" : "-inf"); });
    if (c.op == "string") show(s.string_span(), [](std::string_view v) { return std::string(v); });
    if (c.op == "object") show(s.object_span(), [](std::string_view v) { return std::string(v); });
    if (c.op == "expect") {
      auto r = s.expect(R"({"x":)");
      got = r ? "" : r.error().message();
    }
    EXPECT_EQ(got, c.expected) << c.text;
    EXPECT_EQ(s.pos, c.pos) << c.text;
  }
}

// read_f64 accepts a leading sign, a missing integer or fraction part, and an upper-case exponent.
// It refuses an empty text, a bare sign or point, an exponent without digits, inf, nan, hex, and
// leading space.
TEST(ByteScan, NumbersReadAsDecimalTexts) {
  namespace rs = ip::range_merge_scan;
  EXPECT_EQ(rs::read_f64("+1.5E2"), 150.0);
  EXPECT_EQ(rs::read_f64("-.5"), -0.5);
  EXPECT_EQ(rs::read_f64("3."), 3.0);
  for (std::string_view bad : {"", "+", ".", "e5", "1e", "1.2.3", "1-2", "inf", "nan", "0x10", " 1"})
    EXPECT_FALSE(rs::read_f64(bad)) << bad;
  // The fast reader of scanner spans decides exactly as the full one.
  for (std::string_view t : {"0", "-0", "1.", ".5", "-.5", "+.5", "1.e5", "1e+5", "+1", "1e999", "-1e999", "1e-999", "1e",
                             "1e+", ".", "-", "+", "1-2", "1..2", "e5", "0.1234567890123456789", "12.30", "--1"}) {
    // read_span and read_f64 must agree on whether the text is a number and, when it is, give the
    // same bits.
    const auto a = rs::read_span(t), b = rs::read_f64(t);
    EXPECT_EQ(a.has_value(), b.has_value()) << t;
    if (a && b) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*a), std::bit_cast<std::uint64_t>(*b)) << t;
    }
  }
  auto e = rs::parse_f64(R"(1"\)", "F", "df-raw");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), R"(floor F: df-raw "1\"\\" is not a number)");
  EXPECT_STREQ(e.error().context, "merge");
}

// Chunks of a floor of five sensors, df form, without rooms.
std::vector<Chunk> plain_floor() {
  // Chunk{start, end, total, sensors}. The df texts are written unnormalised ("12.30", "1e2") so
  // the test can show they are copied byte for byte.
  Chunk a{0, 3, 5, {df(0, "12.30"), df(1, "1.0"), df(2, "3")}};
  Chunk b{3, 5, 5, {df(3, "0.5"), df(4, "1e2")}};
  return {a, b};
}

const std::string kPlainText =
    R"({"output":[{"x":0.5,"y":2.0,"z":0.8,"df":12.30},{"x":1.5,"y":2.0,"z":0.8,"df":1.0},)"
    R"({"x":2.5,"y":2.0,"z":0.8,"df":3},{"x":3.5,"y":2.0,"z":0.8,"df":0.5},{"x":4.5,"y":2.0,"z":0.8,"df":1e2}],)"
    R"("min-legend":0,"max-legend":100})";

TEST(RangeMerge, FloorsRejoinAsTheWorkerWritesThem) {
  const Ranges p35{{0, 3}, {3, 5}};
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    Ranges planned;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"copied bytes", plain_floor(), p35, kPlainText});
  {
    auto c = plain_floor();
    // A comma before the closing bracket of one chunk's output must not reach the merged text,
    // which stays equal to kPlainText.
    c[0].trailing_comma = true;
    cases.push_back({"comma before ]", c, p35, kPlainText});
  }
  {
    auto c = plain_floor();
    c[1].start = 4;
    cases.push_back({"gap", c, {{0, 3}, {4, 5}}, "ERROR floor F1: chunk range 4..5 does not continue from 3"});
  }
  {
    auto c = plain_floor();
    c[1].end = 4;
    c[1].sensors.pop_back();
    cases.push_back({"short", c, {{0, 3}, {3, 4}}, "ERROR floor F1: chunk ranges cover 0..4, the floor has 5 sensors"});
  }
  // Each chunk range must equal the planned range at its place. An extra chunk beyond the plan is
  // refused as unplanned rather than ignored.
  cases.push_back({"not planned", plain_floor(), {{0, 2}, {2, 5}}, "ERROR floor F1: chunk range 0..3 is not the planned one"});
  cases.push_back({"more chunks than planned", plain_floor(), {{0, 3}}, "ERROR floor F1: chunk range 3..5 is not the planned one"});
  {
    auto c = plain_floor();
    c[1].total = 6;
    cases.push_back({"totals", c, p35, "ERROR floor F1: chunks disagree on the floor total: 5 vs 6"});
  }
  {
    // Two sensors under 0..3 and three under 3..5: the sums agree, the positions would not.
    auto c = plain_floor();
    c[1].sensors.push_back(c[0].sensors.back());
    c[0].sensors.pop_back();
    cases.push_back({"mend", c, p35, "ERROR floor F1: chunk range 0..3 holds 2 sensors"});
  }
  {
    auto c = plain_floor();
    c[0].sensors.pop_back();
    cases.push_back({"reassembled", c, p35, "ERROR floor F1: 4 sensors reassembled, the floor has 5"});
  }
  {
    auto c = plain_floor();
    c[0].meta = R"({"r1":{}})";
    cases.push_back({"meta in one chunk", c, p35, "ERROR floor F1: chunks disagree on the floor-wide terms or the rooms"});
    c[1].meta = R"({"r1": {}})";
    cases.push_back({"meta whitespace", c, p35, "ERROR floor F1: chunks disagree on the floor-wide terms or the rooms"});
  }
  // Changing any one floor-wide term in the second chunk must be refused; the pointer to member
  // lets one loop cover the three fields.
  for (auto field : {&Chunk::w, &Chunk::a, &Chunk::rho}) {
    auto c = plain_floor();
    c[1].*field = "0.25";
    cases.push_back({"terms", c, p35, "ERROR floor F1: chunks disagree on the floor-wide terms or the rooms"});
  }
  {
    // 0 and -0 agree as doubles.
    auto c = plain_floor();
    c[0].w = "0";
    c[1].w = "-0.0";
    cases.push_back({"signed zero terms", c, p35, kPlainText});
  }
  {
    // irc = (0.5 * (1 * (100 / 2))) / (1 * 0.5) = 50 with sc 100 and 0; base 150 + 50 -> 2.0.
    Chunk a{0, 1, 2, {sensor(0, R"(,"sc":100,"df-base":150)")}};
    Chunk b{1, 2, 2, {sensor(1, R"(,"sc":0,"df-base":123406.78)")}};
    cases.push_back({"base form", {a, b}, {{0, 1}, {1, 2}},
                     R"({"output":[{"x":0.5,"y":2.0,"z":0.8,"df":2.0},{"x":1.5,"y":2.0,"z":0.8,"df":1235.0}],)"
                     R"("min-legend":0,"max-legend":100})"});
  }
  for (const auto& c : cases) EXPECT_EQ(merged(c.chunks, c.planned), c.expected) << c.name;
}

TEST(RangeMerge, RoomsAreRecomputedOverTheWholeFloor) {
  const std::string meta =
      R"({"r1":{"name":"Office","window-area":12.50,"floor-area":1e3,"irc":7},"r2":{"name":"Empty"},"r3":5})";
  Chunk a{0, 2, 4, {df(0, "1.0", R"("r1")"), df(1, "9.99", R"("nope")")}, meta};
  a.free = 1;
  Chunk b{2, 4, 4, {df(2, "3.0", R"("r1")"), df(3, "2.5", "null")}, meta};
  // Sensor 2 gets sc and df-raw, so its chunk mixes this form with the df-only form of sensor 3.
  b.sensors[0] = sensor(2, R"(,"room":"r1","sc":1,"df":3.0,"df-raw":3.0)");
  b.free = 2;
  ip::range_warnings::FloorWarnings w;
  const std::string text = merged({a, b}, {{0, 2}, {2, 4}}, &w);
  EXPECT_EQ(text,
            R"({"output":[{"x":0.5,"y":2.0,"z":0.8,"df":1.0,"room":"r1"},{"x":1.5,"y":2.0,"z":0.8,"df":9.99,"room":"nope"},)"
            R"({"x":2.5,"y":2.0,"z":0.8,"df":3.0,"room":"r1"},{"x":3.5,"y":2.0,"z":0.8,"df":2.5,"room":null}],)"
            R"("min-legend":0,"max-legend":100,"rooms":{"r1":{"name":"Office","sensors":2,"mean-df":2.0,)"
            R"("median-df":2.0,"min-df":1.0,"max-df":3.0,"area-pct-df-ge-2":50.0,"window-area":12.5,)"
            R"("floor-area":1000.0,"irc":7}},"mean-df":2.0,"mean-df-all":4.1225000000000005})");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(w.rooms, (std::vector<P>{{"Office", "r1"}, {"Empty", "r2"}, {"", "r3"}}));
  EXPECT_EQ(w.rooms_with_sensors, (std::vector<P>{{"Office", "r1"}}));
  // The count in the warning is 1 + 2 = 3, the sum of the chunks' free fields, not the two sensors
  // whose room is "nope" or null.
  EXPECT_EQ(w.unroomed_warning,
            "3 sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate");
}

// Total order puts -0.0 before 0.0, so the sorted raw values are -0.0, 0.0, 2.25. That gives min
// -0.0, median 0.0, mean 2.25 / 3 = 0.75, and area-pct 1/3. mean-df-all is (2.25 + 0 + 0 + 3) / 4
// = 1.3125.
TEST(RangeMerge, StatisticsUseRawValuesSortedInTotalOrder) {
  // df-raw feeds the statistics while the df text is copied; an escaped room id still names its
  // room; a room of one chunk without room texts writes null.
  const std::string meta = R"({"é":{"name":7}})";
  Chunk a{0, 3, 4,
          {sensor(0, R"(,"room":"\u00e9","sc":1,"df":2.0,"df-raw":2.25)"),
           sensor(1, R"(,"room":"é","sc":1,"df":0.5,"df-raw":-0.0)"),
           sensor(2, R"(,"room":"é","sc":1,"df":1,"df-raw":0.0)")},
          meta};
  Chunk b{3, 4, 4, {sensor(3, R"(,"sc":1,"df":3)")}, meta};
  ip::range_warnings::FloorWarnings w;
  EXPECT_EQ(merged({a, b}, {{0, 3}, {3, 4}}, &w),
            R"({"output":[{"x":0.5,"y":2.0,"z":0.8,"df":2.0,"room":"\u00e9"},{"x":1.5,"y":2.0,"z":0.8,"df":0.5,"room":"é"},)"
            R"({"x":2.5,"y":2.0,"z":0.8,"df":1,"room":"é"},{"x":3.5,"y":2.0,"z":0.8,"df":3,"room":null}],)"
            R"("min-legend":0,"max-legend":100,"rooms":{"é":{"name":7,"sensors":3,"mean-df":0.75,)"
            R"("median-df":0.0,"min-df":-0.0,"max-df":2.25,"area-pct-df-ge-2":33.333333333333336,)"
            R"("window-area":null,"floor-area":null,"irc":null}},"mean-df":0.75,"mean-df-all":1.3125})");
  EXPECT_FALSE(w.unroomed_warning);
  // The room's name is the number 7, not a string, so its warning entry carries an empty name.
  EXPECT_EQ(w.rooms.front().first, "");
}

// Each case is the first chunk, paired with an empty chunk for 1..1. Byte positions count from the
// start of the failing chunk, and the message is always prefixed with the floor label.
TEST(RangeMerge, EveryRefusalHasItsReason) {
  const std::string head = R"({"output":[)";
  const std::string good = df(0, "1");
  // Closes the output array and writes the sensor range and the floor-wide terms; rest is inserted
  // before the final brace.
  auto tail = [](std::string rest = "") {
    return R"(],"min-legend":0,"max-legend":100,"sensor-range":{"start":0,"end":1,"total":1},)"
           R"("irc-floor-wide":{"window-area":1,"floor-area":1,"rho-avg":0.5,"sum-sc":1,"count":1,"free-count":0})" +
           rest + "}";
  };
  const std::string second = Chunk{1, 1, 1}.text();
  struct Case {
    std::string chunk;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {" " + head, R"(expected "{\"output\":[" (byte 0))"},
      {head + " " + good + tail(), R"(expected "{" (byte 11))"},
      {head + R"({"x":1,"y":2,"z":)" + "}" + tail(), "expected a number (byte 28)"},
      {head + R"({"x":1,"y":2,"z":3,"room":5,"sc":1,"df":1})" + tail(), "expected a string (byte 37)"},
      {head + R"({"x":1,"y":2,"z":3,"room":"r)", "unterminated string (byte 39)"},
      {head + "{\"x\":1,\"y\":2,\"z\":3,\"room\":\"\xc3\",\"sc\":1,\"df\":1}" + tail(), "invalid utf-8 (byte 40)"},
      {head + R"({"x":1,"y":2,"z":3,"sc":1})" + tail(), "sensor has neither df nor df-base"},
      {head + good + "}" + tail(), "expected , or ] after a sensor"},
      {head + good, "expected , or ] after a sensor"},
      {head + good + tail() + " ", "trailing bytes after the chunk object"},
      {head + good + tail(R"(,"room-meta":[])"), "expected an object (byte 243)"},
      {head + good + tail(R"(,"room-meta":{"a":[)"), "unterminated object (byte 250)"},
      {head + good + R"(],"min-legend":0,"max-legend":100,"sensor-range":{"start":-0)", R"("-0" is not an integer (byte 112))"},
      {head + good + R"(],"min-legend":0,"max-legend":100,"sensor-range":{"start":0,"end":1,"total":1},)"
                     R"("irc-floor-wide":{"window-area":1..2)",
       R"("1..2" is not a number (byte 167))"},
      {head + R"({"x":1,"y":2,"z":3,"sc":1e,"df":1})" + tail(), R"(sc "1e" is not a number)"},
      {head + R"({"x":1,"y":2,"z":3,"sc":1,"df":--})" + tail(), R"(df "--" is not a number)"},
      {head + R"({"x":1,"y":2,"z":3,"sc":1,"df":1,"df-raw":.})" + tail(), R"(df-raw "." is not a number)"},
      {head + R"({"x":1,"y":2,"z":3,"sc":1,"df-base":+})" + tail(), R"(df-base "+" is not a number)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merged_texts({c.chunk, second}, {{0, 1}, {1, 1}}), "ERROR floor F1: " + c.reason) << c.chunk;
  {
    // Both chunks carry the same malformed room-meta, so the error is passed through from the JSON
    // parser, prefixed with "room-meta: ".
    Chunk bad_meta{1, 1, 1};
    bad_meta.meta = R"({"a":1,})";
    EXPECT_EQ(merged_texts({head + good + tail(R"(,"room-meta":{"a":1,})"), bad_meta.text()}, {{0, 1}, {1, 1}}),
              "ERROR floor F1: room-meta: " + ql_base::json::parse(R"({"a":1,})").error().message());
  }
  // A later chunk's scan fault comes before an earlier chunk's unreadable number.
  EXPECT_EQ(merged_texts({head + R"({"x":1,"y":2,"z":3,"sc":1e,"df":1})" + tail(), "{"}, {{0, 1}, {1, 1}}),
            R"(ERROR floor F1: expected "{\"output\":[" (byte 0))");
}

TEST(RangeMerge, WithoutRoomMetaRoomTextsAreDropped) {
  Chunk a{0, 1, 2, {df(0, "1", R"("r1")")}};
  Chunk b{1, 2, 2, {df(1, "2", "null")}};
  EXPECT_EQ(merged({a, b}, {{0, 1}, {1, 2}}),
            R"({"output":[{"x":0.5,"y":2.0,"z":0.8,"df":1},{"x":1.5,"y":2.0,"z":0.8,"df":2}],"min-legend":0,"max-legend":100})");
  // An empty floor of rooms: both means null.
  Chunk c{0, 0, 0, {}, std::string(R"({"r":{}})")};
  EXPECT_EQ(merged({c, c}, {{0, 0}, {0, 0}}),
            R"({"output":[],"min-legend":0,"max-legend":100,"rooms":{},"mean-df":null,"mean-df-all":null})");
}

TEST(RangeMerge, LongRoomListsSortInTotalOrder) {
  // Long lists take the bucket sort; the result must be the total order of the values.
  // Lists: random bit patterns (NaN, infinities and zeros among them), and values crowded into
  // one bucket by a single far outlier (the sort descends into that bucket by its next digits).
  std::uint64_t state = 88172645463325252ull;
  // The fixed seed makes the generated lists the same on every run.
  auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
  // Also factors with many repeats in a few exponents (finished values beside exact ones), and
  // short lists around the length from which the bucket sort is taken.
  std::vector<std::vector<double>> lists(3);
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t r = next();
    // Raw bit patterns bring in NaNs of both signs and subnormals; zeros of both signs, infinities
    // and 2.0 are mixed in as well.
    double v = r % 7 == 0 ? -0.0 : r % 11 == 0 ? 0.0 : std::bit_cast<double>(r);
    if (r % 13 == 0) v = std::numeric_limits<double>::infinity();
    if (r % 17 == 0) v = 2.0;
    lists[0].push_back(v);
    lists[1].push_back(1.0 + static_cast<double>(r % 100000) * 1e-6);
    lists[2].push_back(i % 2 ? 0.25 * static_cast<double>(r % 17) + 0.001 : ((100.0 + static_cast<double>(r % 991) * 0.37) / 10000) * 100);
  }
  // One far outlier stretches the range, crowding the other values of lists[1] into one bucket.
  lists[1][17] = -1e300;
  for (std::size_t n : {63, 64, 65, 100, 129, 200}) {
    lists.emplace_back();
    for (std::size_t i = 0; i < n; ++i) lists.back().push_back(static_cast<double>(next() % 40) * 0.125 - 1.0);
  }
  for (auto& values : lists) {
    auto expected = values;
    // The key flips every bit of a negative value and sets the sign bit of the others, so unsigned
    // order is total order. For example -0.0 maps to 0x7FFF... and +0.0 to 0x8000..., so -0.0
    // sorts first. stable_sort keeps equal keys in input order.
    std::stable_sort(expected.begin(), expected.end(), [](double a, double b) {
      auto key = [](double x) {
        const auto u = std::bit_cast<std::uint64_t>(x);
        return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
      };
      return key(a) < key(b);
    });
    // of sorts values in place, so the loop checks the caller's list itself, bit for bit, after
    // the call.
    const auto st = ip::room_stats::of(values);
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(values[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(st.min), std::bit_cast<std::uint64_t>(expected.front()));
  }
  // Values all alike: nothing to sort.
  std::vector<double> same(3000, 1.5);
  EXPECT_EQ(ip::room_stats::of(same).median, 1.5);
}

namespace rw = ip::range_warnings;

std::string closed(const std::string& name, const std::string& id) { return rw::no_closed_mesh(rw::room_label(name, id)); }
std::string window(const std::string& name, const std::string& id) { return rw::no_window(rw::room_label(name, id)); }

// Turns owned strings into views for rw::assemble, which only reads them.
std::vector<std::string> assemble(const std::vector<std::vector<std::string>>& parts,
                                  const std::vector<std::optional<std::size_t>>& tags,
                                  const std::vector<std::pair<rw::FloorWarnings, std::size_t>>& floors) {
  std::vector<std::vector<std::string_view>> views;
  for (const auto& p : parts) views.emplace_back(p.begin(), p.end());
  return rw::assemble(views, tags, floors);
}

// Texts of untagged parts appear once each, in first-seen order. For floor f, tagged 0 and ending
// at part 2, the expected list shows the room texts written where part 2 stands. The floor's
// unroomed warning follows them. The text from part 3 that was already seen ("x") is not repeated.
TEST(RangeWarnings, TextsFollowTheirFloorsLastPart) {
  using V = std::vector<std::string>;
  EXPECT_EQ(assemble({{"a", "b"}, {"b", "c"}}, {std::nullopt, std::nullopt}, {}), (V{"a", "b", "c"}));

  EXPECT_EQ(closed("Office", "r1"), "room 'Office' (r1) has no closed mesh: its internal reflection uses the floor-wide estimate");
  EXPECT_EQ(window("", "r2"), "room '' (r2) has no window attributed to it: no internal reflection");

  rw::FloorWarnings f;
  f.rooms = {{"Office", "r1"}, {"Hall", "r2"}, {"", "r3"}};
  f.rooms_with_sensors = {{"Office", "r1"}, {"", "r3"}};
  f.unroomed_warning = rw::unroomed(12);
  const std::string own = "3 sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate";
  const V got = assemble({{"w0"},
                          {closed("Office", "r1"), "x", window("Hall", "r2"), own},
                          {"y", closed("Office", "r1"), window("", "r3")},
                          {"z", "x"}},
                         {std::nullopt, 0, 0, std::nullopt}, {{f, 2}});
  EXPECT_EQ(got, (V{"w0", "x", own, "y", closed("Office", "r1"), window("", "r3"),
                    "12 sensor(s) lie in no room of spatialVolumes: their internal reflection uses the floor-wide estimate",
                    "z"}));
  // Parts beyond the tags are not read; a floor ending there gives nothing.
  EXPECT_EQ(assemble({{"a"}, {"b"}, {"c"}}, {std::nullopt, 0}, {{f, 2}}), (V{"a", "b"}));
}

TEST(RangeWarnings, ManyRoomsAndWarningsStayLinear) {
  rw::FloorWarnings f;
  std::vector<std::string> part;
  for (int i = 0; i < 100000; ++i) {
    f.rooms.emplace_back("n", std::to_string(i));
    f.rooms_with_sensors.emplace_back("n", std::to_string(i));
    part.push_back(closed("n", std::to_string(i)));
  }
  // Two tagged parts with the same 100000 texts must give each text once; the test checks the
  // count and the first element.
  auto got = assemble({part, part}, {0, 0}, {{f, 1}});
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.front(), closed("n", "0"));
}

// Planned ranges are returned in the order of the chosen parts. A chosen part without a range
// (part2), or one also naming floor "G" (part3), is refused with the same message and the context
// "merge".
TEST(RangeWarnings, PlannedRanges) {
  ip::PartsPlan plan;
  auto part = [](std::string key, std::vector<std::string> floors, std::optional<std::pair<std::uint64_t, std::uint64_t>> r) {
    ip::Part p;
    p.key = std::move(key);
    p.floor_keys = std::move(floors);
    p.range = r;
    return p;
  };
  plan.parts = {part("part0", {"F"}, std::pair{0ull, 5ull}), part("part1", {"F"}, std::pair{5ull, 7ull}),
                part("part2", {"F"}, std::nullopt), part("part3", {"F", "G"}, std::pair{7ull, 9ull})};
  const std::vector<std::size_t> ok{0, 1};
  auto r = rw::planned_ranges(plan, ok, "F");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Ranges{{0, 5}, {5, 7}}));
  for (std::size_t bad : {2u, 3u}) {
    const std::vector<std::size_t> idx{0, bad};
    auto e = rw::planned_ranges(plan, idx, "F");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "floor F: part part" + std::to_string(bad) + " is not a planned range of this floor");
    EXPECT_STREQ(e.error().context, "merge");
  }
}

}  // namespace
