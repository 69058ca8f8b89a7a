/*
 * Checks how a facade capture document is read: the refusal text for each malformed shape, that
 * members may come in any order with the last repeat winning, and that a null ground or an absent
 * alignment reads as empty. Errors inside a mesh, and those from document_error, use the JSON
 * reader's own wording. The ground member is kept as its source text, and a final test bounds the
 * cost of many repeated ground members.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "ql_simprep/surface_capture/surface_capture.hpp"
#include "ql_simprep/surface_capture_read/surface_capture_read.hpp"

namespace {

// CPU time of this thread: a loaded machine delays the test but does not inflate it.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

using ql_simprep::surface_capture::BorrowedDocuments;
using ql_simprep::surface_capture_read::document_error;
using ql_simprep::surface_capture_read::read_capture;
using ql_simprep::surface_capture_read::read_capture_bytes;

constexpr const char* kMesh = R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]})";

std::string doc(const std::string& members) { return "{" + members + "}"; }

struct Refused {
  std::string document;
  std::string message;
};

// Each document must be refused with exactly this text. The version must be the integer 1: 2, 1.0,
// "1", null, -1 and absence all give one message, and a ground member must be present and be an
// object or null.
TEST(CaptureRead, RefusalTable) {
  // g is a geometries member holding one mesh, b. In the trailing case the space falls at column
  // length + 1 and the x at length + 2; in the out-of-range cases the length minus one drops the
  // closing brace, so the column is that of the last character of 1e400.
  const std::string g = std::string(R"("geometries":{"b":)") + kMesh + "}";
  const std::vector<Refused> cases = {
      {"not json", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {doc(R"("v":1,)" + g + R"(,"ground-geometry":null)") + " x", "trailing characters at line 1 column " +
                                                                        std::to_string(doc(R"("v":1,)" + g + R"(,"ground-geometry":null)").size() + 2)},
      {doc(R"("v":2,)" + g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {doc(R"("v":1.0,)" + g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {doc(R"("v":"1",)" + g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {doc(R"("v":null,)" + g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {doc(R"("v":-1,)" + g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {doc(g + R"(,"ground-geometry":null)"), "unsupported facade capture version"},
      {R"([1,2,{"v":1}])", "facade capture must be a JSON object"},
      {doc(R"("v":1,"geometries":[],"ground-geometry":null)"), "facade capture geometries must be an object"},
      {doc(R"("v":1,"ground-geometry":null)"), "facade capture geometries must be an object"},
      {doc(R"("v":1,)" + g + R"(,"ground-geometry":"x")"), "facade capture ground-geometry must be an object or null"},
      {doc(R"("v":1,)" + g), "facade capture ground-geometry must be an object or null"},
      {doc(R"("v":1,)" + g + R"(,"ground-geometry":[])"), "facade capture ground-geometry must be an object or null"},
      // A repeated ground whose first value does not parse (its number is out of range): the
      // document as a whole is not valid JSON, and the reader's text says where.
      {doc(R"("v":1,)" + g + R"(,"ground-geometry":{"a":1e400},"ground-geometry":null)"),
       "number out of range at line 1 column " + std::to_string(doc(R"("v":1,)" + g + R"(,"ground-geometry":{"a":1e400)").size() - 1)},
      // A failed check with a ground text that does not parse: the reader's text instead.
      {doc(R"("v":2,)" + g + R"(,"ground-geometry":{"a":1e400})"),
       "number out of range at line 1 column " + std::to_string(doc(R"("v":2,)" + g + R"(,"ground-geometry":{"a":1e400)").size() - 1)},
  };
  for (const auto& c : cases) {
    auto got = read_capture_bytes(c.document);
    ASSERT_FALSE(got) << c.document;
    EXPECT_EQ(got.error(), c.message) << c.document;
  }
}

// Member order does not matter and unknown members are ignored; for a repeated member the last
// value counts, so geometries holds b1 and b2, v is 1 and the ground is the second object. A
// geometry value of 5 for b2 still passes this read.
TEST(CaptureRead, MembersInAnyOrderAndLastValueCounts) {
  const std::string text = std::string(R"({"terrain-alignment":"as-is","ground-geometry":{"t":{}},"extra":[1,{"a":null}],)") +
                           R"("geometries":{"old":)" + kMesh + R"(},"geometries":{"b1":)" + kMesh + R"(,"b2":5},)" +
                           R"("v":7,"v":1,"ground-geometry":  {"t" : {"coordinates":[]}} })";
  auto got = read_capture_bytes(text);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->geometries.size(), 2u);
  EXPECT_EQ(got->geometries[0].first, "b1");
  EXPECT_EQ(got->geometries[1].first, "b2");
  ASSERT_TRUE(got->ground);
  EXPECT_EQ(*got->ground, R"({"t" : {"coordinates":[]}})");  // the source text as it stands
  ASSERT_TRUE(got->terrain_alignment);
  EXPECT_EQ(got->terrain_alignment->as_string(), "as-is");
}

// A null ground and an absent terrain-alignment both read as empty optionals.
TEST(CaptureRead, NullGroundAndAbsentAlignment) {
  const std::string text = std::string(R"({"v":1,"geometries":{},"ground-geometry":null})");
  auto got = read_capture_bytes(text);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->geometries.empty());
  EXPECT_FALSE(got->ground);
  EXPECT_FALSE(got->terrain_alignment);
}

// 1e400 is beyond double range, so the reader fails at that number, and document_error on the same
// text gives the identical message.
TEST(CaptureRead, MeshStreamFaultIsTheStreamsOwnText) {
  const std::string text = R"({"v":1,"geometries":{"b":{"coordinates":[1e400]}},"ground-geometry":null})";
  auto got = read_capture_bytes(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "number out of range at line 1 column 46");
  EXPECT_EQ(document_error(text), got.error());  // the one reader words it alike
}

// For text that parses, document_error falls back to a fixed sentence about the ground; for text
// that does not, it gives the reader's position.
TEST(CaptureRead, DocumentErrorTexts) {
  EXPECT_EQ(document_error("{\"a\":1}"), "facade capture ground-geometry is not valid JSON");
  EXPECT_EQ(document_error("{\"a\":}"), "expected value at line 1 column 6");
}

// BorrowedDocuments exposes the given strings by index; read_capture reads one of them, and an
// index past the end throws std::out_of_range.
TEST(CaptureRead, ReadsThroughTheDocumentList) {
  const std::vector<std::string_view> docs = {"[]", R"({"v":1,"geometries":{},"ground-geometry":null})"};
  BorrowedDocuments list(docs);
  EXPECT_EQ(read_capture(list, 0).error(), "facade capture must be a JSON object");
  EXPECT_TRUE(read_capture(list, 1));
  EXPECT_THROW((void)list.document(2), std::out_of_range);
}

TEST(CaptureRead, ManyRepeatedGroundsReadInLinearTime) {
  // 2 000 repeats of a small ground object, then a hundred times as many: linear work grows
  // about a hundredfold, quadratic work ten-thousandfold. The bound of 1000x leaves a busy
  // machine's page faults and scheduling a tenfold margin either way.
  auto build = [](int n) {
    std::string text = R"({"v":1,"geometries":{},)";
    for (int i = 0; i < n; ++i) text += R"("ground-geometry":{"t":{"coordinates":[0,0,0],"indices":[]}},)";
    text += R"("ground-geometry":null})";
    return text;
  };
  auto time = [](const std::string& text) {
    const double start = thread_seconds();
    auto got = read_capture_bytes(text);
    EXPECT_TRUE(got);
    return thread_seconds() - start;
  };
  const std::string small = build(2000), large = build(200000);
  // Taking the minimum of several runs trims scheduling noise, and adding 0.1 ms to the small time
  // keeps a near-zero measurement from making the bound unreachable.
  const double t_small = std::min({time(small), time(small), time(small)}) + 1e-4;
  const double t_large = std::min({time(large), time(large)});
  EXPECT_LT(t_large, 1000 * t_small);
}

}  // namespace
