/*
 * Checks the binary geometry table writer byte for byte against a frame built by hand, along with
 * the pieces it relies on: sensor quantisation, source coordinate columns and the schema-2
 * metadata reader. layout() rebuilds a whole frame from a metadata string and 25 payloads, and
 * empty_payloads() supplies the sections that even an empty document carries, so a writer's output
 * can be compared in one string. Each writer test opens a group before adding entries, then moves
 * the writer into finish() along with coordinate, index and instance-value bytes and a total byte
 * limit. Source tests run extract, canonical text, parse and restore in that order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "ql_geo/binary_geometry/diagnostics.hpp"
#include "ql_geo/binary_geometry/source_columns/source_columns.hpp"
#include "ql_geo/binary_geometry/table/table.hpp"
#include "ql_geo/binary_geometry/v2/v2.hpp"
#include "json_values.hpp"

namespace {

namespace bg = ql_geo::binary_geometry;
namespace tb = ql_geo::binary_geometry::table;
namespace sc = ql_geo::binary_geometry::source_columns;
using namespace json_values;

// Stores the low `width` bytes of v at `at`, least significant first, so the layout is
// little-endian on any host; higher bytes of v are dropped.
void put(std::string& s, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// Rounds up to a multiple of 8, e.g. 100 -> 104, 36 -> 40, 0 -> 0; the metadata and every payload
// start on such a boundary.
std::size_t align8(std::size_t x) { return (x + 7) / 8 * 8; }

template <class T>
std::string raw(std::vector<T> v) {
  // Copies the elements' bytes in host order; the copy is guarded because data() of an empty
  // vector may be null.
  std::string s(v.size() * sizeof(T), '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// A family-1 frame of 25 sections laid out byte by byte, independently of the writer.
std::string layout(std::string_view metadata, const std::vector<std::string>& payloads) {
  // One dtype code per section, where index i describes role i+1.
  static const std::uint8_t dtypes[25] = {4, 2, 4, 1, 6, 6, 1, 2, 1, 2, 1, 2, 1, 2, 6, 1, 1, 2, 1, 2, 2, 5, 1, 9, 9};
  // Element width in bytes, indexed by dtype code; a payload's byte length divided by this width
  // gives the element count written at e+8.
  static const std::size_t sizes[10] = {0, 1, 4, 4, 4, 8, 8, 2, 2, 2};
  // Payloads start after the 32-byte header, 25 entries of 32 bytes each and the padded metadata:
  // with 100 bytes of metadata that is 32 + 800 + 104 = 936.
  std::size_t pos = 32 + 32 * 25 + align8(metadata.size());
  std::size_t total = pos;
  for (const auto& p : payloads) total += align8(p.size());
  // The frame starts zero-filled, so padding bytes and unset header and entry bytes stay zero.
  std::string f(total, '\0');
  // Header: 8-byte signature, the value 1 in the 2-byte fields at 8 and 10, metadata byte length
  // at 16, section count 25 at 20, total frame size at 24.
  std::memcpy(f.data(), "QLBF\r\n\x1A\n", 8);
  put(f, 8, 1, 2);
  put(f, 10, 1, 2);
  put(f, 16, metadata.size(), 4);
  put(f, 20, 25, 4);
  put(f, 24, total, 8);
  for (std::size_t i = 0; i < 25; ++i) {
    // Entry layout: role at e, dtype code at e+2, element count at e+8, payload offset at e+16,
    // unpadded byte length at e+24.
    const std::size_t e = 32 + 32 * i;
    put(f, e, i + 1, 2);
    f[e + 2] = static_cast<char>(dtypes[i]);
    put(f, e + 8, payloads[i].size() / sizes[dtypes[i]], 8);
    put(f, e + 16, pos, 8);
    put(f, e + 24, payloads[i].size(), 8);
    std::memcpy(f.data() + pos, payloads[i].data(), payloads[i].size());
    pos += align8(payloads[i].size());
  }
  // The metadata fills the gap between the entry table and the first payload; its padding stays
  // zero.
  std::memcpy(f.data() + 32 + 32 * 25, metadata.data(), metadata.size());
  return f;
}

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Roles 5, 6 and 15 each get a single 8-byte zero, and roles 8, 10, 12, 14, 18 and 20 a single
// 4-byte zero; all other roles stay empty. Each non-empty section pads to 8 bytes, so these add 72
// bytes.
std::vector<std::string> empty_payloads() {
  std::vector<std::string> p(25);
  for (int role : {5, 6, 15}) p[role - 1] = raw(std::vector<std::uint64_t>{0});
  for (int role : {8, 10, 12, 14, 18, 20}) p[role - 1] = raw(std::vector<std::uint32_t>{0});
  return p;
}

TEST(GeometryTableWriter, WorkedExampleMatchesTheLayout) {
  // The constructor flag chooses collapsed text, which writes 1.0 as 1 (see AttributeTexts).
  tb::GeometryTableWriter w(true);
  ASSERT_TRUE(w.open_mesh_group("geometries"));
  ASSERT_TRUE(w.mesh("b1", 9, 3, obj({})));
  const std::string coords = raw(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  const std::string idx = raw(std::vector<std::uint32_t>{0, 1, 2});
  // Coordinate, index and instance-value bytes are handed over whole; meshes refer to them only by
  // the start and count given to mesh().
  auto frame = tb::GeometryTableWriter::finish(std::move(w), coords, idx, {}, 1 << 20);
  ASSERT_TRUE(frame) << frame.error().message();

  const std::string md =
      R"({"meshCount":1,"meshGroups":["geometries"],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[]})";
  // The length is pinned because every payload offset depends on it: 100 bytes pad to 104, which
  // puts the first payload at 936.
  ASSERT_EQ(md.size(), 100u);
  auto p = empty_payloads();
  p[0] = coords;
  p[1] = idx;
  // Role 4 holds a single zero byte for the single mesh.
  p[3] = std::string(1, '\0');
  // {0, 9} and {0, 3} follow the coordinate count 9 and the index count 3 that were passed to
  // mesh().
  p[4] = raw(std::vector<std::uint64_t>{0, 9});
  p[5] = raw(std::vector<std::uint64_t>{0, 3});
  // The id "b1" is stored as raw text, and p[7] = {0, 2} bounds its two bytes.
  p[6] = "b1";
  p[7] = raw(std::vector<std::uint32_t>{0, 2});
  // {0, 0} bounds an empty role-9 text, because a collapsing writer stores an empty attribute
  // object as an empty string.
  p[9] = raw(std::vector<std::uint32_t>{0, 0});
  const std::string expected = layout(md, p);
  // 936 plus the padded sizes 40+16+8+16+16+8+8+8 = 120 of the filled roles, plus 8 each for roles
  // 12, 14, 15, 18 and 20 (40), gives 1096.
  EXPECT_EQ(expected.size(), 1096u);
  EXPECT_EQ(as_string(*frame), expected);
}

TEST(GeometryTableWriter, EmptyGroupDocumentAndTheTotalLimit) {
  // 1008 is exactly the empty document's size, 936 + 72, so the limit is inclusive and 1007 is one
  // byte short.
  for (std::uint64_t limit : {1008u, 1007u}) {
    tb::GeometryTableWriter w(true);
    ASSERT_TRUE(w.open_mesh_group("geometries"));
    auto frame = tb::GeometryTableWriter::finish(std::move(w), {}, {}, {}, limit);
    if (limit == 1008) {
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(frame->size(), 1008u);
      const std::string md =
          R"({"meshCount":0,"meshGroups":["geometries"],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[]})";
      EXPECT_EQ(as_string(*frame), layout(md, empty_payloads()));
    } else {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(frame.error().is_frame());
      // An over-limit total is reported as a frame error, not as a document error.
      EXPECT_EQ(frame.error().message(), "frame limit exceeded: total bytes");
    }
  }
}

// The attribute text a writer stores for one mesh, read back through the diagnostics.
std::string stored_attributes(bool collapse, const ql_base::json::Value& attributes) {
  tb::GeometryTableWriter w(collapse);
  EXPECT_TRUE(w.open_mesh_group("geometries"));
  EXPECT_TRUE(w.mesh("m", 0, 0, attributes));
  auto frame = tb::GeometryTableWriter::finish(std::move(w), {}, {}, {}, 1 << 20);
  EXPECT_TRUE(frame);
  // Role 9 is the 9th section: find it through the table entry.
  const std::string f = as_string(*frame);
  std::uint64_t offset = 0, length = 0;
  std::memcpy(&offset, f.data() + 32 + 32 * 8 + 16, 8);
  std::memcpy(&length, f.data() + 32 + 32 * 8 + 24, 8);
  return f.substr(offset, length);
}

TEST(GeometryTableWriter, AttributeTexts) {
  // Keys come out sorted. Collapsed text writes 1.0 as 1, uncollapsed text keeps 1.0, and a
  // collapsed empty object is stored as "" rather than "{}".
  const auto attributes = obj({{"b", f(1.0)}, {"a", u(2)}});
  EXPECT_EQ(stored_attributes(true, attributes), R"({"a":2,"b":1})");
  EXPECT_EQ(stored_attributes(false, attributes), R"({"a":2,"b":1.0})");
  EXPECT_EQ(stored_attributes(true, obj({})), "");
}

TEST(GeometryTableWriter, CanonicalFaultOfATextIsAFrameError) {
  Value deep = u(1);
  // Forty nested arrays inside the object go past the canonical writer's nesting limit. mesh()
  // reports this at once as a frame error, so finish() never sees it.
  for (int k = 0; k < 40; ++k) deep = arr({deep});
  tb::GeometryTableWriter w(true);
  ASSERT_TRUE(w.open_mesh_group("geometries"));
  auto r = w.mesh("m", 0, 0, obj({{"a", deep}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_frame());
  EXPECT_EQ(r.error().message(), "metadata must be a strict JSON object: metadata nesting limit exceeded");
}

TEST(GeometryTableWriter, EntryRules) {
  tb::GeometryTableWriter w(true);
  // Both kinds of entry are refused until some group is open.
  EXPECT_EQ(w.mesh("m", 0, 0, obj({})).error().message(), "invalid geometry document: an entry needs an open geometry group");
  EXPECT_EQ(w.source("k", obj({})).error().message(), "invalid geometry document: an entry needs an open geometry group");
  ASSERT_TRUE(w.open_mesh_group("vegetation"));
  // A duplicate and a refused name give the same message: "trees" is not accepted as a mesh group,
  // while "geometries" and "vegetation" are.
  EXPECT_EQ(w.open_mesh_group("vegetation").error().message(),
            "invalid geometry document: unknown or duplicate geometry group vegetation");
  EXPECT_EQ(w.open_mesh_group("trees").error().message(),
            "invalid geometry document: unknown or duplicate geometry group trees");
  // Mesh group names and source group names are checked separately, so one name can open in both
  // lists.
  EXPECT_TRUE(w.open_source_group("vegetation"));  // a separate list
  // The non-string id u(5) is accepted here, and the diagnostics show it as "".
  const std::vector<Value> ids = {s("t1"), u(5)};
  EXPECT_EQ(w.instance_group("oak", ids).error().message(),
            "invalid geometry document: instance groups need a registry version");
  // instances() sets the registry version; instance groups are refused until it has been called.
  w.instances("r1");
  EXPECT_TRUE(w.instance_group("oak", ids));
  // Eight values for two ids; FullDocumentReadsBack pairs one id with four.
  const std::string values = raw(std::vector<float>(8, 1.0f));
  auto frame = tb::GeometryTableWriter::finish(std::move(w), {}, {}, values, 1 << 20);
  ASSERT_TRUE(frame) << frame.error().message();
  auto text = bg::diagnostics::document_json(
      std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  ASSERT_TRUE(text) << text.error().message();
  // Only the instances fragment is matched, so the rest of the document text is left free.
  EXPECT_NE(text->find(R"("instances":{"registryVersion":"r1","groups":[{"template":"oak","ids":["t1",""],"start":0}]})"),
            std::string::npos)
      << *text;
}

TEST(GeometryTableWriter, SelfCheckRefusesWhatAReaderWould) {
  tb::GeometryTableWriter w(true);
  ASSERT_TRUE(w.open_mesh_group("geometries"));
  // The reserved field gets through mesh() and is refused only when finish() checks the frame as a
  // reader would.
  ASSERT_TRUE(w.mesh("m", 0, 0, obj({{"coordinates_bin", u(1)}})));
  auto frame = tb::GeometryTableWriter::finish(std::move(w), {}, {}, {}, 1 << 20);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "invalid geometry document: mesh attributes contain a reserved geometry field");
}

TEST(Sensors, QuantisedPoints) {
  namespace ss = bg::sensors;
  // The origin is the per-axis minimum and the step is span / 65535, so the two extremes land on 0
  // and 65535 on every axis.
  const std::vector<ss::Point> two = {{0, 0, 0}, {10, 20, 30}};
  auto e = ss::encode_sensors(two, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->points, (std::vector<std::uint16_t>{0, 0, 0, 65535, 65535, 65535}));
  EXPECT_EQ(e->origin, (ss::Point{0, 0, 0}));
  EXPECT_EQ(e->step, (ss::Point{10 / 65535.0, 20 / 65535.0, 30 / 65535.0}));
  EXPECT_FALSE(e->has_normals);

  // A single point has zero span, so its step is 0 and every quantised coordinate is 0.
  const std::vector<ss::Point> one = {{3, -4, 5}};
  e = ss::encode_sensors(one, nullptr);
  EXPECT_EQ(e->points, (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_EQ(e->origin, (ss::Point{3, -4, 5}));
  EXPECT_EQ(e->step, (ss::Point{0, 0, 0}));

  const std::vector<ss::Point> none;
  const std::vector<ss::Point> no_normals;
  // Giving an empty normals list still sets has_normals, so the flag follows the pointer and not
  // the count.
  e = ss::encode_sensors(none, &no_normals);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->has_normals);
  EXPECT_EQ(e->count, 0u);
}

TEST(Sensors, OctahedralNormals) {
  namespace ss = bg::sensors;
  const std::vector<ss::Point> points(4, ss::Point{1, 1, 1});
  const std::vector<ss::Point> normals = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}};
  auto e = ss::encode_sensors(points, &normals);
  ASSERT_TRUE(e);
  // Two values per normal: +z -> (32768, 32768), -z -> (65535, 65535), +x -> (65535, 32768), -y ->
  // (32768, 0).
  EXPECT_EQ(e->normals, (std::vector<std::uint16_t>{32768, 32768, 65535, 65535, 65535, 32768, 32768, 0}));
  auto bad = normals;
  bad[3] = {0, 0, 0};
  // A zero normal and a NaN normal are refused alike, and the message names the index of the bad
  // normal.
  EXPECT_EQ(ss::encode_sensors(points, &bad).error().message(),
            "invalid geometry document: sensor-normals[3] must be finite and non-zero");
  bad[3] = {NAN, 0, 1};
  EXPECT_EQ(ss::encode_sensors(points, &bad).error().message(),
            "invalid geometry document: sensor-normals[3] must be finite and non-zero");
  bad.pop_back();
  // The counts are compared, so the normals list must have exactly one entry per point.
  EXPECT_EQ(ss::encode_sensors(points, &bad).error().message(),
            "invalid geometry document: sensor-normals length 3 != sensor-points length 4");
}

TEST(Sensors, SpanAndFiniteness) {
  namespace ss = bg::sensors;
  // The NaN is in z while x spans 2000 m, and the span message is the one reported.
  const std::vector<ss::Point> wide = {{0, 0, NAN}, {2000, 0, 0}};
  EXPECT_EQ(ss::encode_sensors(wide, nullptr).error().message(),
            "invalid geometry document: sensor-points span 2000.0 m on one axis; the binary sensor columns keep every "
            "sensor within 1.5 cm only up to 1966 m");
  const std::vector<ss::Point> nan_y = {{0, 0, 0}, {1, NAN, 0}};
  EXPECT_EQ(ss::encode_sensors(nan_y, nullptr).error().message(),
            "invalid geometry document: sensor-points values must be finite");
  // A span of exactly 1966 m is accepted: 1966 / 65535 is about 0.030 m per step, and half of that
  // is the 1.5 cm the message names.
  const std::vector<ss::Point> fits = {{0, 0, 0}, {1966, 1966, 1966}};
  EXPECT_TRUE(ss::encode_sensors(fits, nullptr));
}

// extract, then restore from the columns as the reader holds them, for each source.
TEST(SourceColumns, RoundTrip) {
  struct Case {
    const char* source;
    bool collapse;
    const char* restored;
  };
  // Collapsing writes 0.0 and -0.0 as 0 and 1e300 as 1e+300, and keys come back sorted.
  // 9007199254740993 = 2^53 + 1, which no double holds, still comes back unchanged, and shapes
  // with odd or missing coordinates round-trip as given.
  const Case cases[] = {
      {R"({"type":"Feature","id":7,"geometry":{"type":"Point","coordinates":[12.5,41.9]},"properties":{"name":"x"}})",
       true, R"({"geometry":{"coordinates":[12.5,41.9],"type":"Point"},"id":7,"properties":{"name":"x"},"type":"Feature"})"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", true,
       R"({"coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"type":"Polygon"})"},
      {R"({"type":"Polygon","coordinates":[[[0.5,0.0],[1.0,-0.0],[1e300,-2.5],[0.5,0.0]]]})", false,
       R"({"coordinates":[[[0.5,0.0],[1.0,-0.0],[1e+300,-2.5],[0.5,0.0]]],"type":"Polygon"})"},
      {R"({"type":"Polygon","coordinates":[[[0.5,0.0],[1.0,-0.0],[1e300,-2.5],[0.5,0.0]]]})", true,
       R"({"coordinates":[[[0.5,0],[1,0],[1e+300,-2.5],[0.5,0]]],"type":"Polygon"})"},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},{"type":"LineString","coordinates":[[3,4],[5,6.5]]}]})",
       true,
       R"({"geometries":[{"coordinates":[1,2],"type":"Point"},{"coordinates":[[3,4],[5,6.5]],"type":"LineString"}],"type":"GeometryCollection"})"},
      {R"({"type":"Feature","coordinates":[1,2],"geometry":null})", true,
       R"({"coordinates":[1,2],"geometry":null,"type":"Feature"})"},
      {R"({"b":{"type":"Point","coordinates":[2,2]},"a":{"type":"Point","coordinates":[1,1]}})", true,
       R"({"a":{"coordinates":[1,1],"type":"Point"},"b":{"coordinates":[2,2],"type":"Point"}})"},
      {R"({"type":"Point","coordinates":[9007199254740993,1]})", true,
       R"({"coordinates":[9007199254740993,1],"type":"Point"})"},
      {R"({"type":"Point","coordinates":[-9007199254740992,9007199254740992]})", true,
       R"({"coordinates":[-9007199254740992,9007199254740992],"type":"Point"})"},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0]]],[]]})", true,
       R"({"coordinates":[[[[0,0],[1,0]]],[]],"type":"MultiPolygon"})"},
      {R"({"type":"Polygon","coordinates":[[0,0]]})", true, R"({"coordinates":[[0,0]],"type":"Polygon"})"},
      {R"({"type":"Point","coordinates":["a",1]})", true, R"({"coordinates":["a",1],"type":"Point"})"},
      {R"([{"type":"Point","coordinates":[]},{"type":"Point"}])", true,
       R"([{"coordinates":[],"type":"Point"},{"type":"Point"}])"},
  };
  for (const Case& c : cases) {
    sc::SourceColumns columns;
    auto value = ql_base::json::parse(c.source);
    ASSERT_TRUE(value) << c.source;
    // The skeleton has its coordinate arrays replaced by null (see CutColumns), and the numbers go
    // into the three columns.
    const Value skeleton = sc::extract(*value, c.collapse, columns);
    auto text = ql_geo::binary_frame::canonical::canonical_value(skeleton, c.collapse);
    ASSERT_TRUE(text);
    auto parsed = ql_base::json::parse(*text);
    ASSERT_TRUE(parsed);
    // tb::le views each column as the reader holds it.
    sc::SourceCursor cursor(tb::le(columns.structure), tb::le(columns.coordinates), tb::le(columns.integral));
    ASSERT_TRUE(sc::restore(*parsed, cursor)) << c.source;
    // Both cursors must be drained, so restore used exactly what extract wrote.
    EXPECT_EQ(cursor.structure_left(), 0u) << c.source;
    EXPECT_EQ(cursor.coordinates_left(), 0u) << c.source;
    EXPECT_EQ(ql_base::json::to_plain(*parsed), c.restored) << c.source;
  }
}

TEST(SourceColumns, CutColumns) {
  sc::SourceColumns columns;
  auto feature = ql_base::json::parse(
      R"({"type":"Feature","id":7,"geometry":{"type":"Point","coordinates":[12.5,41.9]},"properties":{"name":"x"}})");
  const Value skeleton = sc::extract(*feature, true, columns);
  EXPECT_EQ(*ql_geo::binary_frame::canonical::canonical_value(skeleton, true),
            R"({"geometry":{"coordinates":null,"type":"Point"},"id":7,"properties":{"name":"x"},"type":"Feature"})");
  // Point: a marker 1, then the coordinate count 2. One bitmap byte holds one bit per coordinate,
  // and both are unset because 12.5 and 41.9 are not integers.
  EXPECT_EQ(columns.structure, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(columns.coordinates, (std::vector<double>{12.5, 41.9}));
  EXPECT_EQ(columns.integral, (std::vector<std::uint8_t>{0}));

  sc::SourceColumns polygon;
  sc::extract(*ql_base::json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})"), false, polygon);
  // Polygon: marker 1, 1 ring, 4 positions, then 2 coordinates each. All 8 coordinates are written
  // as integers, so their bits fill one byte to 0xFF.
  EXPECT_EQ(polygon.structure, (std::vector<std::uint32_t>{1, 1, 4, 2, 2, 2, 2}));
  EXPECT_EQ(polygon.integral, (std::vector<std::uint8_t>{0xFF}));

  // A refused array leaves no trace in the columns: marker 0 only.
  sc::SourceColumns refused;
  // "x" refuses the whole coordinate array, so nothing is written for its numbers.
  sc::extract(*ql_base::json::parse(R"({"type":"LineString","coordinates":[[1,2],[3,"x"]]})"), true, refused);
  EXPECT_EQ(refused.structure, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(refused.coordinates.empty());
  EXPECT_TRUE(refused.integral.empty());

  sc::SourceColumns floats;
  sc::extract(*ql_base::json::parse(R"({"type":"Point","coordinates":[1.0,2.0,3.0]})"), false, floats);
  // Without collapsing, 1.0 written as a float is not integral.
  EXPECT_EQ(floats.integral, (std::vector<std::uint8_t>{0}));
  // The second extract appends to the same columns and counts 1.0 as integral. Its coordinates are
  // the 4th to 6th, so bits 3 to 5 are set: 0x38. Bits fill from the least significant bit.
  sc::extract(*ql_base::json::parse(R"({"type":"Point","coordinates":[1.0,2.0,3.0]})"), true, floats);
  EXPECT_EQ(floats.integral, (std::vector<std::uint8_t>{0x38}));
}

TEST(SourceColumns, RestoreFaults) {
  struct Case {
    std::vector<std::uint32_t> structure;
    std::vector<double> coordinates;
    std::vector<std::uint8_t> bitmap;
    const char* skeleton;
    const char* message;
  };
  // Refused cases: an empty structure column; a marker with no length; {1, 0} against coordinates
  // [1]; marker 2; a count of 5 against 4 coordinates; a LineString of 3 positions with only one
  // more structure entry; an integral bit set for 2.5; and infinity.
  const Case cases[] = {
      {{}, {}, {}, R"({"type":"Point","coordinates":null})", "source structure column is truncated"},
      {{1}, {}, {}, R"({"type":"Point","coordinates":null})", "source structure column is truncated"},
      {{1, 0}, {}, {}, R"({"type":"Point","coordinates":[1]})", "source structure header is invalid"},
      {{2, 0}, {}, {}, R"({"type":"Point","coordinates":null})", "source structure header is invalid"},
      {{1, 5}, {1, 2, 3, 4}, {0}, R"({"type":"Point","coordinates":null})", "source structure length exceeds its column"},
      {{1, 3, 1}, {}, {}, R"({"type":"LineString","coordinates":null})", "source structure length exceeds its column"},
      {{1, 1}, {2.5}, {1}, R"({"type":"Point","coordinates":null})", "an integral source coordinate is not an integer"},
      {{1, 1}, {INFINITY}, {0}, R"({"type":"Point","coordinates":null})", "source coordinates must be finite"},
  };
  for (const Case& c : cases) {
    auto skeleton = ql_base::json::parse(c.skeleton);
    sc::SourceCursor cursor(tb::le(c.structure), tb::le(c.coordinates), tb::le(c.bitmap));
    auto r = sc::restore(*skeleton, cursor);
    ASSERT_FALSE(r) << c.message;
    // Every restore fault carries the document-error prefix.
    EXPECT_EQ(r.error().message(), std::string("invalid geometry document: ") + c.message);
  }
  // An integral -0.0 comes back as the integer 0.
  const std::vector<std::uint32_t> structure = {1, 1};
  const std::vector<double> coordinates = {-0.0};
  const std::vector<std::uint8_t> bitmap = {1};
  auto skeleton = ql_base::json::parse(R"({"type":"Point","coordinates":null})");
  sc::SourceCursor cursor(tb::le(structure), tb::le(coordinates), tb::le(bitmap));
  ASSERT_TRUE(sc::restore(*skeleton, cursor));
  EXPECT_EQ(ql_base::json::to_plain(*skeleton), R"({"type":"Point","coordinates":[0]})");
}

TEST(GeometryTableWriter, FullDocumentReadsBack) {
  // No collapsing, so 3.0, 41.0 and 2.0 keep their decimal points in the text read back.
  tb::GeometryTableWriter w(false);
  ASSERT_TRUE(w.open_mesh_group("geometries"));
  ASSERT_TRUE(w.mesh("b1", 9, 3, obj({{"h", f(3.0)}})));
  ASSERT_TRUE(w.open_source_group("ground-materials"));
  ASSERT_TRUE(w.source("water", *ql_base::json::parse(
      R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0.5],[0,0]]]}}]})")));
  ASSERT_TRUE(w.open_source_group("vegetation"));
  ASSERT_TRUE(w.source("t9", *ql_base::json::parse(
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":[12.5,41.0]},"properties":{"h":2.0}})")));
  w.instances("r1");
  ASSERT_TRUE(w.instance_group("oak", std::vector<Value>{s("i1")}));
  const std::vector<bg::sensors::Point> points = {{0, 0, 0}, {10, 20, 30}};
  const std::vector<bg::sensors::Point> normals = {{0, 0, 1}, {1, 0, 0}};
  // Normals are stored lossily: (0, 0, 1) reads back as about (1.5e-5, 1.5e-5, 0.99999999977), and
  // the expected text pins those exact doubles.
  ASSERT_TRUE(w.sensors(points, &normals));
  const std::string coords = raw(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  const std::string idx = raw(std::vector<std::uint32_t>{0, 1, 2});
  const std::string values = raw(std::vector<float>{1, 2, 3, 4});
  auto frame = tb::GeometryTableWriter::finish(std::move(w), coords, idx, values, 1 << 20);
  ASSERT_TRUE(frame) << frame.error().message();
  auto text = bg::diagnostics::document_json(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  ASSERT_TRUE(text) << text.error().message();
  // Sources are keyed by group and then id, with canonical key order inside each source, and
  // sourceOrder lists each group's ids.
  EXPECT_EQ(*text,
            R"({"metadata":{"schemaVersion":2,"groups":[{"name":"geometries","meshes":[{"id":"b1","coordinateStart":0,)"
            R"("coordinateCount":9,"indexStart":0,"indexCount":3,"attributes":{"h":3.0}}]}],"instances":{"registryVersion":"r1",)"
            R"("groups":[{"template":"oak","ids":["i1"],"start":0}]},"sources":{"ground-materials":{"water":{"features":)"
            R"([{"geometry":{"coordinates":[[[0,0],[1,0.5],[0,0]]],"type":"Polygon"},"type":"Feature"}],"type":"FeatureCollection"}},)"
            R"("vegetation":{"t9":{"geometry":{"coordinates":[12.5,41.0],"type":"Point"},"properties":{"h":2.0},"type":"Feature"}}},)"
            R"("sourceOrder":{"ground-materials":["water"],"vegetation":["t9"]}},"sensors":{"points":[[0.0,0.0,0.0],[10.0,20.0,30.0]],)"
            R"("normals":[[0.000015259487582853593,0.000015259487582853593,0.999999999767148],)"
            R"([0.9999999998835776,0.0,-0.000015259254736222022]]}})");
}

TEST(SchemaTwoReader, RecordIsStrict) {
  // The sections of an empty document.
  std::vector<std::string> payloads = empty_payloads();
  static const ql_geo::binary_frame::Dtype dtypes[25] = {
      ql_geo::binary_frame::Dtype::F32, ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::F32, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U64, ql_geo::binary_frame::Dtype::U64, ql_geo::binary_frame::Dtype::U8,
      ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U32,
      ql_geo::binary_frame::Dtype::U64, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U32, ql_geo::binary_frame::Dtype::U32,
      ql_geo::binary_frame::Dtype::F64, ql_geo::binary_frame::Dtype::U8,  ql_geo::binary_frame::Dtype::U16, ql_geo::binary_frame::Dtype::U16};
  // FrameSection fields in order: bytes, element count, role, dtype.
  std::vector<ql_geo::binary_frame::FrameSection> sections;
  for (std::size_t i = 0; i < 25; ++i)
    sections.push_back({payloads[i], payloads[i].size() / ql_geo::binary_frame::types::dtype_size(dtypes[i]),
                        static_cast<std::uint16_t>(i + 1), dtypes[i]});
  const std::string base = R"("meshGroups":[],"schemaVersion":2,"sourceEntryCount":0,"sourceGroups":[])";
  EXPECT_TRUE(bg::v2::project("{\"meshCount\":0," + base + "}", sections));
  // Columns are 1-based: the duplicate key "meshCount" spans columns 16 to 26, and the error
  // points at its closing quote.
  EXPECT_EQ(bg::v2::project("{\"meshCount\":0,\"meshCount\":0," + base + "}", sections).error().message(),
            "invalid geometry document: duplicate field `meshCount` at line 1 column 26");
  // The object is 15 + 72 + 1 = 88 characters, so the space is column 89 and the stray x is column
  // 90.
  EXPECT_EQ(bg::v2::project("{\"meshCount\":0," + base + "} x", sections).error().message(),
            "invalid geometry document: trailing characters at line 1 column 90");
  // With 24 sections, the set no longer matches the 25-role table.
  sections.pop_back();
  EXPECT_EQ(bg::v2::project("{\"meshCount\":0," + base + "}", sections).error().message(),
            "invalid geometry document: geometry schema 2 sections do not match the role table");
}

}  // namespace
