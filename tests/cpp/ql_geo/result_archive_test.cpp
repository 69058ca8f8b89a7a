/*
 * Tests turning a result archive into content and the content into a decoded result. A one-entry
 * ZIP, stored or deflated, or a GZIP member is opened and inflated under a fixed expansion limit.
 * The content is then either handed back unchanged as a QLBF document, when it starts with the
 * full 8-byte magic, or parsed as a JSON grid into a numeric or categorical tile. The containers
 * are built by hand, field by field, so single fields can be corrupted. Under a content need the
 * inflater may keep only a prefix while still counting every byte, and every answer must match the
 * one from the whole content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/deflate/deflate.hpp"
#include "ql_geo/result_archive/decode.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"

namespace {

namespace ra = ql_geo::result_archive;

// deflated gives a bare DEFLATE stream with no container around it.
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string deflated(std::string_view s) { return str(ql_base::deflate::deflate_raw(s)); }

// Writes the low `width` bytes of v at `at`, least significant first. It indexes rather than
// appends, so the string must already be long enough.
void write_le(std::string& s, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A one-entry ZIP laid out field by field (local header, data, central directory, end record).
std::string zip_entry(std::string_view name, std::string_view content, std::uint16_t method, std::string_view stored) {
  // Size = 30-byte local header + name + data, 46-byte central header + name, 22-byte end record,
  // so 98 + 2n + c. For "grid.json" (n = 9) and 10 stored bytes that is 126. The CRC and
  // uncompressed size come from content, while stored is what sits in the data area.
  const std::size_t n = name.size(), c = stored.size();
  std::string z(98 + 2 * n + c, '\0');
  const std::uint32_t crc = ql_base::deflate::crc32(content);
  // Local header fields in standard ZIP order: method at 8, CRC-32 at 14, compressed size at 18,
  // uncompressed size at 22, name length at 26. The extra-field length stays 0.
  write_le(z, 0, 0x04034B50, 4);
  write_le(z, 4, 20, 2);
  write_le(z, 8, method, 2);
  write_le(z, 12, 33, 2);
  write_le(z, 14, crc, 4);
  write_le(z, 18, c, 4);
  write_le(z, 22, content.size(), 4);
  write_le(z, 26, n, 2);
  z.replace(30, n, name);
  z.replace(30 + n, c, stored);
  // The central directory follows the data directly. Its local-header offset field stays 0 because
  // the entry starts the archive.
  const std::size_t d = 30 + n + c;
  write_le(z, d, 0x02014B50, 4);
  write_le(z, d + 4, 20, 2);
  write_le(z, d + 6, 20, 2);
  write_le(z, d + 10, method, 2);
  write_le(z, d + 14, 33, 2);
  write_le(z, d + 16, crc, 4);
  write_le(z, d + 20, c, 4);
  write_le(z, d + 24, content.size(), 4);
  write_le(z, d + 28, n, 2);
  z.replace(d + 46, n, name);
  const std::size_t e = d + 46 + n;
  // End record: one entry on this disk and in total, directory size 46 + n at offset 12, directory
  // offset d at 16. The comment length stays 0.
  write_le(z, e, 0x06054B50, 4);
  write_le(z, e + 8, 1, 2);
  write_le(z, e + 10, 1, 2);
  write_le(z, e + 12, 46 + n, 4);
  write_le(z, e + 16, d, 4);
  return z;
}
// Method 0 stores the content as is, method 8 deflates it; both name the entry "grid.json".
std::string zip_stored(std::string_view content) { return zip_entry("grid.json", content, 0, content); }
std::string zip_deflated(std::string_view content) { return zip_entry("grid.json", content, 8, deflated(content)); }

// A GZIP member: header with the given flags and optional fields, the raw stream, CRC and ISIZE.
std::string gzip(std::string_view content, std::uint8_t flags = 0, std::string fields = {}) {
  // Magic, method 8, the caller's flags in byte 3, then zero time and extra-flag bytes. The
  // optional fields are appended as given, so callers must make them agree with the flags.
  std::string g = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  g += fields;
  g += deflated(content);
  // The trailer is CRC-32 then ISIZE, each 4 bytes little-endian.
  std::string trailer(8, '\0');
  write_le(trailer, 0, ql_base::deflate::crc32(content), 4);
  write_le(trailer, 4, content.size(), 4);
  return g + trailer;
}

// A raw DEFLATE stream of `total` zero bytes in one fixed-Huffman block: a literal 0, then
// matches of length 258 at distance 1 (13 bits each), then single literals. About 3.3 MB
// inflate to 512 MiB, without ever holding the content.
std::string zero_bomb(std::uint64_t total) {
  std::string out;
  // acc holds bits not yet written out, and bits counts them.
  std::uint64_t acc = 0;
  int bits = 0;
  auto raw = [&](std::uint32_t v, int n) {  // LSB first
    acc |= std::uint64_t{v} << bits;
    bits += n;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  auto huff = [&](std::uint32_t code, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) raw((code >> i) & 1, 1);
  };
  raw(1, 1);  // final block
  raw(1, 2);  // fixed Huffman codes
  huff(0x30, 8);  // literal 0
  // total must be at least 1, because the first byte is always a literal. For total = 1000: 999
  // bytes are left, three matches copy 774 and 225 literals follow.
  std::uint64_t left = total - 1;
  for (; left >= 258; left -= 258) {
    huff(0xC5, 8);  // length code 285: 258
    huff(0, 5);     // distance code 0: 1
  }
  for (; left > 0; --left) huff(0x30, 8);
  huff(0, 7);  // end of block
  // Pads with zero bits so the last partial byte is pushed out; at most 7 bits can be pending.
  raw(0, 7);   // flush
  return out;
}

// Wraps a ready stream. The CRC stays zero and ISIZE is whatever the caller passes, which the
// opener does not check.
std::string gzip_stream(std::string_view stream, std::uint32_t isize) {
  std::string g = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  g += stream;
  std::string trailer(8, '\0');
  write_le(trailer, 4, isize, 4);
  return g + trailer;
}

// One string carries both outcomes, "ok:" + content or the error message, so each case is a single
// comparison.
std::string open_message(std::string_view archive) {
  auto r = ra::inflate_archive(archive);
  return r ? "ok:" + std::string(r->view()) : r.error().message();
}

TEST(ResultArchive, OpensStoredDeflatedAndGzip) {
  const std::string content = R"({"values":[[1,2],[3,4]]})";
  EXPECT_EQ(open_message(zip_stored(content)), "ok:" + content);
  EXPECT_EQ(open_message(zip_deflated(content)), "ok:" + content);
  // An empty entry still carries a valid deflate stream and opens to empty content.
  EXPECT_EQ(open_message(zip_deflated("")), "ok:");
  EXPECT_EQ(open_message(gzip(content)), "ok:" + content);
}

TEST(ResultArchive, ContainerFieldsThatAreNotChecked) {
  const std::string content = "abc abc abc abc";
  std::string bad_crc = zip_deflated(content);
  // Only the local header's CRC is changed; the content still opens.
  write_le(bad_crc, 14, 0xDEADBEEF, 4);
  EXPECT_EQ(open_message(bad_crc), "ok:" + content);
  std::string bad_trailer = gzip(content);
  write_le(bad_trailer, bad_trailer.size() - 8, 0x12345678, 4);
  write_le(bad_trailer, bad_trailer.size() - 4, 1, 4);  // a lying ISIZE only sizes the first buffer
  EXPECT_EQ(open_message(bad_trailer), "ok:" + content);
  // Bytes after the DEFLATE stream, before the trailer, are ignored.
  std::string padded = gzip(content);
  padded.insert(padded.size() - 8, "junk");
  EXPECT_EQ(open_message(padded), "ok:" + content);
  // Every optional GZIP header field is passed over.
  const std::string extra = {'\x04', '\0', 'a', 'b', '1', '2'};
  // Flags 0x1E set the header CRC, extra, name and comment bits. The extra field is a 2-byte
  // length 4 and four bytes, then the zero-terminated name and comment (13 bytes with both zeros).
  // The two-byte header CRC is not compared.
  EXPECT_EQ(open_message(gzip(content, 0x1E, extra + std::string("name\0comment\0", 13) + "\xAA\xBB")), "ok:" + content);
}

TEST(ResultArchive, DataDescriptorSizesComeFromTheCentralDirectory) {
  const std::string content = "descriptor descriptor descriptor";
  std::string z = zip_deflated(content);
  // Bit 3 of the general-purpose flags marks sizes as deferred. No descriptor bytes are appended,
  // so the sizes must come from the central directory.
  z[6] = 0x08;
  write_le(z, 18, 0, 4);  // sizes zeroed in the local header, as a streaming writer leaves them
  write_le(z, 22, 0, 4);
  EXPECT_EQ(open_message(z), "ok:" + content);
  // An archive comment is searched across.
  std::string commented = z;
  // The end record's comment length (offset 20) becomes 5 and five bytes follow. The record no
  // longer ends the file and has to be searched for.
  write_le(commented, commented.size() - 2, 5, 2);
  commented += "hello";
  EXPECT_EQ(open_message(commented), "ok:" + content);
}

TEST(ResultArchive, ArchiveErrorTexts) {
  const std::string zipm = "result ZIP archive is malformed: ";
  const std::string gzm = "result GZIP archive is malformed: ";
  const std::string content = "some grid content";
  // Takes its own copy, so each case corrupts a fresh archive.
  auto with = [](std::string s, auto f) {
    f(s);
    return s;
  };
  const std::string described = with(zip_deflated(content), [](std::string& s) { s[6] = 0x08; });
  // described.size() = 98 + 2 * 9 + C, so this is 30 + 9 + C, the central directory's offset.
  const std::size_t dir = 30 + 9 + described.size() - (98 + 18);  // 30 + N + C
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  };
  // 17 bytes is one short of a 10-byte header plus 8-byte trailer, and 29 is one short of a
  // 30-byte local header. In the FHCRC case, 7 bytes remain after the 2-byte header CRC, too few
  // for the trailer. A first stream byte of 0xFF selects the reserved block type, and offset 39 is
  // the first data byte after 30 + 9. A directory offset of size - 45 leaves fewer than 46 bytes
  // for the central header.
  const std::vector<Case> cases = {
      {"empty", "", "result content is not a ZIP or GZIP archive"},
      {"one byte", "P", "result content is not a ZIP or GZIP archive"},
      {"JSON text", R"({"values":[]})", "result content is not a ZIP or GZIP archive"},
      {"17-byte GZIP", std::string("\x1f\x8b") + std::string(15, '\0'),
       gzm + "archive is shorter than a header and trailer"},
      {"29 bytes starting PK", "PK" + std::string(27, '\0'), zipm + "archive is shorter than one local file header"},
      {"FNAME without a zero", std::string("\x1f\x8b\x08\x08") + std::string(6, '\0') + std::string(20, 'n'),
       gzm + "unterminated null-terminated field"},
      {"FEXTRA past the end, then FNAME",
       with(gzip(content, 0x0C, "\xff\xff"), [](std::string&) {}), gzm + "truncated null-terminated field"},
      {"FEXTRA past the end", gzip(content, 0x04, "\xff\x00"), gzm + "truncated after the header"},
      {"FHCRC leaves no trailer", std::string("\x1f\x8b\x08\x02") + std::string(6, '\0') + std::string(9, '\0'),
       gzm + "truncated after the header"},
      {"GZIP corrupt stream", with(gzip(content), [](std::string& s) { s[10] = '\xff'; }),
       gzm + "DEFLATE stream is corrupt"},
      {"GZIP stream cut short", gzip(content).substr(0, 14) + std::string(8, '\0'), gzm + "DEFLATE stream is corrupt"},
      {"unsupported method", with(zip_stored(content), [](std::string& s) { write_le(s, 8, 12, 2); }),
       zipm + "unsupported compression method"},
      {"data past the archive", with(zip_stored(content), [](std::string& s) { write_le(s, 18, 1000, 4); }),
       zipm + "compressed data runs past the archive"},
      {"name length past the archive", with(zip_stored(content), [](std::string& s) { write_le(s, 26, 0xFFFF, 2); }),
       zipm + "compressed data runs past the archive"},
      {"ZIP corrupt stream", with(zip_deflated(content), [](std::string& s) { s[39] = '\xff'; }),
       zipm + "DEFLATE stream is corrupt"},
      {"no end record", described.substr(0, dir), zipm + "end-of-central-directory record not found"},
      {"directory offset past the end",
       with(described, [](std::string& s) { write_le(s, s.size() - 6, s.size() - 45, 4); }),
       zipm + "central directory file header is truncated"},
      {"directory signature missing", with(described, [&](std::string& s) { s[dir] = 'X'; }),
       zipm + "central directory file header signature is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_message(c.archive), c.message) << c.name;
}

TEST(ResultArchive, ContentLimitIsExact) {
  // The messages below show the limit as 536870912 bytes.
  const std::size_t limit = ra::kMaxContentBytes;
  // A check that zero_bomb itself builds the content it claims, small enough to compare directly.
  ASSERT_EQ(ra::inflate_raw(zero_bomb(1000), 0)->view(), std::string(1000, '\0'));
  // Deflated: exactly the limit opens, one byte more is refused, whatever the size hint says.
  auto ok = ra::inflate_archive(gzip_stream(zero_bomb(limit), 0));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), limit);
  const std::string bomb = zero_bomb(limit + 1);
  // The over-limit bomb stays under 4 MiB, so the test never holds the expanded content.
  EXPECT_LT(bomb.size(), 4u << 20);
  // A lying ISIZE sizes only the first buffer; it cannot lift the limit.
  EXPECT_EQ(open_message(gzip_stream(bomb, 0xFFFFFFFF)), "result archive expands past the 536870912-byte limit");
  // Stored: the same bound on the entry's size.
  // Only the local header is read before the size is refused, so the entry is laid out in
  // place: header, one-byte name, limit + 1 zero bytes.
  std::string stored(31 + limit + 1, '\0');
  write_le(stored, 0, 0x04034B50, 4);
  write_le(stored, 18, limit + 1, 4);
  write_le(stored, 22, limit + 1, 4);
  write_le(stored, 26, 1, 2);
  EXPECT_EQ(open_message(stored), "result archive expands past the 536870912-byte limit");
  // One byte fewer and the compressed size lowered to the limit; the entry then opens with exactly
  // limit bytes.
  stored.resize(31 + limit);  // exactly the limit is copied out
  write_le(stored, 18, limit, 4);
  auto exact_stored = ra::inflate_archive(stored);
  ASSERT_TRUE(exact_stored);
  EXPECT_EQ(exact_stored->size(), limit);
}

TEST(ResultArchive, InflateRawSizesItsBufferFromTheHint) {
  std::string content;
  std::uint32_t x = 1;
  // Pseudo-random bytes from a linear congruential step, so DEFLATE cannot shrink them much and
  // inflation runs through many buffer regrowths.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::string stream = deflated(content);
  // A hint of 0, 1, the true size or far too big gives the same bytes; it only sizes the first
  // buffer.
  for (std::uint32_t hint : {0u, 1u, 300000u, 0xFFFFFFFFu}) {
    auto r = ra::inflate_raw(stream, hint);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view(), content) << hint;
  }
  auto truthful = ra::inflate_raw(stream, 300000);
  EXPECT_EQ(truthful->capacity(), 300000u);  // a truthful hint needs no regrowth
  // Half a stream, and empty input with no stream at all, are both Corrupt; an empty deflated
  // stream inflates to size 0.
  EXPECT_EQ(ra::inflate_raw(stream.substr(0, stream.size() / 2), 0).error(), ra::InflateFailure::Corrupt);
  EXPECT_EQ(ra::inflate_raw("", 0).error(), ra::InflateFailure::Corrupt);
  EXPECT_EQ(ra::inflate_raw(deflated(""), 0)->size(), 0u);
}

// ---- decode_result_archive ----

struct Decoded {
  // error is empty on success, and only then is tile meaningful.
  std::string error;
  ra::JsonGridTile tile;
};

// Wraps the text in a deflated ZIP. "qlbf route" marks content that was taken as a frame instead
// of a grid.
Decoded decode_json(std::string_view json) {
  auto r = ra::decode_result_archive(zip_deflated(json));
  if (!r) return {r.error().message(), {}};
  if (!std::holds_alternative<ra::JsonGridTile>(*r)) return {"qlbf route", {}};
  return {"", std::move(std::get<ra::JsonGridTile>(*r))};
}

std::vector<double> numbers(const Decoded& d) {
  // std::get throws if the tile turned out categorical, which fails the calling test.
  const auto& v = std::get<ra::F64Column>(d.tile.values);
  return {v.begin(), v.end()};
}
const ra::CategoricalValues& categories(const Decoded& d) { return std::get<ra::CategoricalValues>(d.tile.values); }

// NaN-aware comparison of numeric columns.
std::string show(const std::vector<double>& v) {
  // Spelling NaN out makes NaN cells compare equal as strings.
  std::string s;
  for (double x : v) s += (std::isnan(x) ? std::string("NaN") : std::to_string(x)) + ",";
  return s;
}

// The full 8-byte magic sends the content down the QLBF route untouched, however broken the rest
// is.
TEST(ResultArchive, QlbfContentIsHandedBackUnchanged) {
  const std::string frame = std::string("QLBF\r\n\x1A\n") + "anything, however broken";
  auto r = ra::decode_result_archive(gzip(frame));
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ra::QlbfDocument>(*r));
  EXPECT_EQ(std::get<ra::QlbfDocument>(*r).bytes.view(), frame);
  // Seven bytes of the magic are not a frame: that content goes the JSON way.
  EXPECT_EQ(decode_json(std::string("QLBF\r\n\x1A")).error,
            "invalid JSON grid document: expected value at line 1 column 1");
}

TEST(ResultArchive, CategoricalGrid) {
  // Legend sorted by bytes: " ", "1", "2", "x1". Cells map to 1 (number 1), 2, 255 for null, 0 for
  // " ", 255 for "", and 3.
  auto d = decode_json(R"([[1, "2", null], [" ", "", "x1"]])");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.tile.rows, 2u);
  EXPECT_EQ(d.tile.columns, 3u);
  EXPECT_EQ(categories(d).legend, (std::vector<std::string>{" ", "1", "2", "x1"}));
  EXPECT_EQ(categories(d).codes, (std::vector<std::uint8_t>{1, 2, 255, 0, 255, 3}));
  // Number labels use the ECMAScript text; labels sort by UTF-8 bytes, prefixes first.
  auto e = decode_json(R"([[2.0, 0.5, "NaN", 1e21, "é", "b", "ba", 2]])");
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(categories(e).legend, (std::vector<std::string>{"0.5", "1e+21", "2", "NaN", "b", "ba", "é"}));
  EXPECT_EQ(categories(e).codes, (std::vector<std::uint8_t>{2, 0, 3, 1, 6, 4, 5, 2}));
}

TEST(ResultArchive, NumericGrid) {
  struct Case {
    const char* json;
    std::vector<double> values;
  };
  const double nan = std::nan("");
  // " " reads as 0 and "" as NaN. "inf", "-Infinity" and the overflowing "1e400" read as NaN
  // without making the grid categorical. Surrounding white space, including no-break and
  // ideographic spaces, is trimmed, and "+1", ".5" and "5." parse.
  const std::vector<Case> cases = {
      {R"([[1, "2", null], [" ", "", "inf"]])", {1, 2, nan, 0, nan, nan}},
      {R"([["-Infinity", " 2.5\t", "\u00a05e-1\u3000", "+1", ".5", "5.", "1e400"]])", {nan, 2.5, 0.5, 1, 0.5, 5, nan}},
      {R"([[1e308, -3, 18446744073709551615]])", {1e308, -3, 18446744073709551615.0}},
  };
  for (const auto& c : cases) {
    auto d = decode_json(c.json);
    ASSERT_EQ(d.error, "") << c.json;
    EXPECT_EQ(show(numbers(d)), show(c.values)) << c.json;
  }
  // Only string cells decide the kind.
  EXPECT_TRUE(decode_json(R"([["1e5x"]])").tile.values.index() == 1);
  EXPECT_TRUE(decode_json(R"([["nan"]])").tile.values.index() == 1);
  EXPECT_TRUE(decode_json(R"([["-nan"]])").tile.values.index() == 1);
  EXPECT_TRUE(decode_json(R"([["INFINITY"]])").tile.values.index() == 0);
}

TEST(ResultArchive, EmptyGridsAreNumeric) {
  // An empty grid has no rows; [[], []] has two rows of zero cells. Both come out as numeric
  // columns.
  auto a = decode_json("[]");
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.tile.rows, 0u);
  EXPECT_EQ(a.tile.columns, 0u);
  EXPECT_TRUE(numbers(a).empty());
  auto b = decode_json("[[], []]");
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.tile.rows, 2u);
  EXPECT_EQ(b.tile.columns, 0u);
  EXPECT_TRUE(numbers(b).empty());
}

// A "min-legend" that is not a number leaves the minimum legend empty, even with "minLegend"
// present. A numeric "min-legend" outranks "minLegend". Among arms, `output` is taken over
// `matrix` and `data` over `values`.
TEST(ResultArchive, ObjectArmsAndLegends) {
  auto a = decode_json(R"({"values": [[1]], "minLegend": 0, "min-legend": "low"})");
  ASSERT_EQ(a.error, "");
  EXPECT_FALSE(a.tile.min_legend);
  auto b = decode_json(R"({"values": [[1]], "maxLegend": 7})");
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.tile.max_legend, 7.0);
  EXPECT_FALSE(b.tile.min_legend);
  auto c = decode_json(R"({"output": [[1]], "matrix": [[2]], "min-legend": -1.5, "minLegend": 3})");
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(numbers(c), std::vector<double>{1});
  EXPECT_EQ(c.tile.min_legend, -1.5);
  EXPECT_EQ(numbers(decode_json(R"({"data": [[3]], "values": [[4]]})")), std::vector<double>{3});
  EXPECT_EQ(numbers(decode_json(R"({"values": [[4]]})")), std::vector<double>{4});
}

TEST(ResultArchive, GridErrorTexts) {
  const std::string g = "invalid JSON grid document: ";
  struct Case {
    std::string json;
    std::string message;
  };
  // labels255 holds 255 distinct labels "L0" to "L254"; labels256 adds one more distinct label.
  std::string labels255 = "[[", labels256;
  for (int i = 0; i < 255; ++i) labels255 += (i ? ",\"" : "\"") + std::string("L") + std::to_string(i) + "\"";
  labels256 = labels255 + ",\"one more\"]]";
  labels255 += "]]";
  // Only `output` together with `values` is an error; a null `output` still counts as present.
  // Grids are read row by row, so the first ragged row is the one named.
  const std::vector<Case> cases = {
      {R"({"output": [[1]], "values": [[2]]})",
       g + "the response carries both `output` and `values`; there is no defined precedence"},
      {R"({"output": null, "values": [[2]]})",
       g + "the response carries both `output` and `values`; there is no defined precedence"},
      {R"({"surfaces": [], "values": [[1]]})", g + "grid request returned a surface-shaped response"},
      {R"({"result": 5})",
       g + "the response carries no value arm: none of `output`, `matrix`, `data`, or `values` is present"},
      {R"({"output": null})", g + "the grid arm is not an array"},
      {"5", g + "the JSON grid document is not an object or array"},
      {R"("grid")", g + "the JSON grid document is not an object or array"},
      {"[[1], 2]", g + "a grid row is not an array"},
      {"[[1, 2], [3], 4]", g + "a grid row is not an array"},
      {"[[1, 2], [3]]", g + "row 1 has 1 cells, row 0 has 2 cells — a ragged grid is ineligible"},
      {"[[1, 2], [3, 4], [5, 6, 7]]", g + "row 2 has 3 cells, row 0 has 2 cells — a ragged grid is ineligible"},
      {"[[1, true]]", g + "a numeric JSON grid cell must be a number, string, or null, got true"},
      {R"([[1, {"a": [1, 2.5]}]])", g + R"(a numeric JSON grid cell must be a number, string, or null, got {"a":[1,2.5]})"},
      {R"([["x", [1, 2]]])", g + "a categorical JSON grid cell must be a string, number, or null, got [1,2]"},
      {R"([["x", false]])", g + "a categorical JSON grid cell must be a string, number, or null, got false"},
      {"[[1,]]", g + "trailing comma at line 1 column 5"},
      {"", g + "EOF while parsing a value at line 1 column 0"},
      {"[\"\xff\"]", "result archive is not valid UTF-8 JSON"},
      {"[\"\xed\xa0\x80\"]", "result archive is not valid UTF-8 JSON"},
      {labels256,
       "a tile carries 256 distinct category labels, more than the 255 a per-tile u8 ordinal can index (the same "
       "bound the strict-QLBF wire's dictionary already has)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_json(c.json).error, c.message) << c.json;
  auto ok = decode_json(labels255);
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(categories(ok).legend.size(), 255u);
  // Bytewise, "L99" is above "L254" because '9' > '2', so it sorts last. Cell 99 holds "L99".
  EXPECT_EQ(categories(ok).codes[99], 254u);  // "L99" sorts last
  EXPECT_EQ(categories(ok).codes[0], 0u);    // "L0" first
}

}  // namespace

namespace {

TEST(ResultArchive, RepeatedArmsCostTimeLinearInTheContent) {
  // 200 000 repetitions of each arm (about 3.6 MB): reserving a column for the rest of the text
  // at every repetition made this take minutes. The last value of each member wins.
  constexpr std::size_t kRepeats = 200000;
  std::string doc = "{";
  // Each repetition gives `data` and `matrix`. The last `matrix` value wins, and `matrix` outranks
  // `data`, so the tile is [[1,2],[3,null]].
  for (std::size_t i = 0; i < kRepeats; ++i) doc += R"("data":[[1]],"matrix":[["x"]],)";
  doc += R"("matrix":[[1,2],[3,null]]})";
  auto out = ra::decode_result_archive(zip_deflated(doc));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& tile = std::get<ra::JsonGridTile>(*out);
  EXPECT_EQ(tile.rows, 2u);
  EXPECT_EQ(tile.columns, 2u);
  // Row-major order: v[2] is row 1, column 0, and v[3] is the null cell.
  const auto& v = std::get<ra::F64Column>(tile.values);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[2], 3.0);
  EXPECT_TRUE(std::isnan(v[3]));
}

// ---- content kept by need ----

// A zero byte, then 400 000 bytes of noise: nothing to keep after the first byte, and a stream
// that does not compress away.
std::string zeros_then_noise() {
  // The leading zero byte is followed by pseudo-random bytes from the same linear congruential
  // step as above.
  std::string content(1, '\0');
  std::uint32_t x = 7;
  for (int i = 0; i < 400000; ++i) content.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  return content;
}

// A frame header (the rest of the frame as given): version, family, flags, metadata length,
// section count and declared total length.
std::string frame_header(std::uint16_t version, std::uint16_t family, std::uint32_t flags, std::uint32_t metadata,
                         std::uint32_t sections, std::uint64_t total) {
  // The 8-byte magic, then zeros up to the 32-byte header. Version is at 8, family at 10, flags at
  // 12, metadata length at 16, section count at 20 and the 8-byte total length at 24.
  std::string h("QLBF\r\n\x1A\n", 8);
  h.resize(32, '\0');
  write_le(h, 8, version, 2);
  write_le(h, 10, family, 2);
  write_le(h, 12, flags, 4);
  write_le(h, 16, metadata, 4);
  write_le(h, 20, sections, 4);
  write_le(h, 24, total, 8);
  return h;
}

// The merger's answer for an archive, read the long way: the whole content, then the frame or
// JSON reader.
ql_geo::binary_frame::FrameLimits merger_limits() {
  namespace agt = ql_geo::area_grid_tile;
  // Limits in the order FrameLimits' fields take them, all from the area grid tile's constants.
  return {agt::kMaxFrameBytes, agt::kMaxSectionElements, agt::kMaxMetadataBytes, agt::kMaxSections, agt::kMaxDepth};
}

// The merger's first answers for an archive, read the long way (the whole content, then the
// frame or JSON reader) or with the merger's need (a cut frame answered from its header).
std::string merger_answer(std::string_view archive, bool kept) {
  const ra::ContentNeed need{merger_limits()};
  // A null need gives the whole content; a need lets the inflater keep only what these limits
  // require.
  auto opened = ra::decode_result_archive(archive, kept ? &need : nullptr);
  if (!opened) return opened.error().message();
  if (std::holds_alternative<ra::JsonGridTile>(*opened)) return "json tile";
  const ra::Content& bytes = std::get<ra::QlbfDocument>(*opened).bytes;
  // A cut content holds only a prefix. Its header is judged against the full inflated length, not
  // the size of the kept bytes.
  if (bytes.cut()) {
    auto header = ql_geo::binary_frame::decode::check_header(bytes.view(), bytes.length(), merger_limits());
    return header ? "cut frame passes its header" : header.error().message();
  }
  auto frame = ql_geo::binary_frame::decode::decode_frame(bytes.view(), merger_limits());
  return frame ? "frame" : frame.error().message();
}

std::string surface_answer(const std::expected<ql_geo::surface_archive::SurfaceArchiveOutcome,
                                               ql_geo::surface_archive::SurfaceArchiveError>& r) {
  // Any surface result other than NotSurface counts as "surface".
  if (!r) return r.error().message();
  return std::holds_alternative<ql_geo::surface_archive::NotSurface>(*r) ? "not-surface" : "surface";
}

TEST(ResultArchive, KeptContentGivesTheAnswerOfTheWhole) {
  namespace sa = ql_geo::surface_archive;
  // Small surface limits, so the large contents below reach the surface reader's refusals.
  const sa::SurfaceDecodeLimits limits{100000, 1000, 10, 10};
  const std::string zeros(1 << 20, '\0');
  const std::string blanks(300000, ' ');
  const std::string lines = std::string(5000, '\n') + std::string(200000, ' ');
  std::string json_grid = "[[1, 2], [3, 4]]";
  // cut says whether the need is expected to let the inflater drop content. It is checked only for
  // contents longer than the lookahead.
  const struct {
    const char* name;
    std::string content;
    bool cut;  // whether the need lets the inflater drop content
  } cases[] = {
      {"zeros", zeros, true},
      {"zeros, then a byte that is not UTF-8", zeros + "\xFF", true},
      {"zeros, then a cut sequence", zeros + "\xE2\x82", true},
      {"a refused two-byte character", "\xC3\xA9" + zeros, true},
      {"white space, then a refused letter", "\n \r\n\tx" + std::string(200000, 'a'), true},
      {"a stray continuation byte first", "\x80" + zeros, true},
      {"white space past the lookahead, then a refused letter", blanks + "x" + zeros, true},
      {"only white space", lines, true},
      {"lines, then a refused letter", lines + "\n  x" + zeros, true},
      {"lines, then a broken grid", lines + "  [[1, 2],\n [3 4]]", true},
      {"white space, then a grid", blanks + json_grid, true},
      {"white space, then a ragged grid", blanks + "[[1], [2, 3]]", true},
      {"white space, then a letter that is not UTF-8", blanks + "\xFF" + zeros, true},
      {"a grid", json_grid, false},
      {"a letter alone", "x", true},
      {"frame of another version", frame_header(2, 2, 0, 0, 0, 32 + zeros.size()) + zeros, true},
      {"frame of family 0", frame_header(1, 0, 0, 0, 0, 32 + zeros.size()) + zeros, true},
      {"frame with flags", frame_header(1, 2, 1, 0, 0, 32 + zeros.size()) + zeros, true},
      {"frame shorter than declared", frame_header(1, 2, 0, 0, 0, 1u << 30) + zeros, true},
      {"frame longer than declared", frame_header(1, 2, 0, 0, 0, 64) + zeros, true},
      {"frame past the surface byte limit", frame_header(1, 4, 0, 0, 0, 32 + zeros.size()) + zeros, true},
      {"frame with too much metadata", frame_header(1, 4, 0, 1u << 23, 0, 40) + std::string(8, '\0'), false},
      {"frame with too many sections", frame_header(1, 4, 0, 0, 65, 40) + std::string(8, '\0'), false},
      {"frame as declared", frame_header(1, 2, 0, 0, 0, 32 + 4096) + std::string(4096, '\0'), false},
      {"frame header alone", frame_header(1, 2, 0, 0, 0, 32), false},
      {"seven bytes of the magic", std::string("QLBF\r\n\x1A"), false},
  };
  for (const auto& c : cases) {
    // Each content is tried inside both a GZIP member and a deflated ZIP.
    for (const std::string& archive : {gzip(c.content), zip_deflated(c.content)}) {
      // The merger's frame limits.
      EXPECT_EQ(merger_answer(archive, true), merger_answer(archive, false)) << c.name;
      // The surface reader under small limits.
      auto whole = ra::inflate_archive(archive);
      ASSERT_TRUE(whole) << c.name;
      EXPECT_FALSE(whole->cut());
      const ra::ContentNeed need = sa::content_need(limits);
      auto kept = ra::inflate_archive(archive, &need);
      ASSERT_TRUE(kept) << c.name;
      // length() counts every inflated byte, kept or dropped, so it always equals the whole size.
      EXPECT_EQ(kept->length(), whole->size()) << c.name;
      // Unless leading bytes were skipped, the kept bytes must be an exact prefix of the whole.
      if (!kept->skipped()) {
        EXPECT_EQ(whole->view().substr(0, kept->size()), kept->view()) << c.name;
      }
      EXPECT_EQ(surface_answer(sa::decode_surface_content(*kept, limits)),
                surface_answer(sa::decode_surface_document(whole->view(), limits)))
          << c.name;
      if (c.content.size() > ra::kLookahead) {
        EXPECT_EQ(kept->cut(), c.cut) << c.name;
        if (c.cut) {
          // A cut keeps at most 64 bytes. When leading bytes were also skipped, at most the grid
          // text and two more are kept.
          EXPECT_LE(kept->size(), 64u) << c.name;
        }
        if (c.cut && kept->skipped()) {
          EXPECT_LE(kept->size(), 2u + json_grid.size()) << c.name;
        }
      }
    }
  }
}

TEST(ResultArchive, KeptContentKeepsTheArchiveVerdicts) {
  namespace sa = ql_geo::surface_archive;
  // A need from the surface reader's limits, with a byte limit of 1 MiB.
  const ra::ContentNeed need = sa::content_need({1 << 20, 1000, 10, 10});
  // Past the cap is refused whatever is kept; exactly the cap is counted out.
  const std::size_t limit = ra::kMaxContentBytes;
  // The whole limit is counted while only one byte is kept.
  auto exact = ra::inflate_archive(gzip_stream(zero_bomb(limit), 0), &need);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_TRUE(exact->cut());
  EXPECT_EQ(exact->length(), limit);
  EXPECT_EQ(exact->size(), 1u);
  auto over = ra::inflate_archive(gzip_stream(zero_bomb(limit + 1), 0), &need);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "result archive expands past the 536870912-byte limit");
  // A stream that breaks off after the kept part is still corrupt.
  const std::string stream = deflated(zeros_then_noise());
  auto broken = ra::inflate_archive(gzip_stream(stream.substr(0, stream.size() - 40), 0), &need);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "result GZIP archive is malformed: DEFLATE stream is corrupt");
}

}  // namespace
