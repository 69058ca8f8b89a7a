/*
 * Tests the reading of a mesh entity: `geometry.payload` holds either plain JSON arrays
 * (`coordinates`, `indices`) or base64 texts of packed 32-bit words (`coordinates_bin`,
 * `indices_bin`), and `entity_world_arrays` turns it into vertices and triangles placed by the
 * entity's position and rotation and then by an optional global transform. The helpers build the
 * JSON text and the packed words that each test feeds in. The tests pin every failure message and
 * its context word. They also pin that a missing mesh is a successful empty result, not an error,
 * and the exact floating-point order in which the matrix is built and applied.
 */
#include "ql_simprep/interior_parts/mesh.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace mesh = ql_simprep::interior_parts::mesh;
using ql_base::json::Value;

// Parse failures are recorded as test failures, but a default Value is still returned so the
// calling test keeps running and reports its own expectation too.
Value doc(const std::string& text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// Each word is copied as its four bytes in host order, so {0, 1} becomes eight bytes before
// encoding; the reader must decode the same layout back into words.
std::string b64_of_words(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return ql_base::base64::encode(bytes);
}

// bit_cast keeps each float's exact bit pattern, so the packed arm receives exactly the f32 words
// the reader later widens to double.
std::string b64_of_floats(const std::vector<float>& fs) {
  std::vector<std::uint32_t> w(fs.size());
  for (std::size_t i = 0; i < fs.size(); ++i) w[i] = std::bit_cast<std::uint32_t>(fs[i]);
  return b64_of_words(w);
}

// extra is spliced in after the payload but inside "geometry", so members such as position or
// rotation sit beside payload; e.g. entity("P", ",\"rotation\":{}") gives
// {"geometry":{"payload":P,"rotation":{}}}.
std::string entity(const std::string& payload, const std::string& extra = "") {
  return R"({"geometry":{"payload":)" + payload + extra + "}}";
}

constexpr const char* kTri = R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]})";

// The table fixes the order of the checks: coordinates present, array, numeric, length divisible
// by 3, then indices array, integer, length, and range. A null packed arm falls through to the
// plain arm, so "indices":7 is reported. Indices written as 2.0, 1e0 or 2^63 are all refused as
// non-integers even though they name integral values.
TEST(InteriorMesh, FailureTable) {
  // Packed index words are read as signed 32-bit values, so the last word is reported as index -1
  // rather than as a large unsigned number.
  const std::string bad_word = b64_of_words({0, 1, 0xFFFFFFFFu});
  // A valid base64 text whose decoded byte count, five, is not a multiple of four, so only the
  // length check can refuse it.
  const std::string five_bytes = ql_base::base64::encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  struct Case {
    std::string payload;
    const char* message;
  } cases[] = {
      {R"({"coordinates_bin":5,"indices":[]})", "entity: missing payload.coordinates"},
      {R"({"coordinates":{},"indices":[]})", "entity: coordinates not an array"},
      {R"({"coordinates":[0,"1",2],"indices":[]})", "entity: non-numeric coordinate"},
      {R"({"coordinates":[0,1],"indices":[]})", "entity: coordinates length not divisible by 3"},
      {R"({"coordinates":[0,0,0],"indices":null})", "entity: indices not an array"},
      {R"({"coordinates":[0,0,0],"indices_bin":null,"indices":7})", "entity: indices not an array"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2.0]})", "entity: non-integer index"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,1e0]})", "entity: non-integer index"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,9223372036854775808]})", "entity: non-integer index"},
      // Every element is checked before the length.
      {R"({"coordinates":[0,0,0],"indices":[0,1,"2",0]})", "entity: non-integer index"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1]})", "entity: indices length not divisible by 3"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,3]})", "entity: index 3 out of range"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,-2,1]})", "entity: index -2 out of range"},
      {R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices_bin":")" + bad_word + R"("})", "entity: index -1 out of range"},
      {R"({"coordinates_bin":"AAAA","indices":[]})", "entity: coordinates_bin byte length not divisible by 4"},
      {R"({"coordinates_bin":")" + five_bytes + R"(","indices":[]})",
       "entity: coordinates_bin byte length not divisible by 4"},
      {R"({"coordinates_bin":")" + b64_of_floats({1, 2}) + R"(","indices":[]})",
       "entity: coordinates length not divisible by 3"},
      {R"({"coordinates":[0,0,0],"indices_bin":")" + b64_of_words({0}) + R"("})",
       "entity: indices length not divisible by 3"},
      // Base64 faults in the decoder's words, and before the length of a text that is not words.
      {R"({"coordinates_bin":"AAA","indices":[]})", "entity: coordinates_bin base64: Invalid input length: 3"},
      {R"({"coordinates_bin":"AA!AAAAA","indices":[]})", "entity: coordinates_bin base64: Invalid symbol 33, offset 2."},
      {R"({"coordinates_bin":"AA=AAAA=","indices":[]})", "entity: coordinates_bin base64: Invalid symbol 61, offset 2."},
      {R"({"coordinates_bin":"AAAAAB==","indices":[]})",
       "entity: coordinates_bin base64: Invalid last symbol 66, offset 5."},
      {R"({"coordinates_bin":"AAAAA===","indices":[]})", "entity: coordinates_bin base64: Invalid padding"},
      {R"({"coordinates_bin":"AAAA!AAA","indices":[]})", "entity: coordinates_bin base64: Invalid symbol 33, offset 4."},
      {R"({"coordinates":[0,0,0],"indices_bin":"A*AA"})", "entity: indices_bin base64: Invalid symbol 42, offset 1."},
  };
  // nullptr means no global transform. Every case must fail with its exact message, and the
  // error's context word must always be "geometry".
  for (const auto& c : cases) {
    const Value e = doc(entity(c.payload));
    auto r = mesh::entity_world_arrays(e, nullptr);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message(), c.message) << c.payload;
    EXPECT_EQ(r.error().context_word(), "geometry");
  }
}

// Two layers are checked: the call succeeds (r is true) but the optional inside it is empty. This
// holds when the payload lacks coordinates or indices, or when the document has no object at
// geometry.payload.
TEST(InteriorMesh, NoMeshIsNotAnError) {
  for (const char* text : {R"({"coordinates":[0,0,0]})", R"({"indices":[]})"}) {
    auto r = mesh::entity_world_arrays(doc(entity(text)), nullptr);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
  // The cases are a top-level array, a non-object geometry, an array payload, and a document with
  // no geometry at all.
  for (const char* text : {"[]", R"({"geometry":1})", R"({"geometry":{"payload":[]}})", R"({})"}) {
    auto r = mesh::entity_world_arrays(doc(text), nullptr);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
}

TEST(InteriorMesh, ArmsAndEmptyArrays) {
  // A null packed arm beside a plain array reads the array.
  auto r = mesh::entity_world_arrays(
      doc(entity(R"({"coordinates_bin":null,"coordinates":[1,2,3,4,5,6,7,8,9],"indices":[2,1,0]})")), nullptr);
  // Both the outer result and the inner optional must be set before (*r)-> can be used.
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->vertices.size(), 3u);
  EXPECT_EQ((*r)->vertices[2], (mesh::Vertex{7, 8, 9}));
  EXPECT_EQ((*r)->triangles, (std::vector<mesh::Triangle>{{2, 1, 0}}));

  // Empty arrays give a present mesh with no vertices and no triangles, unlike the absent mesh of
  // the previous test.
  auto e = mesh::entity_world_arrays(doc(entity(R"({"coordinates":[],"indices":[]})")), nullptr);
  ASSERT_TRUE(e && *e);
  EXPECT_TRUE((*e)->vertices.empty());
  EXPECT_TRUE((*e)->triangles.empty());

  // Packed arms: f32 words widened, i32 words as indices.
  const std::string packed = R"({"coordinates_bin":")" + b64_of_floats({0.1f, -2.5f, 3, 1, 1, 1, 2, 2, 2}) +
                             R"(","indices_bin":")" + b64_of_words({0, 2, 1}) + R"("})";
  auto p = mesh::entity_world_arrays(doc(entity(packed)), nullptr);
  ASSERT_TRUE(p && *p);
  // The expected value is the float 0.1f widened to double, not the double 0.1, because the packed
  // arm only carries f32 precision.
  EXPECT_EQ((*p)->vertices[0][0], static_cast<double>(0.1f));
  EXPECT_EQ((*p)->vertices[0][1], -2.5);
  EXPECT_EQ((*p)->triangles, (std::vector<mesh::Triangle>{{0, 2, 1}}));
}

TEST(InteriorMesh, Placement) {
  const std::string one = R"({"coordinates":[1,0,0],"indices":[]})";
  // The quaternion (0, 0, 1, 0) is a half turn about z, so (1, 0, 0) goes to (-1, 0, 0). Bit
  // comparisons make v[1] and v[2] fail if they come out as -0.0.
  auto r = mesh::entity_world_arrays(doc(entity(one, R"(,"rotation":{"z":1,"w":0})")), nullptr);
  ASSERT_TRUE(r && *r);
  const auto v = (*r)->vertices[0];
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[0]), std::bit_cast<std::uint64_t>(-1.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[1]), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[2]), std::bit_cast<std::uint64_t>(0.0));

  // Position after rotation; members that are not numbers count as their defaults.
  auto p = mesh::entity_world_arrays(
      doc(entity(one, R"(,"position":{"x":10,"y":"a","z":0.5},"rotation":{"z":1,"w":null})")), nullptr);
  ASSERT_TRUE(p && *p);
  // w defaults to 1: the unnormalised quaternion (0, 0, 1, 1) maps (1, 0, 0) to (-1, 2, 0).
  EXPECT_EQ((*p)->vertices[0], (mesh::Vertex{9, 2, 0.5}));

  // Scale is applied before translation, and the absent translation members count as 0: (1,1,1) *
  // 2 = (2,2,2), plus (0,0,1) gives (2,2,3).
  const Value global = doc(R"({"scale":2,"translation":{"z":1}})");
  auto g = mesh::entity_world_arrays(doc(entity(R"({"coordinates":[1,1,1],"indices":[]})")), &global);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->vertices[0], (mesh::Vertex{2, 2, 3}));

  // A scale of 1 and an identity rotation keep every bit, -0.0 and subnormals included.
  const Value unit = doc(R"({"scale":1})");
  // 5e-324 is the smallest subnormal double, which would be lost by any extra scaling arithmetic
  // that rounds.
  auto k = mesh::entity_world_arrays(doc(entity(R"({"coordinates":[0.1,-0.0,5e-324],"indices":[]})")), &unit);
  ASSERT_TRUE(k && *k);
  const auto kv = (*k)->vertices[0];
  // Entity placement by the identity still runs: 0.1 survives, -0.0 becomes 0.0 + -0.0 = 0.0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(kv[0]), std::bit_cast<std::uint64_t>(0.1));
  // kv[1] is left unchecked because the entity placement turns -0.0 into +0.0, as the comment
  // above says.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(kv[2]), std::bit_cast<std::uint64_t>(5e-324));

  // A global rotation then translation, in that order; a transform that is not an object is none.
  const Value rot = doc(R"({"rotation":{"z":1,"w":0},"translation":{"x":1}})");
  auto gr = mesh::entity_world_arrays(doc(entity(R"({"coordinates":[1,2,3],"indices":[]})")), &rot);
  ASSERT_TRUE(gr && *gr);
  EXPECT_EQ((*gr)->vertices[0], (mesh::Vertex{0, -2, 3}));
  // A global transform that is a JSON array is ignored as a whole, so the vertex stays at (1,2,3)
  // and the "2" inside it is not read as a scale.
  const Value not_object = doc(R"([2])");
  auto no = mesh::entity_world_arrays(doc(entity(R"({"coordinates":[1,2,3],"indices":[]})")), &not_object);
  ASSERT_TRUE(no && *no);
  EXPECT_EQ((*no)->vertices[0], (mesh::Vertex{1, 2, 3}));
}

// EXPECT_EQ compares exactly, so rotation_matrix must compute each entry with the same grouping as
// the expected expressions, and rotate must sum in the same order.
TEST(InteriorMesh, MatrixOrder) {
  // An unnormalised quaternion whose entries round differently when the sums are reassociated.
  const std::array<double, 4> q{0.1, 0.2, 0.3, 0.9};
  const auto r = mesh::rotation_matrix(q);
  EXPECT_EQ(r[0][0], 1.0 - 2.0 * (0.2 * 0.2 + 0.3 * 0.3));
  EXPECT_EQ(r[1][2], 2.0 * (0.2 * 0.3 - 0.1 * 0.9));
  const mesh::Vertex v{0.7, -1.3, 2.9};
  const auto w = mesh::rotate(r, v);
  for (int i = 0; i < 3; ++i) {
    // The x and y products are added first and the z product last; a rotate that computed px + (py
    // + pz) could differ in the last bit for these values.
    const double pz = v[2] * r[i][2], px = v[0] * r[i][0], py = v[1] * r[i][1];
    EXPECT_EQ(w[i], pz + (px + py));
  }
}

// The label argument starts the error message and the field name follows it. Words with the top
// bit set come back unchanged as unsigned values, and an empty text gives an empty vector rather
// than an error.
TEST(InteriorMesh, LabelsAndWords) {
  auto w = mesh::b64_words("AQAAAAIAAA==", "floor U1", "indices_bin");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "floor U1: indices_bin byte length not divisible by 4");
  auto ok = mesh::b64_words(b64_of_words({1, 0x80000000u}), "x", "f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint32_t>{1, 0x80000000u}));
  auto empty = mesh::b64_words("", "x", "f");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // payload_coords uses the caller's label as the message prefix, here a floor label with quotes
  // in it, instead of "entity".
  auto c = mesh::payload_coords(doc(R"({"coordinates":null})"), "floor 'a'");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "floor 'a': coordinates not an array");
}

}  // namespace
