#include "ql_base/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ql_base::unicode;

TEST(UnicodeWhiteSpace, TableMembers) {
  for (char32_t cp : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                      0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Separators some languages count as blanks but Unicode's White_Space does not.
  for (char32_t cp : {0x1Cu, 0x1Fu, 0x200Bu, 0x180Eu, 0xFEFFu, 0x08u, 0x41u})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(UnicodeWhiteSpace, Trim) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0 12.5\xE3\x80\x80", "12.5"},           // U+00A0 … U+3000
      {"\xE2\x80\xA9x\xC2\x85", "x"},                   // U+2029, U+0085
      {"a b", "a b"},                                    // inner blanks stay
      {"\x1F" "a\x1F", "\x1F" "a\x1F"},                  // U+001F is not White_Space
      {"\x85 a \x85", "\x85 a \x85"},                    // a lone 0x85 byte is not U+0085
      {"\xE3\x80", "\xE3\x80"},                          // a cut sequence is kept
  };
  for (const auto& r : rows) EXPECT_EQ(trim_white_space(r.in), r.out) << r.in;
}

TEST(UnicodeWhiteSpace, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  Quercus   robur\t"), (V{"Quercus", "robur"}));
  EXPECT_EQ(split_white_space("Quercus\xE3\x80\x80robur"), (V{"Quercus", "robur"}));
  EXPECT_EQ(split_white_space("Quercus\x1Frobur"), (V{"Quercus\x1Frobur"}));
  EXPECT_EQ(split_white_space(" \xC2\xA0 "), V{});
  EXPECT_EQ(first_word("\xC2\xA0Tilia cordata"), "Tilia");
  EXPECT_EQ(first_word("   "), "");
}

TEST(UnicodeLower, FullMapping) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"", ""},
      {"Quercus ROBUR 12", "quercus robur 12"},
      {"\xC3\x9Clmus", "\xC3\xBClmus"},                                      // Ü
      {"\xC4\xB0", "i\xCC\x87"},                                             // U+0130: i + U+0307
      {"\xE2\x84\xAA", "k"},                                                 // KELVIN SIGN
      {"\xC3\x9F", "\xC3\x9F"},                                              // ß has no lower case change
      {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",            // ΣΊΣΥΦΟΣ
       "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"},          // σίσυφος
      {"\xCE\xA3", "\xCF\x83"},                                              // alone: not final
      {"A\xCE\xA3 B", "a\xCF\x82 b"},                                        // word end
      {"A\xCE\xA3'", "a\xCF\x82'"},                                          // case-ignorable after
      {"A\xCE\xA3'B", "a\xCF\x83'b"},                                        // cased after the ignorable
      {"A'\xCE\xA3", "a'\xCF\x82"},                                          // ignorable between
      {"1\xCE\xA3", "1\xCF\x83"},                                            // nothing cased before
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                              // DESERET: four bytes
      {"A\xFF" "B", "a\xFF" "b"},                                            // ill-formed byte kept
  };
  for (const auto& r : rows) EXPECT_EQ(to_lower(r.in), r.out) << r.in;
}

TEST(UnicodeLower, Properties) {
  EXPECT_TRUE(is_cased(U'A'));
  EXPECT_TRUE(is_cased(0x03A3));
  EXPECT_FALSE(is_cased(U'1'));
  EXPECT_TRUE(is_case_ignorable(U'\''));
  EXPECT_TRUE(is_case_ignorable(0x0301));
  EXPECT_FALSE(is_case_ignorable(U'a'));
}

}  // namespace
