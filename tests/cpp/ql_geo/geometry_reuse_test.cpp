// The planner's checks that JSON text cannot reach (non-finite timestamps in a state built in
// memory), and the reading of a state tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_reuse/geometry_reuse.hpp"

namespace {

namespace gr = ql_geo::geometry_reuse;

std::string outcome(const gr::GroupHashes& current, const gr::ReuseState& state, double now) {
  auto plan = gr::plan_geometry_reuse(current, state, now);
  return plan ? gr::plan_json(*plan) : plan.error().message();
}

TEST(GeometryReusePlan, NonFiniteTimestampsInDocumentOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  gr::ReuseState state;
  state.documents.push_back({"a", {{"geometries", "h"}}, 1.0, 2.0});
  state.documents.push_back({"b", {{"geometries", "h"}}, std::nan(""), inf});
  EXPECT_EQ(outcome({}, state, 0.0), "reuse timestamp must be finite: acknowledged_at");
  state.documents[1].acknowledged_at = 3.0;
  EXPECT_EQ(outcome({}, state, 0.0), "reuse timestamp must be finite: expires_at");
  // an earlier document's empty map is reported before a later one's timestamps
  state.documents[0].groups.clear();
  EXPECT_EQ(outcome({}, state, 0.0), "known document has no groups: a");
  // `now` is checked first of all
  EXPECT_EQ(outcome({{"trees", "h"}}, state, -inf), "reuse timestamp must be finite: now");
}

TEST(GeometryReusePlan, AStateOfAnotherVersionIsTheEmptyState) {
  gr::ReuseState state;
  state.schema_version = 2;
  state.documents.push_back({"k", {}, 1.0, 2.0});  // would be refused in a version-1 state
  EXPECT_EQ(outcome({{"geometries", "h"}}, state, 0.0),
            "{\"reference\":null,\"inline_groups\":[],\"upload\":{\"groups\":{\"geometries\":\"h\"}}}");
}

TEST(GeometryReuseState, ReadsBothDocumentFormsAndIgnoresOtherVersions) {
  auto read = [](const char* text) { return gr::parse_reuse_state(*ql_base::json::parse(text)); };
  for (const char* empty : {"{}", "[]", "null", "{\"schema_version\":2,\"documents\":5}", "{\"schema_version\":\"1\"}",
                            "{\"schema_version\":1.0}", "{\"schema_version\":1}"}) {
    auto s = read(empty);
    ASSERT_TRUE(s) << empty;
    EXPECT_EQ(*s, gr::ReuseState{}) << empty;
  }
  auto s = read(R"({"documents":[["k",{"geometries":"h"},10,20],{"expires_at":2.5,"key":"j","groups":{},"acknowledged_at":-1}],
                    "last_hashes":{"b":"2","a":"1"},"schema_version":1})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->documents.size(), 2u);
  EXPECT_EQ(s->documents[0], (gr::KnownDocument{"k", {{"geometries", "h"}}, 10.0, 20.0}));
  EXPECT_EQ(s->documents[1], (gr::KnownDocument{"j", {}, -1.0, 2.5}));
  EXPECT_EQ(s->last_hashes.begin()->first, "a");
}

}  // namespace

namespace {

// The fast reading of a text either declines or gives exactly what the exact route gives.
TEST(GeometryReuseState, FastReadingAgreesWithTheExactRoute) {
  const char* texts[] = {
      R"({"schema_version":1})",
      R"({"schema_version":1,"documents":[["k",{"geometries":"h"},10,20]],"last_hashes":{"geometries":"h"},"x":[1,{"y":2}]})",
      R"({"documents":[{"key":"k","groups":{"geometries":"h"},"acknowledged_at":-0.0,"expires_at":1e300,"n":null}],"schema_version":1})",
      R"({"schema_version":1,"documents":[],"documents":[["k",{"a":"b"},1,2]]})",
      R"({"schema_version":1,"documents":5,"documents":[]})",
      R"({"schema_version":1,"documents":[{"key":5,"key":"k","groups":{},"acknowledged_at":1,"expires_at":2}]})",
      R"({"schema_version":1,"last_hashes":{"a":1,"a":"x"}})",
      R"({"schema_version":2,"schema_version":1})",
      R"({"schema_version":1,"schema_version":2})",
      R"({"schema_version":1.0})",
      R"({"schema_version":1,"documents":[["k",{},1]]})",
      R"({"schema_version":1,"documents":[["k",{},1,2,3]]})",
      R"({"schema_version":1,"documents":[{"key":"k"}]})",
      R"({"schema_version":1,"x":1,"x":2,"documents":[{"key":"k","z":1,"z":2,"groups":{},"acknowledged_at":1,"expires_at":2}]})",
      R"([1,2])",
      R"(null)",
  };
  for (const char* text : texts) {
    auto fast = gr::read_reuse_state_fast(text);
    auto exact = gr::parse_reuse_state(*ql_base::json::parse(text));
    if (fast) {
      ASSERT_TRUE(exact) << text;
      EXPECT_EQ(*fast, *exact) << text;
    }
  }
  EXPECT_TRUE(gr::read_reuse_state_fast(texts[1]));
  EXPECT_TRUE(gr::read_reuse_state_fast(texts[13]));  // repeated keys it does not read do not matter
  EXPECT_FALSE(gr::read_reuse_state_fast(texts[3]));  // a repeated key it reads: the exact route decides
  EXPECT_FALSE(gr::read_reuse_state_fast(R"({"schema_version":1} x)"));
}

}  // namespace
