/*
 * Tests the move of local planar coordinates from one lon/lat frame origin to another, for whole
 * JSON documents. frame_affine checks both origins and builds a scale for x and offsets for x and
 * y. reanchor_document parses the document, classifies each top-level entry as a mesh or a
 * FeatureCollection-like layer, and rewrites only the x and y ordinates; every other value keeps
 * its form. Failures are reported as "Kind: text", and which failure wins is fixed by a precedence
 * the tests pin down. A randomised test checks that the streamed mesh path writes the same text as
 * parsing, rewriting and re-writing the tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/reanchor/affine.hpp"
#include "ql_geo/reanchor/entry.hpp"
#include "ql_geo/reanchor/stream.hpp"

namespace {

using ql_geo::reanchor::Affine;
using ql_geo::reanchor::frame_affine;
using ql_geo::reanchor::stream::reanchor_document;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Frame 0 is the origin the coordinates are measured from, frame 1 the origin they are moved to.
struct Frames {
  double lon0, lat0, lon1, lat1;
};
// Identical origins give scale 1 and zero offsets, so only the number form of x and y changes.
constexpr Frames kSame{8.5, 47.4, 8.5, 47.4};
// cos(60°) / cos(0°): x roughly doubles.
constexpr Frames kDoubling{0.0, 60.0, 0.0, 0.0};

// The output text, or "error: {Python text}".
std::string reanchored(std::string_view doc, Frames f = kSame) {
  // Folding the expected into one string lets every case compare a single text, success or
  // failure.
  auto out = reanchor_document(doc, f.lon0, f.lat0, f.lon1, f.lat1);
  return out ? *out : "error: " + out.error().text();
}

// Both origins are checked for an invalid value before either is checked for a polar latitude, and
// frame 0 is checked before frame 1. Longitude has no range, only finiteness, so 1e21 and ±180
// pass. Latitude is polar only at exactly ±90, so 89.99999 is accepted.
TEST(ReanchorAffine, OriginChecks) {
  struct Case {
    Frames f;
    std::string text;  // empty: accepted
  };
  // The rejected pair is echoed back, with NaN and infinity spelled "NaN" and "inf".
  const std::string invalid = "InvalidOrigin: frame origin must be a finite lon/lat pair with |lat| <= 90, got ";
  const std::vector<Case> cases = {
      {{0, 90, 0, 0}, "PolarOrigin: frame origin latitude 90 is polar: the east-west scale vanishes there"},
      {{0, 0, 0, -90}, "PolarOrigin: frame origin latitude -90 is polar: the east-west scale vanishes there"},
      {{0, 0, 3, 91}, invalid + "(3, 91)"},
      {{0, -91.5, 0, 0}, invalid + "(0, -91.5)"},
      {{kNaN, 0, 0, 0}, invalid + "(NaN, 0)"},
      {{0, 0, kInf, 1}, invalid + "(inf, 1)"},
      {{0, -kInf, 0, 0}, invalid + "(0, -inf)"},
      {{0, kNaN, 0, 0}, invalid + "(0, NaN)"},
      {{1e21, 0, 0, 0}, ""},
      // Frame 0 before frame 1; an invalid frame 1 before a polar frame 0.
      {{0, 95, 0, 96}, invalid + "(0, 95)"},
      {{0, 90, 0, 90.5}, invalid + "(0, 90.5)"},
      {{0, 90, 0, -90}, "PolarOrigin: frame origin latitude 90 is polar: the east-west scale vanishes there"},
      {{0, 89.99999, 0, -89.99999}, ""},
      {{-180, 0, 180, 0}, ""},
  };
  for (const auto& c : cases) {
    auto a = frame_affine(c.f.lon0, c.f.lat0, c.f.lon1, c.f.lat1);
    // An accepted pair maps to the empty string, which is what the empty case text means.
    EXPECT_EQ(a ? std::string() : a.error().text(), c.text) << c.f.lon0 << " " << c.f.lat0 << " " << c.f.lon1 << " " << c.f.lat1;
    // The document path reports the same origin error for a valid document.
    EXPECT_EQ(reanchored("{}", c.f), c.text.empty() ? "{}" : "error: " + c.text);
  }
}

// Exact EXPECT_EQ on doubles means frame_affine must do these operations in this order. The
// longitude difference is taken in radians, then multiplied by R, then by cos(lat1).
// Reassociating, for example subtracting degrees before converting them, can change the last bit.
TEST(ReanchorAffine, OperationOrder) {
  // The three constants and the point map, written out step by step.
  const double lon0 = 8.54, lat0 = 47.37, lon1 = 8.55, lat1 = 47.38;
  // k converts degrees to radians; R is the sphere radius in metres.
  const double k = 0.017453292519943295, R = 6371000.0;
  const double c0 = std::cos(lat0 * k), c1 = std::cos(lat1 * k);
  const double a = lon0 * k, b = lon1 * k;
  const double east = a - b;
  const double er = east * R;
  const double dx = er * c1;
  const double la = lat0 * k, lb = lat1 * k;
  const double north = la - lb;
  const double dy = north * R;
  auto affine = frame_affine(lon0, lat0, lon1, lat1);
  ASSERT_TRUE(affine);
  // scale = cos(lat1) / cos(lat0). For kDoubling that is cos 0 / cos 60° = 1 / 0.5 = 2.
  EXPECT_EQ(affine->scale, c1 / c0);
  EXPECT_EQ(affine->dx, dx);
  EXPECT_EQ(affine->dy, dy);
  const double x = 123.456789, y = -98.7654321;
  // x is scaled and then shifted; y is only shifted.
  const double scaled = x * affine->scale;
  EXPECT_EQ(affine->x(x), scaled + dx);
  EXPECT_EQ(affine->y(y), y + dy);

  auto same = frame_affine(8.5, 47.4, 8.5, 47.4);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->scale, 1.0);
  EXPECT_EQ(same->dx, 0.0);
  EXPECT_EQ(same->dy, 0.0);
}

// Each case gives a whole document, the expected output or error text, and the frames. An entry
// with both `coordinates` and `indices` is a mesh, and `indices` may hold any value. An entry with
// `features` and no such pair is a layer. Anything else is an UnknownEntry, and its message names
// the JSON kind found.
TEST(ReanchorDocument, Entries) {
  struct Case {
    std::string doc;
    std::string want;
    Frames f = kSame;
  };
  // The suffix after "got" is filled in per case with the kind of value found.
  const std::string unknown = "error: UnknownEntry: k: expected a mesh with a flat `coordinates` array or a FeatureCollection, got ";
  // With identical frames, -0.0 comes out as 0.0, because -0.0 * 1 + 0.0 is +0.0. Integer x and y
  // become doubles ("5" becomes "5.0"), while the third ordinate, bbox and id keep their text. In
  // layers, dropping bbox moves the object's last member into its slot. So type, bbox, geometry,
  // properties becomes type, properties, geometry, and the same rule reorders the
  // GeometryCollection members.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {" { } ", "{}"},
      {R"({"k":null})", R"({"k":null})"},
      {R"({"k":5})", unknown + "a number"},
      {R"({"k":-5.5})", unknown + "a number"},
      {R"({"k":true})", unknown + "a boolean"},
      {R"({"k":"s"})", unknown + "a string"},
      {R"({"k":[1,2,3]})", unknown + "an array"},
      {R"({"k":{"coordinates":[1,2,3]}})", unknown + "an object with neither"},
      {R"({"k":{"coordinates_bin":"AAAA","indices_bin":"AAAA"}})", unknown + "an object with neither"},
      {R"({"k":{}})", unknown + "an object with neither"},
      // Meshes.
      {R"({"k":{"coordinates":[1,2,3,4],"indices":[]}})",
       "error: BadMesh: k: coordinate array length 4 is not a multiple of 3"},
      {R"({"k":{"coordinates":[],"indices":"anything"}})", R"({"k":{"coordinates":[],"indices":"anything"}})"},
      {R"({"k":{"coordinates":{"x":1},"indices":[]}})", "error: BadMesh: k: `coordinates` must be a flat array"},
      {R"({"k":{"coordinates":null,"indices":[]}})", "error: BadMesh: k: `coordinates` must be a flat array"},
      {R"({"k":{"coordinates":["1",2,3],"indices":[]}})", "error: BadMesh: k: a x ordinate is not a finite number"},
      {R"({"k":{"coordinates":[1,null,3],"indices":[]}})", "error: BadMesh: k: a y ordinate is not a finite number"},
      // Identical frames: x and y become doubles, third ordinates and everything else keep their form.
      {R"({"k":{"indices":[0,0,18446744073709551615],"coordinates":[5,-0.0,7,-3,1e2,"z",1.50,2,[1]],"bbox":[1,2],"id":"m"}})",
       R"({"k":{"indices":[0,0,18446744073709551615],"coordinates":[5.0,0.0,7,-3.0,100.0,"z",1.5,2.0,[1]],"bbox":[1,2],"id":"m"}})"},
      {R"({"k":{"coordinates":[1e308,0,0],"indices":[]}})",
       "error: BadMesh: k: the re-anchored coordinate is not finite", kDoubling},
      {R"({"k":{"coordinates":[-1e308,0,0],"indices":[]}})",
       "error: BadMesh: k: the re-anchored coordinate is not finite", kDoubling},
      // Layers.
      {R"({"k":{"type":"FeatureCollection","features":null,"bbox":[0,0,1,1],"name":"g"}})",
       R"({"k":{"type":"FeatureCollection","features":null,"name":"g"}})"},
      {R"({"k":{"features":{}}})", "error: BadFeature: k: `features` must be an array"},
      {R"({"k":{"features":[1,null,"x",{"bbox":[1]},{"type":"Feature","bbox":[0],"geometry":{"type":"Point","coordinates":[1,2]},"properties":{"p":1}}]}})",
       R"({"k":{"features":[1,null,"x",{},{"type":"Feature","properties":{"p":1},"geometry":{"type":"Point","coordinates":[1.0,2.0]}}]}})"},
      {R"({"k":{"features":[{"geometry":null},{"geometry":5},{"geometry":{"type":"Point"}}]}})",
       R"({"k":{"features":[{"geometry":null},{"geometry":5},{"geometry":{"type":"Point"}}]}})"},
      {R"({"k":{"features":[{"geometry":{"coordinates":5}}]}})",
       "error: BadFeature: k: a geometry `coordinates` member must be an array"},
      {R"({"k":{"features":[{"geometry":{"type":"LineString","coordinates":[[1],[2,3]]}}]}})",
       "error: BadFeature: k: a position needs at least 2 ordinates, got 1"},
      {R"({"k":{"features":[{"geometry":{"coordinates":[1,"2"]}}]}})",
       "error: BadFeature: k: a y ordinate is not a finite number"},
      {R"({"k":{"features":[{"geometry":{"coordinates":[[1,2],3]}}]}})",
       "error: BadFeature: k: a geometry `coordinates` member must be an array"},
      {R"({"k":{"features":[{"geometry":{"coordinates":["a",2]}}]}})",
       "error: BadFeature: k: a geometry `coordinates` member must be an array"},
      {R"({"k":{"features":[{"geometry":{"coordinates":[1,2,"z",[4]]}}]}})",
       R"({"k":{"features":[{"geometry":{"coordinates":[1.0,2.0,"z",[4]]}}]}})"},
      {R"({"k":{"features":[{"geometry":{"coordinates":[]}},{"geometry":{"coordinates":[[],[[]]]}}]}})",
       R"({"k":{"features":[{"geometry":{"coordinates":[]}},{"geometry":{"coordinates":[[],[[]]]}}]}})"},
      {R"({"k":{"features":[{"geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5,9],[6,5],[5,6],[5,5]]]]}}]}})",
       R"({"k":{"features":[{"geometry":{"type":"MultiPolygon","coordinates":[[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],[[[5.0,5.0,9],[6.0,5.0],[5.0,6.0],[5.0,5.0]]]]}}]}})"},
      // Collections: every member geometry, bbox dropped at every level, a non-array "geometries" ignored.
      {R"({"k":{"features":[{"geometry":{"bbox":1,"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2],"bbox":0,"z":1},{"geometries":[{"coordinates":[3,4]}]},null]}},{"geometry":{"geometries":{"coordinates":[1]},"coordinates":[7,8]}}]}})",
       R"({"k":{"features":[{"geometry":{"geometries":[{"type":"Point","coordinates":[1.0,2.0],"z":1},{"geometries":[{"coordinates":[3.0,4.0]}]},null],"type":"GeometryCollection"}},{"geometry":{"geometries":{"coordinates":[1]},"coordinates":[7.0,8.0]}}]}})"},
      {R"({"k":{"features":[{"geometry":{"geometries":[{"coordinates":[1]}],"coordinates":[1,2]}}]}})",
       "error: BadFeature: k: a position needs at least 2 ordinates, got 1"},
      {R"({"k":{"features":[{"geometry":{"coordinates":[1e308,1]}}]}})",
       "error: BadFeature: k: the re-anchored coordinate is not finite", kDoubling},
      // A mesh is a mesh even beside "features"; "features" alone makes a layer.
      {R"({"k":{"features":5,"coordinates":[1,2,3],"indices":null}})",
       R"({"k":{"features":5,"coordinates":[1.0,2.0,3],"indices":null}})"},
      {R"({"k":{"features":[],"coordinates":[1,2,3]}})", R"({"k":{"features":[],"coordinates":[1,2,3]}})"},
      // Repeated keys inside a mesh: the last value at the first position, at every depth.
      {R"({"k":{"coordinates":[1,2,3],"indices":[],"coordinates":[4,5,6]}})",
       R"({"k":{"coordinates":[4.0,5.0,6],"indices":[]}})"},
      {R"({"k":{"coordinates":[1,2,{"a":1,"a":2}],"indices":[{"b":1,"b":[2]}]}})",
       R"({"k":{"coordinates":[1.0,2.0,{"a":2}],"indices":[{"b":[2]}]}})"},
      {R"({"k":{"coordinates":[1,2,3],"indices":[],"coordinates":"x"}})",
       "error: BadMesh: k: `coordinates` must be a flat array"},
      // Whitespace dropped, escapes resolved and written back in the one escaped form.
      {" {\"k\" : { \"coordinates\" : [ 1 , 2 , \"\\u0041\\/\" ] ,\n \"ind\\u0069ces\" : [ 0 , 1.0E0 ] } } ",
       R"({"k":{"coordinates":[1.0,2.0,"A/"],"indices":[0,1.0]}})"},
      // Keys: first position, last value; re-escaped on output.
      {R"({"a":1,"b":null,"a":null})", R"({"a":null,"b":null})"},
      {R"({"\u00e9\/\u001f\t\"":null,"x":{"features":[],"s":"\ud83d\ude00\u007f"}})",
       "{\"\xC3\xA9/\\u001f\\t\\\"\":null,\"x\":{\"features\":[],\"s\":\"\xF0\x9F\x98\x80\x7F\"}}"},
      // Numbers not rewritten keep their kind; doubles use the rendered text.
      {R"({"x":{"features":[],"n":[0,-1,12345678901234567890,1e16,1.5e-7,0.00001,1E400]}})",
       "error: NotJson: document is not valid JSON: number out of range at line 1 column 76"},
      {R"({"x":{"features":[],"n":[0,-1,-0,12345678901234567890,1e16,1.5e-7,0.00001,100000000000000000000]}})",
       R"({"x":{"features":[],"n":[0,-1,-0.0,12345678901234567890,1e+16,1.5e-7,0.00001,1e+20]}})"},
      // The first failing entry decides.
      {R"({"a":{"coordinates":[1],"indices":[]},"b":5})", "error: BadMesh: a: coordinate array length 1 is not a multiple of 3"},
      {R"({"a":null,"b":5,"c":{"coordinates":[1],"indices":[]}})", 
       "error: UnknownEntry: b: expected a mesh with a flat `coordinates` array or a FeatureCollection, got a number"},
  };
  // The document text is printed on failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(reanchored(c.doc, c.f), c.want) << c.doc;
}

// Precedence checked here: a JSON syntax error beats a bad origin, and a bad origin beats a
// non-object document. A non-object document beats any entry error.
TEST(ReanchorDocument, FailurePrecedence) {
  struct Case {
    std::string doc;
    Frames f;
    std::string want;
  };
  // Latitude 91 is outside [-90, 90], so this frame pair fails the origin check.
  const Frames bad{0, 91, 0, 0};
  const std::string bad_text = "error: InvalidOrigin: frame origin must be a finite lon/lat pair with |lat| <= 90, got (0, 91)";
  // Column numbers count from the start of the line; for empty input the column is 0.
  const std::vector<Case> cases = {
      {"[1]", kSame, "error: NotADocument: document must be a JSON object of meshes or of material layers"},
      {"5", kSame, "error: NotADocument: document must be a JSON object of meshes or of material layers"},
      {"[1]", bad, bad_text},
      {R"({"a":5})", bad, bad_text},
      {"{}", bad, bad_text},
      {"{", kSame, "error: NotJson: document is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"{", bad, "error: NotJson: document is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"", kSame, "error: NotJson: document is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"[1,]", bad, "error: NotJson: document is not valid JSON: trailing comma at line 1 column 4"},
      {R"({"a":null} x)", kSame, "error: NotJson: document is not valid JSON: trailing characters at line 1 column 12"},
      // A number without a double passes the first read; it still outranks every later error.
      {R"({"a":{"coordinates":[1],"indices":[]},"b":1e400})", kSame,
       "error: NotJson: document is not valid JSON: number out of range at line 1 column 47"},
      {R"({"a":5,"b":[1e400]})", bad, "error: NotJson: document is not valid JSON: number out of range at line 1 column 17"},
      {R"({"a":null,"b":[1e400]})", kSame, "error: NotJson: document is not valid JSON: number out of range at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(reanchored(c.doc, c.f), c.want) << c.doc;
}

// reanchor_entry works on an already parsed value and changes it in place. With kDoubling frames,
// x = 1 becomes 1 * 2 + dx, y = 2 becomes 2 + dy, and the third ordinate stays the unsigned
// integer 3.
TEST(ReanchorEntry, RewritesOneValueInPlace) {
  auto affine = frame_affine(0.0, 60.0, 0.0, 0.0);
  ASSERT_TRUE(affine);
  auto v = ql_base::json::parse(R"({"coordinates":[1,2,3],"indices":[0,0,0]})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(ql_geo::reanchor::reanchor_entry("m", *v, *affine));
  const auto& c = v->find("coordinates")->as_array();
  EXPECT_EQ(c[0].as_f64(), 1.0 * affine->scale + affine->dx);
  EXPECT_EQ(c[1].as_f64(), 2.0 + affine->dy);
  EXPECT_EQ(c[2].as_u64(), 3u);

  auto g = ql_base::json::parse(R"({"type":"Point","coordinates":[1]})");
  // reanchor_geometry's error carries only the bare reason; the "BadFeature: k: " prefix is added
  // by the document path.
  auto r = ql_geo::reanchor::reanchor_geometry(*g, *affine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a position needs at least 2 ordinates, got 1");
  EXPECT_EQ(ql_geo::reanchor::overflowed(), "the re-anchored coordinate is not finite");
  // whole_document_error reports only failures of the document as JSON text. An entry that would
  // be an UnknownEntry, like an array, gives no error here.
  EXPECT_FALSE(ql_geo::reanchor::stream::whole_document_error("{\"a\":[1,2]}"));
  EXPECT_EQ(ql_geo::reanchor::stream::whole_document_error("{\"a\":[1,2]")->text(),
            "NotJson: document is not valid JSON: EOF while parsing an object at line 1 column 10");
}

// Meshes are streamed straight to the output; every entry must come out exactly as parsing it,
// rewriting the tree and writing the tree would give it.
TEST(ReanchorDocument, StreamedMeshesEqualTheTreeRewrite) {
  // The fixed seed makes every run build the same 60 documents.
  std::mt19937_64 rng(99);
  // Modulo bias is irrelevant here; pick only needs to spread choices over [0, n).
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Number texts cover plain and negative integers and -0. They also cover the largest u64 and an
  // integer too long for u64, exponent forms and a small decimal. The default case is a %.17g
  // double that round-trips exactly.
  auto number = [&]() -> std::string {
    switch (pick(9)) {
      case 0: return std::to_string(pick(100000));
      case 1: return "-" + std::to_string(pick(100000) + 1);
      case 2: return "-0";
      case 3: return "18446744073709551615";
      case 4: return "123456789012345678901234";
      case 5: return std::to_string(pick(1000)) + "." + std::to_string(pick(1000)) + "e" + std::to_string(pick(40) - 20);
      case 6: return "0.000001";
      case 7: return "1E16";
      default: {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", std::uniform_real_distribution<double>(-5000, 5000)(rng));
        return b;
      }
    }
  };
  // The third ordinate may be any JSON value: an escaped string, an array, an object with a
  // repeated key, a literal, or a number.
  auto z = [&]() -> std::string {
    switch (pick(8)) {
      case 0: return "\"z\\u00e9\\n\"";
      case 1: return "[1,{\"a\":null}]";
      case 2: return "{\"q\":1,\"q\":2}";
      case 3: return "true";
      default: return number();
    }
  };
  // kSame plus three pairs of nearby or far-apart origins; all pass frame_affine, which the ASSERT
  // below relies on.
  const std::vector<Frames> frames = {kSame, {8.54, 47.37, 8.55, 47.38}, {-122.4, 37.7, -122.3, 37.9}, {10, 0, 11, 50}};
  for (int doc_no = 0; doc_no < 60; ++doc_no) {
    std::string doc = "{";
    const int entries = 1 + pick(6);
    for (int e = 0; e < entries; ++e) {
      if (e) doc += pick(2) ? "," : " ,\n ";
      // Ids e0 to e3 with up to six entries force repeated top-level keys, which must keep the
      // first position and last value.
      doc += "\"e" + std::to_string(pick(4)) + "\":";  // repeated ids now and then
      std::string coords = "[";
      // Zero to 29 triples, so empty coordinate arrays occur as well.
      const int triples = pick(30);
      for (int t = 0; t < triples; ++t) coords += (t ? "," : "") + number() + "," + number() + "," + z();
      coords += "]";
      std::vector<std::string> members = {"\"coordinates\":" + coords, "\"indices\":[0,1," + number() + "]",
                                          "\"bbox\":[" + number() + "]", "\"name\":\"m\\t\\u0001\""};
      // A repeated `coordinates` member with the same text, so either copy gives the same result.
      if (pick(3) == 0) members.push_back("\"coordinates\":" + coords);  // repeated member
      if (pick(4) == 0) members.push_back("\"extra\":{\"x\":[" + number() + "],\"x\":0}");
      if (pick(5) == 0) {  // an object with more keys than the streamed path checks
        std::string wide = "\"wide\":{";
        // With modulus 69 the 70th key repeats "k0", so half of these objects have a repeated key
        // in a wide object.
        for (int k = 0; k < 70; ++k) wide += (k ? ",\"k" : "\"k") + std::to_string(k % (pick(2) ? 70 : 69)) + "\":" + number();
        members.push_back(wide + "}");
      }
      // Shuffling puts `coordinates` before or after `indices` and the other members.
      std::shuffle(members.begin(), members.end(), rng);
      doc += "{";
      for (std::size_t m = 0; m < members.size(); ++m) doc += (m ? "," : "") + members[m];
      doc += "}";
    }
    doc += "}";

    const Frames f = frames[static_cast<std::size_t>(pick(static_cast<int>(frames.size())))];
    auto affine = frame_affine(f.lon0, f.lat0, f.lon1, f.lat1);
    ASSERT_TRUE(affine);
    // The expected text comes from the tree, which already holds each repeated key once, at its
    // first position with its last value.
    auto tree = ql_base::json::parse(doc);
    ASSERT_TRUE(tree) << doc;
    std::string want = "{";
    bool failed = false;
    for (auto& member : tree->as_object()) {
      // Members after the first need a comma; a size above 1 means something follows the opening
      // brace.
      if (want.size() > 1) want += ",";
      ql_base::json::push_string(want, member.key);
      want += ":";
      // The first failing entry replaces everything built so far with the error text, as the
      // streamed path reports it.
      if (auto ok = ql_geo::reanchor::reanchor_entry(member.key, member.value, *affine); !ok) {
        want = "error: " + ok.error().text();
        failed = true;
        break;
      }
      ql_base::json::write_plain(want, member.value);
    }
    if (!failed) want += "}";
    ASSERT_EQ(reanchored(doc, f), want) << doc;
  }
}

}  // namespace
