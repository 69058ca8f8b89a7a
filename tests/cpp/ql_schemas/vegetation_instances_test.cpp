/*
 * Tests read_groups, which turns an already parsed JSON value into vegetation instance groups.
 * Each group may be an object with template, ids and instances_bin members, or a three-element
 * array holding them in that order. Accepted cases compare the decoded groups with expected
 * values. Refused cases pin the exact message text and require the error's line to be 0, so any
 * change to message wording must be made here too.
 */
#include <gtest/gtest.h>

#include "ql_base/json/reader.hpp"
#include "ql_schemas/vegetation_instances/vegetation_instances.hpp"

namespace {

using ql_schemas::vegetation_instances::read_groups;
using ql_schemas::vegetation_instances::VegetationInstanceGroup;

// Records a test failure when the text is not valid JSON, but then dereferences the parse result
// anyway, so every case text must be well-formed JSON.
std::expected<std::vector<VegetationInstanceGroup>, ql_base::json::Error> read(std::string_view text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_groups(*v);
}

TEST(VegetationInstances, Accepted) {
  struct Case {
    std::string_view groups;
    std::vector<VegetationInstanceGroup> want;
  };
  // Expected groups are brace-initialized in template, ids, instances_bin order, matching the
  // array form of the input.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"template":"oak","ids":["t1","t2"],"instances_bin":"AAAA"}])", {{"oak", {"t1", "t2"}, "AAAA"}}},
      // members in any order; other members dropped whatever their value
      {R"([{"note":{"x":[1]},"instances_bin":"B","ids":[],"template":"elm","n":null}])", {{"elm", {}, "B"}}},
      {R"([["oak",["a"],"QUJD"]])", {{"oak", {"a"}, "QUJD"}}},
      // empty ids and empty Base64 are this reader's business only as structure
      {R"([{"template":"","ids":[],"instances_bin":""},["x",["y","y"],"not base64!"]])",
       {{"", {}, ""}, {"x", {"y", "y"}, "not base64!"}}},
  };
  // ASSERT ends the whole test at the first case that fails to read, printing the reader's
  // message, so later cases go unchecked until it passes.
  for (const auto& c : cases) {
    auto got = read(c.groups);
    ASSERT_TRUE(got.has_value()) << c.groups << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.groups;
  }
}

TEST(VegetationInstances, Refused) {
  struct Case {
    std::string_view groups;
    std::string_view message;
  };
  // The refusals cover a non-sequence top level, non-group elements, arrays that are too short or
  // too long, wrong element types, missing object members, and which error wins when several
  // apply.
  const Case cases[] = {
      {R"({"template":"oak"})", "invalid type: map, expected a sequence"},
      {R"("groups")", "invalid type: string \"groups\", expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected struct VegetationInstanceGroup"},
      {R"(["oak"])", "invalid type: string \"oak\", expected struct VegetationInstanceGroup"},
      {"[[]]", "invalid length 0, expected struct VegetationInstanceGroup with 3 elements"},
      {R"([["oak",["a"]]])", "invalid length 2, expected struct VegetationInstanceGroup with 3 elements"},
      {R"([["oak",["a"],"B","extra"]])", "invalid length 4, expected fewer elements in array"},
      // element types are checked before the length is judged
      {R"([[1,["a"]]])", "invalid type: integer `1`, expected a string"},
      {R"([["oak",["a"],7,"extra"]])", "invalid type: integer `7`, expected a string"},
      {R"([{"template":"oak","ids":[1],"instances_bin":""}])", "invalid type: integer `1`, expected a string"},
      {R"([{"template":"oak","ids":"a","instances_bin":""}])", "invalid type: string \"a\", expected a sequence"},
      {R"([{"template":true,"ids":[],"instances_bin":""}])", "invalid type: boolean `true`, expected a string"},
      {R"([{"template":"oak","ids":[],"instances_bin":1.5}])",
       "invalid type: floating point `1.5`, expected a string"},
      {R"([{"instances_bin":""}])", "missing field `template`"},
      {R"([{"template":"oak","instances_bin":""}])", "missing field `ids`"},
      {R"([{"template":"oak","ids":[]}])", "missing field `instances_bin`"},
      // types are checked as members are met, before anything is found missing
      {R"([{"instances_bin":3}])", "invalid type: integer `3`, expected a string"},
      // the first failing group ends the reading
      {R"([["a",[],""],{"ids":[]},[1]])", "missing field `template`"},
  };
  // A refusal must also leave the error's line at 0, which the accepted path never inspects.
  for (const auto& c : cases) {
    auto got = read(c.groups);
    ASSERT_FALSE(got.has_value()) << c.groups;
    EXPECT_EQ(got.error().message(), c.message) << c.groups;
    EXPECT_EQ(got.error().line, 0u);
  }
}

}  // namespace
