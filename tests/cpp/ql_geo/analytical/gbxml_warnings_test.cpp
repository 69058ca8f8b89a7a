/*
 * Checks the gbxml warning catalogue and the Warnings collector. For every code from 0 up to
 * kCodeCount, the tag must be the CamelCase name in lower case with a hyphen before each inner
 * capital, and the text must be non-empty. The collector test shows that render() gives one line
 * per code, in order of first addition. Each line carries the count and, when the first id given
 * was non-empty, that id.
 */
#include "ql_geo/analytical/gbxml/warnings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

namespace w = ql_geo::analytical::gbxml::warnings;

TEST(GbxmlWarnings, EveryTagComesFromItsName) {
  for (std::size_t i = 0; i < w::kCodeCount; ++i) {
    const auto code = static_cast<w::Code>(i);
    const std::string_view name = w::name(code);
    std::string expected;
    for (char c : name) {
      // A hyphen goes before every capital but the first, so PercentAsFraction gives
      // percent-as-fraction.
      if (std::isupper(static_cast<unsigned char>(c)) && !expected.empty()) expected += '-';
      expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(w::tag(code), expected);
    EXPECT_FALSE(w::text(code).empty());
  }
  EXPECT_EQ(w::tag(w::Code::LengthUnitDefault), "length-unit-default");
  EXPECT_EQ(w::tag(w::Code::PercentAsFraction), "percent-as-fraction");
  EXPECT_EQ(w::name(w::Code::PercentAsFraction), "PercentAsFraction");
}

TEST(GbxmlWarnings, CountsFirstIdsAndOrder) {
  w::Warnings list;
  list.add(w::Code::Sliver, "S-7");
  list.add(w::Code::LengthUnitDefault, "");
  // A count of 0 adds nothing and leaves the first id as S-7; the three plain adds give the count
  // 3.
  list.add_n(w::Code::Sliver, 0, "never");
  list.add(w::Code::Sliver, "S-8");
  list.add(w::Code::Sliver, "");
  // The first id here is empty and the later "X" does not replace it, so the adjacency line shows
  // no first id.
  list.add(w::Code::AdjacencyDangling, "");
  list.add(w::Code::AdjacencyDangling, "X");
  list.add_n(w::Code::SmallSurfaces, 0, "none");
  // The zero-count add above was ignored, so "tiny" becomes the first id and 12 the count.
  list.add_n(w::Code::SmallSurfaces, 12, "tiny");
  const auto lines = list.render();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sliver: 3 surfaces smaller than 0.01 m2 (slivers) (first: S-7)");
  EXPECT_EQ(lines[1], "length-unit-default: 1 no known root lengthUnit; coordinates read as metres");
  EXPECT_EQ(lines[2], "adjacency-dangling: 2 AdjacentSpaceId values that name no Space");
  EXPECT_EQ(lines[3], "small-surfaces: 12 surfaces smaller than 0.5 m2 (a split curtain wall?) (first: tiny)");
}

TEST(GbxmlWarnings, QuotedTexts) {
  EXPECT_EQ(w::text(w::Code::ExposedToSun), "surfaces with exposedToSun=\"true\" that are not outdoors");
  EXPECT_EQ(w::text(w::Code::PercentAsFraction), "unit=\"Percent\" values of at most 1 read as fractions");
}

}  // namespace
