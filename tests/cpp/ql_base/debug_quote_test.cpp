#include "ql_base/debug_quote/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace dq = ql_base::debug_quote;

TEST(DebugQuote, EscapesAsTheMessagesShowThem) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"S15", "\"S15\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"it's", "\"it's\""},                                // single quotes stay
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII stays
      {"\xC2\xA0", "\"\\u{a0}\""},                          // no-break space (Zs)
      {"\xC2\xAD", "\"\\u{ad}\""},                          // soft hyphen (Cf)
      {"e\xCC\x81", "\"e\\u{301}\""},                       // combining acute (grapheme extend)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                    // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\""},                    // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},         // emoji is printable
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},               // language tag (Cf)
      {"\xFF", "\"\xEF\xBF\xBD\""},                         // malformed byte shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(dq::quoted(c.in), c.out) << c.in;
}

}  // namespace
