// The header layout of a map-data file and the header table's verification texts.
#include <gtest/gtest.h>

#include <cstring>

#include "fgb_writer.hpp"
#include "ql_geodata/fgb/verify.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"

namespace {

using namespace fgb_test;
using ql_geodata::fgb_ranges::layout;
using ql_geodata::fgb_ranges::resolve;

// Reduces layout's result to text: the error message, or the marker "(no error)" when the prefix
// parses. A test that expects an error but gets success then fails with a readable mismatch.
std::string layout_error(const Bytes& b) {
  auto l = layout(span(b));
  return l ? std::string("(no error)") : l.error().message();
}

TEST(FgbLayout, IndexSizesFollowTheCountAndNodeSize) {
  struct Case {
    std::optional<std::uint64_t> count;
    std::optional<std::uint16_t> node_size;
    std::uint64_t index_len;
    std::uint16_t reported_node_size;
  };
  // Nodes are 40 bytes, so index_len is 40 times the node count over all levels. For example, 17
  // features with node size 16 give 17 leaves, 2 parents and a root: 20 nodes, or 800 bytes. A
  // missing count gives no index, a missing node size reports 16, and node sizes 0 and 1 give an
  // empty index.
  const Case cases[] = {
      {1, 16, 80, 16},        {17, 16, 800, 16},   {100, 16, 4320, 16}, {100, std::nullopt, 4320, 16},
      {std::nullopt, 16, 0, 16}, {0, 16, 0, 16},   {5, 0, 0, 0},        {5, 1, 0, 1},
      {1000000, 16, 40 * (1000000ull + 62500 + 3907 + 245 + 16 + 1), 16}, {3, 2, 40 * 6, 2},
  };
  for (const Case& c : cases) {
    Bytes h = header({c.count, c.node_size});
    auto l = layout(span(h));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(*l->index_len, c.index_len) << (c.count ? *c.count : 0);
    EXPECT_EQ(*l->features_offset, l->required_prefix_len + c.index_len);
    EXPECT_EQ(*l->features_count, c.count.value_or(0));
    EXPECT_EQ(*l->index_node_size, c.reported_node_size);
    EXPECT_EQ(l->required_prefix_len, h.size());
  }
}

TEST(FgbLayout, ShortPrefixAndMagic) {
  // Eight magic bytes, then the little-endian u32 header length 0x03E8, which is 1000. These 12
  // bytes are all layout reads before it knows how much more it needs.
  Bytes p = {'f', 'g', 'b', 3, 'f', 'g', 'b', 1, 0xE8, 0x03, 0, 0};
  auto l = layout(span(p));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->header_len, 1000u);
  // The prefix needed is the 12 bytes read so far plus the 1000-byte header table.
  EXPECT_EQ(l->required_prefix_len, 1012u);
  // Only the prefix is given, so every value that comes from the header table stays empty.
  EXPECT_FALSE(l->index_len || l->features_offset || l->features_count || l->index_node_size);
  EXPECT_EQ(layout_error(Bytes(p.begin(), p.begin() + 11)),
            "need at least 12 bytes to read the header length, got 11");
  p[3] = 4;
  p[7] = 0;
  EXPECT_EQ(layout_error(p), "not a FlatGeobuf file");
  Bytes h = header({17, 16});
  h[7] = 0xEE;  // the patch byte is not read
  EXPECT_TRUE(layout(span(h)));
  // Built through the writer, major version 4 is refused while 0 is accepted.
  EXPECT_EQ(layout_error(header({1, 16, {}, {}, 4})), "not a FlatGeobuf file");
  EXPECT_TRUE(layout(span(header({1, 16, {}, {}, 0}))));
}

TEST(FgbLayout, ResolveNeedsTheWholeHeader) {
  Bytes h = header({17, 16});
  // Unlike layout, resolve reads the header table itself and fails when any of it is missing; 800
  // matches the 17-feature case above.
  auto whole = resolve(span(h));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header_end, h.size());
  EXPECT_EQ(whole->index_len, 800u);
  auto cut = resolve(span(h).first(h.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "header is truncated: " + std::to_string(h.size()) + " bytes needed, " +
                                       std::to_string(h.size() - 1) + " given");
  Bytes longer = h;
  longer.resize(h.size() + 100, 0xAB);  // bytes past the header are ignored
  EXPECT_TRUE(resolve(span(longer)));
}

TEST(FgbLayout, IndexSizesBeyond64BitsAreRefused) {
  EXPECT_EQ(layout_error(header({UINT64_MAX, 2})),
            "packed R-tree index of 18446744073709551615 features with node size 2 exceeds 2^64 bytes");
  // A count whose index fits in 64 bits but not together with the header before it.
  Bytes probe = header({1, 65535});
  // Counting upward from here finds the first count whose index still fits in 64 bits alone but
  // overflows once the header length is added. probe writes the same two fields as the final
  // header, so the two have the same length.
  std::uint64_t n = 461161564860945174ull;
  for (;; ++n) {
    auto size = ql_geodata::fgb::index_size(n, 65535);
    // Each count tried must keep index_size itself in range, so the refusal below comes only from
    // adding the header.
    ASSERT_TRUE(size);
    if (*size > UINT64_MAX - probe.size()) break;
  }
  EXPECT_EQ(layout_error(header({n, 65535})), "packed R-tree index of " + std::to_string(n) +
                                                  " features with node size 65535 exceeds 2^64 bytes");
}

TEST(FgbLayout, HeaderLengthOutsideTheReadersRange) {
  // Sixteen bytes are given, so the claimed 4-byte table is present and the refusal comes from the
  // size check, not from truncation.
  Bytes p = {'f', 'g', 'b', 3, 'f', 'g', 'b', 1, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(layout_error(p), "Illegal header size: 4");
  Bytes big = {'f', 'g', 'b', 3, 'f', 'g', 'b', 1, 0x01, 0x00, 0xA0, 0x00};  // 10485761
  // The buffer is grown to hold every claimed byte, so again only the length's range is refused.
  big.resize(12 + 10485761);
  EXPECT_EQ(layout_error(big), "Illegal header size: 10485761");
}

// The verifier's texts, each with the path of tables and fields where the fault lies.
TEST(FgbVerify, MissingRequiredColumnName) {
  // The second column's name is left out. The message reads from the inside outward, from the
  // Column field through the columns vector up to the Header, each step with its byte position.
  EXPECT_EQ(layout_error(header({1, 16, {}, {{"a"}, {"", ColumnFields{}.type, true}}})),
            "Missing required field `name`.\n"
            "\twhile verifying field `name` of table `Column` at position 76\n"
            "\twhile verifying element 1 of vector field `columns` at position 56\n"
            "\twhile verifying field `columns` of table `Header` at position 36\n");
}

TEST(FgbVerify, BadUtf8InAName) {
  std::string msg = layout_error(header({1, 16, {}, {{"ok\xff"}}}));
  // Only the first line is compared, since the path lines follow it; the range [84, 87) spans the
  // string's three bytes.
  EXPECT_EQ(msg.substr(0, msg.find('\n')), "Utf8 error for string in [84, 87): invalid UTF-8 sequence") << msg;
  EXPECT_NE(msg.find("\twhile verifying field `name` of table `Column`"), std::string::npos) << msg;
}

TEST(FgbVerify, VectorPastTheEnd) {
  Bytes h = header({1, 16, {}, {{"a"}, {"b"}}});
  // The columns vector's length field: find the u32 2 that the vector starts with.
  auto l = layout(span(h));
  ASSERT_TRUE(l);
  // The scan starts past the magic and the 4-byte size prefix and steps by 4. The first u32 equal
  // to 2 is taken as the vector length and set to 1000, so the vector claims far more bytes than
  // exist.
  for (std::size_t at = 12; at + 4 <= h.size(); at += 4) {
    std::uint32_t v;
    std::memcpy(&v, h.data() + at, 4);
    if (v == 2) {
      v = 1000;
      std::memcpy(h.data() + at, &v, 4);
      break;
    }
  }
  std::string msg = layout_error(h);
  EXPECT_EQ(msg.rfind("Range [", 0), 0u) << msg;
  EXPECT_NE(msg.find(") is out of bounds.\n\twhile verifying field `columns` of table `Header`"), std::string::npos)
      << msg;
}

TEST(FgbVerify, NestingDepthTablesAndBounds) {
  Geom g = point(1, 2);
  for (int i = 0; i < 200; ++i) g = Geom{s::GeometryType::GeometryCollection, {}, {}, {g}};
  Bytes f = feature(g);
  ql_geodata::fgb::Verifier v;
  auto deep = v.feature(span(f));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "Nested table depth limit reached.\n");
  // 63 nested collections and a point: 65 tables with the feature, one too deep; 62 fit.
  Geom ok = point(1, 2);
  for (int i = 0; i < 62; ++i) ok = Geom{s::GeometryType::GeometryCollection, {}, {}, {ok}};
  EXPECT_TRUE(v.feature(span(feature(ok))));
  ok = Geom{s::GeometryType::GeometryCollection, {}, {}, {ok}};
  EXPECT_FALSE(v.feature(span(feature(ok))));

  // The refusals below show the three limits in order: nesting depth, table count and apparent
  // size. With at most 3 tables, a feature of four tables is refused.
  ql_geodata::fgb::Verifier few({64, 3, std::uint64_t{1} << 31});
  Geom three{s::GeometryType::GeometryCollection, {}, {}, {point(0, 0), point(1, 1)}};
  auto many = few.feature(span(feature(three)));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "Too many tables.\n");
  // Here the table count is a budget kept across calls: the first feature spends four of the five,
  // so the second, needing four more, is refused.
  ql_geodata::fgb::Verifier budget({}, 5);
  EXPECT_TRUE(budget.feature(span(feature(three))));  // four tables
  auto spent = budget.feature(span(feature(three)));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message(), "Too many tables.\n");
  ql_geodata::fgb::Verifier small({64, 1000000, 16});
  auto apparent = small.feature(span(feature(three)));
  ASSERT_FALSE(apparent);
  EXPECT_EQ(apparent.error().message(), "Apparent size too large.\n");
}

TEST(FgbVerify, OffsetsAndAlignment) {
  Bytes f = feature(point(1, 2));
  ql_geodata::fgb::Verifier v;
  ASSERT_TRUE(v.feature(span(f)));
  Bytes bad = f;
  std::uint32_t root;
  std::memcpy(&root, bad.data() + 4, 4);
  // The root u32 follows the 4-byte size prefix and counts from its own position, so the Feature
  // table starts at 4 plus root.
  std::uint64_t table = 4 + root;
  // A table's first i32 is the signed distance to its vtable; this value sends that lookup about a
  // megabyte outside the buffer.
  std::int32_t far = -0x100000;
  std::memcpy(bad.data() + table, &far, 4);
  auto e = v.feature(span(bad));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Signed offset at position " + std::to_string(table) + " has value -1048576 " +
                                     "which points out of bounds.\n\twhile verifying table `Feature` at position " +
                                     std::to_string(table) + "\n");
  bad = f;
  // Moving the root one byte later puts the table's leading i32 off a 4-byte boundary.
  root += 1;
  std::memcpy(bad.data() + 4, &root, 4);
  e = v.feature(span(bad));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Type `i32` at position " + std::to_string(table + 1) + " is unaligned.\n" +
                                     "\twhile verifying table `Feature` at position " + std::to_string(table + 1) +
                                     "\n");
}

}  // namespace
