/*
 * Tests two readers of one JSON mesh object that must agree on the ReadMesh or the error text:
 * mesh::read on a parsed value tree, and read_wire_meshes, which streams a top-level object into
 * id and WireMesh pairs that WireMesh::read then finishes. A mesh comes either as coordinates and
 * indices arrays or as base64 blobs coordinates_bin and indices_bin of four-byte lanes, optionally
 * deflate-encoded per the *_bin_encoding tags. Helpers build the blobs, and expect_both runs both
 * paths and compares them. Cases pin which error wins, how repeated members and tags behave, and
 * how the streaming layer handles ids and JSON faults.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/deflate/deflate.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/mesh_wire/read.hpp"
#include "ql_geo/mesh_wire/wire_mesh.hpp"

namespace {

using ql_geo::mesh::ReadMesh;
using ql_geo::mesh_wire::WireMesh;

// Base64 of the little-endian lanes of f32 values or u32 indices.
template <class T>
std::string blob_bytes(const std::vector<T>& lanes) {
  // Four bytes per lane for both float and u32, copied as they lie in memory; an empty vector
  // skips memcpy and gives an empty string.
  std::vector<std::uint8_t> bytes(lanes.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), lanes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
std::string b64(const std::string& bytes) {
  return ql_base::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// A zlib stream (header, raw DEFLATE, Adler-32) around the bytes.
std::string zlib(const std::string& bytes) {
  // Builds the zlib frame by hand: two header bytes, the raw DEFLATE data, then Adler-32 of the
  // uncompressed bytes. Adler-32 sums modulo 65521; one byte 0x01 gives a = 2, b = 2, so
  // 0x00020002.
  std::vector<std::uint8_t> raw = ql_base::deflate::deflate_raw(bytes);
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::uint32_t adler = (b << 16) | a;
  std::string out = "\x78\x01";
  out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Shifts 24, 16, 8 and 0 emit the checksum most significant byte first.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((adler >> s) & 0xFF));
  return out;
}

// The third vertex has z = 0.5, so it is told apart from the first after a round trip.
const std::vector<float> kTriangleXYZ{0, 0, 0, 1, 0, 0, 0, 1, 0.5f};
const std::vector<std::uint32_t> kTriangleIdx{0, 1, 2};
const std::string kCoordsRaw = b64(blob_bytes(kTriangleXYZ));
const std::string kIndicesRaw = b64(blob_bytes(kTriangleIdx));
// Deflate-framed copies of the same lanes, for the encoding-tag cases.
const std::string kCoordsDeflate = b64(zlib(blob_bytes(kTriangleXYZ)));
const std::string kIndicesDeflate = b64(zlib(blob_bytes(kTriangleIdx)));

ReadMesh triangle() {
  return ReadMesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}}, {{0, 1, 2}}};
}
// One vertex at the origin with a single triangle of the given indices.
ReadMesh one_vertex(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return ReadMesh{{{0, 0, 0}}, {{a, b, c}}}; }

// Adds quotes with no escaping; base64 text needs none.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// The whole expected error text for an index above the u32 range, compared in full.
const std::string kDomain =
    "index 4294967296 does not fit the 32-bit wire index domain (require index <= 4294967295): an `indices_bin` "
    "element is four bytes, so a JSON `indices` value above that has no binary twin and cannot be carried. "
    "Rejected rather than narrowed — `as u32` WRAPPED, turning 2^32 into vertex 0, which then passed the vertex "
    "bounds check, so a malformed mesh was accepted and content-hashed as though it were a different, valid one "
    "(docs/binary-wire-format.md §2.1)";
// quoted is the offending tag as JSON text, so the number 5.50 appears as "5.5" and an array keeps
// its brackets.
std::string unknown_tag(const std::string& quoted) {
  return "unknown *_bin_encoding tag " + quoted +
         ": a v1 decoder MUST hard-error on an encoding it cannot apply — never read a deflate blob as raw "
         "(docs/binary-wire-format.md §1.6)";
}

using Expected = std::variant<ReadMesh, std::string>;

// Text rendering makes mismatches readable, but std::to_string prints six decimals and can hide
// small differences, so callers also compare with ==.
std::string show(const std::expected<ReadMesh, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string s = "mesh:";
  for (auto& p : r->positions) s += " (" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ")";
  s += " |";
  for (auto& t : r->triangles) s += " " + std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]);
  return s;
}
std::string show(const Expected& e) {
  // A wanted mesh is rendered through the same path as a read one, so the strings line up.
  if (auto* m = std::get_if<ReadMesh>(&e)) return show(std::expected<ReadMesh, std::string>(*m));
  return "error: " + std::get<std::string>(e);
}

// Both readers, one mesh object: the value-tree reader on the parsed object, the streaming
// reader on {"m": object}.
void expect_both(const std::string& mesh_json, const Expected& want) {
  auto value = ql_base::json::parse(mesh_json);
  ASSERT_TRUE(value) << mesh_json << ": " << value.error().message();
  auto tree = ql_geo::mesh::read(*value);
  EXPECT_EQ(show(tree), show(want)) << "value tree: " << mesh_json;
  if (auto* m = std::get_if<ReadMesh>(&want); m && tree) {
    EXPECT_TRUE(*tree == *m) << mesh_json;  // bit-exact
  }

  // Wrapping in {"m": ...} gives the streaming reader exactly one id.
  auto map = ql_geo::mesh_wire::read_wire_meshes("{\"m\":" + mesh_json + "}");
  ASSERT_TRUE(map) << mesh_json << ": " << map.error().message();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ((*map)[0].first, "m");
  auto streamed = WireMesh::read(std::move((*map)[0].second));
  EXPECT_EQ(show(streamed), show(want)) << "streamed: " << mesh_json;
  // When both succeed, they must also equal each other exactly.
  if (tree && streamed) {
    EXPECT_TRUE(*tree == *streamed) << mesh_json;
  }
}

TEST(WireMeshRead, ArrayFormCases) {
  struct Case {
    std::string json;
    Expected want;
  };
  // Array cases: only plain non-negative integers up to 2^32 - 1 pass as indices. 1.0, -0, 1e0,
  // 2^64, strings and null are all non-integer, and the first offending element chooses the
  // message. Coordinates pass through f32: 16777217 (2^24 + 1) becomes 16777216, and -1e39 becomes
  // -infinity. A repeated member takes its last value, and a last value of null counts as missing.
  const std::vector<Case> cases = {
      {R"({"coordinates":[],"indices":[]})", ReadMesh{}},
      {R"({"coordinates":[0,0,0],"indices":[0,0,0]})", one_vertex(0, 0, 0)},
      {R"({"coordinates":[0,0,0],"indices":[0,0,1]})", "index 1 out of range: the mesh has 1 vertices"},
      {R"({"coordinates":[1,"a"],"indices":[]})", "non-numeric coordinate"},
      {R"({"coordinates":[1,2,3,4],"indices":[]})", "coordinates length not a multiple of 3"},
      {R"({"coordinates":[0,0,0],"indices":[0,0]})", "indices length not a multiple of 3"},
      {R"({"indices":[]})", "missing coordinates / coordinates_bin"},
      {R"({"coordinates":{"x":1},"indices":[]})", "missing coordinates / coordinates_bin"},
      {R"({"coordinates":[]})", "missing indices / indices_bin"},
      {R"({"coordinates":[],"indices":"0,1,2"})", "missing indices / indices_bin"},
      // The first offending index decides the text.
      {R"({"coordinates":[0,0,0],"indices":[0,4294967296,-1]})", kDomain},
      {R"({"coordinates":[0,0,0],"indices":[0,-1,4294967296]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[1.0]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[-0]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[1e0]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[18446744073709551616]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[0,0,"0"]})", "non-integer index"},
      {R"({"coordinates":[0,0,0],"indices":[null]})", "non-integer index"},
      // Non-numeric wins over a count fault; coordinates are judged before indices.
      {R"({"coordinates":[1,2,3,null],"indices":[0,0]})", "non-numeric coordinate"},
      {R"({"coordinates":[1,2],"indices":[4294967296]})", "coordinates length not a multiple of 3"},
      // Index count before index range.
      {R"({"coordinates":[0,0,0],"indices":[5,5]})", "indices length not a multiple of 3"},
      // Through single precision: 0.1 and 2^24 + 1 round, 1e39 becomes infinite.
      {R"({"coordinates":[0.1,16777217,-1e39],"indices":[]})",
       ReadMesh{{{0.100000001490116119384765625, 16777216.0, -std::numeric_limits<double>::infinity()}}, {}}},
      // A member given twice: the last occurrence wins.
      {R"({"coordinates":[1],"indices":[9],"coordinates":[0,0,0],"indices":[0,0,0]})", one_vertex(0, 0, 0)},
      {R"({"coordinates":[0,0,0],"indices":[0,0,0],"indices":null})", "missing indices / indices_bin"},
      // Other members are read and ignored.
      {R"({"extra":{"a":[[1,2],{"b":[null,true]}]},"coordinates":[0,0,0],"indices":[0,0,0],"bbox":[1,2]})",
       one_vertex(0, 0, 0)},
  };
  for (const auto& c : cases) expect_both(c.json, c.want);
}

TEST(WireMeshRead, BlobFormCases) {
  struct Case {
    std::string json;
    Expected want;
  };
  const std::string cb = q(kCoordsRaw), ib = q(kIndicesRaw);
  // A string blob takes precedence and the array beside it is never examined; a blob that is not a
  // string (null, 5) counts as absent, so the arrays are used. A blob byte count not divisible by
  // four fails first, then a lane count not divisible by three; an all-ones lane reads unsigned as
  // 4294967295.
  const std::vector<Case> cases = {
      {"{\"coordinates_bin\":" + cb + ",\"indices_bin\":" + ib + "}", triangle()},
      // The blob wins and the array is not examined; a non-string blob counts as absent.
      {"{\"coordinates_bin\":" + cb + ",\"coordinates\":\"junk\",\"indices_bin\":" + ib + ",\"indices\":[true]}",
       triangle()},
      {R"({"coordinates_bin":null,"coordinates":[0,1,0,1,0,0,0,1,0.5],"indices_bin":5,"indices":[0,1,2]})",
       ReadMesh{{{0, 1, 0}, {1, 0, 0}, {0, 1, 0.5}}, {{0, 1, 2}}}},
      {R"({"coordinates_bin":"AAA","indices":[]})", "invalid base64 in packed payload: Invalid input length: 3"},
      {R"({"coordinates_bin":"AAAA","indices":[]})", "packed payload byte length 3 is not a multiple of 4"},
      {R"({"coordinates_bin":"AAAAAA==","indices":[]})", "coordinates length not a multiple of 3"},
      {"{\"coordinates_bin\":" + cb + ",\"indices_bin\":\"AAAAAAAAAAA=\"}", "indices length not a multiple of 3"},
      // Lanes read unsigned: 0xFFFFFFFF is an index, out of range here.
      {"{\"coordinates_bin\":" + cb + ",\"indices_bin\":\"AAAAAAEAAAD/////\"}",
       "index 4294967295 out of range: the mesh has 3 vertices"},
      {"{\"coordinates_bin\":" + cb + "}", "missing indices / indices_bin"},
  };
  for (const auto& c : cases) expect_both(c.json, c.want);
}

TEST(WireMeshRead, EncodingTagsAreHonoured) {
  struct Case {
    std::string json;
    Expected want;
  };
  const std::string cb = q(kCoordsRaw), ib = q(kIndicesRaw), cd = q(kCoordsDeflate), id = q(kIndicesDeflate);
  auto mesh = [](const std::string& members) { return "{" + members + "}"; };
  // "deflate" inflates, while "raw" or null leaves the bytes as they are. Any other value,
  // including a different letter case, a number or an array, is rejected with its JSON text. The
  // last tag wins, a tag with no blob beside it is ignored, and a coordinates fault is reported
  // before the index tag is looked at.
  const std::vector<Case> cases = {
      {mesh("\"coordinates_bin\":" + cd + ",\"coordinates_bin_encoding\":\"deflate\",\"indices_bin\":" + ib),
       triangle()},
      {mesh("\"coordinates_bin\":" + cb + ",\"indices_bin_encoding\":\"deflate\",\"indices_bin\":" + id), triangle()},
      {mesh("\"coordinates_bin\":" + cb + ",\"coordinates_bin_encoding\":\"raw\",\"indices_bin\":" + ib +
            ",\"indices_bin_encoding\":null"),
       triangle()},
      {mesh("\"coordinates_bin\":" + cb + ",\"indices_bin\":" + ib + ",\"indices_bin_encoding\":\"gzip\""),
       unknown_tag("\"gzip\"")},
      {mesh("\"coordinates_bin\":" + cb + ",\"coordinates_bin_encoding\":\"Deflate\",\"indices_bin\":" + ib),
       unknown_tag("\"Deflate\"")},
      {mesh("\"coordinates_bin\":" + cb + ",\"coordinates_bin_encoding\":5.50,\"indices_bin\":" + ib),
       unknown_tag("\"5.5\"")},
      {mesh("\"coordinates_bin\":" + cb + ",\"coordinates_bin_encoding\":[\"raw\"],\"indices_bin\":" + ib),
       unknown_tag("\"[\\\"raw\\\"]\"")},
      // The last tag wins; a tag without its blob is never consulted.
      {mesh("\"coordinates_bin_encoding\":\"x\",\"coordinates_bin\":" + cd +
            ",\"coordinates_bin_encoding\":\"deflate\",\"indices_bin\":" + ib),
       triangle()},
      {mesh("\"coordinates\":[0,0,0],\"coordinates_bin_encoding\":\"zstd\",\"indices\":[0,0,0],"
            "\"indices_bin_encoding\":\"zstd\""),
       one_vertex(0, 0, 0)},
      // Coordinates are judged (and fail) before the index tag.
      {mesh("\"coordinates_bin\":\"AAA\",\"indices_bin\":" + ib + ",\"indices_bin_encoding\":\"zstd\""),
       "invalid base64 in packed payload: Invalid input length: 3"},
  };
  for (const auto& c : cases) expect_both(c.json, c.want);

  // A raw blob tagged "deflate" is inflated, never taken for raw bytes: it fails as a zlib stream.
  const std::string misread = mesh("\"coordinates_bin\":" + cb + ",\"coordinates_bin_encoding\":\"deflate\",\"indices_bin\":" + ib);
  auto tree = ql_geo::mesh::read(*ql_base::json::parse(misread));
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().starts_with("failed to inflate a deflate-encoded *_bin blob: ")) << tree.error();
  auto map = ql_geo::mesh_wire::read_wire_meshes("{\"m\":" + misread + "}");
  ASSERT_TRUE(map);
  auto streamed = WireMesh::read(std::move((*map)[0].second));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), tree.error());
}

TEST(WireMeshRead, NotAnObject) {
  // Any non-object mesh value falls through to the missing-coordinates error in both readers,
  // while the streamed map still records its id.
  for (const char* text : {"null", "5", "\"m\"", "[0,0,0]", "true"}) {
    auto value = ql_base::json::parse(text);
    ASSERT_TRUE(value);
    auto r = ql_geo::mesh::read(*value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing coordinates / coordinates_bin");

    auto map = ql_geo::mesh_wire::read_wire_meshes(std::string("{\"a\":") + text + "}");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ((*map)[0].first, "a");
    auto streamed = WireMesh::read(std::move((*map)[0].second));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), "missing coordinates / coordinates_bin");
  }
}

TEST(WireMeshStream, RepeatedIdKeepsFirstPositionAndLastMesh) {
  // Id order follows first appearance, but the mesh is taken from the last occurrence of "a".
  auto map = ql_geo::mesh_wire::read_wire_meshes(
      R"({"a":{"coordinates":[1,1,1],"indices":[]},"b":null,"a":{"coordinates":[2,2,2],"indices":[0,0,0]}})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "a");
  EXPECT_EQ((*map)[1].first, "b");
  auto a = WireMesh::read(std::move((*map)[0].second));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ReadMesh{{{2, 2, 2}}, {{0, 0, 0}}}));
}

TEST(WireMeshStream, IdsAreUnescapedAndComparedByBytes) {
  // Ids are compared after unescaping, by bytes: the escaped and literal é merge into one id,
  // while e followed by a combining accent stays separate, as no Unicode normalization is applied.
  auto map = ql_geo::mesh_wire::read_wire_meshes(R"({"\u00e9":null,"é":5,"e\u0301":null})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "\xC3\xA9");
  EXPECT_EQ((*map)[1].first, "e\xCC\x81");
}

TEST(WireMeshStream, CapturesIndicesState) {
  using State = ql_geo::mesh_wire::values::IndicesMember::State;
  struct Case {
    const char* indices;
    State state;
    std::vector<std::uint32_t> list;
    std::uint64_t too_large;
  };
  // The streamed indices member records its state as it reads: List with the values, TooLarge with
  // the first oversized value when that comes before any other fault, or NonInteger, which also
  // covers nested arrays; the list is left empty once a fault is seen.
  const std::vector<Case> cases = {
      {"[]", State::List, {}, 0},
      {"[0,4294967295]", State::List, {0, 4294967295u}, 0},
      {"[0,4294967296,-1]", State::TooLarge, {}, 4294967296ull},
      {"[0,-1,4294967296]", State::NonInteger, {}, 0},
      {"[0,[1,[2]],7]", State::NonInteger, {}, 0},
  };
  for (const auto& c : cases) {
    auto map = ql_geo::mesh_wire::read_wire_meshes(std::string("{\"m\":{\"indices\":") + c.indices + "}}");
    ASSERT_TRUE(map) << c.indices;
    const auto& m = (*map)[0].second.indices;
    EXPECT_EQ(m.state, c.state) << c.indices;
    EXPECT_EQ(m.list, c.list) << c.indices;
    EXPECT_EQ(m.too_large, c.too_large) << c.indices;
  }
}

TEST(WireMeshStream, JsonFaultsEndTheWholeRead) {
  struct Case {
    std::string text;
    std::string message;
  };
  // JSON faults fail read_wire_meshes itself with a line and column, even inside a later mesh or a
  // member that is not used. An out-of-range number after an earlier non-integer index is still
  // reported, because every element is read.
  const std::vector<Case> cases = {
      {R"({"a":{"coordinates":[0,0,0],"indices":[0,0,0]},"b":{"coordinates":[1,)",
       "EOF while parsing a value at line 1 column 69"},
      {R"({"a":{"coordinates":[1e400,0,0],"indices":[]}})", "number out of range at line 1 column 26"},
      // Elements after the first offending index are still read in full.
      {R"({"a":{"indices":[0,-1,1e400]}})", "number out of range at line 1 column 27"},
      {R"({"a":{"x":[1,]}})", "trailing comma at line 1 column 14"},
      {R"({"a":null} x)", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto map = ql_geo::mesh_wire::read_wire_meshes(c.text);
    ASSERT_FALSE(map) << c.text;
    EXPECT_EQ(map.error().message(), c.message) << c.text;
  }
}

}  // namespace
