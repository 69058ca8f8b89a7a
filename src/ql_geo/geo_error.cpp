/*
 * Renders each GeoError kind as its message text from the counts, coordinate or text that the kind
 * stored. Counts print as unsigned decimals, and the coordinate prints in plain decimal, so huge
 * or tiny values never show an exponent.
 */
#include "ql_geo/geo_error.hpp"

#include <string>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo {

namespace {

// Takes 64 bits, so a value such as 2^32 prints in full as 4294967296.
std::string dec(std::uint64_t v) { return std::to_string(v); }

// A coordinate in plain positional decimal: the shortest round-trip digits, never an exponent.
std::string coordinate_text(double x) {
  std::string out;
  ql_base::numtext::push_plain_decimal(out, x);
  return out;
}

}  // namespace

std::string GeoError::message() const {
  // Each enumerator returns inside the switch; the empty return after it is reached only by a Kind
  // outside the listed values.
  switch (kind_) {
    case Kind::InvalidBase64:
      // The fault text is appended unquoted, exactly as the decoder wrote it.
      return "invalid base64 in packed payload: " + text_;
    case Kind::PackedLength:
      // a_ is the byte length and b_ the element width: 10 bytes at width 4 gives "packed payload
      // byte length 10 is not a multiple of 4".
      return "packed payload byte length " + dec(a_) + " is not a multiple of " + dec(b_);
    case Kind::CoordinatesLength:
      return "coordinates length " + dec(a_) + " is not a multiple of 3";
    case Kind::GroupOffsets:
      // a_ holds the mesh count and b_ the coordinate value count.
      return "geometry group offsets must ascend and end at the coordinate count (" + dec(a_) +
             " meshes described, " + dec(b_) + " coordinate values in the buffer)";
    case Kind::IndicesLength:
      return "indices length " + dec(a_) + " is not a multiple of 3";
    case Kind::CoordinateRange:
      // x_ holds the rejected coordinate; plain decimal prints 1e5 as 100000.
      return "coordinate " + coordinate_text(x_) +
             " is not a finite tile-local value (require |coord| < 1e5): recenter via "
             "frame::recenter_f32 before packing (rule 5)";
    case Kind::PortableIndexRange:
      return "index " + dec(a_) +
             " is out of the portable packed range (require index < 2^31): the wire dtype is i32, so a "
             "larger value reads as negative in signed decoders (C#, Java) \u2014 see "
             "docs/binary-wire-format.md \u00a72.1";
    case Kind::IndexOutOfRange:
      // a_ is the offending index and b_ the mesh's vertex count.
      return "index " + dec(a_) + " out of range: the mesh has " + dec(b_) + " vertices";
    case Kind::WireIndexDomain:
      return "index " + dec(a_) +
             " does not fit the 32-bit wire index domain (require index <= 4294967295): an `indices_bin` "
             "element is four bytes, so a JSON `indices` value above that has no binary twin and cannot be "
             "carried. Rejected rather than narrowed \u2014 `as u32` WRAPPED, turning 2^32 into vertex 0, "
             "which then passed the vertex bounds check, so a malformed mesh was accepted and "
             "content-hashed as though it were a different, valid one (docs/binary-wire-format.md \u00a72.1)";
    case Kind::NotWireIndex:
      return text_ +
             " is not a wire index: an `indices` element must be a non-negative JSON integer. Rejected "
             "rather than SKIPPED \u2014 an `indices` array is FLAT, so dropping one element shifts every "
             "later index by one position and the remainder re-triples into DIFFERENT triangles that are "
             "still structurally valid: wrong geometry simulated, no error raised anywhere (deviation D30)";
    case Kind::LawsonLegend:
      // Legend values and encoding tags are quoted with debug_quote; the other text fields are
      // appended raw.
      return "categorical value " + ql_base::debug_quote::quoted(text_) +
             " is not in the fixed Lawson legend [A,B,C,D,E,S,S15,S20]: the legend is append-only and "
             "bound to the u8 dtype TAG, so a value outside it came from a newer emitter than this decoder "
             "\u2014 refusing to invent a class (docs/binary-wire-format.md \u00a73.4c, \u00a71.6)";
    case Kind::DecodedCount:
      return "decoded " + dec(a_) + " values but the sibling metadata says " + dec(b_) +
             ": allocate from the VALIDATED metadata (nu*nv, shape), never from blob length "
             "(docs/binary-wire-format.md \u00a71.7)";
    case Kind::UnknownBinEncoding:
      return "unknown *_bin_encoding tag " + ql_base::debug_quote::quoted(text_) +
             ": a v1 decoder MUST hard-error on an encoding it cannot apply \u2014 never read a deflate "
             "blob as raw (docs/binary-wire-format.md \u00a71.6)";
    case Kind::DecodedBytesLimit:
      // a_ is the size reached and b_ the configured limit.
      return "decoded *_bin blob is " + dec(a_) + " bytes, above the configured decoded-byte limit of " +
             dec(b_) + " bytes";
    case Kind::InflateFailed:
      return "failed to inflate a deflate-encoded *_bin blob: " + text_;
    case Kind::NotHashable:
      return "not hashable: " + text_ +
             ". A content hash that silently accepted a malformed input would partition the cache instead "
             "of failing (geo_hash)";
    case Kind::RectangleBuffer:
      return "rectangle buffer length " + dec(a_) + " is not a multiple of 4 (west, south, east, north)";
  }
  return {};
}

}  // namespace ql_geo
