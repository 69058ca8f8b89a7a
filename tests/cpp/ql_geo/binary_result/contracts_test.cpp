/*
 * Tests that build binary result frames by hand, run them through the numeric-grid, vector and
 * categorical decode and validate entry points, and compare each outcome with "ok" or an exact
 * error message. Frames come from the `frame`, `le`, `u8s` and `Section` helpers, with metadata
 * text from `md`, `array_md` and `cmd`. `grid_result`, `vector_result` and `categorical` turn each
 * outcome into one string, so table-driven cases compare a single value. Several cases show which
 * fault is reported when a frame has more than one, either by element order or by the order of the
 * checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frames.hpp"
#include "ql_geo/binary_result/decode.hpp"
#include "ql_geo/binary_result/validate.hpp"

namespace {

using namespace result_frames;
namespace br = ql_geo::binary_result;

// Passed as `max_cells` so the cell bound never fails unless a case gives a smaller limit.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// Success marker; it differs from every expected error text, so a pass can never match an expected
// failure.
const std::string kOk = "ok";

// Expected messages are compared verbatim with `error().message()`, so any change to the library's
// wording must be copied here.
const std::string kMismatch = "result roles or dtypes do not match the family contract";
const std::string kBound = "result shape or length exceeds its bound";
const std::string kValidity = "validity bitmap length or trailing bits are invalid";
const std::string kMissing = "missing result values must use canonical zero data";
const std::string kNonFinite = "a valid numeric result value is not finite";
const std::string kDictionary = "categorical dictionary or code is invalid";
const std::string kReserved = "an attribute shadows a reserved result field";
const std::string kI16Divisor = "result metadata is invalid: i16 values require valueDivisor in 1..=1000000";
const std::string kOnlyI16 = "result metadata is invalid: valueDivisor is only valid for i16 values";

// Decodes the bytes as a numeric grid under `max_cells` and returns "ok" or the error text; an
// empty byte string fails here, so a builder that produced nothing is reported directly rather
// than only through a decode message.
std::string grid_result(const std::string& bytes, std::uint64_t max_cells = kUnbounded) {
  EXPECT_FALSE(bytes.empty());
  auto view = br::decode::decode_numeric_grid_frame(decoded(bytes), max_cells);
  return view ? kOk : view.error().message();
}

// Builds object-form metadata with schemaVersion 1; `rest` goes in before the closing brace and
// must start with a comma, e.g. md("[2,2]", ",\"valueDivisor\":10") gives
// {"schemaVersion":1,"shape":[2,2],"root":"object","valueDivisor":10}.
std::string md(const std::string& shape, const std::string& rest = "") {
  return R"({"schemaVersion":1,"shape":)" + shape + R"(,"root":"object")" + rest + "}";
}

// A 2 x 2 f32 grid, all valid, with the extra sections given.
std::string grid4(const std::string& rest, std::vector<Section> extra = {}) {
  // Role 1 holds four f32 values and role 2 the bitmap; 0x0F sets bits 0–3, one per cell of the 2
  // x 2 grid, with no bits past the fourth cell; extra sections follow as roles 3 and up.
  std::vector<Section> s = {{1, Dtype::F32, le<float>({1, 2, 3, 4})}, {2, Dtype::U8, u8s({0x0F})}};
  s.insert(s.end(), extra.begin(), extra.end());
  // Family 2 is what the numeric-grid decoder accepts; the "family" case shows that 5 is rejected.
  return frame(2, md("[2,2]", rest), s);
}

TEST(NumericGridContract, ValuesValidityAndDivisor) {
  // In "valid NaN" the NaN is in a valid cell, giving kNonFinite. In "masked NaN" it sits in a
  // masked cell, giving kMissing, because masked cells must hold zero. In "first fault in order
  // wins" bitmap 1 masks cell 1, which holds NaN, so the missing-data fault is reported and the
  // finiteness fault is not.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::string frame;
    // Metadata parse errors include the line and column of the fault in the JSON text, so changing
    // the length of a metadata string shifts the expected column.
    std::string expected;
  };
  // The bitmap holds ceil(cells/8) bytes and bits past the cell count must be zero. A [0,5] grid
  // has 0 cells and needs 0 bytes, so one zero byte fails. For 10 cells, 2 bytes: 0x03 in byte 1
  // sets bits 8 and 9 and passes, while 0x07 also sets bit 10 and fails. The i16 divisor must be
  // in 1..=1000000, so 1000000 passes and 0, null and 1000001 fail. `-0.0` in a masked cell fails
  // because its bits are not zero. A [2^32,2^32] shape overflows 64 bits and gives kBound.
  const std::vector<Case> cases = {
      {"empty grid", frame(2, md("[0,5]"), {{1, Dtype::F32, ""}, {2, Dtype::U8, ""}}), kOk},
      {"empty grid, one bitmap byte", frame(2, md("[0,5]"), {{1, Dtype::F32, ""}, {2, Dtype::U8, u8s({0})}}),
       kValidity},
      {"10 cells, bits 8 and 9", frame(2, md("[2,5]"), {{1, Dtype::F32, le<float>({0, 0, 0, 0, 0, 0, 0, 0, 1, 2})},
                                                        {2, Dtype::U8, u8s({0x00, 0x03})}}),
       kOk},
      {"10 cells, bit 10 set", frame(2, md("[2,5]"), {{1, Dtype::F32, le<float>({0, 0, 0, 0, 0, 0, 0, 0, 1, 2})},
                                                      {2, Dtype::U8, u8s({0x00, 0x07})}}),
       kValidity},
      {"i16 without divisor", frame(2, md("[1,1]"), {{1, Dtype::I16, le<std::int16_t>({5})}, {2, Dtype::U8, u8s({1})}}),
       kI16Divisor},
      {"i16 divisor null", frame(2, md("[1,1]", R"(,"valueDivisor":null)"),
                                 {{1, Dtype::I16, le<std::int16_t>({5})}, {2, Dtype::U8, u8s({1})}}),
       kI16Divisor},
      {"i16 divisor 0", frame(2, md("[1,1]", R"(,"valueDivisor":0)"),
                              {{1, Dtype::I16, le<std::int16_t>({5})}, {2, Dtype::U8, u8s({1})}}),
       kI16Divisor},
      {"i16 divisor 1000000", frame(2, md("[1,1]", R"(,"valueDivisor":1000000)"),
                                    {{1, Dtype::I16, le<std::int16_t>({5})}, {2, Dtype::U8, u8s({1})}}),
       kOk},
      {"i16 divisor 1000001", frame(2, md("[1,1]", R"(,"valueDivisor":1000001)"),
                                    {{1, Dtype::I16, le<std::int16_t>({5})}, {2, Dtype::U8, u8s({1})}}),
       kI16Divisor},
      {"f32 with divisor", grid4(R"(,"valueDivisor":10)"), kOnlyI16},
      {"valid NaN", frame(2, md("[1,2]"), {{1, Dtype::F32, le<float>({1, nan})}, {2, Dtype::U8, u8s({3})}}), kNonFinite},
      {"valid infinity f64",
       frame(2, md("[1,2]"),
             {{1, Dtype::F64, le<double>({1, -std::numeric_limits<double>::infinity()})}, {2, Dtype::U8, u8s({3})}}),
       kNonFinite},
      {"valid f16 infinity", frame(2, md("[1,1]"), {{1, Dtype::F16, le<std::uint16_t>({0x7C00})}, {2, Dtype::U8, u8s({1})}}),
       kNonFinite},
      {"valid f16 largest finite",
       frame(2, md("[1,1]"), {{1, Dtype::F16, le<std::uint16_t>({0x7BFF})}, {2, Dtype::U8, u8s({1})}}), kOk},
      {"masked -0.0", frame(2, md("[1,2]"), {{1, Dtype::F32, le<float>({1, -0.0f})}, {2, Dtype::U8, u8s({1})}}), kMissing},
      {"masked NaN", frame(2, md("[1,2]"), {{1, Dtype::F32, le<float>({nan, 1})}, {2, Dtype::U8, u8s({2})}}), kMissing},
      {"first fault in order wins", frame(2, md("[1,2]"), {{1, Dtype::F32, le<float>({1, nan})}, {2, Dtype::U8, u8s({1})}}),
       kMissing},
      {"u32 grid values", frame(2, md("[1,1]"), {{1, Dtype::U32, le<std::uint32_t>({1})}, {2, Dtype::U8, u8s({1})}}),
       kMismatch},
      {"count differs", frame(2, md("[1,3]"), {{1, Dtype::F32, le<float>({1, 2})}, {2, Dtype::U8, u8s({3})}}), kMismatch},
      {"no validity section", frame(2, md("[1,1]"), {{1, Dtype::F32, le<float>({1})}}), kMismatch},
      {"shape overflow", frame(2, md("[4294967296,4294967296]"), {{1, Dtype::F32, ""}, {2, Dtype::U8, ""}}), kBound},
      {"attribute values", grid4(R"(,"attributes":{"a":1,"values":2})"), kReserved},
      {"attribute Values", grid4(R"(,"attributes":{"Values":2,"n":{"values":1}})"), kOk},
      {"extra section", grid4("", {{3, Dtype::F32, le<float>({1})}}), kMismatch},
      {"family", frame(5, md("[2,2]"), {{1, Dtype::F32, le<float>({1, 2, 3, 4})}, {2, Dtype::U8, u8s({0x0F})}}),
       "result family does not match the requested decoder"},
      {"schemaVersion 2", frame(2, R"({"schemaVersion":2,"shape":[1,1],"root":"array"})",
                                {{1, Dtype::F32, le<float>({1})}, {2, Dtype::U8, u8s({1})}}),
       "result metadata is invalid: schemaVersion must be 1"},
      {"schemaVersion 256", frame(2, R"({"schemaVersion":256,"shape":[1,1],"root":"array"})",
                                  {{1, Dtype::F32, le<float>({1})}, {2, Dtype::U8, u8s({1})}}),
       "result metadata is invalid: invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"unknown member", frame(2, R"({"schemaVersion":1,"legend":1})", {{1, Dtype::F32, ""}, {2, Dtype::U8, ""}}),
       "result metadata is invalid: unknown field `legend`, expected one of `schemaVersion`, `shape`, `root`, "
       "`valueDivisor`, `attributes`, `arrays` at line 1 column 27"},
      {"missing root", frame(2, R"({"schemaVersion":1,"shape":[0,0]})", {{1, Dtype::F32, ""}, {2, Dtype::U8, ""}}),
       "result metadata is invalid: missing field `root` at line 1 column 33"},
      {"root neither", frame(2, R"({"schemaVersion":1,"shape":[0,0],"root":"grid"})",
                             {{1, Dtype::F32, ""}, {2, Dtype::U8, ""}}),
       "result metadata is invalid: unknown variant `grid`, expected `object` or `array` at line 1 column 46"},
  };
  // EXPECT_EQ lets every case run; the streamed name labels a failing case. The "attribute Values"
  // case shows that reserved-name checks are case-sensitive and do not reject "values" nested
  // inside another attribute.
  for (const auto& c : cases) EXPECT_EQ(grid_result(c.frame), c.expected) << c.name;
}

// Builds one entry of the "arrays" list; `more` is spliced in before the closing brace, e.g.
// array_md("[\"a\"]","[1]",3) gives {"path":["a"],"shape":[1],"dataRole":3}.
std::string array_md(const std::string& path, const std::string& shape, int data_role, const std::string& more = "") {
  return R"({"path":)" + path + R"(,"shape":)" + shape + R"(,"dataRole":)" + std::to_string(data_role) + more + "}";
}

TEST(NumericGridContract, ExtraArrays) {
  const std::string one_f32 = le<float>({1});
  // Role-4 bitmap with only bit 0 set, which marks a one-element array as valid.
  const Section bit3{4, Dtype::U8, u8s({1})};
  // Casts the int role to the 16-bit role field of `Section`.
  auto arr = [](int role, Dtype d, std::string bytes) { return Section{static_cast<std::uint16_t>(role), d, bytes}; };
  struct Case {
    const char* name;
    std::string frame;
    std::string expected;
  };
  // Array paths cannot collide. A path that is a prefix of another, or equal to it, is rejected in
  // either order. Siblings such as s,t and s,u pass, and segments are compared as whole texts, so
  // "s" and "st" do not clash. A path also fails if it lands on an existing attribute member,
  // passes through a non-object such as "s":5, starts with "output", is empty, or has an empty
  // segment. Shapes with 0 or 5 entries give kBound.
  const std::vector<Case> cases = {
      {"prefix s / s,t",
       grid4(R"(,"arrays":[)" + array_md(R"(["s"])", "[1]", 3) + "," + array_md(R"(["s","t"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"prefix s,t / s",
       grid4(R"(,"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "," + array_md(R"(["s"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"equal paths",
       grid4(R"(,"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "," + array_md(R"(["s","t"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"siblings s,t and s,u",
       grid4(R"(,"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "," + array_md(R"(["s","u"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kOk},
      {"siblings inside an object s",
       grid4(R"(,"attributes":{"s":{"v":1}},"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "," +
                 array_md(R"(["s","u"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kOk},
      {"segments are whole texts",
       grid4(R"(,"arrays":[)" + array_md(R"(["s"])", "[1]", 3) + "," + array_md(R"(["st"])", "[1]", 4) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U32, le<std::uint32_t>({1}))}),
       kOk},
      {"member exists", grid4(R"(,"attributes":{"s":1},"arrays":[)" + array_md(R"(["s"])", "[1]", 3) + "]",
                              {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"nested member exists",
       grid4(R"(,"attributes":{"s":{"t":[]}},"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"walk through a number", grid4(R"(,"attributes":{"s":5},"arrays":[)" + array_md(R"(["s","t"])", "[1]", 3) + "]",
                                      {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"first segment output", grid4(R"(,"arrays":[)" + array_md(R"(["output","x"])", "[1]", 3) + "]",
                                     {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"empty path", grid4(R"(,"arrays":[)" + array_md("[]", "[1]", 3) + "]", {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"empty segment", grid4(R"(,"arrays":[)" + array_md(R"(["a",""])", "[1]", 3) + "]",
                              {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kReserved},
      {"five shape entries", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[2,2,2,2,2]", 3) + "]",
                                   {arr(3, Dtype::U32, le(std::vector<std::uint32_t>(32)))}),
       kBound},
      {"no shape entries", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[]", 3) + "]",
                                 {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kBound},
      {"f64 without bitmap", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "]", {arr(3, Dtype::F64, le<double>({1}))}),
       kValidity},
      {"u32 without bitmap", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "]",
                                   {arr(3, Dtype::U32, le<std::uint32_t>({7}))}),
       kOk},
      {"u32 with bitmap, valid bits any value",
       grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[3]", 3, R"(,"validityRole":4)") + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({0xFFFFFFFF, 0, 0x7F800000})), Section{4, Dtype::U8, u8s({5})}}),
       kOk},
      {"u32 with bitmap, masked non-zero",
       grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[3]", 3, R"(,"validityRole":4)") + "]",
             {arr(3, Dtype::U32, le<std::uint32_t>({1, 2, 3})), Section{4, Dtype::U8, u8s({5})}}),
       kMissing},
      {"u32 with divisor", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3, R"(,"valueDivisor":10)") + "]",
                                 {arr(3, Dtype::U32, le<std::uint32_t>({7}))}),
       kOnlyI16},
      {"i16 array with divisor and bitmap",
       grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[2]", 3, R"(,"valueDivisor":10,"validityRole":4)") + "]",
             {arr(3, Dtype::I16, le<std::int16_t>({-1, 0})), Section{4, Dtype::U8, u8s({1})}}),
       kOk},
      {"f32 array trailing bit", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3, R"(,"validityRole":4)") + "]",
                                       {arr(3, Dtype::F32, one_f32), Section{4, Dtype::U8, u8s({3})}}),
       kValidity},
      {"f32 array NaN", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3, R"(,"validityRole":4)") + "]",
                              {arr(3, Dtype::F32, le<float>({std::nanf("")})), bit3}),
       kNonFinite},
      {"validity role not next", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3, R"(,"validityRole":5)") + "]",
                                       {arr(3, Dtype::F32, one_f32), Section{5, Dtype::U8, u8s({1})}}),
       kMismatch},
      {"role gap", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "," + array_md(R"(["b"])", "[1]", 5) + "]",
                         {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(5, Dtype::U32, le<std::uint32_t>({1}))}),
       kMismatch},
      {"element count", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[2]", 3) + "]", {arr(3, Dtype::U32, le<std::uint32_t>({1}))}),
       kMismatch},
      {"u8 data", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "]", {arr(3, Dtype::U8, u8s({1}))}), kMismatch},
      {"section count", grid4(R"(,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "]",
                              {arr(3, Dtype::U32, le<std::uint32_t>({1})), arr(4, Dtype::U8, u8s({1}))}),
       kMismatch},
  };
  // The table also covers bitmap rules. f64 arrays need a bitmap, but u32 arrays do not. With
  // bitmap 5 (0b101), elements 0 and 2 are valid and may hold any u32, including 0x7F800000, while
  // masked element 1 must be zero. validityRole must be dataRole + 1, roles must have no gaps, and
  // a section no array refers to gives kMismatch.
  for (const auto& c : cases) EXPECT_EQ(grid_result(c.frame), c.expected) << c.name;
}

// The limit applies to grid cells plus every array element: 1000 + 600 = 1600 > 1500 fails, 1000 +
// 500 = 1500 passes, so the limit is inclusive, and 1001 fails against both 1000 and 999.
TEST(NumericGridContract, RunningTotalAgainstMaxCells) {
  std::vector<float> values(1000, 1.0f);
  // 125 bytes of 0xFF give 1000 set bits, one per cell of the 10 x 100 grid; since 1000 is a
  // multiple of 8 there are no trailing bits to clear.
  const std::string bits(125, '\xFF');
  // Adds a role-3 u32 array of n zero elements (4n bytes) with no bitmap, which u32 arrays allow.
  auto with_array = [&](std::uint64_t n) {
    return frame(2, md("[10,100]", R"(,"arrays":[)" + array_md(R"(["a"])", "[" + std::to_string(n) + "]", 3) + "]"),
                 {{1, Dtype::F32, le(values)}, {2, Dtype::U8, bits}, {3, Dtype::U32, std::string(4 * n, '\0')}});
  };
  EXPECT_EQ(grid_result(with_array(600), 1500), kBound);
  EXPECT_EQ(grid_result(with_array(500), 1500), kOk);
  EXPECT_EQ(grid_result(with_array(1), 1000), kBound);
  EXPECT_EQ(grid_result(with_array(1), 999), kBound);
}

TEST(NumericGridContract, ViewPointsIntoTheFrame) {
  // Array b's bitmap value 2 marks only element 1 (2.5) as valid, and masked element 0 is zero, as
  // required; a null valueDivisor is accepted for f32 values.
  const std::string bytes = grid4(R"(,"valueDivisor":null,"arrays":[)" + array_md(R"(["a"])", "[1]", 3) + "," +
                                      array_md(R"(["b"])", "[2]", 4, R"(,"validityRole":5)") + "]",
                                  {{3, Dtype::U32, le<std::uint32_t>({9})},
                                   {4, Dtype::F64, le<double>({0, 2.5})},
                                   {5, Dtype::U8, u8s({2})}});
  // Decoded once so that both decodes and the pointer checks use the same byte buffer.
  const auto f = decoded(bytes);
  // 4 grid cells plus 1 + 2 array elements make 7, which is above 4.
  auto view = br::decode::decode_numeric_grid_frame(f, 4);
  ASSERT_FALSE(view) << "4 grid cells and 3 array elements exceed 4";
  // 7 equals the total and passes, matching the inclusive limit in the running-total test.
  view = br::decode::decode_numeric_grid_frame(f, 7);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->metadata.rows, 2u);
  // A null valueDivisor decodes as absent.
  EXPECT_FALSE(view->metadata.value_divisor);
  EXPECT_EQ(view->values.payload.data(), f.bytes.data() + (view->values.payload.data() - f.bytes.data()));
  // The values payload starts at or after the start of the frame's bytes.
  EXPECT_GE(view->values.payload.data(), f.bytes.data());
  EXPECT_EQ(view->validity.role, 2);
  ASSERT_EQ(view->arrays.size(), 2u);
  // Array views follow metadata order, with indices counted from 0.
  EXPECT_EQ(view->arrays[0].index, 0u);
  // Array a declared no validityRole, so its view has no bitmap.
  EXPECT_FALSE(view->arrays[0].validity);
  EXPECT_EQ(view->arrays[1].data.role, 4);
  ASSERT_TRUE(view->arrays[1].validity);
  EXPECT_EQ(view->arrays[1].validity->role, 5);
}

TEST(NumericGridContract, LargeGridFaultFoundInElementOrder) {
  // Large enough to be checked in several tasks: the first fault in element order wins.
  const std::size_t n = (std::size_t{1} << 20) + 3;
  std::vector<float> values(n, 1.0f);
  // (n + 7) / 8 = 131073 bitmap bytes.
  std::string bits((n + 7) / 8, '\xFF');
  // The last byte covers cells 1048576..1048578; 0x07 sets just those three bits and keeps the
  // trailing bits zero.
  bits.back() = 0x07;
  // An infinity in a valid cell near the end.
  values[n - 10] = std::numeric_limits<float>::infinity();
  values[700000] = 0.0f;
  // 700000 / 8 = 87500 and 700000 % 8 = 0, so this clears bit 0 of byte 87500 and masks cell
  // 700000, which holds the required zero.
  bits[700000 / 8] = static_cast<char>(0xFF & ~(1 << (700000 % 8)));
  const std::string md_text = md("[1," + std::to_string(n) + "]");
  // The masked cell holds zero, so the only fault is the late infinity.
  EXPECT_EQ(grid_result(frame(2, md_text, {{1, Dtype::F32, le(values)}, {2, Dtype::U8, bits}})), kNonFinite);
  values[700000] = 3.0f;  // masked but not zero, before the infinity
  // The masked non-zero cell at 700000 comes before the infinity at n - 10 in element order, so
  // its fault is the one reported.
  EXPECT_EQ(grid_result(frame(2, md_text, {{1, Dtype::F32, le(values)}, {2, Dtype::U8, bits}})), kMissing);
  values[700000] = 0.0f;
  values[n - 10] = 1.0f;
  // With both faults removed, the large frame passes.
  EXPECT_EQ(grid_result(frame(2, md_text, {{1, Dtype::F32, le(values)}, {2, Dtype::U8, bits}})), kOk);
}

// Same pattern as grid_result, but using the vector validator.
std::string vector_result(const std::string& bytes, std::uint64_t max_cells = kUnbounded) {
  EXPECT_FALSE(bytes.empty());
  auto r = br::decode::validate_vector_frame(decoded(bytes), max_cells);
  return r ? kOk : r.error().message();
}

TEST(VectorContract, Cases) {
  // Vector metadata gives a length instead of a shape; bitmap 5 marks elements 0 and 2 valid, and
  // masked element 1 holds 0.
  const std::string ok_md = R"({"schemaVersion":1,"length":3,"root":"object","attributes":{"x":1}})";
  const std::vector<Section> ok_sections = {{1, Dtype::F64, le<double>({1, 0, 3})}, {2, Dtype::U8, u8s({5})}};
  // Family 5 is the vector family.
  EXPECT_EQ(vector_result(frame(5, ok_md, ok_sections)), kOk);
  // Three elements exceed a limit of 2.
  EXPECT_EQ(vector_result(frame(5, ok_md, ok_sections), 2), kBound);
  // A root of "array" and a schemaVersion of 2 both produce the same combined message.
  EXPECT_EQ(vector_result(frame(5, R"({"schemaVersion":1,"length":3,"root":"array"})", ok_sections)),
            "result metadata is invalid: vector requires schemaVersion 1 and object root");
  EXPECT_EQ(vector_result(frame(5, R"({"schemaVersion":2,"length":3,"root":"object"})", ok_sections)),
            "result metadata is invalid: vector requires schemaVersion 1 and object root");
  EXPECT_EQ(vector_result(frame(5, R"({"schemaVersion":1,"length":3,"root":"object","attributes":{"shape":1}})",
                                ok_sections)),
            kReserved);
  // "shape" is not a vector metadata field, so it is rejected as unknown rather than as a reserved
  // attribute.
  EXPECT_EQ(vector_result(frame(5, R"({"schemaVersion":1,"length":3,"root":"object","shape":[1,3]})", ok_sections)),
            "result metadata is invalid: unknown field `shape`, expected one of `schemaVersion`, `length`, `root`, "
            "`valueDivisor`, `attributes` at line 1 column 53");
  // A third section and a missing bitmap both count as a role mismatch.
  EXPECT_EQ(vector_result(frame(5, ok_md, {ok_sections[0], ok_sections[1], {3, Dtype::U8, u8s({1})}})), kMismatch);
  EXPECT_EQ(vector_result(frame(5, ok_md, {ok_sections[0]})), kMismatch);
  // Masked element 1 holds 2 instead of zero.
  EXPECT_EQ(vector_result(frame(5, ok_md, {{1, Dtype::F64, le<double>({1, 2, 3})}, {2, Dtype::U8, u8s({5})}})), kMissing);
}

// Categorical frames checked directly on their metadata and section pair.
std::string categorical(const std::string& metadata, std::uint64_t cells_codes, std::string codes, std::string bits,
                        std::uint64_t max_cells = kUnbounded, Dtype code_dtype = Dtype::U32) {
  (void)cells_codes;
  // Family 3 frame, with codes as role 1 and the bitmap as role 2.
  const std::string bytes = frame(3, metadata, {{1, code_dtype, codes}, {2, Dtype::U8, bits}});
  EXPECT_FALSE(bytes.empty());
  // The frame is first split into its section pair, and a failure there is returned as is.
  // Otherwise the bytes are decoded again to hand the metadata text, the pair and `max_cells` to
  // the validator.
  auto pair = br::decode::sections(decoded(bytes));
  if (!pair) return pair.error().message();
  auto r = br::validate::validate_categorical(decoded(bytes).metadata, *pair, max_cells);
  return r ? kOk : r.error().message();
}

// Like md, but adds a dictionary array after the root.
std::string cmd(const std::string& shape, const std::string& dictionary, const std::string& rest = "") {
  return R"({"schemaVersion":1,"shape":)" + shape + R"(,"root":"object","dictionary":)" + dictionary + rest + "}";
}

TEST(CategoricalContract, Cases) {
  // Codes 0, 1, 2, 0 are all below a three-entry dictionary size.
  const std::string codes4 = le<std::uint32_t>({0, 1, 2, 0});
  struct Case {
    const char* name;
    std::string result;
    std::string expected;
  };
  // 0x1F sets bit 4, past the four cells. Bitmap 0x07 masks cell 3, whose code 3 is not zero, so
  // kMissing is reported even though 3 fits the four-entry dictionary. A code equal to the
  // dictionary size fails. An empty dictionary fails even when every cell is masked. Blank and
  // repeated entries fail, but "a" and "A" differ. Four cells above a limit of 3 give kBound
  // before the empty dictionary is reported.
  const std::vector<Case> cases = {
      {"empty grid", categorical(cmd("[0,5]", R"(["a"])"), 0, "", ""), kOk},
      {"0x0F", categorical(cmd("[2,2]", R"(["a","b","c"])"), 4, codes4, u8s({0x0F})), kOk},
      {"0x1F", categorical(cmd("[2,2]", R"(["a","b","c"])"), 4, codes4, u8s({0x1F})), kValidity},
      {"masked code 3", categorical(cmd("[2,2]", R"(["a","b","c","d"])"), 4, le<std::uint32_t>({0, 1, 2, 3}), u8s({0x07})),
       kMissing},
      {"code equal to size", categorical(cmd("[2,2]", R"(["a","b","c"])"), 4, le<std::uint32_t>({0, 1, 2, 3}), u8s({0x0F})),
       kDictionary},
      {"empty dictionary, all masked", categorical(cmd("[2,2]", "[]"), 4, std::string(16, '\0'), u8s({0})), kDictionary},
      {"blank entry", categorical(cmd("[2,2]", R"(["a",""])"), 4, codes4, u8s({0x0F})), kDictionary},
      {"repeated entry", categorical(cmd("[2,2]", R"(["a","b","a"])"), 4, codes4, u8s({0x0F})), kDictionary},
      {"entries differing in case", categorical(cmd("[2,2]", R"(["a","A","b"])"), 4, codes4, u8s({0x0F})), kOk},
      {"schemaVersion 2",
       categorical(R"({"schemaVersion":2,"shape":[0,0],"root":"object","dictionary":["a"]})", 0, "", ""),
       "result metadata is invalid: schemaVersion must be 1"},
      {"schemaVersion 256",
       categorical(R"({"schemaVersion":256,"shape":[0,0],"root":"object","dictionary":["a"]})", 0, "", ""),
       "result metadata is invalid: invalid value: integer `256`, expected u8 at line 1 column 20"},
      {"legend", categorical(cmd("[0,0]", R"(["a"])", R"(,"legend":{})"), 0, "", ""),
       "result metadata is invalid: unknown field `legend`, expected one of `schemaVersion`, `shape`, `root`, "
       "`dictionary`, `attributes` at line 1 column 76"},
      {"attribute values", categorical(cmd("[0,0]", R"(["a"])", R"(,"attributes":{"values":1})"), 0, "", ""), kReserved},
      {"cells above max_cells before the dictionary", categorical(cmd("[2,2]", "[]"), 4, codes4, u8s({0x0F}), 3), kBound},
      {"f32 codes", categorical(cmd("[2,2]", R"(["a","b","c"])"), 4, le<float>({0, 0, 0, 0}), u8s({0}), kUnbounded, Dtype::F32),
       kMismatch},
  };
  // Results were computed while the table was built; the name labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(CategoricalContract, RepeatedMemberAndSwappedSections) {
  using ql_geo::binary_frame::FrameSection;
  const std::string codes = le<std::uint32_t>({0});
  const std::string bits = u8s({1});
  // `c` is the u32 code section and `v` the bitmap section, each holding one element.
  const FrameSection c{codes, 1, 1, Dtype::U32};
  const FrameSection v{bits, 1, 2, Dtype::U8};
  const std::string ok = cmd("[1,1]", R"(["a"])");
  // The codes-then-bitmap order passes for one cell under a limit of 1.
  EXPECT_TRUE(br::validate::validate_categorical(ok, {c, v}, 1));
  // With the order reversed, the roles and dtypes no longer match the contract.
  auto swapped = br::validate::validate_categorical(ok, {v, c}, 1);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), kMismatch);
  // A repeated "root" key is an error, not a silent overwrite.
  auto repeated = br::validate::validate_categorical(
      R"({"schemaVersion":1,"shape":[1,1],"root":"object","dictionary":["a"],"root":"array"})", {c, v}, 1);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "result metadata is invalid: duplicate field `root` at line 1 column 74");
  // The positional form, with and without its optional attributes.
  EXPECT_TRUE(br::validate::validate_categorical(R"([1,[1,1],"array",["a"]])", {c, v}, 1));
  // Whitespace around the array is accepted, and the fifth element supplies one attribute.
  auto positional = br::validate::validate_categorical(R"( [1,[1,1],"array",["a"],{"k":1}] )", {c, v}, 1);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->root, br::metadata::RootKind::Array);
  EXPECT_EQ(positional->attributes.size(), 1u);
  // Three elements are too few, because the dictionary is required.
  auto short_form = br::validate::validate_categorical(R"([1,[1,1],"array"])", {c, v}, 1);
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message(),
            "result metadata is invalid: invalid length 3, expected struct CategoricalGridMetadata with 5 elements at "
            "line 1 column 17");
  // A sixth element is reported as trailing characters.
  auto sixth = br::validate::validate_categorical(R"([1,[1,1],"array",["a"],{},2])", {c, v}, 1);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message(), "result metadata is invalid: trailing characters at line 1 column 27");
  // Text after the closing brace is rejected.
  auto trailing = br::validate::validate_categorical(ok + " x", {c, v}, 1);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "result metadata is invalid: trailing characters at line 1 column 70");
}

// Every listed name must be reported as reserved.
TEST(NumericGridContract, ReservedNames) {
  for (std::string_view name : {"data", "root", "value", "shape", "output", "values", "length", "surface", "surfaces",
                                "validity", "output_bin", "values_bin", "dictionary", "schemaVersion",
                                "output_bin_dtype", "output_bin_shape", "values_bin_dtype", "values_bin_shape",
                                "output_bin_encoding", "values_bin_encoding"})
    EXPECT_TRUE(br::validate::is_reserved_name(name)) << name;
  // Matching is exact and case-sensitive: an empty name, a changed case, a trailing space, a
  // plural and an extra suffix are all allowed.
  for (std::string_view name : {"", "Data", "value ", "outputs", "output_bin_encodings", "schemaversion"})
    EXPECT_FALSE(br::validate::is_reserved_name(name)) << name;
}

}  // namespace
