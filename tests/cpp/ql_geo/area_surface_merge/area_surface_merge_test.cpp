/*
 * Tests how the surface metadata of several jobs is merged into one area result, at two levels.
 * The free function merge_aggregates applies a job's groups in order and keeps whatever merged
 * before a failure. SurfaceAreaAccumulator's push either takes a whole job or, in these tests,
 * refuses it and leaves its state unchanged. Jobs are built through surface_entry_from_buffers
 * with no surfaces, so only their aggregates matter. The finished text is compared with what the
 * JSON reader and plain writer make of the same aggregates, and a randomized run checks the
 * accumulator against a model built from json::Object values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_surface_batch/area_surface_batch.hpp"
#include "ql_geo/area_surface_merge/accumulator.hpp"
#include "ql_geo/area_surface_merge/aggregates.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace {

using namespace ql_geo::area_surface_merge;
namespace json = ql_base::json;

// Parses text and expects a JSON object, reporting the text on failure; the parsed object is moved
// out of the result.
json::Object object(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return std::move(v->as_object());
}

TEST(SurfaceMergeErrors, Messages) {
  EXPECT_EQ(SurfaceAreaMergeError::no_results().message(), "No surface results to merge");
  // The entry id is quoted with JSON escapes, so the quote and newline inside it come out as
  // backslash sequences.
  EXPECT_EQ(SurfaceAreaMergeError::shape_mismatch("a\"b\nc").message(),
            "Response shape mismatch for entry \"a\\\"b\\nc\": expected a surface-shaped response");
  EXPECT_EQ(SurfaceAreaMergeError::duplicate_surface_id("s", "e").message(), "duplicate surface id \"s\" while merging entry \"e\"");
  EXPECT_EQ(SurfaceAreaMergeError::duplicate_building_id("b", "g", "e").message(),
            "duplicate building id \"b\" in aggregates group \"g\" while merging entry \"e\"");
  EXPECT_EQ(SurfaceAreaMergeError::non_numeric_coordinate().message(), "surface response contains a non-numeric coordinate");
  // The quotes inside the text appear as given, without escapes.
  EXPECT_EQ(SurfaceAreaMergeError::surface("<job>", "text \"as is\"").message(), "surface \"<job>\": text \"as is\"");
  EXPECT_EQ(SurfaceAreaMergeError::mixed_versions("j1", 6, "j3", 7).message(),
            "mixed surface-grid versions: entry \"j1\" was synthesized with surfgrid-version 6, entry \"j3\" with 7. "
            "The jobs of one result follow different sensor rules; run the area again instead of merging a retry "
            "across the server upgrade");
}

// The state is pinned by the first job that carries a version; a job without one passes and pins
// nothing, and a mismatch names both the pinned entry and the new one.
TEST(SurfaceMergeErrors, VersionsPinnedByTheFirstVersionedJob) {
  std::optional<VersionState> state;
  EXPECT_TRUE(check_surfgrid_version(state, 6, "j1"));
  EXPECT_TRUE(check_surfgrid_version(state, std::nullopt, "j2"));
  auto third = check_surfgrid_version(state, 7, "j3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), SurfaceAreaMergeError::mixed_versions("j1", 6, "j3", 7));
  // A refusal does not move the pin, so a later job with version 6 still passes.
  EXPECT_EQ(state->entry_id, "j1");
  EXPECT_TRUE(check_surfgrid_version(state, 6, "j4"));
}

TEST(SurfaceMergeErrors, AggregatesMergeInOrderAndKeepWhatMergedBeforeAFailure) {
  Aggregates acc;
  ASSERT_TRUE(merge_aggregates(acc, object(R"({"g1":{"a":1,"b":2},"g2":{"a":3}})"), "j1"));
  // Groups are taken in the job's order: g2 gains "c" and g1 gains "z" before "b" is found already
  // held, and the error undoes neither of them.
  auto dup = merge_aggregates(acc, object(R"({"g2":{"c":4},"g1":{"z":0,"b":9}})"), "j2");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), SurfaceAreaMergeError::duplicate_building_id("b", "g1", "j2"));
  // g3 is merged before the null g4 is refused as a shape mismatch, as the final tree shows.
  auto shape = merge_aggregates(acc, object(R"({"g3":{"q":1},"g4":null})"), "j3");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), SurfaceAreaMergeError::shape_mismatch("j3"));
  EXPECT_EQ(json::to_plain(acc.to_value()), R"({"g1":{"a":1,"b":2,"z":0},"g2":{"a":3,"c":4},"g3":{"q":1}})");
}

// A job of no surfaces whose metadata is `meta`, pushed; the refusal's text, or "".
std::string push_meta(SurfaceAreaAccumulator& acc, const std::string& entry, const std::string& meta) {
  // The same one-element zero vector serves both vector arguments; a failure to build the entry is
  // returned as its message, just as a refused push is.
  static const std::vector<std::uint32_t> zero{0};
  auto e = ql_geo::area_surface_batch::surface_entry_from_buffers(entry, meta, "", zero, "", zero, std::nullopt, 0, 0);
  if (!e) return e.error().message();
  auto pushed = acc.push(std::move(*e));
  return pushed ? "" : pushed.error().message();
}

// Consumes the accumulator; the error is prefixed with "error: " so a failed finish can never
// equal an expected text.
std::string finished_text(SurfaceAreaAccumulator&& acc) {
  auto area = std::move(acc).finish();
  return area ? area->metadata_json : "error: " + area.error();
}

// What the merged text holds for one job's aggregates: the plain text of their tree.
std::string expected_text(const std::string& aggregates) {
  auto tree = json::parse(aggregates);
  EXPECT_TRUE(tree) << aggregates;
  // The surfaces, legend and sensor-count fields are fixed because no job here carries a surface;
  // a parse failure leaves the aggregates empty, so the comparison fails as well.
  return "{\"surfaces\":{},\"aggregates\":" + (tree ? json::to_plain(*tree) : std::string()) +
         ",\"min-legend\":0.0,\"max-legend\":0.0,\"sensor-count\":0}";
}

// Each case is a job's whole aggregates, and the output must equal the plain writing of the parsed
// tree, so duplicate keys, escapes, blanks and number forms must all resolve exactly as the reader
// resolves them.
TEST(SurfaceAreaAccumulator, AggregatesWrittenAsTheirTreeIsWritten) {
  const char* cases[] = {
      R"({"g":{}})",
      R"({"g" : { "b1" : {"area": 1.50, "mean": 2}, "b2": [1e2, "\u00e9\n", -0, 18446744073709551616], "b3": null }})",
      // An id given twice in one job: its first place, its last value.
      R"({"g":{"b1":{"area":1},"b2":2,"b1":{"x":[1,{"y":1,"y":2}]}}})",
      // A group given twice: its first place, its last value (the earlier one dropped whole).
      R"({"g":{"a":1},"h":{"b":2},"g":{"c":3,"a":[]}})",
      R"({"g":5,"g":{"a":1}})",
      // Ids that are equal once their escapes are read; escapes and blanks in values and names.
      R"({"g\n":{"\u0041":true,"A":false,"\ud83d\ude00":"\/\t"}})",
      R"({"g":{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
          "k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":33,"k0":{"a":0,"a":1e-7}}})",
  };
  for (const char* aggregates : cases) {
    SurfaceAreaAccumulator acc;
    const std::string meta = std::string(R"({"surfaces":{},"aggregates":)") + aggregates + "}";
    ASSERT_EQ(push_meta(acc, "e", meta), "") << aggregates;
    EXPECT_EQ(finished_text(std::move(acc)), expected_text(aggregates)) << aggregates;
  }
  // The last "aggregates" of the root counts, whatever came before it.
  SurfaceAreaAccumulator acc;
  ASSERT_EQ(push_meta(acc, "e", R"({"aggregates":5,"surfaces":{},"aggregates":{"g":{"b":1}}})"), "");
  EXPECT_EQ(finished_text(std::move(acc)), expected_text(R"({"g":{"b":1}})"));
  // The same rule refuses a job whose last "aggregates" is an array, even though an earlier one
  // was an object; the message names "<job>", not the entry id.
  SurfaceAreaAccumulator refused;
  EXPECT_EQ(push_meta(refused, "e", R"({"aggregates":{"g":{}},"surfaces":{},"aggregates":[]})"),
            "surface \"<job>\": surface aggregates must be an object");
}

// j1 holds g with a and b. Each case below pushes j2 and must be refused without leaving anything
// behind, and j3 proves it: a kept "z" would clash with j3's, and a kept "h" would not end empty.
TEST(SurfaceAreaAccumulator, RefusedJobsChangeNothingAndTheFirstFaultIsNamed) {
  SurfaceAreaAccumulator acc;
  ASSERT_EQ(push_meta(acc, "j1", R"({"surfaces":{},"aggregates":{"g":{"a":1,"b":2}}})"), "");
  struct Case {
    const char* aggregates;
    std::string fault;
  };
  // In the second case "h" comes first and is not an object; in the third the last value of "g" is
  // 5, so the shape fault is reported instead of the held "a"; in the last the escaped key reads
  // as "a".
  const Case refused[] = {
      // In the job's order the first held id is "b", after a new id given twice.
      {R"({"h":{"x":1},"g":{"z":0,"z":5,"b":9,"a":1}})",
       SurfaceAreaMergeError::duplicate_building_id("b", "g", "j2").message()},
      {R"({"h":5,"g":{"a":1}})", SurfaceAreaMergeError::shape_mismatch("j2").message()},
      {R"({"g":{"a":1},"g":5})", SurfaceAreaMergeError::shape_mismatch("j2").message()},
      // Only the group's last value is checked: "a" in the first one is dropped, "q" is not held.
      {R"({"g":{"a":1},"h":{"q":1},"g":{"c":1,"b":2}})",
       SurfaceAreaMergeError::duplicate_building_id("b", "g", "j2").message()},
      {R"({"g":{"\u0061":1}})", SurfaceAreaMergeError::duplicate_building_id("a", "g", "j2").message()},
  };
  for (const Case& c : refused)
    EXPECT_EQ(push_meta(acc, "j2", std::string(R"({"surfaces":{},"aggregates":)") + c.aggregates + "}"), c.fault)
        << c.aggregates;
  // The first "g" value is dropped, so its held "a" is not checked; "z" keeps its last value 5,
  // and the new empty group "h" is placed after "g".
  ASSERT_EQ(push_meta(acc, "j3", R"({"surfaces":{},"aggregates":{"g":{"a":1},"g":{"z":0,"z":5,"c":[ 1 ]},"h":{}}})"), "");
  EXPECT_EQ(finished_text(std::move(acc)),
            R"({"surfaces":{},"aggregates":{"g":{"a":1,"b":2,"z":5,"c":[1]},"h":{}},"min-legend":0.0,"max-legend":0.0,)"
            R"("sensor-count":0})");
}

// Many jobs of random aggregates (ids repeated within and across jobs, blanks, escapes, numbers
// of every form): the merged text is the one the tree of every accepted job gives, merged
// group by group in first-seen order.
TEST(SurfaceAreaAccumulator, RandomJobsMergeAsTheirTrees) {
  // With a fixed seed, the jobs and the refusal count are the same on every run.
  std::mt19937_64 rng(7);
  const char* values[] = {"1", "1.50", " [1e2 , -0]", "{\"a\": 1, \"a\" : \"\\u00e9\"}", "null", "\"x\\ny\"",
                          "123456789012345678901", "-3.25e-8", "{\"area\": 1.5, \"mean\": 2}"};
  SurfaceAreaAccumulator acc;
  json::Object merged;  // group -> (building -> value), in first-seen order
  int refusals = 0;
  for (int j = 0; j < 200; ++j) {
    std::string aggregates = "{";
    // Zero to two groups per job, each named g0 to g2, so one job may give a group twice.
    const int groups = static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; ++g) {
      if (g) aggregates += ", ";
      aggregates += "\"g" + std::to_string(rng() % 3) + "\": {";
      const int n = static_cast<int>(rng() % 30);
      for (int b = 0; b < n; ++b) {
        if (b) aggregates += rng() % 2 ? "," : " ,\n";
        // One id in four comes from 0 to 49 and is shared by every job, so it can clash across
        // jobs; the rest are 1000 * j plus 0 to 59, never seen in another job when j is above zero
        // but possibly repeated within this one.
        const std::uint64_t id = rng() % 4 == 0 ? rng() % 50 : 1000 * static_cast<std::uint64_t>(j) + rng() % 60;
        aggregates += (id % 7 == 0 ? "\"\\u0062" : "\"b") + std::to_string(id) + "\":" + values[rng() % std::size(values)];
      }
      aggregates += "}";
    }
    aggregates += "}";
    const std::string entry = "j" + std::to_string(j);
    const std::string fault = push_meta(acc, entry, "{\"surfaces\":{},\"aggregates\":" + aggregates + "}");
    // The tree route: refused when a held id comes back, else merged.
    const json::Object job = object(aggregates);
    std::string want_fault;
    // The model refuses at the first id, in group then member order, that an already merged group
    // of the same name holds; a group not yet merged cannot clash.
    for (const auto& g : job) {
      const json::Value* held = nullptr;
      for (const auto& m : merged)
        if (m.key == g.key) held = &m.value;
      if (!held) continue;
      for (const auto& b : g.value.as_object())
        if (held->find(b.key) && want_fault.empty())
          want_fault = SurfaceAreaMergeError::duplicate_building_id(b.key, g.key, entry).message();
      if (!want_fault.empty()) break;
    }
    // An accepted job must give empty fault text, and a refused one exactly the model's first
    // clash.
    ASSERT_EQ(fault, want_fault) << aggregates;
    refusals += !fault.empty();
    if (!fault.empty()) continue;
    // Accepted jobs append each group's members to the merged group of that name, creating it at
    // the end on first sight, which keeps groups in first-seen order.
    for (const auto& g : job) {
      json::Value* into = nullptr;
      for (auto& m : merged)
        if (m.key == g.key) into = &m.value;
      if (!into) {
        merged.push_back(json::Member{g.key, json::Value(json::Object{})});
        into = &merged.back().value;
      }
      for (const auto& b : g.value.as_object()) into->as_object().push_back(b);
    }
  }
  // Makes sure both accepted and refused jobs occur in real numbers under the fixed seed.
  EXPECT_GT(refusals, 20);
  EXPECT_LT(refusals, 180);
  EXPECT_EQ(finished_text(std::move(acc)), "{\"surfaces\":{},\"aggregates\":" + json::to_plain(json::Value(merged)) +
                                               ",\"min-legend\":0.0,\"max-legend\":0.0,\"sensor-count\":0}");
}

}  // namespace
