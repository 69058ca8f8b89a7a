// Decoding map-data feature records into GeoJSON: the fetched-range phase and the whole-file
// conversion, over files built by the test writer.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "fgb_writer.hpp"
#include "ql_base/json/list_rewrite.hpp"
#include "ql_geodata/fgb/drain.hpp"
#include "ql_geodata/fgb_props/property_collector.hpp"
#include "ql_geodata/fgb_ranges/decode.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"

namespace {

using namespace fgb_test;
using ql_geodata::fgb::DecodeLimits;
using ql_geodata::fgb::decode_message;

// A box so wide that every finite test coordinate falls inside it.
const Box kAll{-1e300, -1e300, 1e300, 1e300};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the fetched-range decoder and returns the joined features, or "error: " plus the message,
// so each check is one string compare.
std::string decode(const Bytes& header, const Bytes& bodies, Box box = kAll, DecodeLimits limits = {}) {
  auto r = ql_geodata::fgb_ranges::decode::decode_range_features(span(header), span(bodies), box, limits);
  return r ? ql_base::json::joined(*r) : "error: " + decode_message(r.error());
}

// Whole-file conversion; with no box the file needs no index.
std::string whole(const Bytes& file, std::optional<Box> box = std::nullopt, DecodeLimits limits = {}) {
  auto r = ql_geodata::fgb::to_features(span(file), box, limits);
  return r ? ql_base::json::joined(*r) : "error: " + decode_message(r.error());
}

std::string fc(const std::string& features) { return R"({"type":"FeatureCollection","features":[)" + features + "]}"; }
std::string pt(const std::string& coords, const std::string& props = "{}") {
  return R"({"type":"Feature","properties":)" + props + R"(,"geometry":{"type":"Point","coordinates":)" + coords +
         "}}";
}

TEST(FgbDecode, EmptyBodiesAndPoints) {
  Bytes h = header({2, 16});
  EXPECT_EQ(decode(h, {}), fc(""));
  Bytes bodies = concat({feature(point(2, 3)), feature(point(-0.0, 1e20))});
  EXPECT_EQ(decode(h, bodies), fc(pt("[2,3]") + "," + pt("[-0.0,1e+20]")));
  // A declared count of 0 still decodes the record given; 9007199254740993 is 2^53 + 1, which no
  // double holds, so it reads back as 2^53.
  EXPECT_EQ(decode(header({0, 16}), feature(point(0.5, -9007199254740993.0))),
            fc(pt("[0.5,-9007199254740992]")));
}

TEST(FgbDecode, BoxIsAppliedAgain) {
  Bytes h = header({3, 16});
  Bytes bodies = concat({feature(point(0, 0)), feature(point(5, 5)), feature(point(1, 1))});
  // (0,0) and (5,5) lie outside 1..2 and are dropped; (1,1) touches the corner and stays.
  EXPECT_EQ(decode(h, bodies, {1, 1, 2, 2}), fc(pt("[1,1]")));  // outside dropped, touching kept
  const double nan = std::nan("");
  // An all-NaN box drops nothing.
  EXPECT_EQ(decode(h, bodies, {nan, nan, nan, nan}), fc(pt("[0,0]") + "," + pt("[5,5]") + "," + pt("[1,1]")));
  Geom gc{s::GeometryType::GeometryCollection, {}, {}, {point(50, 50)}};
  // The collection at (50,50) is kept although it lies outside the box.
  EXPECT_EQ(decode(header({1, 16}), feature(gc), {0, 0, 1, 1}),
            fc(R"({"type":"Feature","properties":{},"geometry":{"type":"GeometryCollection","geometries":[)"
               R"({"type":"Point","coordinates":[50,50]}]}})"));
  // An empty geometry has no positions: kept.
  EXPECT_EQ(decode(header({1, 16}), feature(Geom{s::GeometryType::Point, {}, {}, {}}), {0, 0, 1, 1}),
            fc(pt("[]")));
}

// The float 0.1f prints as 0.1, the double 1.0 keeps ".0", text that parses in a Json column is
// inlined while other text stays a string, the Binary column is left out, a Bool byte of 2 is true
// and NaN is null.
TEST(FgbDecode, PropertiesByColumnType) {
  Bytes h = header({1, 16, s::GeometryType::Point,
                    {{"f", s::ColumnType::Float}, {"d", s::ColumnType::Double}, {"j", s::ColumnType::Json},
                     {"t", s::ColumnType::Json}, {"b", s::ColumnType::Binary}, {"s", s::ColumnType::String},
                     {"u", s::ColumnType::ULong}, {"i", s::ColumnType::Short}, {"o", s::ColumnType::Bool},
                     {"n", s::ColumnType::Double}, {"x", s::ColumnType::Int}}});
  Bytes p;
  prop(p, 0, 0.1f);
  prop(p, 1, 1.0);
  prop_text(p, 2, R"({"a": 1})");
  prop_text(p, 3, "not json");
  prop_text(p, 4, "\x01\x02");
  prop_text(p, 5, "caf\xC3\xA9\n");
  prop(p, 6, std::uint64_t{18446744073709551615ull});
  prop(p, 7, std::int16_t{-5});
  prop(p, 8, std::uint8_t{2});
  prop(p, 9, std::nan(""));
  prop(p, 10, std::int32_t{1});
  prop(p, 10, std::int32_t{2});  // a repeated name keeps its place and takes the later value
  Geom g{s::GeometryType::Unknown, {2, 3}, {}, {}};  // the header's type applies
  EXPECT_EQ(decode(h, feature(g, p)),
            fc(pt("[2,3]", R"({"f":0.1,"d":1.0,"j":{"a":1},"t":"not json","s":"café\n",)"
                           R"("u":18446744073709551615,"i":-5,"o":true,"n":null,"x":2})")));
}

TEST(FgbDecode, RecordsCutShortAndStrayBytes) {
  Bytes h = header({0, 16});
  Bytes one = feature(point(1, 2));
  Bytes cut(one.begin(), one.end() - 1);
  EXPECT_EQ(decode(h, concat({one, cut})), "error: flatgeobuf decode: failed to fill whole buffer");
  // One to three stray bytes after the last whole record are too few for a 4-byte length and are
  // ignored.
  for (int stray : {1, 2, 3}) EXPECT_EQ(decode(h, concat({one, Bytes(stray, 0xFF)})), fc(pt("[1,2]")));
  // The declared count ends the sequence even when more bytes follow.
  EXPECT_EQ(decode(header({1, 16}), concat({one, one})), fc(pt("[1,2]")));
  // A record declaring 4 GiB is refused before anything is sized by it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF};
  huge.resize(100, 0);
  EXPECT_EQ(decode(h, huge), "error: flatgeobuf decode: failed to fill whole buffer");
}

// Each bad input stops with its own message: no geometry, a header one byte short, node size 1,
// 200 nested collections, an infinite coordinate, an odd value count, ring ends past the three
// positions held, column 3 of one, and an Int with 2 of its 4 bytes.
TEST(FgbDecode, Refusals) {
  EXPECT_EQ(decode(header({1, 16}), feature(std::nullopt)), "error: flatgeobuf decode: geometry format");
  Bytes h = header({1, 16});
  EXPECT_EQ(decode(Bytes(h.begin(), h.end() - 1), {}),
            "error: flatgeobuf decode: header is truncated: " + std::to_string(h.size()) + " bytes needed, " +
                std::to_string(h.size() - 1) + " given");
  EXPECT_EQ(decode(header({3, 1}), {}), "error: flatgeobuf decode: index node size 1 cannot describe a packed R-tree");
  Geom deep = point(1, 2);
  for (int i = 0; i < 200; ++i) deep = Geom{s::GeometryType::GeometryCollection, {}, {}, {deep}};
  EXPECT_EQ(decode(header({1, 16}), feature(deep)), "error: flatgeobuf decode: Nested table depth limit reached.\n");
  EXPECT_EQ(decode(header({1, 16}), feature(point(INFINITY, 1))),
            "error: decoded JSON invalid: expected value at line 1 column 32");
  Geom odd{s::GeometryType::LineString, {1, 2, 3}, {}, {}};
  EXPECT_EQ(decode(header({1, 16}), feature(odd)),
            "error: flatgeobuf decode: processing geometry `xy holds an odd number of values`");
  Geom ends{s::GeometryType::Polygon, {0, 0, 1, 0, 1, 1}, {2, 5}, {}};
  EXPECT_EQ(decode(header({1, 16}), feature(ends)), "error: flatgeobuf decode: accessing requested coordinate");
  Bytes p;
  prop(p, 3, std::int32_t{1});
  EXPECT_EQ(decode(header({1, 16, {}, {{"a"}}}), feature(point(0, 0), p)),
            "error: flatgeobuf decode: column not found or null");
  Bytes shortp;
  prop(shortp, 0, std::int16_t{1});
  EXPECT_EQ(decode(header({1, 16, {}, {{"a", s::ColumnType::Int}}}), feature(point(0, 0), shortp)),
            "error: flatgeobuf decode: processing feature property: `a: value of 4 bytes, 2 left`");
}

// A property buffer that ends right after a column index: the value's bytes are checked for
// before any is read. The buffer sits at the very end of a readable page with an unmapped page
// after it, so a read past it would fault instead of passing unnoticed.
TEST(FgbDecode, PropertyBufferEndingAfterTheColumnIndex) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The second page becomes unreadable, so the first page's last byte is the last one readable.
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  auto* end = static_cast<std::uint8_t*>(map) + page;
  const struct {
    s::ColumnType type;
    int size;
  } cases[] = {{s::ColumnType::Byte, 1},   {s::ColumnType::UByte, 1},  {s::ColumnType::Bool, 1},
               {s::ColumnType::Short, 2},  {s::ColumnType::UShort, 2}, {s::ColumnType::Int, 4},
               {s::ColumnType::UInt, 4},   {s::ColumnType::Long, 8},   {s::ColumnType::ULong, 8},
               {s::ColumnType::Float, 4},  {s::ColumnType::Double, 8}, {s::ColumnType::String, 4},
               {s::ColumnType::Json, 4},   {s::ColumnType::DateTime, 4}, {s::ColumnType::Binary, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Bytes h = header({1, 16, {}, {{"a", c.type}}});
    // The header table follows 8 leading bytes and is size-prefixed; the collector gets the same
    // column list the decoder would.
    const auto* table = flatbuffers::GetSizePrefixedRoot<s::Header>(h.data() + 8);
    ql_geodata::fgb_props::PropertyCollector collector(table->columns());
    // Column 0, and one byte short of the value for the wider types.
    for (int have = 0; have < c.size; ++have) {
      // The buffer's last byte is the last readable one; String, Json, DateTime and Binary stop on
      // their 4-byte length.
      std::uint8_t* at = end - 2 - have;
      std::memset(at, 0, 2 + have);
      auto r = collector.read({at, static_cast<std::size_t>(2 + have)});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "processing feature property: `a: value of " + std::to_string(c.size) +
                                         " bytes, " + std::to_string(have) + " left`");
    }
  }
  munmap(map, 2 * page);
  // The same cut through the whole decoder, on both routes.
  Bytes p;
  // Two zero bytes: column 0, then no byte for the value a UByte needs.
  p.push_back(0);
  p.push_back(0);
  const Bytes h = header({0, 16, {}, {{"a", s::ColumnType::UByte}}});
  const std::string refusal = "error: flatgeobuf decode: processing feature property: `a: value of 1 bytes, 0 left`";
  EXPECT_EQ(decode(h, feature(point(0, 0), p)), refusal);
  // Prefixing the header turns the same bytes into a whole file for the second route.
  EXPECT_EQ(whole(concat({h, feature(point(0, 0), p)})), refusal);
}

TEST(FgbDecode, OutputLimit) {
  Bytes h = header({0, 16});
  Bytes bodies;
  for (int i = 0; i < 100; ++i) bodies = concat({bodies, feature(point(i, i))});
  // The first limit caps output at 1000 bytes, the second is unbounded; each point feature's text
  // is over 80 bytes, so 100 of them pass the cap.
  EXPECT_EQ(decode(h, bodies, kAll, {1000, UINT64_MAX}),
            "error: flatgeobuf decode: decoded features exceed the output limit of 1000 bytes");
}

TEST(FgbDecode, GeometryTypes) {
  // Ends count positions: the 7 positions split into a ring of 4 and one of 3.
  Geom poly{s::GeometryType::Polygon, {0, 0, 4, 0, 4, 4, 0, 0, 1, 1, 2, 1, 1, 1}, {4, 7}, {}};
  // A part with no type and no ends comes out as one ring.
  Geom mpoly{s::GeometryType::MultiPolygon, {}, {}, {Geom{{}, {0, 0, 1, 0, 0, 0}, {}, {}}, poly}};
  // Ends 1 and 3 give lines of one and two positions.
  Geom mline{s::GeometryType::MultiLineString, {0, 0, 1, 1, 2, 2}, {1, 3}, {}};
  Geom line{s::GeometryType::LineString, {0.5, 0.25, -1, 2}, {}, {}};
  Geom mpt{s::GeometryType::MultiPoint, {1, 2, 3, 4}, {}, {}};
  auto g = [](const std::string& type, const std::string& coords) {
    return R"({"type":"Feature","properties":{},"geometry":{"type":")" + type + R"(","coordinates":)" + coords + "}}";
  };
  EXPECT_EQ(decode(header({0, 16}), concat({feature(poly), feature(mpoly), feature(mline), feature(line), feature(mpt)})),
            fc(g("Polygon", "[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[1,1]]]") + "," +
               g("MultiPolygon", "[[[[0,0],[1,0],[0,0]]],[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[1,1]]]]") + "," +
               g("MultiLineString", "[[[0,0]],[[1,1],[2,2]]]") + "," + g("LineString", "[[0.5,0.25],[-1,2]]") +
               "," + g("MultiPoint", "[[1,2],[3,4]]")));
  EXPECT_EQ(decode(header({1, 16}), feature(Geom{s::GeometryType::CircularString, {0, 0, 1, 1}, {}, {}})),
            "error: flatgeobuf decode: processing geometry `unsupported geometry type 8`");
}

// --- the whole-file conversion ---------------------------------------------------------------

// A file of points with a packed R-tree over them.
Bytes point_file(const std::vector<std::pair<double, double>>& pts, std::uint16_t s = 16,
                 std::optional<std::uint64_t> declared = std::nullopt) {
  std::vector<Bytes> recs;
  std::vector<Box> boxes;
  std::vector<std::uint64_t> offsets;
  // Offsets count bytes from the first record; each leaf box is the point itself.
  std::uint64_t at = 0;
  for (auto [x, y] : pts) {
    recs.push_back(feature(point(x, y)));
    boxes.push_back({x, y, x, y});
    offsets.push_back(at);
    at += recs.back().size();
  }
  // declared replaces the header's feature count, for files that claim more or fewer records than
  // they hold.
  Bytes file = header({declared.value_or(pts.size()), s, s::GeometryType::Point});
  // No tree for node sizes below 2 or an empty list.
  if (s >= 2 && !pts.empty()) file = concat({file, packed_tree(boxes, offsets, s)});
  for (const Bytes& r : recs) file = concat({file, r});
  return file;
}

TEST(FgbWhole, AllFeaturesOrByIndex) {
  Bytes f = point_file({{0, 0}, {1, 1}, {2, 2}});
  EXPECT_EQ(whole(f), "[" + pt("[0,0]") + "," + pt("[1,1]") + "," + pt("[2,2]") + "]");
  EXPECT_EQ(whole(f, Box{5, 5, 6, 6}), "[]");
  EXPECT_EQ(whole(f, Box{1, 1, 1.5, 1.5}), "[" + pt("[1,1]") + "]");  // touching an edge
  EXPECT_EQ(whole(f, Box{0.5, 0.5, 2, 2}), "[" + pt("[1,1]") + "," + pt("[2,2]") + "]");
}

TEST(FgbWhole, IndexDecidesAlone) {
  // The leaf's box meets the query while the stored point lies outside it: returned.
  Bytes f = point_file({{0, 0}});
  Bytes moved = header({1, 16, s::GeometryType::Point});
  // One leaf box at the origin pointing at offset 0, where the record holds (9,9).
  Bytes tree = packed_tree({{0, 0, 0, 0}}, {0}, 16);
  moved = concat({moved, tree, feature(point(9, 9))});
  EXPECT_EQ(whole(moved, Box{-1, -1, 1, 1}), "[" + pt("[9,9]") + "]");
}

TEST(FgbWhole, IndexMissingAndCounts) {
  Bytes noindex = concat({header({2, 0, s::GeometryType::Point}), feature(point(1, 2)), feature(point(3, 4))});
  // Node size 0, or a declared count of 0, leaves no index: a box query is refused while a read
  // without a box returns every record.
  EXPECT_EQ(whole(noindex, Box{0, 0, 9, 9}), "error: flatgeobuf decode: Index missing");
  EXPECT_EQ(whole(noindex), "[" + pt("[1,2]") + "," + pt("[3,4]") + "]");
  Bytes zero = concat({header({0, 16, s::GeometryType::Point}), feature(point(1, 2)), feature(point(3, 4))});
  EXPECT_EQ(whole(zero, Box{0, 0, 9, 9}), "error: flatgeobuf decode: Index missing");
  EXPECT_EQ(whole(zero), "[" + pt("[1,2]") + "," + pt("[3,4]") + "]");
  // Declaring more features than the file holds ends quietly after the last whole one.
  Bytes more = point_file({{1, 2}});
  // Five declared, one held, no index.
  Bytes declared = header({5, 0, s::GeometryType::Point});
  declared = concat({declared, feature(point(1, 2))});
  EXPECT_EQ(whole(declared), "[" + pt("[1,2]") + "]");
  Bytes cut(more.begin(), more.end() - 1);
  // Dropping the file's last byte breaks the last record, an error rather than a quiet end.
  EXPECT_EQ(whole(cut), "error: flatgeobuf decode: failed to fill whole buffer");
  EXPECT_EQ(whole(header({4, 1})), "error: flatgeobuf decode: index node size 1 cannot describe a packed R-tree");
  EXPECT_EQ(whole(Bytes{'f', 'g', 'c', 3, 'f', 'g', 'b', 0, 8, 0, 0, 0}),
            "error: flatgeobuf decode: Missing magic bytes. Is this an fgb file?");
  // 80 zero bytes sit between header and first record; the count of 1 ends reading before the
  // record with no geometry.
  EXPECT_EQ(whole(concat({header({1, 16, s::GeometryType::Point}), Bytes(80, 0), feature(point(1, 1)),
                          feature(std::nullopt)})),
            "[" + pt("[1,1]") + "]");  // the count stops before the record without a geometry
  Bytes nogeom = concat({header({0, 0}), feature(point(1, 1)), feature(std::nullopt)});
  // With count 0, reading runs on and meets the record with no geometry.
  EXPECT_EQ(whole(nogeom), "error: flatgeobuf decode: geometry format");
}

TEST(FgbWhole, CorruptIndexIsRefused) {
  // 20 points under node size 16 give a root, 2 nodes on the next level and 20 leaves, so the
  // root's children lie in [1, 3).
  Bytes f = point_file(std::vector<std::pair<double, double>>(20, {1, 1}));
  const std::size_t root = header({20, 16, s::GeometryType::Point}).size();
  std::uint64_t bad = 99;
  // The root is the first node after the header; the 8 bytes 32 into it hold the child index the
  // refusal reports, here set to 99.
  std::memcpy(f.data() + root + 32, &bad, 8);
  EXPECT_EQ(whole(f, Box{0, 0, 2, 2}), "error: flatgeobuf decode: corrupt packed R-tree: child node 99 outside level [1, 3)");
}

}  // namespace
