/*
 * Tests the reading and writing of parts plans. Plans built by `parts_impl` from a parsed request
 * are written with `write`, read back with `read_plan`, and must write back to the identical text;
 * each part is also read alone with `read_part` from a slice of a one-part plan. Other tests pin
 * the accepted input forms (positional arrays or objects, unknown keys skipped), the exact refusal
 * messages with their line and column, and that a 200000-part plan round-trips.
 */
#include "ql_simprep/interior_parts/plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;
using ip::plan::read_part;
using ip::plan::read_plan;
using ip::plan::write;

// A floor entity that is a w by d rectangle at height z, made of two triangles sharing the 0-2
// diagonal. std::to_string prints six decimals, so 10 becomes "10.000000".
std::string slab_json(double w, double d, double z) {
  auto n = [](double v) { return std::to_string(v); };
  return R"({"category":"floor","geometry":{"payload":{"coordinates":[0,0,)" + n(z) + "," + n(w) + ",0," + n(z) + "," +
         n(w) + "," + n(d) + "," + n(z) + ",0," + n(d) + "," + n(z) + R"(],"indices":[0,1,2,0,2,3]}}})";
}

// On failure the error is recorded and an empty plan returned, so the caller's assertion on parts
// then stops the test.
ip::PartsPlan planned(const std::string& request, std::uint64_t target) {
  auto doc = ip::parse_request(request);
  EXPECT_TRUE(doc);
  auto p = ip::plan::parts_impl(std::move(*doc), target);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : ip::PartsPlan{};
}

// An unexpected success yields "read", which matches none of the expected messages and so shows up
// as a mismatch.
std::string read_plan_error(std::string_view text) {
  auto p = read_plan(text);
  return p ? "read" : p.error().message();
}

TEST(PartsPlanReader, WrittenPlansReadBack) {
  const std::string floors = R"({"grid-size":1,"floors":["a",0,"a2"],"barriers":{"a":)" + slab_json(10, 10, 0) +
                             R"(,"a2":)" + slab_json(3, 1, 6) + "}}";
  const std::string buildings = R"({"grid-size":1,"buildings":{"A":{"barriers":{"g":)" + slab_json(2, 2, 0) + R"(,"u":)" +
                                slab_json(2, 2, 3) + R"(}},"B\n\"":{"barriers":{"g":)" + slab_json(3, 1, 0) + "}}}}";
  // The buildings request uses a building key containing a newline and a quote, so escaping must
  // survive the round trip. The third request has a non-numeric grid-size and is still planned.
  for (const auto& [request, target] : {std::pair{floors, 30ull}, std::pair{buildings, 5ull},
                                        std::pair{std::string(R"({"sensor-points":[[0,0,0]],"grid-size":"x"})"), 1ull}}) {
    const auto p = planned(request, target);
    ASSERT_FALSE(p.parts.empty());
    const std::string text = write(p);
    auto back = read_plan(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    // The read-back plan must write to exactly the same text, so write and read_plan are inverses
    // for any written plan.
    EXPECT_EQ(write(*back), text);
    EXPECT_EQ(back->parts.size(), p.parts.size());
    for (std::size_t i = 0; i < p.parts.size(); ++i) {
      // The slice starts at the part's opening brace (the +1 skips "[") and ends at the brace
      // before the last "}],". This relies on the parts array being followed by another member.
      auto one = read_part([&] {
        ip::PartsPlan single;
        single.parts.push_back(p.parts[i]);
        const std::string w = write(single);
        const auto at = w.find("[{") + 1;
        return w.substr(at, w.rfind("}],") - at + 1);
      }());
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(one->key, p.parts[i].key);
      EXPECT_EQ(one->sensors, p.parts[i].sensors);
      EXPECT_EQ(one->range, p.parts[i].range);
      EXPECT_EQ(one->floor_keys, p.parts[i].floor_keys);
    }
  }
  // The floors plan: "a" (100 sensors) cut at 30, storey 0 (the same slab; "a2" is too small to
  // be a storey) cut again, then "a2" (3 sensors) after the range parts.
  const auto f = planned(floors, 30);
  // 100 sensors at target 30 make ranges 0..30, 30..60, 60..90 and 90..100, so parts 0 to 3.
  // Storey 0 gives parts 4 to 7 the same way, and "a2" is part 8: 4 + 4 + 1 = 9.
  ASSERT_EQ(f.parts.size(), 9u);
  EXPECT_EQ(f.parts[3].range, (std::pair<std::uint64_t, std::uint64_t>{90, 100}));
  EXPECT_EQ(f.parts[7].floor_keys, (std::vector<std::string>{"0"}));
  EXPECT_EQ(f.parts[8].floor_keys, (std::vector<std::string>{"a2"}));
  EXPECT_FALSE(f.parts[8].range);
}

// A plan array of 5 elements and a part array of 4 are read, while arrays of 3 are refused below.
// Trailing elements may be left out down to some point, and nulls count as absent.
TEST(PartsPlanReader, AcceptedForms) {
  // Positional records, fields in any order, unknown keys (with repeats inside them) skipped.
  auto p = read_plan(R"( ["floors", 5, 3, [["part0", [0, "x"], ["0"], 3, [0, 3]]], null] )");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->tier, "floors");
  EXPECT_EQ(p->target, 5u);
  EXPECT_TRUE(p->notes.empty());
  EXPECT_EQ(p->parts[0].range, (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  // Floors are kept as raw JSON values, so the mixed list is written back as [0,"x"].
  EXPECT_EQ(ql_base::json::to_plain(ql_base::json::Value(ql_base::json::Array(*p->parts[0].floors))), R"([0,"x"])");

  // The repeated key inside the skipped member "x" is accepted, as are unknown members in a part
  // ("u") and in a building floor ("z", "w").
  auto q = read_plan(
      R"({"x":{"a":1,"a":2},"parts":[{"sensors":2,"key":"p","u":[1],"building_floors":[{"keys":["k"],"building":"B",)"
      R"("floors":[{"z":1}],"w":null}]}],"total_sensors":2,"target":1,"tier":"buildings","unsplit_reason":"r","notes":["n"]})");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE(q->parts[0].floors.has_value());
  EXPECT_TRUE(q->parts[0].floor_keys.empty());
  ASSERT_TRUE(q->parts[0].building_floors);
  EXPECT_EQ((*q->parts[0].building_floors)[0].building, "B");
  EXPECT_EQ(q->unsplit_reason, "r");
  EXPECT_EQ(q->notes, (std::vector<std::string>{"n"}));

  auto part = read_part(R"(["part1", null, [], 7])");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->sensors, 7u);
  EXPECT_FALSE(part->range);
}

// Each message names the line and column where the reader stopped. Duplicate fields, wrong tuple
// lengths, negative or fractional counts, and bytes after the value are all refused.
TEST(PartsPlanReader, Refusals) {
  const std::string head = R"({"tier":"floors","target":1,"total_sensors":1,"parts":[)";
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {head + R"({"key":"p","floor_keys":null,"sensors":1}]})",
       "invalid type: null, expected a sequence at line 1 column 83"},
      {head + R"({"key":"p","sensors":1,"range":[1]}]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 89"},
      {head + R"({"key":"p","sensors":1,"range":[1,2,3]}]})", "trailing characters at line 1 column 92"},
      {head + R"({"key":"p","floors":[]}]})", "missing field `sensors` at line 1 column 78"},
      {head + R"(],"parts":[]})", "duplicate field `parts` at line 1 column 64"},
      {R"({"tier":"floors","target":-1})", "invalid value: integer `-1`, expected usize at line 1 column 28"},
      {R"({"tier":"floors","target":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 29"},
      {R"({"tier":"floors","target":1})", "missing field `total_sensors` at line 1 column 28"},
      {R"({"target":1})", "missing field `tier` at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct PartsPlan at line 1 column 1"},
      {R"(["floors",1,1])", "invalid length 3, expected struct PartsPlan with 6 elements at line 1 column 14"},
      {R"(["floors",1,1,[],null,[],7])", "trailing characters at line 1 column 26"},
      {head + R"(["p",null,[]]]})", "invalid length 3, expected struct Part with 6 elements at line 1 column 68"},
      {head + R"({"key":"p","sensors":1,"building_floors":[["B",[]]]}]})",
       "invalid length 2, expected struct BuildingFloors with 3 elements at line 1 column 105"},
      {head + R"({"key":"p","sensors":1,"building_floors":[{"building":"B","floors":null,"keys":[]}]}]})",
       "invalid type: null, expected a sequence at line 1 column 126"},
      {head + R"({"key":7,"sensors":1}]})", "invalid type: integer `7`, expected a string at line 1 column 63"},
      {head + R"(]} x)", "trailing characters at line 1 column 59"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each case's text is read as a whole plan, and the outcome must equal its message exactly.
  for (const auto& c : cases) EXPECT_EQ(read_plan_error(c.text), c.message) << c.text;
  auto part = read_part(R"({"key":"p"})");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "missing field `sensors` at line 1 column 11");

  // Nesting of 130 levels inside a member that is skipped is still the reader's depth refusal.
  const std::string deep = R"({"x":)" + std::string(130, '[') + std::string(130, ']') + "}";
  // rfind at position 0 tests only the prefix, so the exact column at which the depth limit trips
  // is not pinned.
  EXPECT_EQ(read_plan_error(deep).rfind("recursion limit exceeded at line 1 column ", 0), 0u) << read_plan_error(deep);
}

// Each part has a one-sensor range i..i+1 on floor "0", which makes the written text grow linearly
// with the number of parts.
TEST(PartsPlanReader, LargePlanReadsInLinearTime) {
  ip::PartsPlan p;
  p.tier = "floors";
  p.target = 1;
  for (std::uint64_t i = 0; i < 200000; ++i) {
    ip::Part part;
    part.key = "part" + std::to_string(i);
    part.floors = std::vector<ql_base::json::Value>{ql_base::json::Value(std::uint64_t{0})};
    part.floor_keys = {"0"};
    part.sensors = 1;
    part.range = std::pair{i, i + 1};
    p.parts.push_back(std::move(part));
  }
  p.total_sensors = 200000;
  const std::string text = write(p);
  // Work that grew with the square of the parts would take about 4e10 steps here; only the result
  // is asserted (no clock: the machines are shared).
  auto back = read_plan(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts.size(), 200000u);
  EXPECT_EQ(write(*back), text);
}

}  // namespace
