/*
 * Decodes a frame in place. decode_frame first runs check_header, then finds the metadata right
 * after the section table and checks its zero padding up to the next 8-byte boundary. Next,
 * validate_sections walks the table, and the metadata is checked as a JSON object only after the
 * whole layout passes. The result is a DecodedFrame of views into the caller's bytes, so those
 * bytes must outlive it. SectionIter and sections read the entries back out of that frame without
 * checking them again.
 */
#include "ql_geo/binary_frame/decode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ql_base/le/le.hpp"
#include "ql_geo/binary_frame/metadata.hpp"

namespace ql_geo::binary_frame::decode {
namespace {

using types::align8;
using types::dtype_size;
using types::kEntryBytes;
using types::kHeaderBytes;

// The top of the unsigned range, used to test products and sums before computing them, so that no
// check can pass on a wrapped value.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

inline std::uint16_t le16(const char* p) noexcept { return ql_base::le::load<std::uint16_t>(p); }
inline std::uint32_t le32(const char* p) noexcept { return ql_base::le::load<std::uint32_t>(p); }
inline std::uint64_t le64(const char* p) noexcept { return ql_base::le::load<std::uint64_t>(p); }

// True when every byte of [from, to) is zero; padding runs are under 8 bytes.
inline bool all_zero(std::string_view bytes, std::uint64_t from, std::uint64_t to) noexcept {
  for (std::uint64_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

// Sections must fill the bytes from first_payload_offset to total_length in table order, with no
// gaps or overlaps. Each one starts exactly where the previous payload ended once padded to 8. For
// example, at pos 64 a section of 3 elements of a 4-byte dtype is 12 bytes long; it ends at 76,
// bytes 76 to 79 must be zero, and the next offset must be 80.
std::expected<void, FrameError> validate_sections(std::string_view bytes, std::uint64_t total_length,
                                                  std::uint64_t section_count, std::uint64_t first_payload_offset,
                                                  std::uint64_t max_section_elements) {
  std::uint64_t pos = first_payload_offset;
  std::uint16_t previous_role = 0;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    // The table lies before the first payload offset, which the caller checked against the input.
    const char* entry = bytes.data() + kHeaderBytes + kEntryBytes * i;
    const std::uint16_t role = le16(entry);
    const auto code = static_cast<std::uint8_t>(entry[2]);
    const std::uint64_t count = le64(entry + 8);
    const std::uint64_t offset = le64(entry + 16);
    const std::uint64_t byte_length = le64(entry + 24);

    // Roles must strictly increase, and since previous_role starts at 0, a role of 0 is refused
    // even in the first entry.
    if (role <= previous_role) return std::unexpected(FrameError::roles());
    const std::uint64_t size = dtype_size(code);
    if (size == 0) return std::unexpected(FrameError::dtype(code));
    // Byte 3 and bytes 4 to 7 of an entry are reserved and must be zero.
    if (entry[3] != 0 || le32(entry + 4) != 0) return std::unexpected(FrameError::flags());
    if (count > max_section_elements) return std::unexpected(FrameError::limit(FrameLimit::SectionElements));
    // Tested before multiplying, because a wrapped count * size could otherwise match a small
    // byte_length.
    if (count > kMaxU64 / size) return std::unexpected(FrameError::overflow());
    if (byte_length != count * size) return std::unexpected(FrameError::byte_length());
    if (offset != pos) return std::unexpected(FrameError::layout());
    // pos + byte_length must stay at or below 2^64 - 8 so that aligning it cannot wrap.
    if (byte_length > kMaxU64 - 7 - pos) return std::unexpected(FrameError::overflow());
    const std::uint64_t end = pos + byte_length;
    const std::uint64_t aligned = align8(end);
    if (aligned > total_length) return std::unexpected(FrameError::layout());
    if (!all_zero(bytes, end, aligned)) return std::unexpected(FrameError::layout());
    pos = aligned;
    previous_role = role;
  }
  // No bytes may follow the last padded payload, and with zero sections the metadata padding must
  // end the input.
  if (pos != total_length) return std::unexpected(FrameError::layout());
  return {};
}

// The header holds the magic text in bytes 0 to 7, then at 8 the version, at 10 the family, at 12
// the flags, at 16 the metadata length, at 20 the section count and at 24 the total length. Format
// faults are reported before limit faults.
std::expected<void, FrameError> check_header(std::string_view first, std::uint64_t length, const FrameLimits& limits) {
  if (length < kHeaderBytes || first.size() < kHeaderBytes) return std::unexpected(FrameError::truncated());
  const char* h = first.data();
  if (first.substr(0, 8) != types::kMagicText) return std::unexpected(FrameError::not_frame());
  const std::uint16_t version = le16(h + 8);
  if (version != types::kVersion) return std::unexpected(FrameError::version(version));
  const std::uint16_t family = le16(h + 10);
  if (family == 0 || family > types::kMaxFamily) return std::unexpected(FrameError::family(family));
  if (le32(h + 12) != 0) return std::unexpected(FrameError::flags());
  // The recorded total must equal the real input length, so a truncated or extended frame is
  // refused here.
  if (le64(h + 24) != length) return std::unexpected(FrameError::total_mismatch());
  if (length > limits.max_total_bytes) return std::unexpected(FrameError::limit(FrameLimit::TotalBytes));
  if (le32(h + 16) > limits.max_metadata_bytes) return std::unexpected(FrameError::limit(FrameLimit::MetadataBytes));
  if (le32(h + 20) > limits.max_sections) return std::unexpected(FrameError::limit(FrameLimit::SectionCount));
  return {};
}

std::expected<DecodedFrame, FrameError> decode_frame(std::string_view bytes, const FrameLimits& limits) {
  const std::uint64_t len = bytes.size();
  if (auto header = check_header(bytes, len, limits); !header) return std::unexpected(std::move(header.error()));
  const char* h = bytes.data();
  const std::uint16_t family = le16(h + 10);
  const std::uint32_t metadata_length = le32(h + 16);
  const std::uint32_t section_count = le32(h + 20);

  // Both fields are 32-bit, so this cannot wrap: at most 32 + 2^37 + 2^32.
  const std::uint64_t metadata_start = kHeaderBytes + kEntryBytes * section_count;
  const std::uint64_t metadata_end = metadata_start + metadata_length;
  const std::uint64_t first_payload = align8(metadata_end);
  // The metadata end is checked against the input only through its aligned end, which is never
  // smaller.
  if (first_payload > len) return std::unexpected(FrameError::layout());
  if (!all_zero(bytes, metadata_end, first_payload)) return std::unexpected(FrameError::layout());

  if (auto walked = validate_sections(bytes, len, section_count, first_payload, limits.max_section_elements); !walked)
    return std::unexpected(std::move(walked.error()));

  const std::string_view metadata = bytes.substr(metadata_start, metadata_length);
  if (auto ok = metadata::validate_metadata_object(metadata, limits.max_depth); !ok)
    return std::unexpected(std::move(ok.error()));

  return DecodedFrame{bytes, len, metadata, section_count, family};
}

// Reads one entry per call, trusting a frame that decode_frame accepted; for such a frame the
// clamps below never cut anything.
std::optional<FrameSection> SectionIter::next() noexcept {
  if (index_ >= frame_.section_count) return std::nullopt;
  const std::uint64_t at = kHeaderBytes + kEntryBytes * index_;
  // A hand-made view that the reader never accepted ends the walk instead of reading past it.
  if (at + kEntryBytes > frame_.bytes.size()) return std::nullopt;
  ++index_;
  const char* entry = frame_.bytes.data() + at;
  const std::uint64_t offset = le64(entry + 16);
  const std::uint64_t byte_length = le64(entry + 24);
  std::string_view payload;
  // An offset past the end gives an empty payload, and a length running past the end is cut to the
  // bytes that remain.
  if (offset <= frame_.bytes.size())
    payload = frame_.bytes.substr(offset, std::min(byte_length, frame_.bytes.size() - offset));
  return FrameSection{payload, le64(entry + 8), le16(entry), static_cast<Dtype>(entry[2])};
}

std::vector<FrameSection> sections(const DecodedFrame& frame) {
  std::vector<FrameSection> out;
  // Capped by how many entries the bytes could hold, so a forged section_count cannot ask for a
  // huge reservation.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frame.section_count, frame.bytes.size() / kEntryBytes)));
  SectionIter it(frame);
  while (auto s = it.next()) out.push_back(*s);
  return out;
}

}  // namespace ql_geo::binary_frame::decode
