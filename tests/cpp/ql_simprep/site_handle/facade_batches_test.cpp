// Facade batch planning: the request's refusals in their order, saved keys and their order, the
// three ways a tile is planned, the keys of the answer, the ownership and replay mends, and the
// waves over the pool.
#include "ql_simprep/site_handle/facade_batches/facade_batches.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <string>
#include <vector>

#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

namespace {

namespace fb = ql_simprep::site_handle::facade_batches;
namespace fr = ql_simprep::site_handle::facade_request;
using namespace ql_geo::tiling::site_assign;
using ql_geo::tiling::site_assign_grid::TileFrame;
using ql_geo::tiling::tiles::TileEntry;

// A closed box without floor, walls facing out.
std::vector<double> box(double x0, double y0) {
  // Vertices 0 to 3 form the bottom ring and 4 to 7 the top ring of a 4 by 4 footprint 3 high.
  // This is the vertex order that kBoxIndices refers to.
  const double w = 4, d = 4, h = 3;
  return {x0, y0, 0, x0 + w, y0, 0, x0 + w, y0 + d, 0, x0, y0 + d, 0,
          x0, y0, h, x0 + w, y0, h, x0 + w, y0 + d, h, x0, y0 + d, h};
}
// Ten triangles over the eight box vertices: two for each of the four walls and two for the top.
constexpr const char* kBoxIndices = "[0,1,5,0,5,4,1,2,6,1,6,5,2,3,7,2,7,6,3,0,4,3,4,7,4,5,6,4,6,7]";

struct Building {
  std::string id;
  std::vector<double> coordinates;
  // The fixture writes this text verbatim after "indices":, so it must be a valid JSON value.
  std::string indices = kBoxIndices;  // "" : no indices in the document
};

// Tiles "T0", "T1", ... in the site frame; tile k holds `members[k]` (building positions), all
// of them in its core unless `core` says otherwise.
struct Fixture {
  // The constructor fills this from the buildings and tiles: flat coordinates with offsets, and
  // per-tile members, core and the other per-tile lists.
  SiteAssignment assignment;
  // Parsed from the geometry document built in the constructor.
  layers::slim::PreparedMeshGroup geometries;
  layers::SiteLayers layers;
  std::vector<TileEntry> tiles;

  // Builds, in one pass over the buildings, both the assignment and a JSON document of the form
  // {"id":{"indices":[...]}}. read_mesh_group then parses that document, and its mesh texts feed
  // the layers.
  Fixture(const std::vector<Building>& buildings, std::vector<std::vector<std::size_t>> members,
          std::optional<std::vector<std::vector<std::size_t>>> core = std::nullopt) {
    // Offsets start at 0 and gain the running coordinate count after each building, so building i
    // spans offsets[i] to offsets[i+1]. For two boxes this gives 0, 24, 48.
    assignment.buildings.offsets.push_back(0);
    std::string doc = "{";
    for (const auto& b : buildings) {
      assignment.buildings.ids.push_back(b.id);
      assignment.buildings.coordinates.insert(assignment.buildings.coordinates.end(), b.coordinates.begin(),
                                              b.coordinates.end());
      assignment.buildings.offsets.push_back(assignment.buildings.coordinates.size());
      // A comma goes before every entry except the first, since doc holds only "{" until then. An
      // empty indices string gives the entry an empty object.
      if (doc.size() > 1) doc += ",";
      doc += "\"" + b.id + "\":{" + (b.indices.empty() ? "" : "\"indices\":" + b.indices) + "}";
    }
    doc += "}";
    assignment.context_geometry.offsets.push_back(0);
    const std::size_t n = members.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::string id = "T" + std::to_string(k);
      // Every tile gets the same frame values and differs only by its id, so tile_index k in a
      // request names tile "Tk".
      assignment.frames.push_back(TileFrame{id, {}, 1.0, 0.0, 0.0, 512, 512});
      tiles.push_back(TileEntry{0, k, id});
    }
    // Without an explicit core, every member of a tile is core. Core is copied before members is
    // moved from.
    assignment.core = core ? *core : members;
    assignment.members = std::move(members);
    // These per-tile lists are sized to the tile count and left empty.
    assignment.shrink_band.assign(n, {});
    assignment.demoted.assign(n, {});
    assignment.context.assign(n, {});
    assignment.solids.assign(n, std::nullopt);
    // The mesh texts parsed here also become layers.geometry_texts below, so planning reads the
    // same indices the fixture wrote.
    geometries = *layers::slim::read_mesh_group(assignment, false, doc, "geometries");
    // Built from the finished assignment, so it has to come after members and core are set.
    layers.leaf_memo = layers::LeafMemo::for_assignment(assignment);
    layers.geometry_texts = *geometries.meshes;
  }

  // Flat ground under every tile, one sheet per tile.
  void with_ground() {
    // One flat square from -50 to 100 in x and y at height 0, in two triangles. It lies under
    // every box these tests place; the farthest box reaches x = 44. sliced.tiles and
    // sliced.tile_ids are filled in step.
    ql_geo::tiling::terrain::SlicedTerrain sliced;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      ql_geo::tiling::terrain::TileMesh m;
      m.key = "ground";
      m.coordinates = {-50, -50, 0, 100, -50, 0, 100, 100, 0, -50, 100, 0};
      m.indices = {0, 1, 2, 0, 2, 3};
      sliced.tiles.push_back({m});
      sliced.tile_ids.push_back(tiles[k].tile_id);
    }
    layers.terrain = ql_geo::tiling::terrain_handle::TerrainSlice::make(std::move(sliced));
  }

  // The view holds pointers into this fixture, so it is usable only while the fixture lives. The
  // fourth pointer is null.
  fb::SiteView view() const { return fb::SiteView{&assignment, &layers, &geometries.slim_document, nullptr, tiles}; }

  // Plans tiles from start up to but not including end, so plan(0, 1) covers one tile and plan(0,
  // 0) none. It returns either the written records or the refusal text.
  std::expected<std::string, std::string> plan(std::uint64_t start, std::uint64_t end, const std::string& request) const {
    auto records = fb::facade_batches_request(view(), start, end, request);
    if (!records) return std::unexpected(records.error());
    return fb::write_records(*records);
  }
};

// Two identical boxes 20 apart, both members and core of the single tile T0.
Fixture two_walls() { return Fixture({{"a", box(0, 0)}, {"b", box(20, 0)}}, {{0, 1}}); }

// Each request is refused with the message of the first problem found, so the cases trace the
// order of checks: parse, object, policy_version, saved records, the per-job cap, the policy, then
// mode and the exact parameters. The cap's refusal prints the number as read, so 1e300 appears as
// a 1 with 300 zeros.
TEST(FacadeBatchRequest, RefusalsInTheirOrder) {
  const std::vector<TileEntry> tiles{{0, 0, "T"}};
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[]", "facade batch request must be an object"},
      {"{}", "facade batch policy_version must be an unsigned integer"},
      {R"({"policy_version":2.0})", "facade batch policy_version must be an unsigned integer"},
      {R"({"policy_version":-1})", "facade batch policy_version must be an unsigned integer"},
      {R"({"policy_version":2,"saved":{},"mode":5})", "saved facade batches must be an array"},
      {R"({"policy_version":2,"saved":[1]})", "saved facade batch must be an object"},
      {R"({"policy_version":2,"saved":[{}]})", "saved facade batch active_ids must be an array"},
      {R"({"policy_version":2,"saved":[{"active_ids":[1]}]})", "saved facade batch active_ids must contain strings"},
      {R"({"policy_version":2,"saved":[{"active_ids":[],"tile_index":-1}]})",
       "facade batch tile_index must be an unsigned integer"},
      {R"({"policy_version":2,"saved":[{"active_ids":[],"tile_index":0,"key":null}]})",
       "facade batch key must be a string"},
      {R"({"policy_version":2,"saved":[{"active_ids":[],"tile_index":0,"key":"T"}]})",
       "facade batch sensor_count must be an unsigned integer"},
      {R"({"policy_version":2,"saved":[{"active_ids":[],"tile_index":5,"key":"T","sensor_count":1}]})",
       "facade tile 5 is outside the site"},
      {R"({"policy_version":2,"max_sensors_per_job":0,"mode":"facades"})",
       "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 0"},
      {R"({"policy_version":2,"max_sensors_per_job":250001})",
       "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 250001"},
      {R"({"policy_version":2,"max_sensors_per_job":12.5})",
       "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 12.5"},
      {R"({"policy_version":2,"max_sensors_per_job":1e300})",
       "max_sensors_per_job must be a whole number of retained sensors from 1 to 250000, got 1" +
           std::string(300, '0')},
      {R"({"policy_version":2,"max_sensors_per_job":"5"})", "facade batch max_sensors_per_job must be a number"},
      {R"({"policy_version":1,"max_sensors_per_job":1000})",
       "facade batch max_sensors_per_job applies to exact policy 2 only"},
      {R"({"policy_version":3,"max_sensors_per_job":1000})",
       "facade batch max_sensors_per_job applies to exact policy 2 only"},
      {R"({"policy_version":3})", "unknown facade batching policy 3"},
      {R"({"policy_version":1,"max_sensors_per_job":null})", "facade batch grid_size must be a number"},
      {R"({"policy_version":1,"grid_size":1})", "facade batch max_estimated_sensors must be a number"},
      {R"({"policy_version":2})", "facade batch mode must be a string"},
      {R"({"policy_version":2,"mode":"walls"})", "invalid mode 'walls' (expected one of: facades, roofs, all)"},
      {R"({"policy_version":2,"mode":"all","grid_size":null})", "facade batch grid_size must be a number"},
      {R"({"policy_version":2,"mode":"all","offset":true})", "facade batch offset must be a number"},
      {R"({"policy_version":2,"mode":"all","max_sensors":1.5})", "facade batch max_sensors must be an unsigned integer"},
      {R"({"policy_version":2,"mode":"all","max_sensors":4294967296})", "facade batch max_sensors is too large"},
      {R"({"policy_version":2,"mode":"all","partial_cells":1})", "facade batch partial_cells must be a boolean"},
      {R"({"policy_version":2,"mode":"all","min_coverage":"x"})", "facade batch min_coverage must be a number"},
      {R"({"policy_version":2,"mode":"all","emit_cell_tris":null})", "facade batch emit_cell_tris must be a boolean"},
      {R"({"policy_version":2,"mode":"all","mesh_cleaning":1})", "facade batch mesh_cleaning must be a string"},
      {R"({"policy_version":2,"mode":"all","mesh_cleaning":"on"})",
       "invalid mesh-cleaning 'on' (expected one of: auto, off)"},
      {R"({"policy_version":2,"mode":"all","auto_align":0})", "facade batch auto_align must be a boolean"},
      {R"({"policy_version":2,"mode":"all","work_budget":-5})", "facade batch work_budget must be an unsigned integer"},
  };
  // Every case must be refused, with exactly its expected message.
  for (const auto& c : cases) {
    auto r = fr::read_request(c.request, tiles);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error(), c.message) << c.request;
  }
  // Defaults of the exact policy, and the limits of max_sensors.
  auto ok = fr::read_request(R"({"policy_version":2,"mode":"roofs","mesh_cleaning":null,"max_sensors":4294967295})",
                             tiles);
  ASSERT_TRUE(ok) << ok.error();
  // Unset exact parameters take their defaults: grid 2.0, offset 0.1, partial cells on, cell
  // triangles off, surfgrid version 7, work budget 67108864. max_sensors accepts 4294967295, one
  // below the value refused above.
  const auto& exact = std::get<fr::ExactPolicy>(ok->policy);
  EXPECT_EQ(exact.params.grid_size, 2.0);
  EXPECT_EQ(exact.params.offset, 0.1);
  EXPECT_EQ(exact.params.max_sensors, 4294967295u);
  EXPECT_TRUE(exact.params.partial_cells);
  EXPECT_FALSE(exact.params.emit_cell_tris);
  EXPECT_EQ(exact.params.surfgrid_version, 7u);
  EXPECT_EQ(exact.work_budget, 67108864u);
  // No max_sensors_per_job leaves cap_given false. No saved array leaves saved empty.
  EXPECT_FALSE(ok->cap_given);
  EXPECT_FALSE(ok->saved);
  // Legacy records may leave out their count; exact ones may not.
  const std::string legacy_saved = R"("saved":[{"active_ids":["a"],"tile_index":0,"key":"T","sensor_count":null}])";
  EXPECT_TRUE(fr::read_request(R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":5,)" + legacy_saved + "}",
                               tiles));
}

TEST(FacadeBatchRequest, ExactSavedKeys) {
  const std::vector<TileEntry> tiles{{0, 0, "T"}, {0, 1, "U"}};
  // Saved record i gets tile index records[i].first, key records[i].second, the single active id
  // "x<i>" and sensor_count i. The parsed order can then be traced back to input positions through
  // the ids.
  auto request = [](const std::vector<std::pair<int, std::string>>& records) {
    std::string s = R"({"policy_version":2,"mode":"facades","saved":[)";
    for (std::size_t i = 0; i < records.size(); ++i)
      s += std::string(i ? "," : "") + R"({"active_ids":["x)" + std::to_string(i) + R"("],"tile_index":)" +
           std::to_string(records[i].first) + R"(,"key":")" + records[i].second + R"(","sensor_count":)" +
           std::to_string(i) + "}";
    return s + "]}";
  };
  // A key is accepted if it is the tile's own id, alone or followed by "#batch" and a decimal
  // number. The number has no leading zero, 0 itself is allowed, and it goes up to the largest
  // 64-bit unsigned value.
  for (const char* key : {"T", "T#batch0", "T#batch12", "T#batch18446744073709551615"})
    EXPECT_TRUE(fr::read_request(request({{0, key}}), tiles)) << key;
  // Refused keys: no digits, a leading zero, a sign, trailing characters, another tile's id, one
  // past the 64-bit maximum, an empty suffix, and a lower-case id.
  for (const char* key : {"T#batch", "T#batch012", "T#batch+1", "T#batch1a", "T#batch1 ", "U#batch1",
                          "T#batch18446744073709551616", "T#", "t"}) {
    auto r = fr::read_request(request({{0, key}}), tiles);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), std::string("invalid saved exact batch key \"") + key + "\"");
  }
  // Records sort by tile index, then by batch number compared as a number, with the bare id first.
  // So T#batch9 comes before T#batch10, and U (tile 1) comes last although given first. The two
  // T#batch9 records keep their input order: x2 before x4.
  auto sorted = fr::read_request(request({{1, "U"}, {0, "T#batch10"}, {0, "T#batch9"}, {0, "T"}, {0, "T#batch9"}}),
                                 tiles);
  ASSERT_TRUE(sorted);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : *sorted->saved) order.emplace_back(r.key, r.active_ids[0]);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"T", "x3"}, {"T#batch9", "x2"}, {"T#batch9", "x4"}, {"T#batch10", "x1"}, {"U", "x0"}}));
}

// The legacy policy splits by an estimate and leaves sensor_count null here. The exact policy
// counts sensors and splits by the per-job cap.
TEST(FacadeBatchPlan, LegacyAndExactOnOneTile) {
  const Fixture site = two_walls();
  // With a huge estimate limit both buildings share one job keyed by the plain tile id. With 70
  // each building gets its own job, keyed "#batch" from 0.
  EXPECT_EQ(*site.plan(0, 1, R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":1e9})"),
            R"([{"tile_index":0,"active_ids":["a","b"],"sensor_count":null,"saved_key":null,"key":"T0"}])");
  EXPECT_EQ(*site.plan(0, 1, R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":70})"),
            R"([{"tile_index":0,"active_ids":["a"],"sensor_count":null,"saved_key":null,"key":"T0#batch0"},)"
            R"({"tile_index":0,"active_ids":["b"],"sensor_count":null,"saved_key":null,"key":"T0#batch1"}])");
  // An empty tile range gives an empty array, not a refusal.
  EXPECT_EQ(*site.plan(0, 0, R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":70})"), "[]");

  auto whole = fb::facade_batches_request(site.view(), 0, 1, R"({"policy_version":2,"mode":"facades"})");
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  const std::uint64_t total = *(*whole)[0].batch.sensor_count;
  ASSERT_GT(total, 0u);
  // The two boxes have the same shape, so the exact total is even. A cap of half the total then
  // puts each building in a job of its own.
  ASSERT_EQ(total % 2, 0u);
  EXPECT_EQ((*whole)[0].key, "T0");
  auto halves = fb::facade_batches_request(
      site.view(), 0, 1, R"({"policy_version":2,"mode":"facades","max_sensors_per_job":)" + std::to_string(total / 2) + "}");
  ASSERT_TRUE(halves) << halves.error();
  ASSERT_EQ(halves->size(), 2u);
  EXPECT_EQ((*halves)[0].batch, (fb::FacadeBatch{total / 2, {"a"}, std::nullopt, 0}));
  EXPECT_EQ((*halves)[1].batch, (fb::FacadeBatch{total / 2, {"b"}, std::nullopt, 0}));
  EXPECT_EQ((*halves)[1].key, "T0#batch1");
  // The range is tested only once the request was read.
  EXPECT_EQ(site.plan(0, 2, R"({"policy_version":2,"mode":"facades"})").error(), "facade tiles 0..2 are outside the 1-tile site");
  EXPECT_EQ(site.plan(0, 2, R"({"policy_version":2})").error(), "facade batch mode must be a string");
}

TEST(FacadeBatchPlan, ReplayKeepsRecordsInKeyOrder) {
  // Three identical boxes on one tile, replayed from saved records.
  const Fixture site({{"a", box(0, 0)}, {"b", box(20, 0)}, {"c", box(40, 0)}}, {{0, 1, 2}});
  const std::string saved =
      R"({"policy_version":2,"mode":"facades","saved":[{"active_ids":["c"],"tile_index":0,"key":"T0#batch10","sensor_count":7},)"
      R"({"active_ids":["b","b"],"tile_index":0,"key":"T0#batch9","sensor_count":8},)"
      R"({"active_ids":["a"],"tile_index":0,"key":"T0","sensor_count":9}]})";
  // Replay keeps each record's ids, count and key, including the repeated "b" inside one record.
  // Records come back in key order, not input order, and saved_key echoes each record's key.
  EXPECT_EQ(*site.plan(0, 1, saved),
            R"([{"tile_index":0,"active_ids":["a"],"sensor_count":9,"saved_key":"T0","key":"T0"},)"
            R"({"tile_index":0,"active_ids":["b","b"],"sensor_count":8,"saved_key":"T0#batch9","key":"T0#batch9"},)"
            R"({"tile_index":0,"active_ids":["c"],"sensor_count":7,"saved_key":"T0#batch10","key":"T0#batch10"}])");
  const std::string mismatch = "saved exact facade membership does not match selected geometry";
  // An empty saved list is a replay covering no building of the tile, so it fails the same
  // membership check.
  EXPECT_EQ(site.plan(0, 1, R"({"policy_version":2,"mode":"facades","saved":[]})").error(), mismatch);
  // Fewer or more ids than the targets.
  EXPECT_EQ(site.plan(0, 1, R"({"policy_version":2,"mode":"facades","saved":[{"active_ids":["a","b"],"tile_index":0,"key":"T0","sensor_count":1}]})")
                .error(),
            mismatch);
  // Two records claiming one building of the tile: refused, not sensed twice.
  EXPECT_EQ(site.plan(0, 1, R"({"policy_version":2,"mode":"facades","saved":[)"
                            R"({"active_ids":["a","b"],"tile_index":0,"key":"T0#batch0","sensor_count":1},)"
                            R"({"active_ids":["b","c"],"tile_index":0,"key":"T0#batch1","sensor_count":1}]})")
                .error(),
            mismatch);
}

TEST(FacadeBatchPlan, SavedRecordsFixOwnershipOnlyWhereTheTileHoldsTheBuilding) {
  // "a" is in both tiles and owned by tile 0's core; "b" only in tile 1.
  const Fixture site({{"a", box(0, 0)}, {"b", box(20, 0)}}, {{0}, {0, 1}}, std::vector<std::vector<std::size_t>>{{0}, {1}});
  const std::string legacy = R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":1e9,"saved":[)";
  // A record of tile 1 takes "a" over from tile 0's core.
  EXPECT_EQ(*site.plan(0, 2, legacy + R"({"active_ids":["a"],"tile_index":1,"key":"x"}]})"),
            R"([{"tile_index":1,"active_ids":["a","b"],"sensor_count":null,"saved_key":null,"key":"T1"}])");
  // A record naming a tile outside the site, or a tile that does not hold the building, fixes
  // nothing: "a" stays with its core tile instead of dropping out of every job.
  for (const char* record : {R"({"active_ids":["a"],"tile_index":9,"key":"x"})",
                             R"({"active_ids":["b","a"],"tile_index":0,"key":"x"},{"active_ids":["a"],"tile_index":1,"key":"y"})"}) {
    const std::string expected =
        R"([{"tile_index":0,"active_ids":["a"],"sensor_count":null,"saved_key":null,"key":"T0"},)"
        R"({"tile_index":1,"active_ids":["b"],"sensor_count":null,"saved_key":null,"key":"T1"}])";
    EXPECT_EQ(*site.plan(0, 2, legacy + record + "]}"), expected) << record;
  }
}

TEST(FacadeBatchPlan, MeshRefusals) {
  const Fixture site({{"a", box(0, 0), ""}}, {{0}});
  // The exact policy needs the triangles, so it refuses the mesh and names it by id.
  EXPECT_EQ(site.plan(0, 1, R"({"policy_version":2,"mode":"facades"})").error(), "mesh \"a\" has no readable indices");
  // The estimate takes such a mesh as one without triangles.
  EXPECT_TRUE(site.plan(0, 1, R"({"policy_version":1,"grid_size":1,"max_estimated_sensors":1})"));
  ql_geo::tiling::site_assign::layers::TileMesh m;
  m.id = "w";
  m.coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  // Index 4 asks for a fifth vertex, but the mesh has four (12 coordinates over 3). The refusal
  // names the mesh, the index and the vertex count.
  m.indices = std::vector<std::uint32_t>{0, 1, 4};
  EXPECT_EQ(fb::plan_mesh(m).error(), "geometry \"w\": index 4 out of range: the mesh has 4 vertices");
}

// Nine tiles, each holding one building, with b2's indices left out, planned inside a four-thread
// arena.
TEST(FacadeBatchPlan, WavesStopAtTheFirstRefusalAndFillEachPlanningCellOnce) {
  std::vector<Building> buildings;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t k = 0; k < 9; ++k) {
    // All nine buildings are the same box at the origin, so they differ only by id and tile.
    buildings.push_back({"b" + std::to_string(k), box(0, 0), k == 2 ? "" : kBoxIndices});
    members.push_back({k});
  }
  Fixture site(buildings, members);
  site.with_ground();
  const auto request = *fr::read_request(R"({"policy_version":2,"mode":"facades"})", site.tiles);
  tbb::task_arena arena(4);
  // Records, for each tile, whether its terrain cell has been built.
  auto filled = [&] {
    std::vector<bool> out;
    for (const auto& cell : site.layers.terrain->tile_cells) out.push_back(cell.get() != nullptr);
    return out;
  };
  arena.execute([&] {
    // Planning all nine tiles ends with b2's refusal rather than a partial result.
    auto refused = fb::facade_batches_capped(site.view(), 0, 9, request.policy, request.saved, 0, false);
    EXPECT_EQ(refused.error(), "mesh \"b2\" has no readable indices");
  });
  // The first wave (tiles 0 to 3) ran; tile 2 refused before its terrain; later waves never started.
  EXPECT_EQ(filled(), (std::vector<bool>{true, true, false, true, false, false, false, false, false}));
  const auto* cell0 = site.layers.terrain->tile_cells[0].get();
  arena.execute([&] {
    // Tiles 3 to 8 are planned again. Tile 3's cell already exists, and the rest are built now.
    auto planned = fb::facade_batches_capped(site.view(), 3, 9, request.policy, request.saved, 0, false);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(planned->size(), 6u);
  });
  // Tile 2 stays empty because the second call did not cover it.
  EXPECT_EQ(filled(), (std::vector<bool>{true, true, false, true, true, true, true, true, true}));
  // The cell built by the first call keeps its address after the second call.
  EXPECT_EQ(site.layers.terrain->tile_cells[0].get(), cell0);
  const auto& merged = std::get<1>(*cell0);
  ASSERT_TRUE(merged);
  // Each tile got one ground sheet, so the merged cell's second member equals that sheet's
  // triangle indices unchanged.
  EXPECT_EQ(merged->second, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
}

}  // namespace
