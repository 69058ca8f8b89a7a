// The wire-index rule, validate_mesh_indices and single-mesh packing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace {

namespace wi = ql_geo::wire_index;
namespace pk = ql_geo::packing;
using ql_geo::GeoError;

// Shared tail of every refused-element message; each is prefixed with the element's kind and its
// text.
const std::string kNotWire =
    " is not a wire index: an `indices` element must be a non-negative JSON integer. Rejected rather than SKIPPED "
    "\u2014 an `indices` array is FLAT, so dropping one element shifts every later index by one position and the "
    "remainder re-triples into DIFFERENT triangles that are still structurally valid: wrong geometry simulated, no "
    "error raised anywhere (deviation D30)";

// Parses one JSON value and applies the wire rule, returning the index as text or the message.
std::string rule(const char* json_text) {
  auto v = ql_base::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  auto r = wi::index_from_json(*v);
  return r ? std::to_string(*r) : r.error().message();
}

TEST(WireIndexRule, Cases) {
  // 4294967295 is the largest accepted value and 2^32 is a domain error. Text that only looks
  // integral ("1.0", "1e2", "-0") is refused as a float. 2^64 is past u64, so the parser reads it
  // as a float.
  const std::pair<const char*, std::string> cases[] = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", GeoError::wire_index_domain(4294967296ull).message()},
      {"18446744073709551615", GeoError::wire_index_domain(18446744073709551615ull).message()},
      {"-1", "a negative integer (-1)" + kNotWire},
      {"1.0", "a JSON float (1.0)" + kNotWire},
      {"2.0", "a JSON float (2.0)" + kNotWire},
      {"1e2", "a JSON float (100.0)" + kNotWire},
      {"-0", "a JSON float (-0.0)" + kNotWire},
      {"18446744073709551616", "a JSON float (1.8446744073709552e+19)" + kNotWire},
      {"\"1\"", "a string (\"1\")" + kNotWire},
      {"true", "a boolean (true)" + kNotWire},
      {"null", "null (null)" + kNotWire},
      {"[1,2]", "an array ([1,2])" + kNotWire},
      {"{\"a\": 1}", "an object ({\"a\":1})" + kNotWire},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rule(text), want) << text;
  EXPECT_TRUE(GeoError::wire_index_domain(4294967296ull).message().starts_with(
      "index 4294967296 does not fit the 32-bit wire index domain (require index <= 4294967295)"));
}

// The shown text includes its quotes, and the cut adds an ellipsis before the closing parenthesis.
TEST(WireIndexRule, LongValuesAreCutAtFortyCharacters) {
  // A text of exactly 40 characters (quotes included) is kept whole; 41 are cut after 40.
  EXPECT_EQ(rule("\"abcdefghijklmnopqrstuvwxyz0123456789AB\""),
            "a string (\"abcdefghijklmnopqrstuvwxyz0123456789AB\")" + kNotWire);
  EXPECT_EQ(rule("\"abcdefghijklmnopqrstuvwxyz0123456789ABC\""),
            "a string (\"abcdefghijklmnopqrstuvwxyz0123456789ABC\u2026)" + kNotWire);
  // Characters, not bytes: 45 two-byte characters are cut after the quote and 39 of them.
  std::string s = "\"";
  for (int i = 0; i < 45; ++i) s += "\u00e9";
  s += "\"";
  std::string want = "a string (\"";
  for (int i = 0; i < 39; ++i) want += "\u00e9";
  EXPECT_EQ(rule(s.c_str()), want + "\u2026)" + kNotWire);
}

// Reading stops at -3, so the later true is never reported; an empty list gives an empty vector.
TEST(WireIndexRule, ListStopsAtFirstRefused) {
  auto v = ql_base::json::parse("[0, 7, -3, true]");
  auto r = wi::indices_from_json(v->as_array());
  EXPECT_EQ(r.error().message(), "a negative integer (-3)" + kNotWire);
  EXPECT_EQ(*wi::indices_from_json({}), std::vector<std::uint32_t>{});
}

TEST(ValidateMeshIndices, Cases) {
  struct Case {
    const char* json;
    std::uint64_t vertices;
    std::string want;  // flat indices joined by "," or the message
  };
  // Flat and nested-triangle arrays both give the flat list. The first element sets the form:
  // after a triangle a bare 3 is refused, and after a bare 0 an array is refused as an element.
  // 4294967296 vertices let index 4294967295 pass the range check. Parse faults carry a line and
  // column.
  const Case cases[] = {
      {"[]", 0, ""},
      {"[0,1,2]", 3, "0,1,2"},
      {"[0,1,2]", 2, "index 2 out of range: the mesh has 2 vertices"},
      {"[[0,1,2],[2,1,0]]", 3, "0,1,2,2,1,0"},
      {"[[0,1,2],3]", 9, "indices[1] must be a triangle array"},
      {"[[0,1]]", 9, "indices[0] has 2 values, not one triangle of 3 indices"},
      {"[[0,1,2],[0,1,2,3]]", 9, "indices[1] has 4 values, not one triangle of 3 indices"},
      {"[[0,1,2.5]]", 9, "a JSON float (2.5)" + kNotWire},
      {"[0,[1,2,3]]", 9, "an array ([1,2,3])" + kNotWire},
      {"[0,1]", 9, "indices has 2 values, not a whole number of triangles"},
      {"[0,1,4294967296]", 9, GeoError::wire_index_domain(4294967296ull).message()},
      {"[0,1,4294967295]", 4294967296ull, "0,1,4294967295"},
      {"{\"a\":1}", 9, "indices must be a JSON array"},
      {"7", 9, "indices must be a JSON array"},
      {"[0,1,", 9, "indices are not valid JSON: EOF while parsing a value at line 1 column 5"},
      {"", 9, "indices are not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"[1,2,3", 9, "indices are not valid JSON: EOF while parsing a list at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = wi::validate_mesh_indices(c.json, c.vertices);
    std::string got;
    if (r) {
      for (std::size_t i = 0; i < r->size(); ++i) {
        if (i) got += ',';
        got += std::to_string((*r)[i]);
      }
    } else {
      got = r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// The checked reading of a text: its indices joined by "," or the message.
std::string checked_kept(const std::string& text, std::uint64_t vertices) {
  // The kept result is read through for_each, and the number of visits must match its count.
  auto r = wi::check_mesh_indices_kept(text, vertices);
  if (!r) return r.error().message();
  std::string got;
  std::uint64_t n = 0;
  r->for_each([&](std::uint32_t i) {
    if (n++) got += ',';
    got += std::to_string(i);
  });
  EXPECT_EQ(n, r->count);
  return got;
}

std::string full_scan(const std::string& text, std::uint64_t vertices) {
  auto r = wi::validate_mesh_indices(text, vertices);
  if (!r) return r.error().message();
  std::string got;
  for (std::size_t i = 0; i < r->size(); ++i) {
    if (i) got += ',';
    got += std::to_string((*r)[i]);
  }
  return got;
}

// A long index array is read in pieces cut after commas; a fault at any place, near a cut or
// not, must give the verdict of the one full scan, and an accepted text its indices in order.
TEST(ValidateMeshIndices, LongTextsReadInPiecesGiveTheFullScansVerdicts) {
  // 120000 indices, all below 100000, with every seventh gap a newline so the pieces see mixed
  // separators.
  std::string base = "[";
  for (std::uint32_t i = 0; i < 120000; ++i) {
    if (i) base += i % 7 == 0 ? ",\n " : ", ";
    base += std::to_string((i * 2654435761u) % 100000);
  }
  base += "]";
  ASSERT_GT(base.size(), std::size_t{600000});
  EXPECT_EQ(checked_kept(base, 100000), full_scan(base, 100000));
  // With 99999 vertices some element is out of range, so the verdict is a range message.
  EXPECT_EQ(checked_kept(base, 99999).substr(0, 6), "index ");
  const char* const faults[] = {"01", "1.0", "-1", "4294967296", "1e2", "\"1\"", "", "[1,2,3]", "12345678901", "7,"};
  // The text is split into 97 shares; each round replaces one element and cycles through ten
  // faults.
  std::size_t step = base.size() / 97;
  for (std::size_t k = 0; k < 97; ++k) {
    // The element starting at or after the k-th share is replaced.
    std::size_t at = base.find(", ", k * step + 1);
    if (at == std::string::npos) break;
    at += 2;
    // The element ends at the next comma or the closing bracket.
    const std::size_t stop = base.find_first_of(",]", at);
    std::string text = base;
    text.replace(at, stop - at, faults[k % std::size(faults)]);
    EXPECT_EQ(checked_kept(text, 100000), full_scan(text, 100000)) << "at " << at;
  }
  // Whole triangles are counted across the pieces.
  EXPECT_EQ(checked_kept(base.substr(0, base.size() - 1) + ", 5]", 100000), full_scan(base.substr(0, base.size() - 1) + ", 5]", 100000));
}

// Shows the three outcomes apart: an error, a NotRepresentable value that is not an error, or both
// blobs joined by a space.
std::string packed(const std::vector<double>& c, const std::vector<std::uint32_t>& i) {
  auto r = pk::pack_mesh(c, i);
  if (!r) return "error: " + r.error().message();
  if (auto* nr = std::get_if<pk::NotRepresentable>(&*r)) return "not_representable: " + nr->reason;
  const auto& b = std::get<pk::MeshBlobs>(*r);
  return b.coordinates_bin + " " + b.indices_bin;
}

TEST(PackMesh, Cases) {
  const std::vector<double> tri = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  auto with = [&](std::size_t at, double v) {
    auto c = tri;
    c[at] = v;
    return c;
  };
  const std::string range =
      " is not a finite tile-local value (require |coord| < 1e5): recenter via frame::recenter_f32 before packing "
      "(rule 5)";
  struct Case {
    std::vector<double> c;
    std::vector<std::uint32_t> i;
    std::string want;
  };
  // A finite value out of range is NotRepresentable, but NaN is an error. A bad index outranks an
  // unrepresentable coordinate. An empty mesh packs to two empty texts, hence " ".
  const Case cases[] = {
      {tri, {0, 1, 2}, "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA AAAAAAEAAAACAAAA"},
      {tri, {0, 1, 3}, "error: index 3 out of range: the mesh has 3 vertices"},
      {{0, 0}, {0, 1, 2}, "error: coordinates length 2 is not a multiple of 3"},
      {tri, {0, 1}, "error: indices length 2 is not a multiple of 3"},
      {with(4, 1e6), {0, 1, 2}, "not_representable: coordinate 1000000" + range},
      {with(4, 99999.999), {0, 1, 2}, "not_representable: coordinate 99999.999" + range},
      {with(4, NAN), {0, 1, 2}, "error: coordinate NaN" + range},
      // A malformed mesh is an error even when an earlier coordinate is merely unrepresentable.
      {with(1, 1e6), {0, 1, 9}, "error: index 9 out of range: the mesh has 3 vertices"},
      {with(1, 1e6), {0, 1, 2}, "not_representable: coordinate 1000000" + range},
      {{}, {}, " "},
  };
  for (const auto& c : cases) EXPECT_EQ(packed(c.c, c.i), c.want);

  // An index of 2^31 in a mesh that has that many vertices is well formed but not portable; a
  // sparse stand-in for the coordinates would be huge, so check the order through the packers.
  EXPECT_EQ(pk::pack_indices(std::vector<std::uint32_t>{2147483648u}).error(), GeoError::portable_index_range(2147483648u));
}

}  // namespace
