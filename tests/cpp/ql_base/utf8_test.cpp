/*
 * Runs ql_base::utf8::check over a table of byte strings. Well-formed input, including two-,
 * three- and four-byte characters, must give no fault. Malformed input must give a fault whose
 * message gives either a sequence length or a cut-short sequence, with its starting byte index. In
 * "ab\xe2\x82\x28", a three-byte lead at index 2 is followed by one continuation byte and then
 * '(', so two bytes are reported from index 2.
 */
#include "ql_base/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Check, FirstFaultAndItsText) {
  struct Case {
    std::string bytes;
    const char* message;  // nullptr: well-formed
  };
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", nullptr},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},
      {"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"12345678\x80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"\xf8", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) {
    auto fault = ql_base::utf8::check(c.bytes);
    if (!c.message) {
      EXPECT_FALSE(fault) << c.bytes;
    } else {
      // ASSERT_TRUE ends the test when an expected fault is missing, so fault-> on the next line
      // is reached only with a fault present.
      ASSERT_TRUE(fault) << c.message;
      EXPECT_EQ(fault->message(), c.message);
    }
  }
}

}  // namespace
