/*
 * Writes QLBF frames into one buffer of their final length. checked_total enforces the caller's
 * limits, guards every size sum against 64-bit overflow and validates the metadata, returning the
 * exact length. encode_frame passes that length to encode_after_metadata_check, which checks
 * roles, dtypes and payload sizes, confirms the length against its own layout, and then writes the
 * header, section table, metadata and payloads. plan_frame, write_frame_head and layout_frame
 * split the same work for writers that fill payloads in place: plan first, then write the head
 * into memory of exactly plan.total bytes. Blocks follow in the order header, table, metadata,
 * payloads, each starting on a multiple of 8.
 */
#include "ql_base/le/le.hpp"
#include "ql_geo/binary_frame/encode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/metadata.hpp"

namespace ql_geo::binary_frame::encode {
namespace {

using types::align8;
using types::dtype_size;
using types::kEntryBytes;
using types::kHeaderBytes;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Each store returns the pointer just past the bytes it wrote, so the writers below advance p by
// chaining these calls.
inline std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) { return ql_base::le::store(p, v); }
inline std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) { return ql_base::le::store(p, v); }
inline std::uint8_t* put64(std::uint8_t* p, std::uint64_t v) { return ql_base::le::store(p, v); }

}  // namespace

namespace {

// The limit and overflow checks shared by the writers: the total frame length, or the first
// limit that the metadata and the sections exceed.
std::expected<std::uint64_t, FrameError> checked_total(std::string_view metadata, std::size_t count,
                                                       const auto& element_count_of, const auto& dtype_of,
                                                       const FrameLimits& limits) {
  if (metadata.size() > limits.max_metadata_bytes)
    return std::unexpected(FrameError::limit(FrameLimit::MetadataBytes));
  // The length is align8(32 + metadata) plus, for each section, a 32-byte entry and its payload
  // rounded up to 8. Since 32 is a multiple of 8, this equals the block layout of header, table,
  // metadata and payloads. Example: 13 metadata bytes and one F32 section of 3 elements give 48,
  // then 48 + 32 + 16 = 96.
  std::uint64_t total = align8(kHeaderBytes + metadata.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t element_count = element_count_of(i);
    // Reaching index max_sections means one section too many, so exactly max_sections sections are
    // allowed and a limit of 0 refuses any section. This check fires before that section's element
    // check.
    if (i == limits.max_sections) return std::unexpected(FrameError::limit(FrameLimit::SectionCount));
    if (element_count > limits.max_section_elements)
      return std::unexpected(FrameError::limit(FrameLimit::SectionElements));
    const std::uint64_t size = dtype_size(dtype_of(i));
    // An unknown dtype code has size 0 and is reported with its code.
    if (size == 0) return std::unexpected(FrameError::dtype(static_cast<std::uint8_t>(dtype_of(i))));
    // Keeps element_count * size from wrapping.
    if (element_count > kMaxU64 / size) return std::unexpected(FrameError::overflow());
    const std::uint64_t bytes = element_count * size;
    // Keeps align8(bytes) and the sums below from wrapping, since align8 needs room for its
    // round-up.
    if (total > kMaxU64 - 32 || bytes > kMaxU64 - 7) return std::unexpected(FrameError::overflow());
    const std::uint64_t grow = kEntryBytes + align8(bytes);
    // A grow below 32 means the entry plus the padded payload wrapped; the second test keeps total
    // + grow in range.
    if (grow < kEntryBytes || total > kMaxU64 - grow) return std::unexpected(FrameError::overflow());
    total += grow;
    // Checked per section, so an oversized frame stops at the first section that pushes the total
    // over the limit, before any later section is examined.
    if (total > limits.max_total_bytes) return std::unexpected(FrameError::limit(FrameLimit::TotalBytes));
  }
  // Needed when there are no sections, where only the header and metadata count toward the total.
  if (total > limits.max_total_bytes) return std::unexpected(FrameError::limit(FrameLimit::TotalBytes));
  // The JSON check runs last, so any limit or overflow error is reported ahead of malformed
  // metadata.
  if (auto ok = metadata::validate_metadata_object(metadata, limits.max_depth); !ok)
    return std::unexpected(std::move(ok.error()));
  return total;
}

}  // namespace

// Defaults the family to Surfaces (4).
std::expected<std::vector<std::uint8_t>, FrameError> encode_frame(std::string_view metadata,
                                                                  std::span<const FrameSection> sections,
                                                                  const FrameLimits& limits) {
  return encode_frame(static_cast<std::uint16_t>(types::Family::Surfaces), metadata, sections, limits);
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_frame(std::uint16_t family, std::string_view metadata,
                                                                  std::span<const FrameSection> sections,
                                                                  const FrameLimits& limits) {
  // Limits and metadata are checked here first; roles, payload sizes and the layout are then
  // checked by the raw writer against the total computed here.
  auto total = checked_total(
      metadata, sections.size(), [&](std::size_t i) { return sections[i].element_count; },
      [&](std::size_t i) { return sections[i].dtype; }, limits);
  if (!total) return std::unexpected(std::move(total.error()));
  return encode_after_metadata_check(family, metadata, sections, *total);
}

std::expected<FramePlan, FrameError> plan_frame(std::uint16_t, std::string_view metadata,
                                                std::span<const SectionShape> sections, const FrameLimits& limits) {
  auto total = checked_total(
      metadata, sections.size(), [&](std::size_t i) { return sections[i].element_count; },
      [&](std::size_t i) { return sections[i].dtype; }, limits);
  if (!total) return std::unexpected(std::move(total.error()));
  // Roles must be strictly ascending and above 0. Starting from 0 rejects role 0, and roles 1, 2,
  // 2 fail at the third section.
  std::uint16_t previous_role = 0;
  for (const SectionShape& s : sections) {
    if (s.role <= previous_role) return std::unexpected(FrameError::roles());
    previous_role = s.role;
  }
  // A total of 2^63 or more is refused as an allocation limit before any buffer is sized.
  if (*total >= (std::uint64_t{1} << 63)) return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  // Both counts are stored in 32-bit header fields.
  if (metadata.size() > std::numeric_limits<std::uint32_t>::max() ||
      sections.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FrameError::overflow());
  FramePlan plan;
  plan.total = *total;
  plan.offsets.resize(sections.size());
  // The first payload starts after the header, the table and the metadata, rounded up to 8. For 1
  // section and 13 metadata bytes that is align8(32 + 32 + 13) = 80.
  std::uint64_t offset = align8(kHeaderBytes + kEntryBytes * sections.size() + metadata.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    plan.offsets[i] = offset;
    // These products and sums retrace the total that checked_total already bounded, so they cannot
    // wrap here.
    offset = align8(offset + sections[i].element_count * dtype_size(sections[i].dtype));
  }
  return plan;
}

// Requires out to span plan.total bytes, and plan to come from plan_frame on the same metadata and
// sections. The header takes 32 bytes: magic, version, family, a zero reserved word, metadata
// length, section count and total. Each table entry also takes 32: role, dtype, a zero byte, a
// zero word, element count, offset and byte length.
void write_frame_head(std::span<std::uint8_t> out, const FramePlan& plan, std::uint16_t family,
                      std::string_view metadata, std::span<const SectionShape> sections) {
  const std::uint64_t metadata_start = kHeaderBytes + kEntryBytes * sections.size();
  std::uint8_t* const base = out.data();
  std::uint8_t* p = base;
  std::memcpy(p, types::kMagic.data(), types::kMagic.size());
  p += types::kMagic.size();
  p = put16(p, types::kVersion);
  p = put16(p, family);
  p = put32(p, 0);
  p = put32(p, static_cast<std::uint32_t>(metadata.size()));
  p = put32(p, static_cast<std::uint32_t>(sections.size()));
  p = put64(p, plan.total);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionShape& s = sections[i];
    const std::uint64_t bytes = s.element_count * dtype_size(s.dtype);
    p = put16(p, s.role);
    *p++ = static_cast<std::uint8_t>(s.dtype);
    *p++ = 0;
    p = put32(p, 0);
    p = put64(p, s.element_count);
    p = put64(p, plan.offsets[i]);
    p = put64(p, bytes);
    // The padding after the payload, up to the next section or the end.
    const std::uint64_t end = plan.offsets[i] + bytes;
    // The padding is zeroed here because the caller's memory need not start zeroed; the payload
    // bytes themselves are left untouched.
    std::memset(base + end, 0, align8(end) - end);
  }
  // Skipped when empty because an empty view may carry a null pointer, which memcpy must not
  // receive even with size zero.
  if (!metadata.empty()) std::memcpy(base + metadata_start, metadata.data(), metadata.size());
  const std::uint64_t metadata_end = metadata_start + metadata.size();
  // Zeroes the gap between the end of the metadata and the first payload.
  std::memset(base + metadata_end, 0, align8(metadata_end) - metadata_end);
}

std::expected<FrameLayout, FrameError> layout_frame(std::uint16_t family, std::string_view metadata,
                                                    std::span<const SectionShape> sections, const FrameLimits& limits) {
  auto plan = plan_frame(family, metadata, sections, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  FrameLayout layout;
  try {
    // Reserving the whole length first lets prefault cover the full capacity before resize
    // zero-fills it. An allocation failure or an oversized length becomes the OutputAllocation
    // limit instead of an exception.
    layout.bytes.reserve(static_cast<std::size_t>(plan->total));
    ql_base::parallel::prefault(layout.bytes.data(), layout.bytes.capacity());
    layout.bytes.resize(static_cast<std::size_t>(plan->total));  // zero-filled: padding and payloads
  } catch (const std::bad_alloc&) {
    return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  } catch (const std::length_error&) {
    return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  }
  // The buffer is already zero, so all padding is in place. This call adds the header, table and
  // metadata, leaving the payloads for the caller at layout.offsets.
  write_frame_head(layout.bytes, *plan, family, metadata, sections);
  layout.offsets = std::move(plan->offsets);
  return layout;
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_after_metadata_check(
    std::uint16_t family, std::string_view metadata, std::span<const FrameSection> sections,
    std::uint64_t total_length) {
  // The same role rule as plan_frame, checked again because this writer can be called directly.
  std::uint16_t previous_role = 0;
  for (const FrameSection& s : sections) {
    if (s.role <= previous_role) return std::unexpected(FrameError::roles());
    const std::uint64_t size = dtype_size(s.dtype);
    if (size == 0) return std::unexpected(FrameError::dtype(static_cast<std::uint8_t>(s.dtype)));
    if (s.element_count > kMaxU64 / size) return std::unexpected(FrameError::overflow());
    // Each payload view must be exactly element_count times the element size; for example, 3 F32
    // elements need 12 bytes.
    if (s.payload.size() != s.element_count * size) return std::unexpected(FrameError::byte_length());
    previous_role = s.role;
  }
  if (total_length >= (std::uint64_t{1} << 63))
    return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  // The header fields are 32-bit; every caller's limits keep both far below that.
  if (metadata.size() > std::numeric_limits<std::uint32_t>::max() ||
      sections.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FrameError::overflow());

  // Lay the payloads out before allocating, so that a total length that disagrees with the
  // sections is refused instead of written past.
  const std::uint64_t metadata_start = kHeaderBytes + kEntryBytes * sections.size();
  std::uint64_t end = align8(metadata_start + metadata.size());
  for (const FrameSection& s : sections) {
    // Keeps end + size + 7 within 64 bits, so the align8 below cannot wrap.
    if (s.payload.size() >= kMaxU64 - 6 - end) return std::unexpected(FrameError::overflow());
    end = align8(end + s.payload.size());
  }
  // A caller's total that differs from this layout is refused here, before allocating, so the
  // copies below never run past the buffer.
  if (end != total_length) return std::unexpected(FrameError::total_mismatch());

  std::vector<std::uint8_t> out;
  try {
    // Mapped on the pool first (the first touch of each fresh page is the cost of a large frame),
    // then zero-filled: the padding is written too.
    out.reserve(static_cast<std::size_t>(total_length));
    ql_base::parallel::populate(out.data(), out.capacity());
    // resize zero-fills every byte, which supplies all the padding. The code below writes only the
    // header, entries, payloads and metadata.
    out.resize(static_cast<std::size_t>(total_length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  } catch (const std::length_error&) {
    return std::unexpected(FrameError::limit(FrameLimit::OutputAllocation));
  }

  std::uint8_t* p = out.data();
  std::memcpy(p, types::kMagic.data(), types::kMagic.size());
  p += types::kMagic.size();
  p = put16(p, types::kVersion);
  p = put16(p, family);
  p = put32(p, 0);
  p = put32(p, static_cast<std::uint32_t>(metadata.size()));
  p = put32(p, static_cast<std::uint32_t>(sections.size()));
  p = put64(p, total_length);

  // Offsets are recomputed exactly as end was above, so each payload lands where the check
  // measured it.
  std::uint64_t offset = align8(metadata_start + metadata.size());
  for (const FrameSection& s : sections) {
    p = put16(p, s.role);
    *p++ = static_cast<std::uint8_t>(s.dtype);
    *p++ = 0;
    p = put32(p, 0);
    p = put64(p, s.element_count);
    p = put64(p, offset);
    p = put64(p, s.payload.size());
    // Skipped when empty because an empty view may carry a null pointer, which memcpy must not
    // receive.
    if (!s.payload.empty()) std::memcpy(out.data() + offset, s.payload.data(), s.payload.size());
    offset = align8(offset + s.payload.size());
  }
  // The metadata sits right after the section table; its trailing padding is already zero from the
  // resize.
  if (!metadata.empty()) std::memcpy(out.data() + metadata_start, metadata.data(), metadata.size());
  return out;
}

}  // namespace ql_geo::binary_frame::encode
