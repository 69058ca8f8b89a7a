// Identity preimages rebuilt byte for byte in the test, and the kernel-only paths of the leaves
// and the merged terrain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json_values.hpp"
#include "ql_base/digest/digest.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"

namespace {

namespace gh = ql_geo::geo_hash;
namespace ground = ql_geo::geo_hash_ground;
namespace terrain = ql_geo::geo_hash_terrain;
using namespace json_values;

// Appends the value's 8 bytes in host order, as the hand-built preimages below expect.
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
// Appends the double's 8 raw IEEE bytes in host order.
void put_f64(std::string& out, double v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Wraps a detail in the full not_hashable message text, so expectations can compare whole
// messages.
std::string not_hashable(const std::string& detail) { return ql_geo::GeoError::not_hashable(detail).message(); }

// 1000 hex children of 64 characters each make a preimage of about 64 KB, many digest blocks long.
// The expected hash uses the layer tag, an 8-byte count, then the children sorted as text and
// concatenated.
TEST(GeoHashCompose, ManyChildrenStreamAcrossBlocksLikeOneShot) {
  std::vector<std::string> children;
  for (int i = 0; i < 1000; ++i) children.push_back(ql_base::digest::sha256_hex(std::to_string(i)));
  std::vector<std::string> sorted = children;
  std::sort(sorted.begin(), sorted.end());
  std::string pre = "ql-geo/layer/v1";
  put_u64(pre, sorted.size());
  for (const auto& c : sorted) pre += c;
  auto got = gh::compose_hash(std::span<const std::string>(children), gh::ComposeLevel::Layer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ql_base::digest::sha256_hex(pre));
  // the input is left as it was
  EXPECT_EQ(children[0], ql_base::digest::sha256_hex("0"));
}

// The same two children in opposite orders hash alike because children are sorted first, and the
// level left out equals Tile. is_identity refuses 64 'g' characters and accepts 64 '0' characters.
TEST(GeoHashCompose, ViewsAndTextsAgreeAndTheDefaultIsTile) {
  const std::string a(64, 'a'), b(64, '0');
  const std::string_view views[] = {a, b};
  const std::string texts[] = {b, a};
  EXPECT_EQ(gh::compose_hash(std::span<const std::string_view>(views)),
            gh::compose_hash(std::span<const std::string>(texts), gh::ComposeLevel::Tile));
  EXPECT_FALSE(gh::is_identity(std::string(64, 'g')));
  EXPECT_TRUE(gh::is_identity(b));
}

// The preimage holds the tag, the name's 8-byte length (3) and "oak", the version's length (2) and
// "v7", the value count (12000), and each value's 8 bytes. The version comes before the values
// even though it is the last argument.
TEST(GeoHashInstances, LargeListMatchesHandBuiltPreimage) {
  std::vector<double> values;
  for (int i = 0; i < 4 * 3000; ++i) values.push_back(i * 0.37 - 1000.0);
  std::string pre = "ql-geo/entity/instances/v1";
  put_u64(pre, 3);
  pre += "oak";
  put_u64(pre, 2);
  pre += "v7";
  put_u64(pre, values.size());
  for (double v : values) put_f64(pre, v);
  auto got = gh::entity_hash_instances("oak", values, "v7");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ql_base::digest::sha256_hex(pre));
}

TEST(GeoHashGround, NonFiniteComponentOfAnInMemoryTree) {
  // A parsed text never holds a non-finite number; a tree built in memory can.
  auto collection = [](double x) {
    // A tree with one Polygon whose single ring holds the point (x, 1), built directly so it can
    // hold a non-finite x.
    return obj({{"features", arr({obj({{"geometry", obj({{"type", s("Polygon")},
                                                          {"coordinates", arr({arr({arr({f(x), f(1.0)})})})}})}})})}});
  };
  const std::pair<double, std::string> cases[] = {
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  // Each non-finite component is refused with a message naming it as inf, -inf or NaN.
  for (const auto& [x, text] : cases) {
    auto r = ground::entity_hash_ground_layer("m", collection(x));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), not_hashable("ground coordinate is " + text + ", which has no canonical byte form"));
  }
}

// 2^53 + 1 given as an unsigned integer hashes as its nearest double, 2^53, so it matches the
// double 2^53. The negative -(2^53 + 1) becomes -2^53 and must hash differently.
TEST(GeoHashGround, IntegersHashAsTheirNearestDouble) {
  auto collection = [](Value component) {
    return obj({{"features", arr({obj({{"geometry", obj({{"type", s("MultiPolygon")},
                                                          {"coordinates", arr({arr({arr({arr({component})})})})}})}})})}});
  };
  std::string pre = "ql-geo/entity/ground-layer/v1";
  put_u64(pre, 1);
  pre += "m";
  // Six counts of 1 are written and the last is removed, leaving five ones for F, P, R, V and K,
  // followed by the single coordinate's 8 bytes.
  for (int count : {1, 1, 1, 1, 1, 1}) put_u64(pre, count);  // F, P, R, V, K
  pre.resize(pre.size() - 8);
  put_f64(pre, 9007199254740992.0);
  const auto expected = ql_base::digest::sha256_hex(pre);
  EXPECT_EQ(*ground::entity_hash_ground_layer("m", collection(u(9007199254740993ull))), expected);
  EXPECT_EQ(*ground::entity_hash_ground_layer("m", collection(f(9007199254740992.0))), expected);
  EXPECT_NE(*ground::entity_hash_ground_layer("m", collection(i(-9007199254740993ll))), expected);
}

// Two identical patches of 2 vertices merge by concatenating coordinates and offsetting the second
// patch's indices by 2, so {0,1,1} becomes {2,3,3}. A capacity of exactly 12 shows the coordinates
// are allocated once. The merged leaf must equal the mesh digest of the merged mesh.
TEST(GeoHashTerrain, IdenticalPatchesMergeAndTheLeafIsTheMergedMeshLeaf) {
  const std::vector<double> c = {1, 2, 3, 4, 5, 6};
  const std::vector<std::uint32_t> idx = {0, 1, 1};
  const terrain::TerrainPatch patches[] = {{c, idx}, {c, idx}};
  auto merged = terrain::merge_terrain_mesh(patches);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->coordinates, (std::vector<double>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(merged->indices, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 3}));
  EXPECT_EQ(merged->coordinates.capacity(), 12u);
  auto leaf = terrain::merge_terrain_leaf(patches);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*leaf, *gh::entity_hash_mesh_digest(merged->coordinates, merged->indices));
}

// +0.0 and -0.0 compare equal as doubles, so equal patches are ordered by their bits. The patch
// with +0.0 comes first whatever the input order, and coordinates[3] is the second patch's -0.0.
TEST(GeoHashTerrain, EqualLeavesOrderByCoordinateBits) {
  const std::vector<double> pos = {0.0, 0.0, 0.0}, neg = {-0.0, 0.0, 0.0};
  const std::vector<std::uint32_t> one = {0};
  // Same leaf: +0.0 (bits 0) before -0.0 (sign bit set), whatever the input order.
  const terrain::TerrainPatch b[] = {{neg, one}, {pos, one}};
  auto m = terrain::merge_terrain_mesh(b);
  ASSERT_TRUE(m);
  EXPECT_FALSE(std::signbit(m->coordinates[0]));
  EXPECT_TRUE(std::signbit(m->coordinates[3]));
}

}  // namespace

namespace {

// The text route of a ground layer gives the tree route's leaf or refusal.
TEST(GeoHashGround, TextRouteEqualsTreeRoute) {
  // Collections covering an empty list, non-object features, repeated keys at each level, wrong
  // types for features, geometry, type and coordinates, an integer past 2^53, non-numeric
  // components and roots that are not objects. The text route must give the tree route's leaf or
  // its exact message.
  const char* collections[] = {
      R"({"features":[]})",
      R"({"type":"FeatureCollection","features":[{"geometry":{"type":"Point","coordinates":[1,2]}},5,
          {"id":1,"geometry":{"coordinates":[[[0,0],[1,0.5,-0],[1,1]]],"type":"Polygon"}},
          {"geometry":{"type":"MultiPolygon","coordinates":[[[[1,2]],[]],[]]}}]})",
      R"({"features":5,"features":[{"geometry":{"type":"Polygon","coordinates":[[[9007199254740993,-1]]]}}]})",
      R"({"features":[],"features":{}})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":5},"geometry":{"type":"Point"}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":5,"coordinates":[[[1]]]}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","type":1,"coordinates":[[[1]]]}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":7}},{"geometry":{"type":"MultiPolygon"}}]})",
      R"({"features":[{"geometry":{"type":"Point"}},{"geometry":{"type":"Polygon","coordinates":[5]}}]})",
      R"({"features":[{"geometry":{"type":"MultiPolygon","coordinates":{}}}]})",
      R"({"features":[{"geometry":{"type":"MultiPolygon","coordinates":[[[[1,2]]],3]}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":[[7]]}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":[[[1,"x\n"]]]}}]})",
      R"({"features":[{"geometry":{"type":"Polygon","coordinates":[[[null,{"a":[1,true]}]]]}}]})",
      R"([1])",
      R"("features")",
  };
  for (const char* text : collections) {
    // Both routes get the same name containing a tab. Dereferencing the parse assumes every text
    // here is valid JSON.
    auto tree = ground::entity_hash_ground_layer("m\t", *ql_base::json::parse(text));
    auto streamed = ground::entity_hash_ground_layer_text("m\t", text);
    ASSERT_EQ(tree.has_value(), streamed.has_value()) << text;
    if (tree)
      EXPECT_EQ(*tree, *streamed) << text;
    else
      EXPECT_EQ(tree.error().message(), streamed.error().message()) << text;
  }
}

}  // namespace

namespace {

// A mesh of several packing blocks: one leaf as over the whole packed bytes, and the first
// failing value of a later block reported.
TEST(GeoHashMesh, ManyBlocksMatchTheWholePackedBytes) {
  std::vector<double> c(3 * 9000);
  // 27000 coordinates for 9000 vertices, ranging from -500 to 720 in steps of 1.25, all within the
  // coordinate range.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<double>(i % 977) * 1.25 - 500.0;
  std::vector<std::uint32_t> idx(20000);
  // Indices are i·7 mod 9000, so each is below the vertex count.
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint32_t>(i * 7 % 9000);
  // The expected preimage holds the tag, the coordinate byte length (27000 · 4), each coordinate
  // as a 4-byte float, the index byte length (20000 · 4) and the raw 32-bit indices.
  std::string pre = "ql-geo/entity/mesh/v1";
  put_u64(pre, c.size() * 4);
  for (double v : c) {
    const float f = static_cast<float>(v);
    pre.append(reinterpret_cast<const char*>(&f), 4);
  }
  put_u64(pre, idx.size() * 4);
  pre.append(reinterpret_cast<const char*>(idx.data()), idx.size() * 4);
  auto digest = gh::entity_hash_mesh_digest(c, idx);
  ASSERT_TRUE(digest);
  EXPECT_EQ(gh::hex_lower(*digest), ql_base::digest::sha256_hex(pre));
  c[20000] = 1e5;
  c[25000] = std::nan("");
  idx[15000] = 1u << 31;
  // With three faults planted, the error is 1e5 at coordinate 20000: a coordinate fault is
  // reported before an index fault, and the earlier coordinate before the later NaN.
  EXPECT_EQ(gh::entity_hash_mesh_digest(c, idx).error(), ql_geo::GeoError::coordinate_range(1e5));
  c[20000] = c[25000] = 0.0;
  // Once the coordinates are valid again, the index 2^31 surfaces as the portable-range fault.
  EXPECT_EQ(gh::entity_hash_mesh_digest(c, idx).error(), ql_geo::GeoError::portable_index_range(1u << 31));
}

}  // namespace
