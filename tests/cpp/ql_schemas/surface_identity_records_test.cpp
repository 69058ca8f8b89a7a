// Strict result records of an analysis-surfaces response: stand-alone aggregates read from the
// text, and surface entries gathered whole and read from the gathered keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_schemas/surfaces/surfaces.hpp"

namespace json = ql_base::json;
namespace surfaces = ql_schemas::surfaces;

namespace {

// One input text and the full message expected for it, position included.
struct Case {
  std::string text;
  std::string error;  // empty: the read succeeds
};

// Returns the read error's message, or an empty string on success. A success that leaves text
// behind still returns empty, but the finish check then fails.
std::string aggregates_error(std::string_view text) {
  json::PullReader r(text);
  auto a = surfaces::read_surface_aggregates(r);
  if (!a) return a.error().message();
  EXPECT_TRUE(r.finish().has_value()) << text;
  return "";
}

TEST(SurfaceRecords, StandAloneAggregates) {
  // Object form: area, mean and peak are required, and total and percentiles are optional with
  // null meaning absent. Unknown keys are skipped, but a repeated known key is refused.
  // percentiles needs exactly five numbers, and a sixth is reported as trailing characters. Array
  // form: three to five positional values, where more values are trailing characters and fewer
  // than three give an invalid length. Missing-field faults are positioned at the closing brace.
  const std::vector<Case> cases = {
      {R"({"area":1,"mean":2,"peak":3})", ""},
      {R"({"area":1,"mean":2,"peak":3,"total":null,"percentiles":null,"x":[1,{"y":2}]})", ""},
      {R"({"mean":2,"peak":3})", "missing field `area` at line 1 column 19"},
      {R"({"area":1,"peak":3})", "missing field `mean` at line 1 column 19"},
      {R"({"area":1,"area":2,"mean":2,"peak":3})", "duplicate field `area` at line 1 column 16"},
      {R"({"area":"1","mean":2,"peak":3})", "invalid type: string \"1\", expected f64 at line 1 column 11"},
      {R"({"area":1,"mean":2,"peak":3,"total":true})", "invalid type: boolean `true`, expected f64 at line 1 column 40"},
      {R"({"area":1,"mean":2,"peak":3,"percentiles":[1,2,3,4]})",
       "invalid length 4, expected an array of length 5 at line 1 column 51"},
      {R"({"area":1,"mean":2,"peak":3,"percentiles":[1,2,3,4,5,6]})", "trailing characters at line 1 column 54"},
      {R"({"area":1,"mean":2,"peak":3,"percentiles":[1,2,null,4,5]})",
       "invalid type: null, expected f64 at line 1 column 51"},
      {R"({"area":1,"mean":2,"peak":3,"percentiles":7})",
       "invalid type: integer `7`, expected an array of length 5 at line 1 column 43"},
      {"[1,2,3]", ""},
      {"[1,2,3,null]", ""},
      {"[1,2,3,4,[5,6,7,8,9]]", ""},
      {"[1,2]", "invalid length 2, expected struct SurfaceAggregates with 5 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct SurfaceAggregates with 5 elements at line 1 column 2"},
      {"[1,2,3,4,null,6]", "trailing characters at line 1 column 15"},
      {"[1,2,3,4,[1,2,3,4]]", "invalid length 4, expected an array of length 5 at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct SurfaceAggregates at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct SurfaceAggregates at line 1 column 2"},
      {"null", "invalid type: null, expected struct SurfaceAggregates at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregates_error(c.text), c.error) << c.text;
}

TEST(SurfaceRecords, StandAloneAggregatesValues) {
  // The array form converts integers and exponent numbers to doubles, and a null total becomes
  // nullopt.
  json::PullReader r(R"([1.5,-2,3e2,null,[0,1,2,3,4]])");
  auto a = surfaces::read_surface_aggregates(r);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (surfaces::SurfaceAggregates{1.5, -2.0, 300.0, std::nullopt, std::array<double, 5>{0, 1, 2, 3, 4}}));
}

// kGrid holds every required grid key and kAggregates every required aggregate key, so joining
// them with a comma gives a minimal valid entry.
const std::string kGrid = R"("origin":[0,0,0],"u-axis":[1,0,0],"v-axis":[0,1,0],"grid-size":0.5,"nu":2,"nv":1)";
const std::string kAggregates = R"("area":1,"mean":2,"peak":3)";

// An entry from its keys; entry faults are positioned just after its closing brace, which is
// the end of these texts.
std::string entry(std::string_view members) { return "{" + std::string(members) + "}"; }

// Same pattern as aggregates_error, for one surface grid entry.
std::string entry_error(const std::string& text) {
  json::PullReader r(text);
  auto e = surfaces::read_surface_grid_entry(r);
  if (!e) return e.error().message();
  EXPECT_TRUE(r.finish().has_value()) << text;
  return "";
}

// The expected message with column equal to the text length, which marks the end of these one-line
// texts.
std::string at_end(const std::string& text, std::string_view what) {
  return std::string(what) + " at line 1 column " + std::to_string(text.size());
}

TEST(SurfaceRecords, EntryFaultsArePositionedAfterTheEntry) {
  struct EntryCase {
    std::string members;
    std::string fault;  // empty: accepted
  };
  // Most cases append a bad key after kGrid, so under the last-value rule it replaces the good
  // value. nu and nv are u32: a float, a negative value or 2^32 is refused. A three-element array
  // that is too short and one that is too long give different messages. values holds optional
  // f32s, cell-tris holds null or f32 arrays, and mask is a string. Every shape fault is reported
  // at the entry's end.
  const std::vector<EntryCase> cases = {
      {kGrid + "," + kAggregates, ""},
      {kGrid + "," + kAggregates + R"(,"extra":{"a":[1,2]},"mask":null,"values":null,"cell-tris":null)", ""},
      {R"("origin":[0,0,0],"u-axis":[1,0,0],"v-axis":[0,1,0],"grid-size":1,"nv":1,)" + kAggregates,
       "missing field `nu`"},
      {kGrid + R"(,"mean":2,"peak":3)", "missing field `area`"},
      {kGrid + R"(,"nu":3.0,)" + kAggregates, "invalid type: floating point `3.0`, expected u32"},
      {kGrid + R"(,"nu":-1,)" + kAggregates, "invalid value: integer `-1`, expected u32"},
      {kGrid + R"(,"nv":4294967296,)" + kAggregates, "invalid value: integer `4294967296`, expected u32"},
      {kGrid + R"(,"nv":"1",)" + kAggregates, "invalid type: string \"1\", expected u32"},
      {kGrid + R"(,"origin":[1,2],)" + kAggregates, "invalid length 2, expected an array of length 3"},
      {kGrid + R"(,"u-axis":[1,2,3,4],)" + kAggregates, "invalid length 4, expected 3 elements in sequence"},
      {kGrid + R"(,"v-axis":{},)" + kAggregates, "invalid type: map, expected an array of length 3"},
      {kGrid + R"(,"origin":[1,null,3],)" + kAggregates, "invalid type: null, expected f64"},
      {kGrid + R"(,"grid-size":null,)" + kAggregates, "invalid type: null, expected f64"},
      {kGrid + R"(,"values":[1,"a"],)" + kAggregates, "invalid type: string \"a\", expected f32"},
      {kGrid + R"(,"values":5,)" + kAggregates, "invalid type: integer `5`, expected a sequence"},
      {kGrid + R"(,"cell-tris":[null,[1,2,3],[]],)" + kAggregates, ""},
      {kGrid + R"(,"cell-tris":[1],)" + kAggregates, "invalid type: integer `1`, expected a sequence"},
      {kGrid + R"(,"cell-tris":[[1,false]],)" + kAggregates, "invalid type: boolean `false`, expected f32"},
      {kGrid + R"(,"mask":5,)" + kAggregates, "invalid type: integer `5`, expected a string"},
      {kGrid + "," + kAggregates + R"(,"percentiles":[1,2,3,4])", "invalid length 4, expected an array of length 5"},
      {kGrid + "," + kAggregates + R"(,"percentiles":[1,2,3,4,5,6])", "invalid length 6, expected 5 elements in sequence"},
      {kGrid + "," + kAggregates + R"(,"total":"t")", "invalid type: string \"t\", expected f64"},
      // A key given twice inside an entry keeps its last value: the entry is gathered first.
      {R"("nu":3.0,)" + kGrid + "," + kAggregates, ""},
      {kGrid + R"(,"nu":3.0,)" + kAggregates + R"(,"nu":2)", ""},
      {kGrid + "," + kAggregates + R"(,"area":"x")", "invalid type: string \"x\", expected f64"},
      // Both parts faulty: the grid part's fault is the one reported, whatever the key order.
      {R"("area":"x",)" + kGrid + R"(,"nu":1.5,"mean":2,"peak":3)", "invalid type: floating point `1.5`, expected u32"},
      {R"("mean":2,"peak":3,)" + kGrid.substr(0, kGrid.find(",\"nv\"")), "missing field `nv`"},
      // Within one part the first fault in key order wins, before any missing key.
      {R"("nu":1.5,"origin":"x")", "invalid type: floating point `1.5`, expected u32"},
      {R"("origin":"x","nu":1.5)", "invalid type: string \"x\", expected an array of length 3"},
  };
  for (const auto& c : cases) {
    const std::string text = entry(c.members);
    // An empty fault means the read must succeed. Otherwise the fault must be positioned at the
    // end of the text.
    EXPECT_EQ(entry_error(text), c.fault.empty() ? "" : at_end(text, c.fault)) << text;
  }
}

TEST(SurfaceRecords, EntryTextFaultsKeepTheirOwnPosition) {
  // These faults keep the position where the text itself fails, even when the entry also has shape
  // faults. The two-line case shows the end position carries the line number.
  const std::vector<Case> cases = {
      // A range fault anywhere in the entry, unknown keys included, comes before shape faults and
      // is found even by a reader that skips values by grammar only.
      {R"({"nu":1.5,"x":[1,1e999]})", "number out of range at line 1 column 22"},
      {R"({"nu":1.5,"x":[1,})", "expected value at line 1 column 18"},
      // The rest of a value is still read after a shape fault in it, and a value replaced by a
      // later one of the same key is read too.
      {R"({"values":["a",1e999]})", "number out of range at line 1 column 20"},
      {R"({"origin":[1,2,3,4e999]})", "number out of range at line 1 column 22"},
      {R"({"nu":1e999,"nu":1})", "number out of range at line 1 column 11"},
      {R"({"mask":[{"a":1e400}]})", "number out of range at line 1 column 19"},
      {"[1]", "invalid type: sequence, expected struct SurfaceGridEntry at line 1 column 0"},
      {R"("e")", "invalid type: string \"e\", expected struct SurfaceGridEntry at line 1 column 3"},
      {"{\"nu\":1,\n\"nv\":1}", "missing field `origin` at line 2 column 7"},
  };
  for (const auto& c : cases) {
    // Every case uses GrammarOnly, so range faults must come from the entry reader's own
    // conversion.
    json::PullReader r(c.text, json::PullOptions{json::Numbers::GrammarOnly});
    auto e = surfaces::read_surface_grid_entry(r);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().message(), c.error) << c.text;
  }
}

TEST(SurfaceRecords, EntryValues) {
  // The trailing nu 7 replaces kGrid's 2, and null in values becomes an empty element. 16777217
  // has no exact f32, the mask escape is decoded, and total and percentiles fill the optional
  // aggregates.
  const std::string text = entry(kGrid + R"(,"values":[1,null,2.5,16777217],"cell-tris":[null,[0.1]],"mask":"m\n",)" +
                                 kAggregates + R"(,"total":9,"percentiles":[1,2,3,4,5],"nu":7)");
  json::PullReader r(text);
  auto e = surfaces::read_surface_grid_entry(r);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& g = e->grid;
  EXPECT_EQ(g.origin, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(g.u_axis, (std::array<double, 3>{1, 0, 0}));
  EXPECT_EQ(g.grid_size, 0.5);
  EXPECT_EQ(g.nu, 7U);
  EXPECT_EQ(g.nv, 1U);
  ASSERT_TRUE(g.values.has_value());
  ASSERT_EQ(g.values->size(), 4U);
  EXPECT_EQ((*g.values)[0], 1.0f);
  EXPECT_FALSE((*g.values)[1].has_value());
  EXPECT_EQ((*g.values)[2], 2.5f);
  EXPECT_EQ((*g.values)[3], 16777216.0f);  // nearest f32
  ASSERT_TRUE(g.cell_tris.has_value());
  EXPECT_FALSE((*g.cell_tris)[0].has_value());
  EXPECT_EQ((*g.cell_tris)[1], std::vector<float>{0.1f});
  EXPECT_EQ(g.mask, std::optional<std::string>("m\n"));
  EXPECT_EQ(e->aggregates,
            (surfaces::SurfaceAggregates{1, 2, 3, 9.0, std::array<double, 5>{1, 2, 3, 4, 5}}));
}

TEST(SurfaceRecords, MapsDeliverEachRecordInTurn) {
  // read_surfaces calls the callback for each entry in text order. A repeated id is delivered
  // again rather than merged, so a is seen with nu 2 and later with nu 9.
  const std::string surfaces_text = "{\"a\":" + entry(kGrid + "," + kAggregates) + ",\"b\":" +
                                    entry(kGrid + ",\"nu\":5," + kAggregates) + ",\"a\":" +
                                    entry(kGrid + ",\"nu\":9," + kAggregates) + "}";
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  json::PullReader r(surfaces_text);
  auto ok = surfaces::read_surfaces(
      r, [&](std::string_view id, surfaces::SurfaceGridEntry&& e) { seen.emplace_back(std::string(id), e.grid.nu); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 2}, {"b", 5}, {"a", 9}}));

  std::vector<std::string> buildings;
  // The array-form response is one element holding the buildings map, whose values may be in array
  // or object form.
  json::PullReader r2(R"([{"b1":[1,2,3],"b2":{"area":1,"mean":2,"peak":3}}])");
  ok = surfaces::read_response_aggregates(
      r2, [&](std::string_view id, surfaces::SurfaceAggregates&&) { buildings.emplace_back(id); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(buildings, (std::vector<std::string>{"b1", "b2"}));
}

TEST(SurfaceRecords, ResponseAggregates) {
  // The response needs exactly one buildings member, which must be a map; other keys are skipped
  // and a second buildings is refused. The array form takes exactly one element. Inside the map, a
  // repeated building id is not refused by the map, so its second value is still read and its own
  // fault is reported.
  const std::vector<Case> cases = {
      {R"({"buildings":{}})", ""},
      {R"({"x":1,"buildings":{"b":[1,2,3]},"y":[]})", ""},
      {R"([{}])", ""},
      {"{}", "missing field `buildings` at line 1 column 2"},
      {R"({"buildings":{},"buildings":{}})", "duplicate field `buildings` at line 1 column 27"},
      {"[]", "invalid length 0, expected struct SurfaceResponseAggregates with 1 element at line 1 column 2"},
      {"[{},{}]", "trailing characters at line 1 column 5"},
      {"[{},]", "trailing comma at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct SurfaceResponseAggregates at line 1 column 1"},
      {R"({"buildings":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"buildings":{"b":5}})", "invalid type: integer `5`, expected struct SurfaceAggregates at line 1 column 19"},
      {R"({"buildings":{"b":[1,2,3],"b":[1]}})",
       "invalid length 1, expected struct SurfaceAggregates with 5 elements at line 1 column 33"},
  };
  for (const auto& c : cases) {
    json::PullReader r(c.text);
    // Called with the reader alone; only success or the error text is compared.
    auto ok = surfaces::read_response_aggregates(r);
    EXPECT_EQ(ok ? std::string() : ok.error().message(), c.error) << c.text;
  }
}

}  // namespace
