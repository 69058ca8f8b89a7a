/*
 * Tests a binary frame format made of a 32-byte header, a table of 32-byte section entries, JSON
 * object metadata and payloads padded to 8 bytes, with every integer little-endian. The build
 * helper lays frames out on its own, so decode_frame, sections, encode_frame,
 * encode_after_metadata_check and validate_metadata_object are all checked against bytes the code
 * under test did not make. Reader cases change single fields of a known frame and expect an exact
 * error text, which also shows which check fires first when a frame breaks two rules. Writer tests
 * require encoder output to equal build output and to read back through the decoder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_frame/metadata.hpp"

namespace {

namespace bf = ql_geo::binary_frame;
using bf::Dtype;
using bf::FrameLimits;
using bf::FrameSection;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// FrameLimits fields in positional order, as the reader cases show by lowering one at a time:
// total bytes, elements per section, metadata bytes, section count, then a fifth field that stays
// at 32 here.
FrameLimits roomy() { return FrameLimits{1u << 20, 1u << 16, 4096, 16, 32}; }

// Writes the low width bytes of v little-endian starting at at; higher bits are dropped, and s
// must already be long enough.
void put(std::string& s, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Rounds up to a multiple of 8, e.g. 34 becomes 40 and 40 stays 40.
std::uint64_t align8(std::uint64_t x) { return (x + 7) / 8 * 8; }

// One section as the table stores it: role, dtype code, element count, plus the payload bytes
// written at its offset.
struct RawSection {
  std::uint16_t role;
  std::uint8_t dtype;
  std::uint64_t count;
  std::string payload;
};

// Lays a frame out byte by byte, independently of the writer under test.
std::string build(std::uint16_t family, std::string_view metadata, const std::vector<RawSection>& sections = {}) {
  const std::uint64_t n = sections.size();
  // The first payload starts after the header, the table and the metadata, rounded up to 8; for
  // two_sections 32 + 64 + 7 = 103 gives 104. Zero-filling f leaves every padding and reserved
  // byte at zero.
  std::uint64_t pos = align8(32 + 32 * n + metadata.size());
  std::uint64_t total = pos;
  for (const auto& s : sections) total += align8(s.payload.size());
  std::string f(total, '\0');
  // Header: magic in bytes 0 to 7, version 1 at 8, family at 10, bytes 12 to 15 zero, metadata
  // length (4 bytes) at 16, section count (4 bytes) at 20, total length (8 bytes) at 24.
  std::memcpy(f.data(), "QLBF\r\n\x1A\n", 8);
  put(f, 8, 1, 2);
  put(f, 10, family, 2);
  put(f, 16, metadata.size(), 4);
  put(f, 20, n, 4);
  put(f, 24, total, 8);
  for (std::size_t i = 0; i < n; ++i) {
    // Entry layout: role at +0, dtype at +2, bytes +3 to +7 zero, element count at +8, payload
    // offset at +16, payload byte length at +24.
    const std::size_t e = 32 + 32 * i;
    put(f, e, sections[i].role, 2);
    f[e + 2] = static_cast<char>(sections[i].dtype);
    put(f, e + 8, sections[i].count, 8);
    put(f, e + 16, pos, 8);
    put(f, e + 24, sections[i].payload.size(), 8);
    std::memcpy(f.data() + pos, sections[i].payload.data(), sections[i].payload.size());
    pos += align8(sections[i].payload.size());
  }
  // Metadata sits right after the table and before the first payload.
  std::memcpy(f.data() + 32 + 32 * n, metadata.data(), metadata.size());
  return f;
}

// A frame with a u8 section of 3 elements and an f64 section of 2 elements.
std::string two_sections() {
  // Roles 1 and 7 ascend; dtype codes 1 (u8) and 5 (f64) make 3 × 1 and 2 × 8 bytes, matching the
  // payloads.
  return build(2, R"({"k":1})", {{1, 1, 3, std::string("abc")}, {7, 5, 2, std::string(16, '\x01')}});
}

// Maps success to "ok" so accepted and refused frames compare as a single string.
std::string decode_message(std::string_view bytes, const FrameLimits& limits = roomy()) {
  auto r = bf::decode::decode_frame(bytes, limits);
  return r ? std::string("ok") : r.error().message();
}

// The 32-byte header plus "{}" padded to 8 gives 40.
TEST(BinaryFrame, MinimalFrameIsFortyBytes) {
  const std::string f = build(4, "{}");
  ASSERT_EQ(f.size(), 40u);
  auto r = bf::decode::decode_frame(f, roomy());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->total_length, 40u);
  EXPECT_EQ(r->metadata, "{}");
  EXPECT_EQ(r->section_count, 0u);
  EXPECT_EQ(r->family, 4);
  EXPECT_EQ(r->bytes.data(), f.data());  // a view, not a copy

  // The writer produces exactly these bytes.
  auto w = bf::encode::encode_frame("{}", {}, roomy());
  ASSERT_TRUE(w);
  EXPECT_EQ(std::string(w->begin(), w->end()), f);
}

TEST(BinaryFrame, SectionsAreViewsInTableOrder) {
  const std::string f = two_sections();
  auto r = bf::decode::decode_frame(f, roomy());
  ASSERT_TRUE(r) << r.error().message();
  auto s = bf::decode::sections(*r);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].role, 1);
  EXPECT_EQ(s[0].dtype, Dtype::U8);
  EXPECT_EQ(s[0].element_count, 3u);
  EXPECT_EQ(s[0].payload, "abc");
  EXPECT_EQ(s[1].role, 7);
  EXPECT_EQ(s[1].dtype, Dtype::F64);
  EXPECT_EQ(s[1].payload.size(), 16u);
  // The second payload starts at 104 + align8(3) = 112.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s[1].payload.data()) - reinterpret_cast<std::uintptr_t>(f.data()), 112u);
}

// A named input, the limits to read it with, and the expected message or "ok".
struct ReaderCase {
  const char* name;
  std::function<std::string()> make;
  FrameLimits limits;
  const char* message;
};

// Field offsets in two_sections(): entries at 32 and 64, metadata at 96 (7 bytes + 1 padding),
// u8 payload at 104 (3 bytes + 5 padding), f64 payload at 112, total 128.
std::string mutate(std::function<void(std::string&)> f, std::string base = two_sections()) {
  // base is taken by value, so each case starts from a fresh frame.
  f(base);
  return base;
}

// Each case starts from a valid frame and breaks it, expecting the exact text. Where a case breaks
// two rules, the text shows which check comes first: 31 bytes of 'Q' fail as truncated rather than
// as bad magic, and a 32-byte cut of the 40-byte frame fails on magic rather than on its total
// length. Family 6 passes while 0 and 8 are refused.
const std::vector<ReaderCase>& reader_cases() {
  // Offsets in two_sections: bytes 34 and 66 are the dtypes, 35 and 71 reserved entry bytes, 56
  // the first byte length, 72, 80 and 88 the second entry's count, offset and length, 103 metadata
  // padding and 107 payload padding. Each limit case first gives exactly what the frame needs (128
  // bytes, 3 elements, 7 metadata bytes, 2 sections), then one less. 2^61 elements of 8 bytes wrap
  // to 2^64; (2^61 − 1) × 8 is kMax64 − 7, which matches the length field but overflows when added
  // to offset 112.
  static const std::vector<ReaderCase> cases = {
      {"31 bytes", [] { return std::string(31, 'Q'); }, roomy(), "frame is truncated"},
      {"wrong first byte", [] { return mutate([](auto& s) { s[0] = 'X'; }, build(4, "{}").substr(0, 32)); },
       roomy(), "input is not an QLBF frame"},
      {"wrong magic tail", [] { return mutate([](auto& s) { s[7] = 0; }); }, roomy(), "input is not an QLBF frame"},
      {"version 2", [] { return mutate([](auto& s) { put(s, 8, 2, 2); }); }, roomy(), "unsupported frame version 2"},
      {"family 0", [] { return mutate([](auto& s) { put(s, 10, 0, 2); }); }, roomy(), "unknown frame family 0"},
      {"family 8", [] { return mutate([](auto& s) { put(s, 10, 8, 2); }); }, roomy(), "unknown frame family 8"},
      {"family 6 passes", [] { return mutate([](auto& s) { put(s, 10, 6, 2); }); }, roomy(), "ok"},
      {"flags byte 12", [] { return mutate([](auto& s) { s[12] = 1; }); }, roomy(),
       "unsupported nonzero flags or reserved field"},
      {"flags byte 15", [] { return mutate([](auto& s) { s[15] = '\x80'; }); }, roomy(),
       "unsupported nonzero flags or reserved field"},
      {"one byte longer than total", [] { return two_sections() + '\0'; }, roomy(),
       "declared total byte length does not equal the source length"},
      {"total exactly at limit", two_sections, {128, 3, 7, 2, 32}, "ok"},
      {"total one past limit", two_sections, {127, 3, 7, 2, 32}, "frame limit exceeded: total bytes"},
      {"metadata one past limit", two_sections, {128, 3, 6, 2, 32}, "frame limit exceeded: metadata bytes"},
      {"sections one past limit", two_sections, {128, 3, 7, 1, 32}, "frame limit exceeded: section count"},
      {"elements one past limit", two_sections, {128, 2, 7, 2, 32}, "frame limit exceeded: section elements"},
      {"dtype 10", [] { return mutate([](auto& s) { s[34] = 10; }); }, roomy(), "unknown frame dtype 10"},
      {"dtype 0", [] { return mutate([](auto& s) { s[66] = 0; }); }, roomy(), "unknown frame dtype 0"},
      {"entry byte 3", [] { return mutate([](auto& s) { s[35] = 1; }); }, roomy(),
       "unsupported nonzero flags or reserved field"},
      {"entry byte 7", [] { return mutate([](auto& s) { s[71] = 1; }); }, roomy(),
       "unsupported nonzero flags or reserved field"},
      {"same role twice", [] { return mutate([](auto& s) { put(s, 64, 1, 2); }); }, roomy(),
       "section roles must be nonzero and strictly ascending"},
      {"role 0", [] { return mutate([](auto& s) { put(s, 32, 0, 2); }); }, roomy(),
       "section roles must be nonzero and strictly ascending"},
      {"u8 x3 with byte length 4", [] { return mutate([](auto& s) { put(s, 56, 4, 8); }); }, roomy(),
       "section byte length does not match element count and dtype"},
      {"non-zero section padding", [] { return mutate([](auto& s) { s[107] = 1; }); }, roomy(),
       "section offsets, gaps, or padding are not canonical"},
      {"non-zero metadata padding", [] { return mutate([](auto& s) { s[103] = ' '; }); }, roomy(),
       "section offsets, gaps, or padding are not canonical"},
      {"payload offset 8 further", [] { return mutate([](auto& s) { put(s, 80, 120, 8); }); }, roomy(),
       "section offsets, gaps, or padding are not canonical"},
      {"payload past the end",
       [] {
         // The last section claims 3 elements (24 bytes) of an input that holds 16.
         return mutate([](auto& s) { put(s, 72, 3, 8), put(s, 88, 24, 8); });
       },
       roomy(), "section offsets, gaps, or padding are not canonical"},
      {"8 zero bytes of slack",
       [] { return mutate([](auto& s) { s.append(8, '\0'), put(s, 24, s.size(), 8); }); }, roomy(),
       "section offsets, gaps, or padding are not canonical"},
      {"metadata past the end",
       [] { return mutate([](auto& s) { put(s, 16, 100, 4); }, build(4, "{}")); }, roomy(),
       "section offsets, gaps, or padding are not canonical"},
      {"element count times size overflows",
       [] { return mutate([](auto& s) { put(s, 72, std::uint64_t{1} << 61, 8); }); },
       {1u << 20, kMax64, 4096, 16, 32}, "integer arithmetic overflow"},
      {"offset plus length overflows",
       [] { return mutate([](auto& s) { put(s, 72, (std::uint64_t{1} << 61) - 1, 8), put(s, 88, kMax64 - 7, 8); }); },
       {1u << 20, kMax64, 4096, 16, 32}, "integer arithmetic overflow"},
      {"metadata fault comes last",
       [] { return mutate([](auto& s) { s[97] = 'x'; }); }, roomy(),
       "metadata must be a strict JSON object: key must be a string at line 1 column 2"},
  };
  return cases;
}

TEST(BinaryFrame, ReaderChecksInOrderWithExactTexts) {
  for (const auto& c : reader_cases()) {
    EXPECT_EQ(decode_message(c.make(), c.limits), c.message) << c.name;
  }
}

// One u16 section (code 9) of 5 elements takes 10 bytes; the section-count and metadata limits
// equal what the frame has, so only the element limit decides.
TEST(BinaryFrame, ElementCountMayEqualTheLimit) {
  const std::string f = build(3, "{}", {{2, 9, 5, std::string(10, '\0')}});
  EXPECT_EQ(decode_message(f, {f.size(), 5, 2, 1, 1}), "ok");
  EXPECT_EQ(decode_message(f, {f.size(), 4, 2, 1, 1}), "frame limit exceeded: section elements");
}

// Every cut from 0 to 127 bytes must be refused, so no truncation of a valid frame reads as a
// shorter valid one.
TEST(BinaryFrame, NoPrefixOfAFrameIsAccepted) {
  const std::string f = two_sections();
  for (std::size_t n = 0; n < f.size(); ++n) {
    std::string prefix = f.substr(0, n);
    if (n >= 32) put(prefix, 24, n, 8);  // even with a matching total field
    EXPECT_NE(decode_message(prefix), "ok") << n;
  }
}

// A metadata text, the depth limit passed to validate_metadata_object, and the reason that follows
// the common prefix.
struct MetadataCase {
  const char* metadata;
  std::uint32_t max_depth;
  const char* reason;  // "" when accepted
};

TEST(BinaryFrame, MetadataStrictness) {
  const std::vector<MetadataCase> cases = {
      {"{}", 1, ""},
      {" \t\r\n{}\n", 1, ""},
      {"{}", 0, "metadata nesting limit exceeded"},
      {"{}", 65536, "metadata nesting limit exceeded"},  // the limit counts modulo 65536
      {"{}", 65537, ""},
      {R"({"a":1})", 1, "metadata nesting limit exceeded at line 1 column 5"},
      {R"({"a":1,"b":[],"c":{}})", 2, ""},
      {R"({"a":[1]})", 2, "metadata nesting limit exceeded at line 1 column 6"},
      {R"({"a":{"b":1}})", 3, ""},
      {R"({"a":{"b":1}})", 2, "metadata nesting limit exceeded at line 1 column 10"},
      {"[]", 8, "invalid type: sequence, expected a JSON object at line 1 column 0"},
      {"1", 8, "invalid type: integer `1`, expected a JSON object at line 1 column 1"},
      {"", 8, "EOF while parsing a value at line 1 column 0"},
      {"   ", 8, "EOF while parsing a value at line 1 column 3"},
      {"{}x", 8, "trailing characters at line 1 column 3"},
      {"{} {}", 8, "trailing characters at line 1 column 4"},
      {R"({"a":1,"a":2})", 8, "duplicate metadata key at line 1 column 10"},
      {R"({"a":1,"\u0061":2})", 8, "duplicate metadata key at line 1 column 15"},
      {R"({"a":{"x":1},"b":{"x":1}})", 8, ""},  // keys are unique per object
      {R"({"a":1e400})", 8, "number out of range at line 1 column 10"},
      {"{\"a\":\"\x01\"}", 8, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\xff\"}", 8, "invalid unicode code point at line 1 column 8"},
      {R"({"a":1,})", 8, "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = bf::metadata::validate_metadata_object(c.metadata, c.max_depth);
    const std::string got = r ? std::string() : r.error().message();
    // Each reason follows the same fixed prefix, so the full expected text is built here from the
    // case.
    const std::string want = *c.reason ? std::string("metadata must be a strict JSON object: ") + c.reason : "";
    EXPECT_EQ(got, want) << c.metadata << " depth " << c.max_depth;
  }
  // 128 nested arrays hit the reader's own limit whatever max depth says.
  const std::string deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The root object plus 127 arrays make 128 levels; only the start of the message is checked.
  auto r = bf::metadata::validate_metadata_object(deep, 65535);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("metadata must be a strict JSON object: recursion limit exceeded at"))
      << r.error().message();
}

// FrameSection is given as payload, element count, role and dtype, an order unlike RawSection's;
// encode_frame writes family 4, as build(4, …) confirms. The zero-element u16 section takes no
// payload bytes but still gets a table entry.
TEST(BinaryFrame, WriterRoundTripsThroughTheReader) {
  const std::string f64s(24, '\x3f');
  const std::vector<FrameSection> sections = {
      {"abcde", 5, 3, Dtype::U8}, {f64s, 3, 4, Dtype::F64}, {std::string_view(), 0, 9, Dtype::U16}};
  auto w = bf::encode::encode_frame(R"({"b":[1,2]})", sections, roomy());
  ASSERT_TRUE(w) << w.error().message();
  const std::string bytes(w->begin(), w->end());
  EXPECT_EQ(bytes, build(4, R"({"b":[1,2]})", {{3, 1, 5, "abcde"}, {4, 5, 3, f64s}, {9, 9, 0, ""}}));
  auto r = bf::decode::decode_frame(bytes, roomy());
  ASSERT_TRUE(r) << r.error().message();
  auto s = bf::decode::sections(*r);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].payload, "abcde");
  EXPECT_EQ(s[1].payload, f64s);
  EXPECT_EQ(s[2].payload.size(), 0u);
}

// The writer enforces the same limits and entry rules as the reader, with the same texts, and
// refuses descending roles rather than reordering them.
TEST(BinaryFrame, WriterErrors) {
  const std::string pay(8, '\0');
  const std::vector<FrameSection> three = {{pay, 8, 1, Dtype::U8}, {pay, 8, 2, Dtype::U8}, {pay, 8, 3, Dtype::U8}};
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  FrameLimits two = roomy();
  two.max_sections = 2;
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", three, two)), "frame limit exceeded: section count");
  const std::vector<FrameSection> descending = {{pay, 8, 3, Dtype::U8}, {pay, 8, 2, Dtype::U8}};
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", descending, roomy())),
            "section roles must be nonzero and strictly ascending");
  // Three f32 elements need 12 bytes, not the 8 given.
  const std::vector<FrameSection> short_payload = {{pay, 3, 1, Dtype::F32}};
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", short_payload, roomy())),
            "section byte length does not match element count and dtype");
  FrameLimits small = roomy();
  small.max_metadata_bytes = 1;
  // "{}" is 2 bytes, over a limit of 1.
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", {}, small)), "frame limit exceeded: metadata bytes");
  // 32 header + 8 metadata + 3 × (32 + 8) = 160 bytes: the limit may be met, not passed.
  FrameLimits total = roomy();
  total.max_total_bytes = 160;
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", three, total)), "ok");
  total.max_total_bytes = 159;
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", three, total)), "frame limit exceeded: total bytes");
  // With no sections the smallest frame is still 40 bytes, so a limit of 39 is refused.
  total.max_total_bytes = 39;
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", {}, total)), "frame limit exceeded: total bytes");
  FrameLimits elements = roomy();
  // Each section declares 8 elements, one more than 7.
  elements.max_section_elements = 7;
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", three, elements)), "frame limit exceeded: section elements");
  FrameLimits wide = roomy();
  wide.max_section_elements = kMax64;
  // kMax64 / 4 elements of 8 bytes exceed 2^64; with the element limit lifted to kMax64, the
  // product is caught as an overflow.
  const std::vector<FrameSection> huge = {{pay, kMax64 / 4, 1, Dtype::F64}};
  EXPECT_EQ(msg(bf::encode::encode_frame("{}", huge, wide)), "integer arithmetic overflow");
  // Metadata is validated on write as well, with the reader's message.
  EXPECT_EQ(msg(bf::encode::encode_frame(R"({"a":1,"a":2})", {}, roomy())),
            "metadata must be a strict JSON object: duplicate metadata key at line 1 column 10");
}

TEST(BinaryFrame, RawWriter) {
  const std::vector<FrameSection> one = {{"xyz", 3, 5, Dtype::U8}};
  // Family and declared total are passed explicitly: 32 header + 32 entry + 8 metadata + 8 payload
  // = 80.
  auto w = bf::encode::encode_after_metadata_check(1, "{}", one, 80);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(std::string(w->begin(), w->end()), build(1, "{}", {{5, 1, 3, "xyz"}}));
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  // A total of 2^63 is refused as too large to allocate, ahead of its disagreement with the
  // layout.
  EXPECT_EQ(msg(bf::encode::encode_after_metadata_check(1, "{}", one, std::uint64_t{1} << 63)),
            "frame limit exceeded: output allocation");
  // A total that disagrees with the layout is refused, never written past.
  EXPECT_EQ(msg(bf::encode::encode_after_metadata_check(1, "{}", one, 72)),
            "declared total byte length does not equal the source length");
  // A zero role breaks the ascending-role rule on its own, even in a single section.
  const std::vector<FrameSection> zero_role = {{"xyz", 3, 0, Dtype::U8}};
  EXPECT_EQ(msg(bf::encode::encode_after_metadata_check(1, "{}", zero_role, 80)),
            "section roles must be nonzero and strictly ascending");
}

}  // namespace
