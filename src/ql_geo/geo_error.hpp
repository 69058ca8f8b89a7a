// The geometry kernel's shared error. Each variant carries only the values its message needs;
// the message text is a contract with every host (bindings raise it unchanged as ValueError).
#pragma once

#include <cstdint>
#include <string>

namespace ql_geo {

// A value type holding a Kind, two unsigned counts, a double and a string. Each named factory
// fills only the fields its message reads and leaves the rest zero or empty, so errors built from
// the same arguments compare equal.
class GeoError {
 public:
  // Explicit numbering fixes each kind's byte value independent of declaration order.
  enum class Kind : std::uint8_t {
    InvalidBase64 = 0,
    PackedLength = 1,
    CoordinatesLength = 2,
    GroupOffsets = 3,
    IndicesLength = 4,
    CoordinateRange = 5,
    PortableIndexRange = 6,
    IndexOutOfRange = 7,
    WireIndexDomain = 8,
    NotWireIndex = 9,
    LawsonLegend = 10,
    DecodedCount = 11,
    UnknownBinEncoding = 12,
    DecodedBytesLimit = 13,
    InflateFailed = 14,
    NotHashable = 15,
    RectangleBuffer = 16,
  };

  // The Base64 decoder's own description of the fault.
  static GeoError invalid_base64(std::string fault) { return {Kind::InvalidBase64, 0, 0, 0.0, std::move(fault)}; }
  // The byte length goes to a_ and the width to b_.
  static GeoError packed_length(std::uint64_t byte_length, std::uint64_t width) { return {Kind::PackedLength, byte_length, width}; }
  static GeoError coordinates_length(std::uint64_t count) { return {Kind::CoordinatesLength, count}; }
  static GeoError group_offsets(std::uint64_t meshes, std::uint64_t coordinate_values) { return {Kind::GroupOffsets, meshes, coordinate_values}; }
  static GeoError indices_length(std::uint64_t count) { return {Kind::IndicesLength, count}; }
  static GeoError coordinate_range(double value) { return {Kind::CoordinateRange, 0, 0, value}; }
  // The 32-bit index is widened into the 64-bit a_.
  static GeoError portable_index_range(std::uint32_t index) { return {Kind::PortableIndexRange, index}; }
  static GeoError index_out_of_range(std::uint32_t index, std::uint64_t vertex_count) { return {Kind::IndexOutOfRange, index, vertex_count}; }
  // Takes 64 bits because the index it reports lies past the 32-bit range.
  static GeoError wire_index_domain(std::uint64_t index) { return {Kind::WireIndexDomain, index}; }
  // The offending element as text.
  static GeoError not_wire_index(std::string element) { return {Kind::NotWireIndex, 0, 0, 0.0, std::move(element)}; }
  // The raw value; the message quotes it.
  static GeoError lawson_legend(std::string value) { return {Kind::LawsonLegend, 0, 0, 0.0, std::move(value)}; }
  static GeoError decoded_count(std::uint64_t decoded, std::uint64_t stated) { return {Kind::DecodedCount, decoded, stated}; }
  // The raw tag; the message quotes it.
  static GeoError unknown_bin_encoding(std::string tag) { return {Kind::UnknownBinEncoding, 0, 0, 0.0, std::move(tag)}; }
  static GeoError decoded_bytes_limit(std::uint64_t reached, std::uint64_t limit) { return {Kind::DecodedBytesLimit, reached, limit}; }
  static GeoError inflate_failed(std::string fault) { return {Kind::InflateFailed, 0, 0, 0.0, std::move(fault)}; }
  static GeoError not_hashable(std::string what) { return {Kind::NotHashable, 0, 0, 0.0, std::move(what)}; }
  static GeoError rectangle_buffer(std::uint64_t count) { return {Kind::RectangleBuffer, count}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  // Compares all five members, including the zeroed ones, so two errors of one kind differ if any
  // carried value differs.
  friend bool operator==(const GeoError&, const GeoError&) = default;

 private:
  // Private, so errors come only from the factories; b, x and text default to zero or empty, which
  // the factories rely on for their unused fields.
  GeoError(Kind kind, std::uint64_t a, std::uint64_t b = 0, double x = 0.0, std::string text = {})
      : kind_(kind), a_(a), b_(b), x_(x), text_(std::move(text)) {}

  Kind kind_;
  // The first count or index of the message.
  std::uint64_t a_;
  // The second count, such as a limit, width or vertex count.
  std::uint64_t b_;
  // The rejected coordinate, used only by CoordinateRange.
  double x_;
  // Fault text, element text, legend value, tag or description, by kind.
  std::string text_;
};

}  // namespace ql_geo
