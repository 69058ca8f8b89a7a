/*
 * Tests the canonical JSON writer for metadata, which renders an object with keys sorted by their
 * UTF-8 bytes, integers and floats written distinctly and strings escaped, holding the result to a
 * byte limit and a nesting limit. Each failure comes back as a message behind a fixed prefix, and
 * meta and err fold a result and a failure into one string so that a table can check either kind
 * with one equality. canonical_value is tested with its integral switch and its fixed depth of 32,
 * and BoundedBuffer is tested on its own. canonical_metadata_text reads text without building a
 * tree and must give the same bytes or the same message as parsing to a tree first. The artifact
 * digest is checked as lowercase hex SHA-256.
 */
#include "ql_geo/binary_frame/canonical/canonical.hpp"

#include <gtest/gtest.h>

#include "json_values.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/artifact_digest.hpp"

namespace {

using namespace json_values;

using namespace ql_geo::binary_frame::canonical;
using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;
using ql_geo::binary_frame::artifact_digest;


constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
// Every metadata fault message checked here starts with this text, followed by the fault's own
// words.
const std::string kPrefix = "metadata must be a strict JSON object: ";

// A 1 MiB limit and depth 16 are loose enough for most rows. A failure becomes "ERR " plus its
// message, so an expected success and an expected failure compare the same way.
std::string meta(const Value& v, std::uint32_t max_bytes = 1 << 20, std::uint16_t max_depth = 16) {
  auto r = canonical_metadata(v, max_bytes, max_depth);
  return r ? *r : "ERR " + r.error().message();
}

std::string err(const std::string& fault) { return "ERR " + kPrefix + fault; }

TEST(CanonicalMetadata, KeysByUtf8BytesAndNumberKinds) {
  // {"b": 1, "a": 1e2, "B": -0}
  EXPECT_EQ(meta(obj({{"b", u(1)}, {"a", f(100.0)}, {"B", f(-0.0)}}), 64, 4), R"({"B":-0.0,"a":100.0,"b":1})");
  // Raw byte order puts a before ab before z, and then C3 A9 before EE 80 80 before F0 9F 98 80,
  // so a multibyte key always follows every ASCII key.
  EXPECT_EQ(meta(obj({{"ab", u(1)}, {"a", u(2)}, {"\xC3\xA9", u(3)}, {"z", u(4)}, {"\xEE\x80\x80", u(5)},
                      {"\xF0\x9F\x98\x80", u(6)}})),
            "{\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":3,\"\xEE\x80\x80\":5,\"\xF0\x9F\x98\x80\":6}");
  // The float 1.0 keeps its ".0" while the unsigned 1 does not, and 2.5e-7 takes exponent form
  // with no plus sign.
  EXPECT_EQ(meta(obj({{"x", f(1.0)}, {"y", u(1)}, {"z", i(-7)}, {"w", f(2.5e-7)}})),
            R"({"w":2.5e-7,"x":1.0,"y":1,"z":-7})");
  // The largest unsigned and the smallest signed 64-bit values are written exactly, with no loss
  // through a double.
  EXPECT_EQ(meta(obj({{"n", Value(nullptr)}, {"t", Value(true)}, {"f", Value(false)},
                      {"big", u(18446744073709551615ull)}, {"neg", i(std::numeric_limits<std::int64_t>::min())}})),
            R"({"big":18446744073709551615,"f":false,"n":null,"neg":-9223372036854775808,"t":true})");
  // Nested objects sort too; arrays keep their order.
  EXPECT_EQ(meta(obj({{"o", obj({{"d", arr({u(3), u(1)})}, {"c", obj({})}})}})), R"({"o":{"c":{},"d":[3,1]}})");
}

TEST(CanonicalMetadata, StringEscapes) {
  EXPECT_EQ(meta(obj({{"k\"\\", s("a\n\x01\xC3\xA9\x7F/\t")}})), "{\"k\\\"\\\\\":\"a\\n\\u0001\xC3\xA9\x7F/\\t\"}");
}

TEST(CanonicalMetadata, FaultTable) {
  struct Row {
    Value v;
    std::uint32_t max_bytes;
    std::uint16_t max_depth;
    std::string want;
  };
  // Read together, these rows show that the empty object fits two bytes at depth 0, {"a":1} is
  // refused at depth 1, {"a":[]} passes at depth 2 and {"a":[1]} needs depth 3. So each value held
  // inside a container counts as a level, and an empty container adds none for its contents.
  const Row rows[] = {
      {obj({}), 2, 0, "{}"},
      {obj({}), 1, 0, err("metadata byte limit exceeded")},
      {obj({}), 2, 1, "{}"},
      {obj({{"a", u(1)}}), 64, 1, err("metadata nesting limit exceeded")},
      {obj({{"a", u(1)}}), 64, 0, err("metadata nesting limit exceeded")},
      {obj({{"a", arr({})}}), 64, 2, R"({"a":[]})"},
      {obj({{"a", arr({u(1)})}}), 64, 2, err("metadata nesting limit exceeded")},
      {obj({{"a", arr({u(1)})}}), 64, 3, R"({"a":[1]})"},
      // 7 / 4 = 1 member allowed: refused before any byte, so not a byte-limit fault.
      {obj({{"a", u(1)}, {"b", u(2)}}), 7, 4, err("metadata key count exceeds byte limit")},
      {obj({{"a", u(1)}}), 7, 4, "{\"a\":1}"},
      {obj({{"a", u(1)}}), 6, 4, err("metadata byte limit exceeded")},
      {obj({{"a", f(kNotANumber)}}), 64, 4, err("nonfinite metadata float")},
      {obj({{"a", arr({f(-kInfinity)})}}), 64, 4, err("nonfinite metadata float")},
      // The first failing step decides: the limit is passed before the infinity is reached.
      {obj({{"a", s("xxxxxxxxxx")}, {"b", f(kInfinity)}}), 12, 4, err("metadata byte limit exceeded")},
      {arr({}), 64, 4, err("metadata must be an object")},
      {u(1), 64, 4, err("metadata must be an object")},
  };
  // The expected text doubles as the failure label.
  for (const Row& r : rows) EXPECT_EQ(meta(r.v, r.max_bytes, r.max_depth), r.want) << r.want;
}

TEST(CanonicalMetadata, ExactLimitIsAllowed) {
  Value v = obj({{"key", s("value")}, {"n", f(0.5)}});
  // This text is 23 bytes long: a limit of 23 passes and a limit of 22 is refused.
  const std::string text = R"({"key":"value","n":0.5})";
  EXPECT_EQ(meta(v, static_cast<std::uint32_t>(text.size()), 4), text);
  EXPECT_EQ(meta(v, static_cast<std::uint32_t>(text.size() - 1), 4), err("metadata byte limit exceeded"));
}

TEST(CanonicalValue, IntegralFloats) {
  struct Row {
    Value v;
    bool integral;
    std::string want;
  };
  // With integral set, whole floats up to 2^53 - 1 lose their fraction and -0.0 becomes 0, while
  // 2^53 keeps ".0". Without it, every float keeps its kind, and 1e16 takes exponent form. A
  // nonfinite value gives the bare fault text with no prefix.
  const Row rows[] = {
      {f(2.0), true, "2"},
      {f(-0.0), true, "0"},
      {f(9007199254740991.0), true, "9007199254740991"},
      {f(-9007199254740991.0), true, "-9007199254740991"},
      {f(9007199254740992.0), true, "9007199254740992.0"},
      {f(2.5), true, "2.5"},
      {f(2.0), false, "2.0"},
      {f(-0.0), false, "-0.0"},
      {f(1e16), false, "1e+16"},
      {f(kInfinity), true, "nonfinite metadata float"},
      {f(kNotANumber), true, "nonfinite metadata float"},
      {s("top"), false, "\"top\""},
      {arr({f(1.0), obj({{"b", u(1)}, {"a", u(2)}})}), true, R"([1,{"a":2,"b":1}])"},
  };
  for (const Row& r : rows) {
    auto out = canonical_value(r.v, r.integral);
    // canonical_value's error is a plain string, so it is compared directly with the expected
    // text.
    EXPECT_EQ(out ? *out : out.error(), r.want);
  }
}

TEST(CanonicalValue, DepthLimitIs32) {
  // nest(n) builds n arrays, each holding the next, with the innermost one empty.
  auto nest = [](int levels) {
    Value v = arr({});
    for (int k = 1; k < levels; ++k) v = arr({std::move(v)});
    return v;
  };
  // A depth of 32 passes and 33 is refused, whatever the caller wants, since this call takes no
  // depth argument.
  EXPECT_TRUE(canonical_value(nest(32), false).has_value());
  EXPECT_EQ(canonical_value(nest(33), false).error(), "metadata nesting limit exceeded");
}

TEST(CanonicalMetadata, BoundedBuffer) {
  // The buffer holds at most five bytes.
  BoundedBuffer b(5);
  EXPECT_TRUE(b.append("abc"));
  // Adding three bytes to three already held would make six, which is over five, so the whole
  // append is refused.
  EXPECT_EQ(b.append("def").error(), Fault::ByteLimit);
  EXPECT_EQ(b.view(), "abc");  // a refused append leaves no bytes behind
  // Adding two bytes fills the buffer to exactly five, and that is allowed.
  EXPECT_TRUE(b.append("de"));
  EXPECT_TRUE(b.append(""));  // empty appends succeed even at the limit
  EXPECT_EQ(b.take(), "abcde");
}

// The text route (no value tree) against the tree route: the same bytes or the same fault
// text, for documents that exercise duplicates, escapes, nesting and every fault kind.
std::string by_tree(std::string_view text, std::uint32_t max_bytes, std::uint16_t max_depth) {
  auto v = ql_base::json::parse(text);
  // A reading failure becomes the reader's own message, so the text route must report reading
  // faults in the same words.
  if (!v) return "ERR " + v.error().message();
  return meta(*v, max_bytes, max_depth);
}

std::string by_text(std::string_view text, std::uint32_t max_bytes, std::uint16_t max_depth) {
  auto r = canonical_metadata_text(text, max_bytes, max_depth);
  // On success the result offers a view of the bytes. The error is a variant of fault kinds, each
  // with its own message(), so it is visited to get the text.
  if (r) return std::string(r->view());
  return "ERR " + std::visit([](const auto& e) { return e.message(); }, r.error());
}

TEST(CanonicalMetadataText, MatchesTheTreeRoute) {
  std::string many_dups = "{";
  // Three hundred members share seven keys, and the last one nests a repeated b whose later value
  // is an object that must also be sorted.
  for (int k = 0; k < 300; ++k) many_dups += "\"k" + std::to_string(k % 7) + "\":" + std::to_string(k) + ",";
  many_dups += "\"z\":[{\"b\":1,\"a\":2,\"b\":{\"y\":1,\"x\":[]}}]}";
  std::string deep;
  // 120 object-and-array pairs make 240 levels, beyond every depth limit in the table except
  // 65535.
  for (int k = 0; k < 120; ++k) deep += "{\"a\":[";
  deep += "1";
  for (int k = 0; k < 120; ++k) deep += "]}";
  std::string wide = "{";
  // Seventy thousand keys in descending order, ending with m0, so sorting must reorder nearly all
  // of them.
  for (int k = 70000; k > 0; --k) wide += "\"m" + std::to_string(k) + "\":" + std::to_string(k % 3) + ",";
  wide += "\"m0\":0}";
  const std::string texts[] = {
      "{}",
      " { \"b\" : 1 , \"a\" : 1e2 , \"B\" : -0 } ",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1}, "a": [1, 2], "a": "last"})",
      R"({"a\u0062": 1, "ab": 2, "\u00e9": "\u00e9\n", "\ud83d\ude00": [true, false, null]})",
      R"({"s": "line\nctl\u0001 é / \u007f", "e": "", "": ""})",
      R"({"n": [0, -0, 1.0, -1.5e-7, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1e308]})",
      R"({"deep": {"er": {"est": [[[{"z": 1, "y": [2]}]]]}}})",
      R"({"a": "xxxxxxxxxx", "b": {"c": [1, 2, 3]}})",
      "[]",
      "1",
      "\"top\"",
      "[1,]",
      R"({"a": 1e400})",
      R"({"a": 1} x)",
      R"({"a" 1})",
      R"({"a": [1, 2)",
      R"({"b": {"c": 1}, "a": "\x"})",
      "{\"a\": \"\x01\"}",
      many_dups,
      deep,
      wide,
  };
  // The limits run from generous to zero depth and two bytes; 4000000000 and 65535 sit near the
  // top of their integer types.
  const std::pair<std::uint32_t, std::uint16_t> limits[] = {
      {1u << 20, 16}, {1u << 20, 200}, {1u << 20, 2}, {1u << 20, 1}, {1u << 20, 0}, {12, 4}, {7, 4}, {2, 0},
      {40, 8},        {4000000000u, 65535}};
  // Every text is tried under every limit pair: 22 texts times 10 pairs.
  for (const std::string& t : texts)
    for (auto [bytes, depth] : limits)
      EXPECT_EQ(by_text(t, bytes, depth), by_tree(t, bytes, depth)) << t.substr(0, 80) << " " << bytes << " " << depth;
}

TEST(CanonicalMetadataText, ScratchKeptBetweenCallsDoesNotLeakIntoResults) {
  // A long document, then a short one on the same thread: nothing of the first shows.
  std::string big = "{\"a\":[";
  // Two hundred thousand escaped strings make a first result several megabytes long; the short
  // second call that follows must show none of its bytes.
  for (int k = 0; k < 200000; ++k) big += "\"s\\u00e9" + std::to_string(k) + "\",";
  big += "0]}";
  auto first = canonical_metadata_text(big, 4000000000u, 8);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(first->view()), by_tree(big, 4000000000u, 8));
  auto second = canonical_metadata_text(R"({"b": "\u00e9", "a": 1})", 64, 4);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->view(), "{\"a\":1,\"b\":\"\xC3\xA9\"}");
}

TEST(ArtifactDigest, Sha256Hex) {
  // Empty input is hashed too, not refused.
  EXPECT_EQ(artifact_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(artifact_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
