// The configuration canonical text written in pieces on the pool against the whole-text route.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"

namespace {

namespace gc = ql_geo::geo_hash_config;

// Writes the whole document's canonical text in one call, with a fresh NumberMemo each time so
// nothing carries over between documents. A refusal fails the expectation and prints the document,
// but `out` is still returned so the comparison that follows also reports it.
std::string whole(std::string_view text, bool buildings) {
  std::string out;
  gc::NumberMemo memo;
  EXPECT_TRUE(gc::write_canonical_text(text, out, memo, buildings)) << text;
  return out;
}

// Documents with keys out of order, repeated keys, escaped and non-BMP keys, an empty key, numbers
// past the 64-bit integer range, spaces around tokens, deep array nesting and members holding
// height, coordinates and indices. The last three are empty containers written with and without
// inner spaces.
const char* kDocuments[] = {
    R"({"b":1,"a":[true,null,"x"],"c":{"z":1.23456789,"y":-0,"y":2.5e-7}})",
    R"({"a":1,"a":2,"a":{"q":1,"p":[{"b":1,"a":0}]}})",
    R"({"\ud83d\ude00":[1,2],"\uff5e":{"k":2},"k\n":"\u0001\/é","":[1e20,-1e19,9.3e18,18446744073709551616]})",
    R"( { "x" : { "b" : {"d":4,"c":3} , "a" : [ {"z":0,"y":1,"z":2} , [ ] , { } ] } , "w" : 0.1 } )",
    R"({"w":[[[[1]]],[[],[[2,3],{}]]],"v":[{"a":[1,2,3]},{"a":[4,5,6]}],"v":{"b":[7]}})",
    R"({"b2":{"height":12,"coordinates":[1,2],"roof":{"indices":[3]}},"b1":[1,2],"b0":{"indices_x":1},"b2":{}})",
    R"({})",
    R"({ })",
    R"({"a":[ ],"b":{ }})",
};

// Each document and each buildings flag is tried at every piece size from 1 to 40 bytes. The
// second option is 0, so no text counts as too short to split; a minimum of 8 refuses the 7-byte
// {"a":1} below.
TEST(ConfigHashSplit, EveryPieceSizeGivesTheWholeTextRoute) {
  for (const char* doc : kDocuments) {
    for (const bool buildings : {false, true}) {
      const std::string want = whole(doc, buildings);
      for (std::size_t piece = 1; piece <= 40; ++piece) {
        auto runs = gc::canonical_runs_split(doc, buildings, {piece, 0});
        ASSERT_TRUE(runs) << doc << " piece " << piece;
        EXPECT_EQ(runs->joined(), want) << doc << " piece " << piece << (buildings ? " buildings" : "");
        // The runs compare with a string directly as well as after joining, so operator== and
        // size() are checked apart from joined().
        EXPECT_TRUE(*runs == want);
        EXPECT_EQ(runs->size(), want.size());
      }
    }
  }
}

// Each refused text stays refused at piece sizes 1 to 12, so a fault inside one piece and a fault
// that straddles a piece boundary are both caught. The texts cover a wrong closer, trailing
// commas, an empty element, 1e400, a missing colon or comma, text after the root, an unclosed
// array and an array root.
TEST(ConfigHashSplit, TextsTheReaderRefusesAreNeverSplit) {
  const char* bad[] = {
      R"({"a":1,"b":[1,2}})",
      R"({"a":[1,2,],"b":2})",
      R"({"a":[1,,2]})",
      R"({"a":{"x":1,},"b":2})",
      R"({"a":1e400})",
      R"({"a" 1})",
      R"({"a":[1] "b":2})",
      R"({"a":[1]}} )",
      "{} x",
      R"({"a":[1,2])",
      // a key that does not read, in a member a later equal key replaces
      "{\"b2\":{\"k\x8e\":[1,2]},\"b2\":1}",
      "{\"b2\":[{\"k\":\"\x01\"}],\"b2\":1}",
      R"([1,2])",
  };
  for (const char* text : bad) {
    for (std::size_t piece = 1; piece <= 12; ++piece) {
      EXPECT_FALSE(gc::canonical_runs_split(text, false, {piece, 0})) << text << " piece " << piece;
      EXPECT_FALSE(gc::canonical_runs_split(text, true, {piece, 0})) << text << " piece " << piece;
    }
  }
  // Nesting beyond the reader's limit.
  std::string deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer object adds one level, so 1 + 127 levels must be refused and 1 + 126 accepted: the
  // split route has the reader's exact depth limit.
  EXPECT_FALSE(gc::canonical_runs_split(deep, false, {1, 0}));
  EXPECT_FALSE(gc::canonical_runs_split(deep, true, {1, 0}));
  deep = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(gc::canonical_runs_split(deep, false, {1, 0}));
  EXPECT_TRUE(gc::canonical_runs_split(deep, true, {1, 0}));
  // Short texts are left to the whole-text route.
  EXPECT_FALSE(gc::canonical_runs_split(R"({"a":1})", false, {1, 8}));
}

// A document of a few hundred kilobytes: the identity through the split route (default pieces)
// equals the one written whole, and so do the faults.
TEST(ConfigHashSplit, LargeDocumentIdentityAndFaults) {
  // A fixed seed makes the document, and so the expected identity, the same on every run.
  std::mt19937_64 rng(7);
  std::string doc = "{";
  for (int i = 0; i < 400; ++i) {
    if (i) doc += ',';
    // 7919 mod 400 is 319, and 319 = 11·29 shares no factor with 400, so the keys k0..k399 each
    // appear once but out of order (i = 1 gives k319). The final "k5" then repeats one key with an
    // array value.
    doc += "\"k" + std::to_string((i * 7919) % 400) + "\":{\"series\":[";
    for (int j = 0; j < 300; ++j) {
      if (j) doc += ", ";
      // Values are up to 99999/997, about 100.3, written by std::to_string with six decimals.
      doc += std::to_string(static_cast<double>(rng() % 100000) / 997.0);
    }
    doc += "],\"name\":\"n\\u00e9" + std::to_string(i) + "\",\"flag\":" + (i % 2 ? "true" : "null") + "}";
  }
  doc += ",\"k5\":[1,2,3]}";
  // The document must be longer than the default minimum, or the default options would not split
  // it.
  ASSERT_GT(doc.size(), gc::SplitOptions{}.min_text);
  const std::string want = whole(doc, false);
  auto runs = gc::canonical_runs_split(doc, false);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->joined(), want);
  // The expected identity is a configuration-tagged preimage framing the canonical text once,
  // finished and written as lower-case hex.
  ql_geo::geo_hash::Preimage pre(ql_geo::geo_hash::kConfigTag);
  pre.framed(want);
  EXPECT_EQ(*gc::config_hash_text(doc), ql_geo::geo_hash::hex_lower(pre.finish()));
  // A fault deep in the text is the reader's, position included.
  std::string bad = doc;
  // An extra comma goes in just before the first comma at or after the midpoint, giving ",," deep
  // in the text. The hash route must then fail with the reader's own message, position included.
  bad.insert(bad.size() / 2 + (bad.substr(bad.size() / 2).find(',')), ",");
  auto fault = gc::config_hash_text(bad);
  ASSERT_FALSE(fault);
  // The error holds a variant, and the reader's fault is its json::Error alternative.
  EXPECT_EQ(std::get<ql_base::json::Error>(fault.error()).message(), ql_base::json::parse(bad).error().message());
}

}  // namespace
