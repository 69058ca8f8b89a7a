// The QLBF frame container's shared vocabulary: caller limits, element types, the reader's
// views and the container's error. A frame is one byte string: a 32-byte header, a table of
// 32-byte section entries, one JSON metadata object and the section payloads, each block on a
// multiple of 8 bytes with zero padding between blocks. Little-endian throughout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ql_geo::binary_frame::types {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'L', 'B', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::string_view kMagicText{"QLBF\r\n\x1A\n", 8};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint64_t kHeaderBytes = 32;
inline constexpr std::uint64_t kEntryBytes = 32;
inline constexpr std::uint16_t kMaxFamily = 7;

enum class Family : std::uint16_t {
  GeometryDocument = 1,
  NumericGrid = 2,
  CategoricalGrid = 3,
  Surfaces = 4,
  Vector = 5,
  Reserved6 = 6,  // passes the container; no contract reads or writes it
  DaylightPoints = 7,
};

// Element types; the container uses them only for the element size.
enum class Dtype : std::uint8_t {
  U8 = 1,
  U32 = 2,
  Word32 = 3,  // a 32-bit element no contract names
  F32 = 4,
  F64 = 5,
  U64 = 6,
  I16 = 7,
  F16 = 8,
  U16 = 9,
};

// Element size of a dtype code, 0 for a code outside 1..9.
constexpr std::uint64_t dtype_size(std::uint8_t code) noexcept {
  constexpr std::uint8_t sizes[10] = {0, 1, 4, 4, 4, 8, 8, 2, 2, 2};
  return code < 10 ? sizes[code] : 0;
}
constexpr std::uint64_t dtype_size(Dtype d) noexcept { return dtype_size(static_cast<std::uint8_t>(d)); }

// Rounds up to a multiple of 8; callers ensure x <= 2^64 - 8.
constexpr std::uint64_t align8(std::uint64_t x) noexcept { return (x + 7) & ~std::uint64_t{7}; }

// The caller's limits. Every value may be reached exactly; max_depth is compared modulo 65536.
struct FrameLimits {
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_section_elements = 0;
  std::uint32_t max_metadata_bytes = 0;
  std::uint32_t max_sections = 0;
  std::uint32_t max_depth = 0;
};

// One section: a view of its payload (in a decoded frame) or the writer's input.
struct FrameSection {
  std::string_view payload;
  std::uint64_t element_count = 0;
  std::uint16_t role = 0;
  Dtype dtype = Dtype::U8;
};

// What the reader returns: views into the caller's bytes, valid while they are.
struct DecodedFrame {
  std::string_view bytes;          // the whole frame
  std::uint64_t total_length = 0;  // == bytes.size()
  std::string_view metadata;       // padding excluded
  std::uint64_t section_count = 0;
  std::uint16_t family = 0;
};

enum class FrameLimit : std::uint8_t { TotalBytes, MetadataBytes, SectionCount, SectionElements, OutputAllocation };

class FrameError {
 public:
  enum class Kind : std::uint8_t {
    NotFrame,
    Version,
    Family,
    Dtype,
    Flags,
    Truncated,
    Overflow,
    Limit,
    TotalMismatch,
    Roles,
    ByteLength,
    Layout,
    Metadata,
  };

  static FrameError not_frame() { return FrameError(Kind::NotFrame); }
  static FrameError version(std::uint16_t v) { return FrameError(Kind::Version, v); }
  static FrameError family(std::uint16_t f) { return FrameError(Kind::Family, f); }
  static FrameError dtype(std::uint8_t d) { return FrameError(Kind::Dtype, d); }
  static FrameError flags() { return FrameError(Kind::Flags); }
  static FrameError truncated() { return FrameError(Kind::Truncated); }
  static FrameError overflow() { return FrameError(Kind::Overflow); }
  static FrameError limit(FrameLimit which) { return FrameError(Kind::Limit, static_cast<std::uint64_t>(which)); }
  static FrameError total_mismatch() { return FrameError(Kind::TotalMismatch); }
  static FrameError roles() { return FrameError(Kind::Roles); }
  static FrameError byte_length() { return FrameError(Kind::ByteLength); }
  static FrameError layout() { return FrameError(Kind::Layout); }
  static FrameError metadata(std::string reason) { return FrameError(Kind::Metadata, 0, std::move(reason)); }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t value() const noexcept { return value_; }
  FrameLimit which_limit() const noexcept { return static_cast<FrameLimit>(value_); }
  const std::string& reason() const noexcept { return reason_; }

  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  explicit FrameError(Kind k, std::uint64_t v = 0, std::string r = {}) : kind_(k), value_(v), reason_(std::move(r)) {}
  Kind kind_;
  std::uint64_t value_;
  std::string reason_;
};

}  // namespace ql_geo::binary_frame::types

namespace ql_geo::binary_frame {
using types::DecodedFrame;
using types::Dtype;
using types::FrameError;
using types::FrameLimit;
using types::FrameLimits;
using types::FrameSection;
}  // namespace ql_geo::binary_frame
