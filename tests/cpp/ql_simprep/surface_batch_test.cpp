/*
 * Exercises the surface batch steps on small JSON and in-memory inputs: the per-job sensor policy,
 * terrain-alignment parsing, merging ground meshes, seating target meshes on the merged terrain,
 * the batch record text, plan mesh reading and id dedupe. The last two tests drive the exact batch
 * search through table, a count function that answers from a map keyed by comma-joined ids and
 * logs each candidate it is asked for.
 */
#include "ql_simprep/surface_batch/surface_batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_simprep/surface_batch_meshes/surface_batch_meshes.hpp"

namespace {

namespace json = ql_base::json;
namespace sb = ql_simprep::surface_batch;
namespace sbm = ql_simprep::surface_batch_meshes;
namespace exact = ql_geo::tiling::sensor_batch_exact;

json::Value parse(const std::string& text) { return *json::parse(text); }

// An absent limit and 250000 give the same policy; a smaller whole limit scales the seed budget
// linearly, so 1 gives 235929.6 / 250000 = 0.9437184, while a fractional limit such as 12.5 is
// refused as Invalid.
TEST(SurfaceBatch, CapRule) {
  const auto none = sb::exact_batch_policy(std::nullopt);
  const auto full = sb::exact_batch_policy(250000.0);
  ASSERT_TRUE(none && full);
  EXPECT_EQ(none->cap, 250000u);
  // bit_cast compares the exact bits, so the expected value must be computed in the same order as
  // the policy computes it.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(none->seed_budget), std::bit_cast<std::uint64_t>(235929.6));
  EXPECT_EQ(*none, *full);
  const auto one = sb::exact_batch_policy(1.0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->cap, 1u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one->seed_budget), std::bit_cast<std::uint64_t>((1.0 / 250000.0) * 235929.6));
  EXPECT_NEAR(one->seed_budget, 0.9437184, 1e-15);
  const auto e = sb::exact_batch_policy(12.5);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), exact::ExactBatchError::Kind::Invalid);
  EXPECT_EQ(e.error().message(), "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 12.5");
}

// Anything that is not a string, including an absent member, falls back to AutoAlign, and
// assume-aligned is a second spelling of as-is; strings must match exactly, so a capital letter or
// a leading space is refused.
TEST(SurfaceBatch, AlignmentFromWire) {
  using A = sb::SurfaceAlignment;
  struct Case {
    const char* json;  // nullptr: absent
    A want;
  };
  for (const Case& c : {Case{nullptr, A::AutoAlign}, Case{"null", A::AutoAlign}, Case{"3", A::AutoAlign},
                        Case{"{\"a\":1}", A::AutoAlign}, Case{"\"auto-align\"", A::AutoAlign},
                        Case{"\"as-is\"", A::AsIs}, Case{"\"assume-aligned\"", A::AsIs}}) {
    json::Value v = c.json ? parse(c.json) : json::Value();
    auto a = A::from_wire(c.json ? &v : nullptr);
    ASSERT_TRUE(a.has_value()) << (c.json ? c.json : "absent");
    EXPECT_EQ(static_cast<A::Value>(*a), c.want);
  }
  const std::string tail = "; accepted values are \"auto-align\", \"assume-aligned\", \"as-is\"";
  json::Value caps(std::string("Auto-Align")), blank(std::string(" as-is"));
  EXPECT_EQ(A::from_wire(&caps).error(), "terrain-alignment: unrecognized value \"Auto-Align\"" + tail);
  EXPECT_EQ(A::from_wire(&blank).error(), "terrain-alignment: unrecognized value \" as-is\"" + tail);
  std::string long_value;
  for (int i = 0; i < 100; ++i) long_value += i % 2 ? "\xc3\xa9" : "x";  // 100 characters, some of two bytes
  json::Value lv(long_value);
  // The refusal quotes only the first 64 characters, counting each two-byte é as one: 32 x and 32
  // é, 96 bytes, so no character is cut in half.
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += i % 2 ? "\xc3\xa9" : "x";
  EXPECT_EQ(A::from_wire(&lv).error(), "terrain-alignment: unrecognized value \"" + first64 + "\"" + tail);
}

// g1 is one triangle at height 2, g2 a square of two triangles at height 1, and empty has no
// triangles, so the merge holds 3 triangles and 9 indices.
const char* kGround =
    R"({"g1":{"coordinates":[-50,-50,2,50,-50,2,0,50,2],"indices":[0,1,2]},)"
    R"("g2":{"coordinates":[-50,-50,1,50,-50,1,50,50,1,-50,50,1],"indices":[0,1,2,0,2,3]},)"
    R"("empty":{"coordinates":[0,0,0],"indices":[]}})";

// The merge does not depend on member order; a null object, an empty one, or one whose members
// have no triangles gives a success that holds nothing.
TEST(SurfaceBatch, TerrainIsOneMergeWhateverTheMemberOrder) {
  json::Value a = parse(kGround);
  json::Value b = parse(
      R"({"empty":{"coordinates":[0,0,0],"indices":[]},"g2":{"coordinates":[-50,-50,1,50,-50,1,50,50,1,-50,50,1],"indices":[0,1,2,0,2,3]},)"
      R"("g1":{"coordinates":[-50,-50,2,50,-50,2,0,50,2],"indices":[0,1,2]}})");
  auto ta = sb::prepare_terrain(&a.as_object());
  auto tb = sb::prepare_terrain(&b.as_object());
  // Both levels are checked: the call succeeded and its result holds a mesh.
  ASSERT_TRUE(ta && tb && *ta && *tb);
  EXPECT_EQ((*ta)->coordinates, (*tb)->coordinates);
  EXPECT_EQ((*ta)->indices, (*tb)->indices);
  EXPECT_EQ((*ta)->indices.size(), 9u);
  json::Value empty = parse("{}"), flat = parse(R"({"e":{"coordinates":[0,0,0],"indices":[]}})");
  EXPECT_FALSE(*sb::prepare_terrain(nullptr));
  EXPECT_FALSE(*sb::prepare_terrain(&empty.as_object()));
  EXPECT_FALSE(*sb::prepare_terrain(&flat.as_object()));
  // An unreadable member fails even when it has no triangles.
  json::Value bad = parse(R"({"g":{"coordinates":[0,0,0],"indices":[0,0,0]},"a\"b":{"coordinates":[1]}})");
  auto e = sb::prepare_terrain(&bad.as_object());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), exact::ExactBatchError::Kind::Failed);
  // rfind at position 0 is a prefix test: the message starts with the member id, quoted with JSON
  // escaping.
  EXPECT_EQ(e.error().message().rfind("ground geometry \"a\\\"b\": ", 0), 0u) << e.error().message();
}

// As-is alignment or no terrain hands back the input object itself; auto-align writes seated
// copies into storage, ordered by id bytewise so B2 precedes a1, and keeps only coordinates and
// indices, dropping name and extra.
TEST(SurfaceBatch, TargetsSeatedInIdOrder) {
  json::Value ground = parse(kGround);
  auto merged = sb::prepare_terrain(&ground.as_object());
  auto terrain = ql_geo::terrain_sample::TerrainMesh::create((*merged)->coordinates, (*merged)->indices);
  ASSERT_TRUE(terrain);
  json::Value targets = parse(
      R"({"a1":{"name":"x","coordinates":[0,0,10,1,0,10,1,0,12],"indices":[0,1,2]},)"
      R"("B2":{"coordinates":[5,5,-3,6,5,-3,6,5,-1],"indices":[0,1,2],"extra":1}})");
  json::Object storage;
  auto same = sb::prepare_targets(targets.as_object(), &*terrain, sb::SurfaceAlignment::AsIs, storage);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, &targets.as_object());
  auto none = sb::prepare_targets(targets.as_object(), nullptr, sb::SurfaceAlignment::AutoAlign, storage);
  EXPECT_EQ(*none, &targets.as_object());
  auto seated = sb::prepare_targets(targets.as_object(), &*terrain, sb::SurfaceAlignment::AutoAlign, storage);
  ASSERT_TRUE(seated);
  ASSERT_EQ(*seated, &storage);
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage[0].key, "B2");
  EXPECT_EQ(storage[1].key, "a1");
  for (const auto& m : storage) {
    ASSERT_EQ(m.value.as_object().size(), 2u);
    EXPECT_EQ(m.value.as_object()[0].key, "coordinates");
    EXPECT_EQ(m.value.as_object()[1].key, "indices");
  }
  // Seated: the base a skirt depth (0.5 m) below the ground.
  const auto& c = storage[1].value.find("coordinates")->as_array();
  // a1's first vertex starts at height 10 and must end below 2, the height of g1 at that point.
  EXPECT_LT(c[2].to_double(), 2.0);
  // Two coordinates are not a whole vertex, so seating fails with a message that starts with the
  // member id.
  json::Value bad = parse(R"({"z":{"coordinates":[0,0]}})");
  auto e = sb::prepare_targets(bad.as_object(), &*terrain, sb::SurfaceAlignment::AutoAlign, storage);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("geometry \"z\": ", 0), 0u);
}

// Gives one object per batch in input order, with ids escaped as JSON strings; an empty list gives
// an empty array.
TEST(SurfaceBatch, RecordText) {
  std::vector<exact::ExactBatch> b{{{"a", "q\"\n"}, 7}, {{"z"}, 250000}};
  EXPECT_EQ(json::to_plain(sb::exact_batch_record(b)),
            R"([{"building_ids":["a","q\"\n"],"sensor_count":7},{"building_ids":["z"],"sensor_count":250000}])");
  EXPECT_EQ(json::to_plain(sb::exact_batch_record({})), "[]");
}

TEST(SurfaceBatchMeshes, PlanMeshRead) {
  const double c[] = {-0.0, 0.1, 1e10, 1, 2, 3};
  const std::uint32_t i[] = {0, 1, 1};
  auto m = sbm::PlanMesh::read("id", c, i);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(m->coordinates[0][0]), 0u);  // +0
  EXPECT_EQ(m->coordinates[0][1], static_cast<double>(0.1f));
  EXPECT_EQ(m->coordinates[0][2], static_cast<double>(1e10f));
  EXPECT_EQ(sbm::PlanMesh::read("id", std::span(c, 5), i).error(), "coordinates length not a multiple of 3");
  EXPECT_EQ(sbm::PlanMesh::read("id", c, std::span(i, 2)).error(), "indices length not a multiple of 3");
  const std::uint32_t far[] = {0, 2, 1};
  EXPECT_EQ(sbm::PlanMesh::read("id", c, far).error(), "index 2 out of range: the mesh has 2 vertices");
}

// A repeated id keeps the place of its first appearance and the vertices and triangles of its
// last.
TEST(SurfaceBatchMeshes, DedupeKeepsFirstPlaceAndLastGeometry) {
  std::vector<sbm::PlanMesh> in{{"b", {{1, 1, 1}}, {}}, {"a", {{2, 2, 2}}, {}}, {"b", {{3, 3, 3}}, {{0, 0, 0}}}};
  auto out = sbm::dedupe_ids(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (sbm::PlanMesh{"b", {{3, 3, 3}}, {{0, 0, 0}}}));
  EXPECT_EQ(out[1].id, "a");
}

// Counts from a table of candidate texts ("a,b" -> outcome); "over" marks an over-budget walk.
exact::CountCandidate table(std::map<std::string, std::uint64_t> counts, std::vector<std::string>* log) {
  // Joins the ids with commas to form the key. A key missing from the map fails, and UINT64_MAX
  // gives an over-budget walk reported as 99 cells against a budget of 10.
  return [counts, log](std::span<const std::string> ids) -> std::expected<exact::CandidateCount, exact::ExactBatchError> {
    std::string key;
    for (const auto& id : ids) key += (key.empty() ? "" : ",") + id;
    if (log) log->push_back(key);
    auto it = counts.find(key);
    if (it == counts.end()) return std::unexpected(exact::ExactBatchError::failed("no count for " + key));
    if (it->second == UINT64_MAX) return exact::CandidateCount{true, 0, 99, 10};
    return exact::CandidateCount{false, it->second, 0, 0};
  };
}

// Three ids count 18, which is over 15, so the candidate splits into a and b,c and each half is
// counted in turn, the first half first; both fit and become separate batches.
TEST(ExactBatches, VerificationHalvesDepthFirst) {
  std::vector<std::string> log;
  auto count = table({{"a,b,c", 18}, {"a", 6}, {"b,c", 12}}, &log);
  std::vector<exact::VerifiedCandidate> verified;
  const std::vector<std::string> ids{"a", "b", "c"};
  ASSERT_TRUE(exact::verify_candidate(ids, 15, count, verified));
  EXPECT_EQ(log, (std::vector<std::string>{"a,b,c", "a", "b,c"}));
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_EQ(std::get<exact::ExactBatch>(verified[1]), (exact::ExactBatch{{"b", "c"}, 12}));
  // Single buildings: zero sensors, above the cap, over the budget.
  verified.clear();
  // A single building cannot split: zero sensors yields the bare id as a zero-sensor entry, while
  // 16 sensors against 15, or an over-budget walk, is an error.
  auto single = table({{"x", 0}, {"y", 16}, {"z", UINT64_MAX}}, nullptr);
  ASSERT_TRUE(exact::verify_candidate(std::vector<std::string>{"x"}, 15, single, verified));
  EXPECT_EQ(std::get<std::string>(verified[0]), "x");
  EXPECT_EQ(exact::verify_candidate(std::vector<std::string>{"y"}, 15, single, verified).error().message(),
            "building \"y\" retains 16 surface sensors, above the exact per-job target of 15");
  EXPECT_EQ(exact::verify_candidate(std::vector<std::string>{"z"}, 15, single, verified).error().message(),
            "building \"z\" has 99 surfgrid region grid cells, above the exact-count work budget of 10");
}

TEST(ExactBatches, ZeroSensorBuildingsJoinTheNearestBatch) {
  using V = exact::VerifiedCandidate;
  // z sits between A and B: the earlier wins the tie; when it does not fit, the later one.
  std::vector<V> verified{V(exact::ExactBatch{{"a"}, 5}), V(std::string("m")), V(exact::ExactBatch{{"x"}, 5})};
  std::vector<std::string> log;
  // Each zero-sensor id is first counted with the batch before it; when that fits the limit of 10,
  // the batch after it is never asked.
  auto out = exact::attach_zero_candidates(verified, 10, table({{"a,m", 4}, {"m,x", 5}}, &log));
  ASSERT_TRUE(out);
  EXPECT_EQ(log, (std::vector<std::string>{"a,m"}));
  EXPECT_EQ((*out)[0], (exact::ExactBatch{{"a", "m"}, 4}));
  log.clear();
  // a,m at 11 exceeds 10, so m is tried with x instead and joins that batch.
  out = exact::attach_zero_candidates(verified, 10, table({{"a,m", 11}, {"m,x", 5}}, &log));
  ASSERT_TRUE(out);
  EXPECT_EQ(log, (std::vector<std::string>{"a,m", "m,x"}));
  EXPECT_EQ((*out)[1], (exact::ExactBatch{{"m", "x"}, 5}));
  // Neither join is accepted here, and a list of only zero-sensor ids has no batch to join; both
  // refusals name the first such building.
  out = exact::attach_zero_candidates(verified, 10, table({{"a,m", 0}, {"m,x", UINT64_MAX}}, nullptr));
  EXPECT_EQ(out.error().message(),
            "building \"m\" has no retained surface sensors at the requested mode and grid size");
  out = exact::attach_zero_candidates({V(std::string("q")), V(std::string("p"))}, 10, table({}, nullptr));
  EXPECT_EQ(out.error().message(),
            "building \"q\" has no retained surface sensors at the requested mode and grid size");
}

}  // namespace
