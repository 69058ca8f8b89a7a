/*
 * Checks that to_plain writes values built with the json_values helpers, and that the string
 * helpers agree. push_string, escaped_size and write_string must give the same escaped text and
 * length for every input.
 */
#include "ql_base/json/plain_writer.hpp"

#include <gtest/gtest.h>

#include "json_values.hpp"

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace json_values;

using namespace ql_base::json;


// Members keep their insertion order, so z stays before a. Doubles always carry a fraction or an
// exponent, and unsigned integers keep the full u64 range.
TEST(PlainWriter, KeepsMemberOrderAndRendersNumbers) {
  Value v = obj({{"z", f(1.0)},
                 {"a", arr({f(0.00001), f(1e16), f(1.5e-7), f(0.0), f(-0.0), u(18446744073709551615ull),
                            i(-5), f(-2.5)})},
                 {"m", obj({})},
                 {"n", Value(nullptr)},
                 {"t", Value(true)}});
  EXPECT_EQ(to_plain(v),
            R"({"z":1.0,"a":[0.00001,1e+16,1.5e-7,0.0,-0.0,18446744073709551615,-5,-2.5],"m":{},"n":null,"t":true})");
}

TEST(PlainWriter, NonFiniteDoublesStayJson) {
  EXPECT_EQ(to_plain(arr({f(std::numeric_limits<double>::infinity()), f(std::numeric_limits<double>::quiet_NaN())})),
            "[null,null]");
}

TEST(PlainWriter, StringEscapesAndSizes) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/\xC3\xA9\xF0\x9F\x98\x80", "\"\x7f/\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\nb\"c", R"("a\nb\"c")"},
  };
  for (const Row& r : rows) {
    std::string out;
    push_string(out, r.in);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(escaped_size(r.in), r.out.size());
    std::string direct(r.out.size(), '?');
    // The buffer is sized to the expected text, and write_string must return a pointer to exactly
    // its end. This shows that escaped_size counts the bytes write_string writes.
    EXPECT_EQ(write_string(direct.data(), r.in), direct.data() + direct.size());
    EXPECT_EQ(direct, r.out);
  }
}

}  // namespace
