// Scene preparation: canonical walk order, leaves untouched by cleaning, the coordinate and
// index checks, skipped entities and the first error in input order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "synth_fixtures.hpp"

namespace {

namespace prep = ql_geo::surfgrid::prep;
using ql_geo::mesh_clean::MeshCleaning;
using synth_fixtures::Mesh;

// Flattens the coordinates and then the indices into a JSON object; std::to_string prints six
// decimals.
std::string mesh_json(const Mesh& m) {
  std::string s = "{\"coordinates\":[";
  bool first = true;
  for (const auto& p : m.coordinates)
    for (double c : p) {
      if (!first) s += ',';
      s += std::to_string(c);
      first = false;
    }
  s += "],\"indices\":[";
  first = true;
  for (const auto& t : m.triangles)
    for (auto i : t) {
      if (!first) s += ',';
      s += std::to_string(i);
      first = false;
    }
  return s + "]}";
}

// A failure is recorded in the test, and an empty scene is returned so that the caller can carry
// on.
prep::PreparedScene prepare_text(const std::string& text, MeshCleaning cleaning = MeshCleaning::Auto) {
  auto doc = ql_base::json::parse(text);
  EXPECT_TRUE(doc);
  auto scene = prep::prepare(doc->as_object(), cleaning);
  EXPECT_TRUE(scene) << (scene ? "" : scene.error().message());
  return scene ? std::move(*scene) : prep::PreparedScene{};
}

// Lists uuid:leaf_hash in entity order, which is enough to compare two walk orders.
std::vector<std::string> walk(const prep::PreparedScene& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entities) out.push_back(e.uuid + ":" + e.leaf_hash);
  return out;
}

// The same three meshes in two key orders give the same walk, and the entities come in strictly
// increasing leaf_hash order. The lowest z in the scene is 0.
TEST(SurfgridPrepare, WalkOrderIgnoresInsertionOrder) {
  const std::string a = mesh_json(synth_fixtures::box(0, 0, 0, 1, 1, 1));
  const std::string b = mesh_json(synth_fixtures::box(5, 0, 0, 7, 1, 2));
  const std::string c = mesh_json(synth_fixtures::wall(3, 2));
  auto s1 = prepare_text("{\"a\":" + a + ",\"b\":" + b + ",\"c\":" + c + "}");
  auto s2 = prepare_text("{\"c\":" + c + ",\"a\":" + a + ",\"b\":" + b + "}");
  ASSERT_EQ(s1.entities.size(), 3u);
  EXPECT_EQ(walk(s1), walk(s2));
  for (std::size_t i = 1; i < s1.entities.size(); ++i)
    EXPECT_LT(s1.entities[i - 1].leaf_hash, s1.entities[i].leaf_hash);
  EXPECT_EQ(s1.scene_min_z, 0.0);
}

// Identical meshes share a leaf hash, so the uuid breaks the tie in lexicographic order: "b" <
// "ba" < "zz".
TEST(SurfgridPrepare, EqualMeshesOrderedByUuid) {
  const std::string a = mesh_json(synth_fixtures::box(0, 0, 0, 1, 1, 1));
  auto s = prepare_text("{\"zz\":" + a + ",\"b\":" + a + ",\"ba\":" + a + "}");
  ASSERT_EQ(s.entities.size(), 3u);
  EXPECT_EQ(s.entities[0].uuid, "b");
  EXPECT_EQ(s.entities[1].uuid, "ba");
  EXPECT_EQ(s.entities[2].uuid, "zz");
}

// The box has 24 unwelded coordinates and 12 triangles; the added duplicate and degenerate
// triangles make 14. Auto welds down to 8 corners and drops both extra triangles, yet the leaf
// hash is the same as with Off.
TEST(SurfgridPrepare, CleaningNeverChangesALeaf) {
  // Unwelded corners, a degenerate and a duplicate triangle: cleaning changes the mesh a lot.
  Mesh m = synth_fixtures::box(0, 0, 0, 2, 1, 1);
  m.triangles.push_back(m.triangles[0]);
  m.triangles.push_back({0, 0, 1});
  const std::string text = "{\"a\":" + mesh_json(m) + "}";
  auto on = prepare_text(text, MeshCleaning::Auto);
  auto off = prepare_text(text, MeshCleaning::Off);
  ASSERT_EQ(on.entities.size(), 1u);
  ASSERT_EQ(off.entities.size(), 1u);
  EXPECT_EQ(on.entities[0].leaf_hash, off.entities[0].leaf_hash);
  EXPECT_EQ(on.entities[0].triangles.size(), 12u);  // welded, filtered
  EXPECT_EQ(on.entities[0].coordinates.size(), 8u);
  EXPECT_EQ(off.entities[0].triangles.size(), 14u);
  EXPECT_EQ(off.entities[0].coordinates.size(), 24u);
}

TEST(SurfgridPrepare, CoordinateRange) {
  // Builds one triangle whose first vertex has x as given.
  auto one = [](double x) {
    std::vector<prep::ReadItem> items;
    items.push_back({"m", std::pair{std::vector<prep::Vec3>{{x, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                    std::vector<prep::Tri>{{0, 1, 2}}}});
    return prep::prepare_read(std::move(items), MeshCleaning::Auto);
  };
  // The bound is strict: 1e5 is refused and 99999.99 is accepted. -1e300 is refused by its
  // magnitude.
  auto bad = one(100000.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "mesh m: coordinate 100000 is not a finite tile-local value (require |coord| < 1e5): recenter via "
            "frame::recenter_f32 before packing (rule 5)");
  EXPECT_TRUE(one(99999.99));
  EXPECT_FALSE(one(-1e300));
}

TEST(SurfgridPrepare, SkippedEntitiesAndIndexRange) {
  // An entity with no indices is skipped, not treated as an error. With no entities at all,
  // scene_min_z is +infinity, the minimum of an empty set.
  auto s = prepare_text("{\"empty\":{\"coordinates\":[0,0,0],\"indices\":[]},\"a\":" +
                        mesh_json(synth_fixtures::wall(1, 1)) + "}");
  ASSERT_EQ(s.entities.size(), 1u);
  EXPECT_EQ(s.entities[0].uuid, "a");
  auto none = prepare_text("{}");
  EXPECT_TRUE(none.entities.empty());
  EXPECT_EQ(none.scene_min_z, std::numeric_limits<double>::infinity());

  // Index 9 refers past the 4 coordinates and is refused with the mesh prefix.
  std::vector<prep::ReadItem> items;
  items.push_back({"b", std::pair{std::vector<prep::Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}},
                                  std::vector<prep::Tri>{{0, 1, 9}}}});
  auto r = prep::prepare_read(std::move(items), MeshCleaning::Auto);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mesh b: index 9 out of range");
}

// Errors are planted at e2, e5 and e40, and e2 is reported each time. The five repeated runs check
// that the choice does not vary.
TEST(SurfgridPrepare, FirstErrorInInputOrder) {
  const std::string good = mesh_json(synth_fixtures::wall(1, 1));
  std::string text = "{";
  for (int i = 0; i < 64; ++i) {
    std::string body = good;
    if (i == 2) body = "{\"coordinates\":[0,0,0]}";
    if (i == 5 || i == 40) body = "{\"indices\":[0,1,2]}";
    if (i) text += ',';
    text += "\"e" + std::to_string(i) + "\":" + body;
  }
  text += "}";
  auto doc = ql_base::json::parse(text);
  ASSERT_TRUE(doc);
  for (int run = 0; run < 5; ++run) {
    auto r = prep::prepare(doc->as_object(), MeshCleaning::Auto);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mesh e2: missing indices / indices_bin");
  }
  // A reader failure is passed through with the mesh prefix.
  std::vector<prep::ReadItem> items;
  items.push_back({"x", std::unexpected(std::string("reader text"))});
  EXPECT_EQ(prep::prepare_read(std::move(items), MeshCleaning::Off).error().message(), "mesh x: reader text");
}

}  // namespace
