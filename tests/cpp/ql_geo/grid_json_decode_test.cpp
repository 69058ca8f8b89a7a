/*
 * Checks the grid decoder and the document router against tables of JSON responses, comparing
 * whole result strings so that shapes, float bit patterns, codes and exact error texts all count.
 * The table cases run through both the streaming decoder and the tree decoder, which must agree.
 * Later tests cut documents into pieces of every size, with and without a caller-supplied
 * ColumnStore, and require each run to match a serial run. Others drive read_plain_rows and
 * RowsEnd directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ql_geo/decode_grid/decode_grid.hpp"
#include "ql_geo/decode_grid_document/decode_grid_document.hpp"

namespace dg = ql_geo::decode_grid;
namespace dd = ql_geo::decode_grid_document;

namespace {

// Suffix shared by every not-a-grid message; not_grid puts it after the reason.
const std::string kTail =
    ". Structurally ineligible outputs are legal, but they are not grids; read the field directly instead of "
    "through this decoder";

// Builds the full refusal text for a named arm, e.g. not_grid("values", "the JSON arm is not an
// array") gives the back-quoted arm name, the reason, then kTail.
std::string not_grid(const std::string& arm, const std::string& reason) {
  return "`" + arm + "` is not a decodable grid: " + reason + kTail;
}

// Reason text for a cell outside the grid's value domain; index is the flat position the decoder
// reports, and kind is the domain that some other cell set.
std::string cell(int index, const std::string& what, const std::string& kind) {
  return "cell " + std::to_string(index) + " is " + what + ", and another cell makes this a " + kind +
         " grid — one grid, one value domain (§3.6: object-valued outputs are structurally ineligible)";
}

// A decoded arm as text: "shape|kind|data" with f32 bit patterns or codes.
std::string describe(const std::expected<dg::DecodedArm, dg::GridDecodeError>& r) {
  // An error becomes "error: " plus its message, so table rows can spell out the expected text.
  if (!r) return "error: " + r.error().message();
  std::string out;
  // Each dimension is followed by a comma, so a 2x2 grid starts "2,2," and an empty flat arm gives
  // "0,".
  for (auto d : r->shape) out += std::to_string(d) + ",";
  out += r->kind == dg::ValueKind::Numeric ? "|numeric|" : "|categorical|";
  if (r->kind == dg::ValueKind::Numeric) {
    // A copy, so cells read from stored can replace it without touching the result.
    std::vector<float> values = r->values;
    // When the numbers went into caller-supplied storage, values must be empty and the cells are
    // read from stored. The count is the product of the shape, so a 3x2 grid reads 6 floats, and
    // both paths describe the same way.
    if (r->stored) {
      EXPECT_TRUE(values.empty());
      std::size_t cells = 1;
      for (auto d : r->shape) cells *= d;
      values.assign(r->stored, r->stored + cells);
    }
    for (float f : values) {
      char buf[16];
      // Each float prints as its 8-digit hex bit pattern, so NaN payloads and -0 are compared
      // exactly, not by value; 1.0f prints 3f800000.
      std::snprintf(buf, sizeof buf, "%08x ", std::bit_cast<std::uint32_t>(f));
      out += buf;
    }
  } else {
    // Categorical cells print as their u8 codes.
    for (auto c : r->codes) out += std::to_string(c) + " ";
  }
  return out;
}

// One table row: response text, optional declared kind, expected describe() text.
struct Case {
  std::string text;
  // Empty means no kind was declared, so the decoder infers it from the cells.
  std::optional<dg::ValueKind> hint;
  std::string expected;  // describe() text or "error: …"
};

// Domain rule the cases follow: an arm is categorical when any cell is a string, otherwise
// numeric, and the error names the first cell outside that domain. So [1, {}, "A"] reports cell 0
// as a number, while [null, {}] reports cell 1 as an object. Shape is judged before cell kinds:
// [[1], [true, 2], 3] is reported as ragged, not as holding a boolean. A hint decides the kind
// only where the cells carry none, as in [], all-null arms and [1e39, null]. Otherwise a hint that
// disagrees is an error.
TEST(GridJsonDecode, ResponsesTable) {
  const auto cat = dg::ValueKind::Categorical;
  const auto num = dg::ValueKind::Numeric;
  // Legend matching is case-sensitive, so lowercase "a" fails even though "A" is code 0. In ["A",
  // "a", 1] this error comes before the later number cell could cause a domain error.
  const std::string lawson_a =
      "error: categorical value \"a\" is not in the fixed Lawson legend [A,B,C,D,E,S,S15,S20]: the legend is "
      "append-only and bound to the u8 dtype TAG, so a value outside it came from a newer emitter than this decoder "
      "— refusing to invent a class (docs/binary-wire-format.md §3.4c, §1.6)";
  // Codes are positions in the legend [A,B,C,D,E,S,S15,S20], with null as 255, so
  // [["A","S15"],[null,"E"]] gives 0 6 255 4. Numeric null and magnitudes beyond f32 range (1e39,
  // -1e39) become 7fc00000, and 16777217 rounds to the f32 4b800000. A bare array is read as the
  // `values` arm, while unparseable text is reported under `output`. A null arm counts as absent.
  // Parse errors outrank retired fields, and with both retired names present `output_bin` is
  // reported.
  const std::vector<Case> cases = {
      {"{\"output\": [[1, 2], [3, null]]}", {}, "2,2,|numeric|3f800000 40000000 40400000 7fc00000 "},
      {"[[\"A\", \"S15\"], [null, \"E\"]]", {}, "2,2,|categorical|0 6 255 4 "},
      {"{\"values\": [1e39]}", {}, "1,|numeric|7fc00000 "},
      {"{\"values\": [-1e39, 16777217, 0.1]}", {}, "3,|numeric|7fc00000 4b800000 3dcccccd "},
      {"{\"output\": [1], \"values\": [2]}", {},
       "error: the response carries BOTH the `output` arm and the root-wrap `values` arm. They are two different "
       "fields and there is no defined precedence — refusing to pick"},
      {"{\"output\": null, \"values\": [2]}", {}, "1,|numeric|40000000 "},
      {"{\"result\": 5}", {}, "error: the response carries no value arm at all: neither `output` nor `values`"},
      {"{\"output\": null}", {}, "error: the response carries no value arm at all: neither `output` nor `values`"},
      {"{\"output\": [1], \"values_bin\": \"...\"}", {}, "error: retired mixed-result field `values_bin` is not accepted"},
      {"{\"values_bin\": 1, \"output_bin\": null}", {}, "error: retired mixed-result field `output_bin` is not accepted"},
      {"{\"output\": {\"a\": 1}}", {}, "error: " + not_grid("output", "the JSON arm is not an array")},
      {"{\"values\": 3}", {}, "error: " + not_grid("values", "the JSON arm is not an array")},
      {"{\"output\": [\"A\", 3]}", {}, "error: " + not_grid("output", cell(1, "a number", "categorical"))},
      {"{\"output\": [1, true]}", {}, "error: " + not_grid("output", cell(1, "a boolean", "numeric"))},
      {"{\"output\": [1, {}, \"A\"]}", {}, "error: " + not_grid("output", cell(0, "a number", "categorical"))},
      {"{\"output\": [null, [1], \"A\"]}", {}, "error: " + not_grid("output", cell(1, "a nested array", "categorical"))},
      {"{\"output\": [null, {}]}", {}, "error: " + not_grid("output", cell(1, "an object", "numeric"))},
      {"{\"output\": [\"a\"]}", {}, lawson_a},
      {"{\"output\": [\"A\", \"a\", 1]}", {}, lawson_a},
      {"{\"output\": [\"\"]}", {},
       "error: categorical value \"\" is not in the fixed Lawson legend [A,B,C,D,E,S,S15,S20]: the legend is "
       "append-only and bound to the u8 dtype TAG, so a value outside it came from a newer emitter than this decoder "
       "— refusing to invent a class (docs/binary-wire-format.md §3.4c, §1.6)"},
      {"{\"output\": [[1, 2], [3]]}", {},
       "error: " + not_grid("output", "row 1 has 1 cells, row 0 has 2 — a ragged grid is ineligible (§3.4a: rectangular grids only)")},
      {"[[1], 2]", {}, "error: " + not_grid("values", "row 1 is not an array, but row 0 is — the arm is ragged")},
      {"[[1], [true, 2], 3]", {},
       "error: " + not_grid("values", "row 1 has 2 cells, row 0 has 1 — a ragged grid is ineligible (§3.4a: rectangular grids only)")},
      {"[[true], [2]]", {}, "error: " + not_grid("values", cell(0, "a boolean", "numeric"))},
      {"[[], []]", {}, "2,0,|numeric|"},
      {"{\"output\": []}", {}, "0,|numeric|"},
      {"{\"output\": []}", cat, "0,|categorical|"},
      {"{\"output\": [null, null]}", cat, "2,|categorical|255 255 "},
      {"{\"output\": [1e39, null]}", cat, "2,|categorical|255 255 "},
      {"{\"output\": [null, null]}", num, "2,|numeric|7fc00000 7fc00000 "},
      {"{\"output\": [1.5]}", cat,
       "error: the caller declared a categorical grid but the response carries a numeric one. A hint is not an "
       "override: one of the two is wrong about this response, and picking either would be inventing data"},
      {"{\"output\": [\"A\"]}", num,
       "error: the caller declared a numeric grid but the response carries a categorical one. A hint is not an "
       "override: one of the two is wrong about this response, and picking either would be inventing data"},
      {"\"text\"", {}, "error: " + not_grid("output", "the response is not a grid result document: data did not match any variant of untagged enum GridModelResponse")},
      {"42", {}, "error: " + not_grid("output", "the response is not a grid result document: data did not match any variant of untagged enum GridModelResponse")},
      {"{\"output\": [1,]}", {}, "error: " + not_grid("output", "the response is not a grid result document: trailing comma at line 1 column 15")},
      {"{\"values_bin\": 1, \"output\": [1e400]}", {}, "error: " + not_grid("output", "the response is not a grid result document: number out of range at line 1 column 34")},
      {"", {}, "error: " + not_grid("output", "the response is not a grid result document: EOF while parsing a value at line 1 column 0")},
      // A key given twice keeps its last value.
      {"{\"output\": [1], \"output\": null, \"values\": [[\"S\"]]}", {}, "1,1,|categorical|5 "},
      {"{\"output\": [true], \"output\": [2]}", {}, "1,|numeric|40000000 "},
      {" \n[1, -0, 18446744073709551615]\t", {}, "3,|numeric|3f800000 80000000 5f800000 "},
  };
  // Both decoders must give identical text for every case, parse error positions included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(dg::decode_grid_response(c.text, c.hint)), c.expected);
    EXPECT_EQ(describe(dg::decode_grid_response_tree(c.text, c.hint)), c.expected);
  }
}

// Only nullopt and the exact lowercase domain names succeed; nullopt gives an empty optional
// rather than a kind.
TEST(GridJsonDecode, ExpectedKindIsCheckedByName) {
  EXPECT_FALSE(dg::parse_expected_kind(std::nullopt)->has_value());
  EXPECT_EQ(**dg::parse_expected_kind("categorical"), dg::ValueKind::Categorical);
  for (std::string bad : {"Numeric", "", "num\"x\n"}) {
    auto k = dg::parse_expected_kind(bad);
    ASSERT_FALSE(k.has_value());
    // Every rejection starts with "expected_kind ", whatever the input.
    EXPECT_EQ(k.error().message().substr(0, 14), "expected_kind ");
  }
  EXPECT_EQ(dg::parse_expected_kind("Numeric").error().message(),
            "expected_kind \"Numeric\" is not a value domain: the domains are \"numeric\" and \"categorical\"");
  EXPECT_EQ(dg::parse_expected_kind("a\"b\\\n").error().message(),
            "expected_kind \"a\\\"b\\\\\\n\" is not a value domain: the domains are \"numeric\" and \"categorical\"");
}

// Names the route for raw bytes; only JsonGrid also reports whether every number in the document
// was validated as finite.
std::string route_of(std::string_view bytes) {
  auto r = dd::route(bytes);
  if (!r) return "error: " + r.error().message();
  std::string out = dd::route_name(r->route);
  if (r->route == dd::Route::JsonGrid) out += r->finite_numbers_validated ? " finite" : " not-finite";
  return out;
}

TEST(GridJsonDocument, RoutesTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid-json"},
      {" \n\t", "invalid-json"},
      {"42", "non-grid"},
      {"\"x\"", "non-grid"},
      {"hello", "non-grid"},
      {"[[1, 2], [3, 4]]", "json-grid finite"},
      {"[\"a\", {}]", "json-grid finite"},
      {"[1e400]", "json-grid not-finite"},
      {"[1e400", "invalid-json"},
      {"{\"output\": null}", "json-grid finite"},
      {"{\"status\": \"ok\"}", "non-grid"},
      {"{\"meta\": {\"output\": 1}}", "non-grid"},
      {"{\"output\": [1]} x", "invalid-json"},
      {"{\"output\": [1]", "invalid-json"},
      {"{\"values_bin\": \"\", \"output_bin\": \"\"}",
       "error: malformed JSON result document: retired mixed-result field `output_bin` is not accepted"},
      {"{\"output\\u005fbin\": 1, \"output\": 2}",
       "error: malformed JSON result document: retired mixed-result field `output_bin` is not accepted"},
      {"{\"Output_bin\": 1}", "non-grid"},
      {"{\"values_bin\": 1", "invalid-json"},
      {"{\"values_bin\": 1e400, \"x\": }", "invalid-json"},
      {"{\"skip\": 1e400, \"output\": [1]}", "json-grid not-finite"},
      {"{\"output\": [1]}", "json-grid finite"},
      {"{\"output\": [1], \"later\": -1e999}", "json-grid not-finite"},
      {"{\"status\": 1e400}", "non-grid"},
      {"{\"values\": [\"\\ud800\"]}", "invalid-json"},
      {"\xEF\xBB\xBF[1]", "non-grid"},
      {std::string(128, '[') + std::string(128, ']'), "invalid-json"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(route_of(text), expected);
  }
  // is_retired compares whole names: adding one letter to a retired name makes it not retired.
  EXPECT_TRUE(dd::is_retired("values_bin_encoding"));
  EXPECT_FALSE(dd::is_retired("values_bin_encodings"));
}

}  // namespace

namespace {

// `count` repetitions of `member`, then `last`, in one object.
std::string repeated(const std::string& member, std::size_t count, const std::string& last) {
  std::string doc = "{";
  // Reserves the exact final size: each repetition plus its comma, the last member and both
  // braces.
  doc.reserve(count * (member.size() + 1) + last.size() + 2);
  for (std::size_t i = 0; i < count; ++i) doc += member + ",";
  return doc + last + "}";
}

// Large documents of repeated arms must still decode, and the last occurrence of each key must
// still decide the result.
TEST(GridJsonDecode, RepeatedArmsCostTimeLinearInTheDocument) {
  // 200 000 repetitions (2.8 MB): sizing each repetition's column by the rest of the text made
  // this take minutes; the last value still wins.
  constexpr std::size_t kRepeats = 200000;
  // 200 000 one-dimensional `output` arms come before a final 2x2 one, and only the final arm
  // shapes the result.
  auto out = dg::decode_grid_response(repeated(R"("output":[1,2])", kRepeats, R"("output":[[1,2],[3,null]])"),
                                      std::nullopt);
  EXPECT_EQ(describe(out), "2,2,|numeric|3f800000 40000000 40400000 7fc00000 ");
  // Two-dimensional arms, each followed by most of the document: each arm's region ends at the
  // next key, found without reading the rest of the text again.
  out = dg::decode_grid_response(repeated(R"("output":[[1,2],[3,4]])", kRepeats, R"("output":[[1,2],[3,null]])"),
                                 std::nullopt);
  EXPECT_EQ(describe(out), "2,2,|numeric|3f800000 40000000 40400000 7fc00000 ");
  // Each repetition sets both keys, and a final `values` follows. `output` stays null from its
  // last repetition, so only `values` is present, giving code 5 (S) with shape 1.
  out = dg::decode_grid_response(repeated(R"("values":["A",null],"output":null)", kRepeats, R"("values":["S"])"),
                                 std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->codes, std::vector<std::uint8_t>{5});
  EXPECT_EQ(out->shape, std::vector<std::uint32_t>{1});
}

// Storage handed out as the decoder asks, each piece of it kept to the end.
struct Store final : dg::ColumnStore {
  std::vector<std::unique_ptr<float[]>> given;
  // Each request gets a new zeroed float array of the asked size. The pointer stays valid while
  // the Store lives because given owns the array.
  float* column(std::size_t cells) override {
    given.push_back(std::make_unique<float[]>(cells));
    return given.back().get();
  }
};

// Rows read in pieces on the pool give exactly what the serial reader gives: values, shape,
// kind and, for every fault, its text and position. Each document is cut at every piece size
// from one byte on, so that cuts fall before, inside and after each row and each fault.
TEST(GridJsonDecode, RowsReadInPiecesGiveTheSerialResult) {
  // Well-formed three-cell rows mixing null, -0, huge integers, out-of-f32-range magnitudes and
  // odd whitespace; grid() cycles through them.
  const std::vector<std::string> rows = {
      "[1.5, -2, 0.25]", "[null, 3e2, 4]", "[-0, 12345678.5, 0.1234567891]", "[7,8,9]", "[\n 1 ,\t2 ,\r3 ]",
      "[18446744073709551615, -9223372036854775808, 1e39]", "[-1e39, 2.5e-3, 6]",
  };
  // Builds n rows with odd in place of row at; an at past n leaves the grid plain. Every third
  // separator is " ,\n" and the others are ", ", so some cuts fall on a newline.
  auto grid = [&](std::size_t n, const std::string& odd, std::size_t at) {
    std::string out = "[";
    for (std::size_t r = 0; r < n; ++r) {
      if (r) out += r % 3 ? ", " : " ,\n";
      out += r == at ? odd : rows[r % rows.size()];
    }
    return out + "]";
  };
  struct Doc {
    std::string text;
    std::optional<dg::ValueKind> hint;
  };
  std::vector<Doc> docs;
  // Replacement rows, each breaking the grid one way: wrong length, a foreign cell kind, a missing
  // or extra comma, an out-of-range or leading-zero number, a string holding bracket text, a
  // scalar row, or an unclosed or over-closed row. "[1, 2, 3]" and the all-null row stay valid.
  const std::vector<std::string> odd_rows = {
      "[1, 2, 3]",  "[1, 2]", "[1, 2, 3, 4]", "[1, \"A\", 3]", "[1, true, 3]", "[1, [2], 3]", "[1, {}, 3]",
      "[1, 2 3]",   "[1, 2,]", "[1, 1e400, 3]", "[1, 01, 3]", "[\"], [\", 2, 3]", "5", "null", "[1, 2, 3",
      "[1, 2, 3]]", "[null, null, null]", "[1, nul, 3]",
  };
  // Each odd row goes at rows 0, 1, 5 and 8 of a 9-row grid, both inside an object with a later
  // key and as a bare array.
  for (std::size_t at : {0, 1, 5, 8})
    for (const auto& odd : odd_rows) {
      docs.push_back({"{\"output\": " + grid(9, odd, at) + ", \"max-legend\": 45}", {}});
      docs.push_back({grid(9, odd, at), {}});
    }
  // Flat arms, cut at commas.
  auto flat = [&](std::size_t n, const std::string& odd, std::size_t at) {
    // Cells for flat arms; every fourth separator adds a newline.
    const std::vector<std::string> cells = {"1.5", "-2", "null", "0.25", "12345678.5", "1e39", "-0", "7"};
    std::string out = "[";
    for (std::size_t c = 0; c < n; ++c) {
      if (c) out += c % 4 ? ", " : " ,\n ";
      out += c == at ? odd : cells[c % cells.size()];
    }
    return out + "]";
  };
  // Odd cells include an empty string, a lone minus, a value with a trailing comma and an integer
  // one past the u64 range.
  for (std::size_t at : {0, 1, 9, 16})
    for (const std::string odd : {"3", "null", "\"A\"", "true", "[2]", "{}", "1e400", "01", "1 2", "", "-", "1,",
                                  "\"], [\"", "18446744073709551617", "nul"}) {
      docs.push_back({"{\"values\": " + flat(17, odd, at) + ", \"max-legend\": 45}", {}});
      docs.push_back({flat(17, odd, at), {}});
    }
  // With at set to 99 nothing is replaced. The hand-made documents that follow cover categorical
  // hints over null or out-of-range cells, truncation, trailing bytes, repeated and competing
  // arms, and empty rows.
  docs.push_back({"{\"values\": " + flat(12, "null", 99) + "}", dg::ValueKind::Categorical});
  docs.push_back({"[null, null, null, null, null]", dg::ValueKind::Categorical});
  docs.push_back({"[null, 1e39, null, -1e39]", dg::ValueKind::Categorical});
  docs.push_back({"[1, 2, 3", {}});
  docs.push_back({"[1, 2, 3] ,", {}});
  docs.push_back({grid(9, "[1, 2, 3]", 99) + " x", {}});
  // Duplicate `output` key: every split must end with the later 4-row grid.
  docs.push_back({"{\"output\": " + grid(6, "", 99) + ", \"output\": " + grid(4, "", 99) + "}", {}});
  // Both arms present: every split must end with the both-arms error.
  docs.push_back({"{\"output\": " + grid(6, "", 99) + ", \"values\": [1]}", {}});
  docs.push_back({"{\"values\": " + grid(6, "", 99) + "}", dg::ValueKind::Categorical});
  docs.push_back({"[[null, null], [null, null], [null, null]]", dg::ValueKind::Categorical});
  docs.push_back({"[[1e39, null], [null, -1e39], [null, null]]", dg::ValueKind::Categorical});
  docs.push_back({"[[null, null], [null, 1], [null, null]]", dg::ValueKind::Categorical});
  docs.push_back({"[[1], [2]  , [3]\n]", dg::ValueKind::Numeric});
  docs.push_back({"[[1], [2], [3], [\"A\"]]", {}});
  docs.push_back({"[[], [], []]", {}});
  docs.push_back({"[[1, 2], [3, 4], [5, 6]", {}});
  for (const auto& d : docs) {
    SCOPED_TRACE(d.text);
    dg::PieceSizes serial;
    // Giving min_text one more than the document length keeps the whole document below it; this
    // run is the serial reference.
    serial.min_text = d.text.size() + 1;
    const std::string expected = describe(dg::decode_grid_response(d.text, d.hint, serial));
    EXPECT_EQ(describe(dg::decode_grid_response_tree(d.text, d.hint)), expected);
    // Every piece size from one byte up to the whole document is tried, with the other two
    // PieceSizes members fixed at 0 and 256.
    for (std::size_t piece = 1; piece <= d.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(describe(dg::decode_grid_response(d.text, d.hint, {0, piece, 256})), expected);
      Store store;
      // Through a Store the numbers land in stored, which describe() reads, so the text must still
      // match.
      EXPECT_EQ(describe(dg::decode_grid_response(d.text, d.hint, {0, piece, 256}, &store)), expected);
    }
  }
}

// The pieces' route is taken for plain rows (and declines, for the serial reader, otherwise).
TEST(GridJsonDecode, PlainRowsAreReadInPieces) {
  const std::string text = "{\"output\": [[1, 2], [null, 4],\n [5, 6.5]], \"values\": null}";
  std::vector<float> column;
  // Skips the outer '[', so start is the first row's '['.
  const std::size_t start = text.find("[[") + 1;
  const dg::RowsEnd rows_end(text);
  // The bound is the first quote or brace at or after start: here the quote opening "values".
  EXPECT_EQ(rows_end.from(start), text.find("\"values"));
  // Rows are stored row-major into column, and end is the offset of the outer closing bracket.
  auto rows = dg::read_plain_rows(text, start, rows_end.from(start), column, {0, 4, 256});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows, 3u);
  EXPECT_EQ(rows->columns, 2u);
  EXPECT_EQ(text.substr(rows->end, 3), "], ");
  EXPECT_EQ(rows->first_number, 0u);
  EXPECT_TRUE(rows->finite_number);
  EXPECT_EQ(column.size(), 6u);
  // The null at row 1, column 0 lands at flat index 2 as the bit pattern 0x7FC00000.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(column[2]), 0x7FC00000u);
  EXPECT_EQ(column[5], 6.5f);
  Store store;
  // With a Store, exactly one column is requested, the numbers go there, and the passed vector is
  // left empty.
  auto kept = dg::read_plain_rows(text, start, rows_end.from(start), column, {0, 4, 256}, &store);
  ASSERT_TRUE(kept);
  ASSERT_EQ(store.given.size(), 1u);
  EXPECT_EQ(kept->stored, store.given[0].get());
  EXPECT_TRUE(column.empty());
  EXPECT_EQ(kept->stored[5], 6.5f);
  // Each of these gives no result: a string cell, a short row, an unclosed outer list.
  for (std::string_view bad : {"[[1, 2], [\"A\", 4], [5, 6]]", "[[1, 2], [3], [5, 6]]", "[[1, 2], [3, 4], [5, 6]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dg::read_plain_rows(bad, 1, bad.size(), column, {0, 4, 256}));
  }
}

// The end of plain rows from any offset: the first '"', '{' or '}' there or after, across the
// index's blocks.
TEST(GridJsonDecode, RowsEndFindsTheNextStopByte) {
  // 200 000 bytes of '1' with stop bytes on both sides of offset 65536, near 70000 and at the last
  // byte; at % 3 picks which stop byte goes at each position.
  std::string text(200000, '1');
  for (std::size_t at : {std::size_t{10}, std::size_t{65535}, std::size_t{65536}, std::size_t{70000},
                         std::size_t{70001}, std::size_t{199999}})
    text[at] = "\"{}"[at % 3];
  const dg::RowsEnd rows_end(text);
  std::vector<std::size_t> offsets;
  // Probes 24 offsets around each point (from near minus 12, clamped at 0), plus every 997th
  // offset and the very end.
  for (std::size_t near : {std::size_t{0}, std::size_t{65536}, std::size_t{70000}, std::size_t{131072}, std::size_t{199990}})
    for (std::size_t k = 0; k < 24; ++k) offsets.push_back(near + k - std::min<std::size_t>(near, 12));
  for (std::size_t offset = 0; offset <= text.size(); offset += 997) offsets.push_back(offset);
  offsets.push_back(text.size());
  for (std::size_t offset : offsets) {
    // The reference answer is a plain find_first_of, with npos read as the text length.
    const std::size_t naive = text.find_first_of("\"{}", offset);
    ASSERT_EQ(rows_end.from(offset), naive == std::string::npos ? text.size() : naive) << offset;
  }
  // An empty text, or one with no stop byte, answers with the text length.
  EXPECT_EQ(dg::RowsEnd("").from(0), 0u);
  EXPECT_EQ(dg::RowsEnd(std::string(70000, '2')).from(5), 70000u);
}

}  // namespace
