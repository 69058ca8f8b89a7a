// Decoding the identity echoes of a whole analysis-surfaces response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_geo/surface_identity/surface_identity.hpp"

namespace si = ql_geo::surface_identity;

namespace {

// One grid entry with nu 2, nv 1 and two values, one of them null. The Faults cases cut "nu" and
// "area" out of it to get missing-field errors.
const std::string kEntry =
    R"({"origin":[0,0,0],"u-axis":[1,0,0],"v-axis":[0,1,0],"grid-size":1,"nu":2,"nv":1,"values":[1,null],"area":1,"mean":2,"peak":3})";
// The five required keys.
const std::string kRequired = R"("surfaces":{"s1":)" + kEntry +
                              R"(},"aggregates":{"buildings":{"b1":[1,2,3]}},"min-legend":0,"max-legend":1.5,"sensor-count":2)";
// A synthesis echo with all eight members. Outputs expects grid-size 1 to come back as 1.0, while
// max-sensors and surfgrid-version stay integers.
const std::string kSynth =
    R"({"mode":"all","grid-size":1,"offset":0.1,"max-sensors":2000,"partial-cells":true,"min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7})";
// The expected output when no echo is usable. All three keys are still written, in this order, as
// null.
const std::string kNulls = R"({"sensor-layout-hash":null,"geometry-hashes":null,"synth-params":null})";

// kRequired has no trailing comma, so any echo text passed here must start with ",". The default
// gives the smallest valid response.
std::string response(std::string_view echoes = "") { return "{" + kRequired + std::string(echoes) + "}"; }

// Puts success and failure into one string so each case needs a single EXPECT_EQ. A decoded result
// starts with "{", so it cannot be mistaken for an "ERROR " text.
std::string decode(std::string_view text) {
  auto out = si::decode_surface_identity(text);
  return out ? *out : "ERROR " + out.error().message();
}

// A synthesis echo with `grid-size` replaced, and the output text expected for it.
std::string synth_with_grid(std::string_view grid) {
  // Every member other than grid-size is fixed, so only the grid-size text changes between cases.
  return R"({"mode":"all","grid-size":)" + std::string(grid) +
         R"(,"offset":0,"max-sensors":1,"partial-cells":false,"min-coverage":0,"emit-cell-tris":false,"surfgrid-version":0})";
}
// Offset and min-coverage are given as 0 but come back as 0.0, while max-sensors and
// surfgrid-version stay integers.
std::string out_with_grid(std::string_view grid) {
  return R"({"sensor-layout-hash":null,"geometry-hashes":null,"synth-params":{"mode":"all","grid-size":)" +
         std::string(grid) +
         R"(,"offset":0.0,"max-sensors":1,"partial-cells":false,"min-coverage":0.0,"emit-cell-tris":false,"surfgrid-version":0}})";
}

struct Case {
  std::string text;
  std::string out;
};

TEST(SurfaceIdentity, Outputs) {
  // In the array form, elements five to seven are the sensor hash, the geometry hashes and the
  // synthesis echo. An aggregates array [{}] stands for the single buildings member, and a ninth
  // synth-params element appears as "mesh-cleaning".
  const std::vector<Case> cases = {
      {response(), kNulls},
      {response(R"(,"sensor-layout-hash":"h1","geometry-hashes":{"buildings":"b1","composed":"c1"},"synth-params":)" +
                kSynth),
       R"({"sensor-layout-hash":"h1","geometry-hashes":{"buildings":"b1","composed":"c1"},"synth-params":{"mode":"all","grid-size":1.0,"offset":0.1,"max-sensors":2000,"partial-cells":true,"min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7}})"},
      // Echoes come out in their fixed order whatever the document order; absent members dropped.
      {R"({"synth-params":null,"geometry-hashes":{"composed":"c","vegetation":"v"},"sensor-layout-hash":"",)" +
           kRequired + "}",
       R"({"sensor-layout-hash":"","geometry-hashes":{"vegetation":"v","composed":"c"},"synth-params":null})"},
      // Wrong shapes are written as null, never an error.
      {response(R"(,"synth-params":7,"geometry-hashes":{"buildings":7,"terrain":"t"},"sensor-layout-hash":42)"), kNulls},
      {response(R"(,"geometry-hashes":{})"),
       R"({"sensor-layout-hash":null,"geometry-hashes":{},"synth-params":null})"},
      {response(R"(,"geometry-hashes":["b",null,"t"])"),
       R"({"sensor-layout-hash":null,"geometry-hashes":{"buildings":"b","terrain":"t"},"synth-params":null})"},
      {response(R"(,"synth-params":["sideways",-2,0,10,true,0.05,true,7,"auto"])"),
       R"({"sensor-layout-hash":null,"geometry-hashes":null,"synth-params":{"mode":"sideways","grid-size":-2.0,"offset":0.0,"max-sensors":10,"partial-cells":true,"min-coverage":0.05,"emit-cell-tris":true,"surfgrid-version":7,"mesh-cleaning":"auto"}})"},
      // Escaping of hash texts: quote, backslash, short escapes, other controls; "/" and
      // non-ASCII unchanged.
      {response(R"(,"sensor-layout-hash":"a\"b\nc","geometry-hashes":{"terrain":"t\\\t\u0001\u001f/\u00e9\b\f\r"})"),
       "{\"sensor-layout-hash\":\"a\\\"b\\nc\",\"geometry-hashes\":{\"terrain\":\"t\\\\\\t\\u0001\\u001f/\xC3\xA9\\b\\f\\r\"},"
       "\"synth-params\":null}"},
      // Unknown keys are read and dropped; at top level their numbers are checked for grammar only.
      {response(R"(,"debug":{"x":[1,2,{"y":null}]},"big":1e999)"), kNulls},
      // Array form: five elements, then up to the three echoes.
      {"[{},{\"buildings\":{}},0,1,2]", kNulls},
      {"[{},[{}],-1,1e300,0,\"h\",[\"b\"],null]",
       R"({"sensor-layout-hash":"h","geometry-hashes":{"buildings":"b"},"synth-params":null})"},
      {" \n\t" + response() + "\r\n ", kNulls},
      // A repeated surface or building id replaces the earlier one; both are read.
      {R"({"surfaces":{"s":)" + kEntry + R"(,"s":)" + kEntry +
           R"(},"aggregates":{"buildings":{"b":[1,2,3],"b":[4,5,6]}},"min-legend":1,"max-legend":2,"sensor-count":0})",
       kNulls},
  };
  // Streaming the input text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.out) << c.text;
}

// Integral values gain ".0". Decimal form holds from 0.00001 up to 1e15, and exponents are used
// beyond that, with "+" for positive ones. Digits are the shortest that round-trip, so 2^64−1
// becomes 1.8446744073709552e+19, and negative zero keeps its sign.
TEST(SurfaceIdentity, GridSizeNumberTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1.0"},
      {"0.1", "0.1"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1e16", "1e+16"},
      {"1e15", "1000000000000000.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"2.5e20", "2.5e+20"},
      {"0", "0.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"-1.25", "-1.25"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9.223372036854776e+18"},
      {"123456789.125", "123456789.125"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  // Each grid-size text goes through the whole decoder inside a full response, not through the
  // number formatter alone.
  for (const auto& [in, out] : cases) EXPECT_EQ(decode(response(",\"synth-params\":" + synth_with_grid(in))), out_with_grid(out)) << in;
}

// Column just after the first occurrence of `marker` in `text` (all cases are single-line).
std::string at(const std::string& text, std::string_view marker, std::size_t extra = 0) {
  // The returned column is the index just past the marker, which is the 1-based column of the
  // marker's last character.
  auto p = text.find(marker);
  // Without this check a missing marker would turn npos into a meaningless column instead of a
  // clear failure.
  EXPECT_NE(p, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(p + marker.size() + extra);
}

TEST(SurfaceIdentity, Faults) {
  const std::string prefix = "ERROR not an analysis-surfaces response: ";
  std::vector<Case> cases;
  auto add = [&](std::string text, std::string message) { cases.push_back({std::move(text), prefix + message}); };

  // Empty input fails at column 0, while three spaces move the EOF to column 3.
  add("", "EOF while parsing a value at line 1 column 0");
  add("   ", "EOF while parsing a value at line 1 column 3");
  add("5", "invalid type: integer `5`, expected struct SurfaceModelResponse at line 1 column 1");
  add(R"("x")", "invalid type: string \"x\", expected struct SurfaceModelResponse at line 1 column 3");
  // An unfinished literal is reported as EOF at its last character, not as an invalid value.
  add("nul", "EOF while parsing a value at line 1 column 3");
  add("x", "expected value at line 1 column 1");
  {
    std::string t = R"({"sensor-layout-hash":"h","geometry-hashes":{},"synth-params":null})";
    // A missing field is reported at the object's closing brace, after all members have been read.
    add(t, "missing field `surfaces`" + at(t, "null}"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":{"buildings":{}},"min-legend":0,"sensor-count":1})";
    add(t, "missing field `max-legend`" + at(t, "1}"));
  }
  {
    std::string t = response(R"(,"synth-params":1,"synth-params":2)");
    // A duplicate is reported at the end of the second key, before its value is read.
    add(t, "duplicate field `synth-params`" + at(t, R"("synth-params":1,"synth-params")"));
  }
  {
    std::string t = response(R"(,"geometry-hashes":null,"geometry-hashes":null)");
    add(t, "duplicate field `geometry-hashes`" + at(t, R"("geometry-hashes":null,"geometry-hashes")"));
  }
  {
    std::string t = "{" + kRequired + R"(,"min-legend":0})";
    // The duplicate check also covers required fields, not only echoes.
    add(t, "duplicate field `min-legend`" + at(t, R"("sensor-count":2,"min-legend")"));
  }
  {
    std::string t = response() + " x";
    add(t, "trailing characters" + at(t, "} x"));
  }
  // Trailing text is reported at its first character, here the "{" right after the response.
  add(response() + "{}", "trailing characters" + at(response() + "{}", "}{"));
  {
    std::string t = R"({"surfaces":{},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":12.0})";
    // For scalar type errors the column is the last character of the value, so "12.0" fails at its
    // final "0".
    add(t, "invalid type: floating point `12.0`, expected u64" + at(t, "12.0"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":-3})";
    // A negative integer is an invalid value for u64, while a float is an invalid type.
    add(t, "invalid value: integer `-3`, expected u64" + at(t, "-3"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":[{}],"min-legend":"0","max-legend":0,"sensor-count":1})";
    add(t, "invalid type: string \"0\", expected f64" + at(t, R"("min-legend":"0")"));
  }
  {
    std::string t = R"({"surfaces":[],"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":1})";
    // For map and struct type errors the column stays on the colon before the value, since nothing
    // of the value has been read.
    add(t, "invalid type: sequence, expected a map" + at(t, R"("surfaces":)"));
  }
  {
    std::string t = R"({"surfaces":{"s":[]},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":1})";
    add(t, "invalid type: sequence, expected struct SurfaceGridEntry" + at(t, R"("s":)"));
  }
  {
    std::string entry = kEntry;
    // Seven is the length of "nu":2, so the entry loses exactly that member and its comma.
    entry.replace(entry.find(R"("nu":2,)"), 7, "");
    std::string t = R"({"surfaces":{"s":)" + entry + R"(},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":1})";
    add(t, "missing field `nu`" + at(t, entry));
  }
  {
    std::string entry = kEntry;
    // Nine is the length of "area":1, the member removed here.
    entry.replace(entry.find(R"("area":1,)"), 9, "");
    std::string t = R"({"surfaces":{"s":)" + entry + R"(},"aggregates":[{}],"min-legend":0,"max-legend":0,"sensor-count":1})";
    add(t, "missing field `area`" + at(t, entry));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":5,"min-legend":0,"max-legend":0,"sensor-count":1})";
    add(t, "invalid type: integer `5`, expected struct SurfaceResponseAggregates" + at(t, "\"aggregates\":5"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":[],"min-legend":0,"max-legend":0,"sensor-count":1})";
    // Empty array-form aggregates fail at the "]", which is column 22 here.
    add(t, "invalid length 0, expected struct SurfaceResponseAggregates with 1 element" + at(t, "[]"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":[{},{}],"min-legend":0,"max-legend":0,"sensor-count":1})";
    // Array-form aggregates take exactly one element, so a second one is trailing text at its "{".
    add(t, "trailing characters" + at(t, "[{},{"));
  }
  {
    std::string t = R"({"surfaces":{},"aggregates":{"x":1},"min-legend":0,"max-legend":0,"sensor-count":1})";
    // The unknown key "x" is skipped, and then buildings is missing at the closing brace.
    add(t, "missing field `buildings`" + at(t, R"({"x":1})"));
  }
  // Array form.
  add("[{},[{}],0,1]", "invalid length 4, expected struct SurfaceModelResponse with 8 elements at line 1 column 13");
  add("[]", "invalid length 0, expected struct SurfaceModelResponse with 8 elements at line 1 column 2");
  {
    std::string t = "[{},[{}],0,1,2,null,null,null,9]";
    add(t, "trailing characters" + at(t, "null,9"));
  }
  // Column 16 is the "]" that follows the comma.
  add("[{},[{}],0,1,2,]", "trailing comma at line 1 column 16");
  // Faults of the text inside an echo are not absorbed.
  {
    // Unlike the wrong shapes in Outputs, which become null, a reader fault inside an echo fails
    // the whole decode.
    std::string t = response(R"(,"synth-params":{"mode":"all","offset":1e999})");
    add(t, "number out of range" + at(t, "1e999"));
  }
  {
    std::string t = response(R"(,"geometry-hashes":{"buildings":"b",})");
    add(t, "trailing comma" + at(t, R"("b",})"));
  }
  {
    std::string t = response(R"(,"sensor-layout-hash":"\q")");
    add(t, "invalid escape" + at(t, R"("\q)"));
  }
  // A value under an unknown key must still be well-formed.
  {
    // Values under unknown keys are parsed fully, so bad syntax there is still refused.
    std::string t = response(R"(,"x":[1 2])");
    add(t, "expected `,` or `]`" + at(t, "[1 2"));
  }
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.out) << c.text;
}

// 127 levels of nesting are read, the 128th is refused, discarded values included.
TEST(SurfaceIdentity, NestingLimitCoversDiscardedValues) {
  // The response object is level 1, so 126 inner arrays make 127 levels, the most that is read.
  // With 127 inner arrays the 128th level fails at its opening "[".
  auto with_depth = [](int inner) {  // the response object itself is one level
    return response(",\"x\":" + std::string(inner, '[') + std::string(inner, ']'));
  };
  EXPECT_EQ(decode(with_depth(126)), kNulls);
  const std::string deep = with_depth(127);
  EXPECT_EQ(decode(deep), "ERROR not an analysis-surfaces response: recursion limit exceeded" +
                              at(deep, "\"x\":" + std::string(127, '[')));
  // Inside an echo the limit is the reader's fault too, not a malformed echo.
  const std::string deep_echo = response(",\"synth-params\":" + std::string(127, '[') + std::string(127, ']'));
  // The synth-params echo at 128 levels is reported as a reader error, not written as null.
  EXPECT_EQ(decode(deep_echo), "ERROR not an analysis-surfaces response: recursion limit exceeded" +
                                   at(deep_echo, "\"synth-params\":" + std::string(127, '[')));
}

// Every proper prefix of a response is refused with a reader error, never read as a response.
TEST(SurfaceIdentity, EveryTruncationIsRefused) {
  // The full text has an escape, array-form hashes and a nested echo, so its prefixes end inside
  // each kind of token.
  const std::string full = response(R"(,"sensor-layout-hash":"h\n","geometry-hashes":["b"],"synth-params":)" + kSynth);
  // Guards the premise that the full text decodes; otherwise failing prefixes would prove nothing.
  ASSERT_EQ(decode(full).rfind("ERROR", 0), std::string::npos);
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto out = si::decode_surface_identity(std::string_view(full).substr(0, n));
    ASSERT_FALSE(out.has_value()) << n;
    EXPECT_EQ(out.error().reader.line, 1U) << n;
    // Every prefix fails at the end of the input, so a prefix of n bytes always reports column n,
    // including 0 for the empty prefix.
    EXPECT_EQ(out.error().reader.column, n) << n << ": " << out.error().message();
  }
}

TEST(SurfaceIdentity, PositionsCountLines) {
  const std::string t = "{\n  \"surfaces\": 5\n}";
  // Columns restart after each newline. The "5" is the 15th character of the line "  \"surfaces\":
  // 5".
  EXPECT_EQ(decode(t), "ERROR not an analysis-surfaces response: invalid type: integer `5`, expected a map at line 2 column 15");
}

TEST(SurfaceIdentity, ErrorMessageWrapsTheReaderText) {
  auto out = si::decode_surface_identity("[]");
  ASSERT_FALSE(out.has_value());
  // The reader description holds the bare text, and message() adds the prefix and the position.
  EXPECT_EQ(out.error().reader.description, "invalid length 0, expected struct SurfaceModelResponse with 8 elements");
  EXPECT_EQ(out.error().message(),
            "not an analysis-surfaces response: invalid length 0, expected struct SurfaceModelResponse with 8 elements at line 1 column 2");
}

}  // namespace
