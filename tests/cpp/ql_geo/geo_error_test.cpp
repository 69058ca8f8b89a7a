/*
 * Pins the exact message of every GeoError variant, the numeric order of their kinds, and how
 * coordinate_range writes a double. The first test walks a table whose row index must equal each
 * error's kind, so adding, dropping or reordering a variant fails it. The second test cuts the
 * number back out of the message.
 */
#include "ql_geo/geo_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using ql_geo::GeoError;

// One row of the table: a built error and the full message it must produce.
struct Case {
  GeoError error;
  std::string message;
};

TEST(GeoError, EveryVariantHasItsFixedText) {
  const std::string zeros300(300, '0');
  const Case cases[] = {
      {GeoError::invalid_base64("Invalid symbol 33, offset 2."),
       "invalid base64 in packed payload: Invalid symbol 33, offset 2."},
      {GeoError::packed_length(7, 4), "packed payload byte length 7 is not a multiple of 4"},
      {GeoError::coordinates_length(5), "coordinates length 5 is not a multiple of 3"},
      {GeoError::group_offsets(2, 9),
       "geometry group offsets must ascend and end at the coordinate count (2 meshes described, 9 coordinate "
       "values in the buffer)"},
      {GeoError::indices_length(4), "indices length 4 is not a multiple of 3"},
      {GeoError::coordinate_range(1e5),
       "coordinate 100000 is not a finite tile-local value (require |coord| < 1e5): recenter via "
       "frame::recenter_f32 before packing (rule 5)"},
      {GeoError::portable_index_range(2147483648u),
       "index 2147483648 is out of the portable packed range (require index < 2^31): the wire dtype is i32, so a "
       "larger value reads as negative in signed decoders (C#, Java) \xE2\x80\x94 see docs/binary-wire-format.md "
       "\xC2\xA7"
       "2.1"},
      {GeoError::index_out_of_range(9, 3), "index 9 out of range: the mesh has 3 vertices"},
      {GeoError::wire_index_domain(4294967296ull),
       "index 4294967296 does not fit the 32-bit wire index domain (require index <= 4294967295): an "
       "`indices_bin` element is four bytes, so a JSON `indices` value above that has no binary twin and cannot "
       "be carried. Rejected rather than narrowed \xE2\x80\x94 `as u32` WRAPPED, turning 2^32 into vertex 0, "
       "which then passed the vertex bounds check, so a malformed mesh was accepted and content-hashed as though "
       "it were a different, valid one (docs/binary-wire-format.md \xC2\xA7"
       "2.1)"},
      {GeoError::not_wire_index("-1"),
       "-1 is not a wire index: an `indices` element must be a non-negative JSON integer. Rejected rather than "
       "SKIPPED \xE2\x80\x94 an `indices` array is FLAT, so dropping one element shifts every later index by one "
       "position and the remainder re-triples into DIFFERENT triangles that are still structurally valid: wrong "
       "geometry simulated, no error raised anywhere (deviation D30)"},
      {GeoError::lawson_legend("X\"1"),
       "categorical value \"X\\\"1\" is not in the fixed Lawson legend [A,B,C,D,E,S,S15,S20]: the legend is "
       "append-only and bound to the u8 dtype TAG, so a value outside it came from a newer emitter than this "
       "decoder \xE2\x80\x94 refusing to invent a class (docs/binary-wire-format.md \xC2\xA7"
       "3.4c, \xC2\xA7"
       "1.6)"},
      {GeoError::decoded_count(3, 4),
       "decoded 3 values but the sibling metadata says 4: allocate from the VALIDATED metadata (nu*nv, shape), "
       "never from blob length (docs/binary-wire-format.md \xC2\xA7"
       "1.7)"},
      {GeoError::unknown_bin_encoding("zstd"),
       "unknown *_bin_encoding tag \"zstd\": a v1 decoder MUST hard-error on an encoding it cannot apply "
       "\xE2\x80\x94 never read a deflate blob as raw (docs/binary-wire-format.md \xC2\xA7"
       "1.6)"},
      {GeoError::decoded_bytes_limit(536870913, 536870912),
       "decoded *_bin blob is 536870913 bytes, above the configured decoded-byte limit of 536870912 bytes"},
      {GeoError::inflate_failed("invalid stored block lengths"),
       "failed to inflate a deflate-encoded *_bin blob: invalid stored block lengths"},
      {GeoError::not_hashable("mesh has no vertices"),
       "not hashable: mesh has no vertices. A content hash that silently accepted a malformed input would "
       "partition the cache instead of failing (geo_hash)"},
      {GeoError::rectangle_buffer(6), "rectangle buffer length 6 is not a multiple of 4 (west, south, east, north)"},
  };
  int variant = 0;
  for (const auto& c : cases) {
    // Rows are listed in kind order, so the first row must have kind 0, the second kind 1, and so
    // on.
    EXPECT_EQ(static_cast<int>(c.error.kind()), variant++);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Confirms the table held all 17 rows, so a dropped row cannot pass unnoticed.
  EXPECT_EQ(variant, 17);
}

TEST(GeoError, CoordinatesAreWrittenInPlainDecimal) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {1.5e-7, "0.00000015"},
      {-123456.5, "-123456.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string m = GeoError::coordinate_range(c.x).message();
    // The message begins with "coordinate " (11 characters), so the text from index 11 up to " is
    // not" is the number alone.
    EXPECT_EQ(m.substr(11, m.find(" is not") - 11), c.text);
  }
  std::string big = GeoError::coordinate_range(1e300).message();
  // 1e300 is written as 1 followed by 300 zeros. Those are the shortest digits that read back as
  // the same double, padded with zeros; a double cannot hold 10^300 exactly.
  EXPECT_EQ(big.substr(11, big.find(" is not") - 11), "1" + std::string(300, '0'));
}

}  // namespace
