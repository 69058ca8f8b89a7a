#include <gtest/gtest.h>

#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_surface_merge/aggregates.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace {

using namespace ql_geo::area_surface_merge;
namespace json = ql_base::json;

json::Object object(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return std::move(v->as_object());
}

TEST(SurfaceMergeErrors, Messages) {
  EXPECT_EQ(SurfaceAreaMergeError::no_results().message(), "No surface results to merge");
  EXPECT_EQ(SurfaceAreaMergeError::shape_mismatch("a\"b\nc").message(),
            "Response shape mismatch for entry \"a\\\"b\\nc\": expected a surface-shaped response");
  EXPECT_EQ(SurfaceAreaMergeError::duplicate_surface_id("s", "e").message(), "duplicate surface id \"s\" while merging entry \"e\"");
  EXPECT_EQ(SurfaceAreaMergeError::duplicate_building_id("b", "g", "e").message(),
            "duplicate building id \"b\" in aggregates group \"g\" while merging entry \"e\"");
  EXPECT_EQ(SurfaceAreaMergeError::non_numeric_coordinate().message(), "surface response contains a non-numeric coordinate");
  EXPECT_EQ(SurfaceAreaMergeError::surface("<job>", "text \"as is\"").message(), "surface \"<job>\": text \"as is\"");
  EXPECT_EQ(SurfaceAreaMergeError::mixed_versions("j1", 6, "j3", 7).message(),
            "mixed surface-grid versions: entry \"j1\" was synthesized with surfgrid-version 6, entry \"j3\" with 7. "
            "The jobs of one result follow different sensor rules; run the area again instead of merging a retry "
            "across the server upgrade");
}

TEST(SurfaceMergeErrors, VersionsPinnedByTheFirstVersionedJob) {
  std::optional<VersionState> state;
  EXPECT_TRUE(check_surfgrid_version(state, 6, "j1"));
  EXPECT_TRUE(check_surfgrid_version(state, std::nullopt, "j2"));
  auto third = check_surfgrid_version(state, 7, "j3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), SurfaceAreaMergeError::mixed_versions("j1", 6, "j3", 7));
  EXPECT_EQ(state->entry_id, "j1");
  EXPECT_TRUE(check_surfgrid_version(state, 6, "j4"));
}

TEST(SurfaceMergeErrors, AggregatesMergeInOrderAndKeepWhatMergedBeforeAFailure) {
  Aggregates acc;
  ASSERT_TRUE(merge_aggregates(acc, object(R"({"g1":{"a":1,"b":2},"g2":{"a":3}})"), "j1"));
  auto dup = merge_aggregates(acc, object(R"({"g2":{"c":4},"g1":{"z":0,"b":9}})"), "j2");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), SurfaceAreaMergeError::duplicate_building_id("b", "g1", "j2"));
  auto shape = merge_aggregates(acc, object(R"({"g3":{"q":1},"g4":null})"), "j3");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), SurfaceAreaMergeError::shape_mismatch("j3"));
  EXPECT_EQ(json::to_plain(acc.to_value()), R"({"g1":{"a":1,"b":2,"z":0},"g2":{"a":3,"c":4},"g3":{"q":1}})");
}

}  // namespace
