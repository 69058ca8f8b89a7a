/*
 * Checks material precedence. material_rank gives the five ground materials fixed ranks by exact
 * byte match and puts every other name at rank 1, case variants and the empty name included.
 * precedes orders names by rank, then by bytes. kDefaultPrecedence lists each named material at
 * its rank, leaving slot 1 empty.
 */
#include "ql_simprep/ground_precedence/ground_precedence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace gp = ql_simprep::ground_precedence;

TEST(MaterialPrecedence, RanksMatchNamesByteForByte) {
  const std::pair<const char*, unsigned> cases[] = {
      {"water", 0}, {"concrete", 2}, {"vegetation", 3}, {"soil", 4}, {"asphalt", 5}, {"", 1},
      {"Soil", 1},  {"soil ", 1},    {"building", 1},   {"grass", 1},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(gp::material_rank(name), rank) << name;
  for (std::size_t i = 0; i < gp::kDefaultPrecedence.size(); ++i) {
    if (gp::kDefaultPrecedence[i]) {
      EXPECT_EQ(gp::material_rank(*gp::kDefaultPrecedence[i]), i);
    }
  }
  EXPECT_FALSE(gp::kDefaultPrecedence[1]);
}

TEST(MaterialPrecedence, SortsByRankThenBytes) {
  std::vector<std::string> names = {"soil", "zeta", "water", "asphalt", "alpha", "\xC3\xA9", "alph", "z"};
  std::stable_sort(names.begin(), names.end(), gp::precedes);
  // é's first byte 0xC3 sorts after z, and alph precedes alpha as its prefix; water and soil,
  // asphalt bracket the rank-1 names.
  EXPECT_EQ(names, (std::vector<std::string>{"water", "alph", "alpha", "z", "zeta", "\xC3\xA9", "soil", "asphalt"}));
}

}  // namespace
