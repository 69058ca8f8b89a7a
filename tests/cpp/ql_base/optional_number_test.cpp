/*
 * Checks that write_optional_number writes each value as its JSON text after the key, writes null
 * for an empty optional and for infinity and NaN, and puts a comma before each later member.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ql_base/json/plain_writer.hpp"

namespace {

TEST(WriteOptionalNumber, RenderedFormsCommasAndNull) {
  struct Case {
    std::optional<double> value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-6, "1e-6"},
      {0.00001, "0.00001"},
      {1e16, "1e+16"},
      {std::ldexp(1.0, 60), "1.152921504606847e+18"},
      {-0.0, "-0.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {std::nullopt, "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out = "{";
    ql_base::json::ObjectWriter o{out};
    ql_base::json::write_optional_number(o, "a", c.value);
    // A second member follows every case. Its key holds a quote, so the expected text shows the
    // comma before it and the quote escaped as \".
    ql_base::json::write_optional_number(o, "b\"", 2.5);
    out += "}";
    EXPECT_EQ(out, std::string("{\"a\":") + c.text + ",\"b\\\"\":2.5}");
  }
}

}  // namespace
