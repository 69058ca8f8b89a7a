// The packed R-tree search step over hand-built trees.
#include <gtest/gtest.h>

#include <cmath>

#include "fgb_writer.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"
#include "ql_geodata/fgb_ranges/search.hpp"

namespace {

using namespace fgb_test;
namespace search = ql_geodata::fgb_ranges::search;
using search::ByteRange;

struct Tree {
  Bytes header;
  Bytes index;
  std::uint64_t start;  // header end
  std::uint64_t features_offset;
};

// n unit boxes on a line (box i spans [i, i + 1] x [0, 1]), features of 100 bytes each.
Tree line_tree(std::uint64_t n, std::uint16_t s = 16) {
  Tree t;
  t.header = header({n, s});
  std::vector<Box> boxes;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < n; ++i) {
    boxes.push_back({double(i), 0, double(i) + 1, 1});
    offsets.push_back(100 * i);
  }
  t.index = packed_tree(boxes, offsets, s);
  t.start = t.header.size();
  t.features_offset = t.start + t.index.size();
  return t;
}

search::StepResult step(const Tree& t, Box box, std::vector<search::Fetched> fetched, std::uint64_t gap = 0,
                        std::uint64_t file_size = 0) {
  if (file_size == 0) file_size = t.features_offset + 100 * 1000;
  auto r = search::step(span(t.header), box, file_size, fetched, gap);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : search::StepResult{};
}

std::string step_error(const Tree& t, Box box, std::vector<search::Fetched> fetched) {
  auto r = search::step(span(t.header), box, 1 << 30, fetched, 0);
  return r ? std::string("(no error)") : r.error().message();
}

TEST(FgbSearch, FirstStepAsksForTheTopLevels) {
  Tree big{header({1000000, 16}), {}, 0, 0};
  auto r = search::step(span(big.header), {0, 0, 1, 1}, 1 << 30, {}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->need, (std::vector<ByteRange>{{big.header.size(), 166760}}));
  EXPECT_TRUE(r->features.empty());
  Tree t = line_tree(100);
  EXPECT_EQ(step(t, {0, 0, 1, 1}, {}).need, (std::vector<ByteRange>{{t.start, 4320}}));
}

TEST(FgbSearch, WholeIndexInOneEntry) {
  Tree t = line_tree(100);
  auto r = step(t, {10.5, 0.5, 12.5, 0.5}, {{t.start, span(t.index)}});
  EXPECT_TRUE(r.need.empty());
  // Leaves 10, 11 and 12, touching and adjacent: one range from feature 10 to the end of 12.
  EXPECT_EQ(r.features, (std::vector<ByteRange>{{t.features_offset + 1000, 300}}));
  // Touching on an edge selects; a box beyond selects nothing.
  EXPECT_EQ(step(t, {100, 1, 200, 2}, {{t.start, span(t.index)}}).features,
            (std::vector<ByteRange>{{t.features_offset + 9900, 100 * 1000 - 9900}}));
  EXPECT_TRUE(step(t, {100.5, 0, 200, 2}, {{t.start, span(t.index)}}).features.empty());
}

TEST(FgbSearch, MissingRangesComeBackInNeed) {
  Tree t = line_tree(100);
  std::span<const std::uint8_t> idx = span(t.index);
  // Root and second level only: the matching leaves' range is needed, with the extra leaf.
  auto r = step(t, {20.5, 0, 21.5, 1}, {{t.start, idx.first(8 * 40)}});
  EXPECT_EQ(r.need, (std::vector<ByteRange>{{t.start + 40 * (8 + 16), 40 * 17}}));
  EXPECT_TRUE(r.features.empty());
  // An entry holding the leaves only in part does not count; a later entry that holds them does.
  auto part = step(t, {20.5, 0, 21.5, 1}, {{t.start, idx.first(8 * 40)}, {t.start + 40 * 24, idx.subspan(40 * 24, 40)}});
  EXPECT_EQ(part.need, r.need);
  auto done = step(t, {20.5, 0, 21.5, 1}, {{t.start, idx.first(8 * 40)}, {t.start + 40 * 24, idx.subspan(40 * 24, 40)},
                                           {t.start + 40 * 24, idx.subspan(40 * 24, 40 * 17)}});
  EXPECT_TRUE(done.need.empty());
  EXPECT_EQ(done.features, (std::vector<ByteRange>{{t.features_offset + 2000, 200}}));
  // No root among the entries.
  EXPECT_EQ(step(t, {0, 0, 1, 1}, {{t.start + 40, idx.subspan(40)}}).need, (std::vector<ByteRange>{{t.start, 40}}));
}

TEST(FgbSearch, ChildRangesCoalesceAcrossTheGap) {
  Tree t = line_tree(100);
  std::span<const std::uint8_t> idx = span(t.index);
  // Leaves 5 and 40 match: their parents' child ranges are 16 nodes apart less the extra leaf.
  Box box{5.5, 0.5, 40.5, 0.5};
  auto apart = step(t, box, {{t.start, idx.first(8 * 40)}}, 0);
  EXPECT_EQ(apart.need.size(), 1u);  // all three parents match: one run of leaves
  auto far = step(t, {5.5, 5, 5.6, 6}, {{t.start, idx.first(8 * 40)}}, 0);
  EXPECT_TRUE(far.need.empty());
}

TEST(FgbSearch, LastLeafEndsAtTheFileSize) {
  Tree t = line_tree(17);
  auto r = step(t, {16.5, 0, 17, 1}, {{t.start, span(t.index)}}, 0, t.features_offset + 1700);
  EXPECT_EQ(r.features, (std::vector<ByteRange>{{t.features_offset + 1600, 100}}));
  auto below = step(t, {16.5, 0, 17, 1}, {{t.start, span(t.index)}}, 0, t.features_offset + 1000);
  EXPECT_EQ(below.features, (std::vector<ByteRange>{{t.features_offset + 1600, 0}}));
}

TEST(FgbSearch, LeafReachedTwiceGivesOneRange) {
  Tree t = line_tree(17);
  // Both nodes of the second level point at the same leaves.
  std::uint64_t first = 3;
  std::memcpy(t.index.data() + 2 * 40 + 32, &first, 8);
  auto r = step(t, {0.5, 0.5, 0.5, 0.5}, {{t.start, span(t.index)}});
  EXPECT_EQ(r.features, (std::vector<ByteRange>{{t.features_offset, 100}}));
}

TEST(FgbSearch, NanBoxKeepsEverything) {
  Tree t = line_tree(17);
  const double nan = std::nan("");
  auto r = step(t, {nan, nan, nan, nan}, {{t.start, span(t.index)}}, 0, t.features_offset + 1700);
  EXPECT_EQ(r.features, (std::vector<ByteRange>{{t.features_offset, 1700}}));
}

TEST(FgbSearch, CorruptOffsetsAreRefused) {
  Tree t = line_tree(17);
  std::uint64_t outside = 20;
  std::memcpy(t.index.data() + 32, &outside, 8);
  EXPECT_EQ(step_error(t, {0, 0, 1, 1}, {{t.start, span(t.index)}}),
            "corrupt packed R-tree: child node 20 outside level [1, 3)");
  outside = 0;  // the root's own level
  std::memcpy(t.index.data() + 32, &outside, 8);
  EXPECT_EQ(step_error(t, {0, 0, 1, 1}, {{t.start, span(t.index)}}),
            "corrupt packed R-tree: child node 0 outside level [1, 3)");
  Tree u = line_tree(17);
  std::uint64_t huge = UINT64_MAX - 5;
  std::memcpy(u.index.data() + 3 * 40 + 32, &huge, 8);
  EXPECT_EQ(step_error(u, {0, 0, 0.5, 1}, {{u.start, span(u.index)}}),
            "corrupt packed R-tree: feature offset 18446744073709551610 overflows");
  EXPECT_EQ(step_error(u, {1.5, 0, 1.6, 1}, {{u.start, span(u.index)}}), "(no error)");
}

TEST(FgbSearch, SharedChildrenCannotExplodeTheWalk) {
  // Node size 2 and a deep tree whose nodes all point at the first node of the level below:
  // read as given, every level would double the reads.
  const std::uint64_t n = std::uint64_t{1} << 40;
  Tree t{header({n, 2}), {}, 0, 0};
  t.start = t.header.size();
  auto lv = *ql_geodata::fgb::levels(n, 2);
  std::vector<search::Fetched> fetched;
  std::vector<Bytes> keep;
  for (std::size_t l = lv.start.size(); l-- > 1;) {
    const std::uint64_t count = std::min<std::uint64_t>(3, lv.end[l] - lv.start[l]);
    Bytes nodes(count * 40);
    for (std::uint64_t k = 0; k < count; ++k) put_node(nodes, 40 * k, {0, 0, 1, 1}, lv.start[l - 1]);
    keep.push_back(std::move(nodes));
  }
  std::size_t i = 0;
  for (std::size_t l = lv.start.size(); l-- > 1; ++i)
    fetched.push_back({t.start + 40 * lv.start[l], span(keep[i])});
  // The step counts its node reads and stops at twice the nodes fetched: the refusal is that
  // count reached, after a few hundred reads instead of 2^40.
  std::string msg = step_error(t, {0, 0, 1, 1}, fetched);
  EXPECT_EQ(msg.rfind("corrupt packed R-tree: node ", 0), 0u) << msg;
}

TEST(FgbSearch, NoIndexIsRefused) {
  for (auto fields : {HeaderFields{0, 16}, HeaderFields{5, 0}, HeaderFields{5, 1}}) {
    Tree t{header(fields), {}, 0, 0};
    auto r = search::step(span(t.header), {0, 0, 1, 1}, 100, {}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "file has no packed R-tree index \xE2\x80\x94 read it whole and use decode_features_bbox");
  }
}

TEST(FgbSearch, Merge) {
  using V = std::vector<ByteRange>;
  EXPECT_EQ(search::merge({}, 10), V{});
  EXPECT_EQ(search::merge({{10, 5}, {0, 5}, {5, 5}}, 0), (V{{0, 15}}));
  EXPECT_EQ(search::merge({{0, 5}, {6, 5}}, 0), (V{{0, 5}, {6, 5}}));
  EXPECT_EQ(search::merge({{0, 5}, {6, 5}}, 1), (V{{0, 11}}));
  EXPECT_EQ(search::merge({{0, 100}, {10, 5}}, 0), (V{{0, 100}}));
  EXPECT_EQ(search::merge({{UINT64_MAX - 10, 5}, {UINT64_MAX - 2, 1}}, UINT64_MAX), (V{{UINT64_MAX - 10, 9}}));
}

}  // namespace
