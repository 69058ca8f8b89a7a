#include "ql_base/le/le.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "ql_base/deflate/inflate.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::result_archive {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMaxU64 - b ? kMaxU64 : a + b; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return (b != 0 && a > kMaxU64 / b) ? kMaxU64 : a * b;
}

// Callers have checked that [at, at + width) lies inside s.
inline std::uint16_t le16(std::string_view s, std::uint64_t at) noexcept {
  return ql_base::le::load<std::uint16_t>(s.data() + at);
}
inline std::uint32_t le32(std::string_view s, std::uint64_t at) noexcept {
  return ql_base::le::load<std::uint32_t>(s.data() + at);
}

constexpr std::uint32_t kEndOfDirectory = 0x06054B50;
constexpr std::uint32_t kDirectoryHeader = 0x02014B50;
constexpr std::uint64_t kEndSearchSpan = 65557;  // 22-byte record + the longest comment

// The raw DEFLATE data of a container, turned into content with that container's reasons.
std::expected<Content, ResultArchiveError> inflate_member(std::string_view stream, std::uint32_t hint, bool zip) {
  auto out = inflate_raw(stream, hint);
  if (out) return std::move(*out);
  if (out.error() == InflateFailure::TooLarge) return std::unexpected(ResultArchiveError::too_large());
  return std::unexpected(zip ? ResultArchiveError::zip_malformed("DEFLATE stream is corrupt")
                             : ResultArchiveError::gzip_malformed("DEFLATE stream is corrupt"));
}

std::expected<Content, ResultArchiveError> open_zip(std::string_view a) {
  const std::uint64_t len = a.size();
  auto malformed = [](const char* reason) { return std::unexpected(ResultArchiveError::zip_malformed(reason)); };
  if (len < 30) return malformed("archive is shorter than one local file header");
  const std::uint16_t method = le16(a, 8);
  const std::uint64_t name_len = le16(a, 26);
  const std::uint64_t extra_len = le16(a, 28);
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  if ((static_cast<unsigned char>(a[6]) & 0x08) == 0) {
    compressed = le32(a, 18);
    uncompressed = le32(a, 22);
  } else {
    // Sizes live in a data descriptor after the data; take them from the central directory.
    const std::uint64_t last = len - 22;
    const std::uint64_t first = len > kEndSearchSpan ? len - kEndSearchSpan : 0;
    std::uint64_t found = kMaxU64;
    for (std::uint64_t p = last + 1; p-- > first;) {
      if (le32(a, p) == kEndOfDirectory) {
        found = p;
        break;
      }
    }
    if (found == kMaxU64) return malformed("end-of-central-directory record not found");
    const std::uint64_t dir = le32(a, found + 16);
    if (dir + 46 > len) return malformed("central directory file header is truncated");
    if (le32(a, dir) != kDirectoryHeader) return malformed("central directory file header signature is missing");
    compressed = le32(a, dir + 20);
    uncompressed = le32(a, dir + 24);
  }
  const std::uint64_t data_at = 30 + name_len + extra_len;  // at most 30 + 2·65535
  if (data_at + compressed > len) return malformed("compressed data runs past the archive");
  const std::string_view data = a.substr(data_at, compressed);
  switch (method) {
    case 0:
      if (compressed > kMaxContentBytes) return std::unexpected(ResultArchiveError::too_large());
      return Content::copy_of(data);
    case 8: return inflate_member(data, static_cast<std::uint32_t>(uncompressed), true);
    default: return malformed("unsupported compression method");
  }
}

std::expected<Content, ResultArchiveError> open_gzip(std::string_view a) {
  const std::uint64_t len = a.size();
  auto malformed = [](const char* reason) { return std::unexpected(ResultArchiveError::gzip_malformed(reason)); };
  if (len < 18) return malformed("archive is shorter than a header and trailer");
  const auto flags = static_cast<unsigned char>(a[3]);
  std::uint64_t b = 10;
  if (flags & 0x04) b = 12 + std::uint64_t{le16(a, 10)};  // FEXTRA: XLEN at 10 (len >= 18)
  for (unsigned char bit : {0x08, 0x10}) {                // FNAME, then FCOMMENT
    if ((flags & bit) == 0) continue;
    if (b > len) return malformed("truncated null-terminated field");
    const void* zero = b < len ? std::memchr(a.data() + b, 0, len - b) : nullptr;
    if (zero == nullptr) return malformed("unterminated null-terminated field");
    b = static_cast<std::uint64_t>(static_cast<const char*>(zero) - a.data()) + 1;
  }
  if (flags & 0x02) b += 2;  // FHCRC; the header CRC is not compared
  if (b > len || len - b < 8) return malformed("truncated after the header");
  return inflate_member(a.substr(b, len - 8 - b), le32(a, len - 4), false);
}

}  // namespace

std::expected<Content, InflateFailure> inflate_raw(std::string_view stream, std::uint32_t size_hint) {
  const std::uint64_t len = stream.size();
  const std::uint64_t hint = size_hint != 0 ? size_hint : sat_mul(2, len);
  std::uint64_t capacity = std::min({sat_add(sat_mul(8, len), 65536), hint, kMaxContentBytes});

  Content out;
  out.reserve(static_cast<std::size_t>(capacity));
  // The output is written once from its start: in large pages a fault per 2 MiB instead of one per
  // page, which is otherwise most of what inflating a large stream costs. Nothing is mapped
  // ahead, so a stated size larger than the stream costs nothing.
  ql_base::parallel::large_pages(out.data(), static_cast<std::size_t>(capacity));
  auto input = std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  // A stated size makes the first buffer the right one as a rule: then the whole stream is
  // inflated at once. A stream that does not fit, or that the one-shot decoder refuses, is
  // inflated again step by step below, which grows the buffer and gives the verdicts.
  if (size_hint != 0 && capacity > 0) {
    auto once = ql_base::deflate::inflate_raw_once(input, std::span<std::uint8_t>(out.data(), static_cast<std::size_t>(capacity)));
    if (once.status == ql_base::deflate::OneShot::Status::Done) {
      out.set_size(once.produced);
      return out;
    }
  }
  ql_base::deflate::Inflater inflater(ql_base::deflate::Inflater::Format::Raw);
  std::uint64_t produced = 0;
  using Status = ql_base::deflate::Inflater::Status;
  std::uint8_t none = 0;  // a valid address for an empty output window
  for (;;) {
    auto window = produced < capacity
                      ? std::span<std::uint8_t>(out.data() + produced, static_cast<std::size_t>(capacity - produced))
                      : std::span<std::uint8_t>(&none, 0);
    auto r = inflater.step(input, window);
    input = input.subspan(r.consumed);
    produced += r.produced;
    if (r.status == Status::StreamEnd) break;
    if (r.status == Status::Corrupt || r.status == Status::NeedDictionary)
      return std::unexpected(InflateFailure::Corrupt);
    if (produced == capacity) {
      if (capacity == kMaxContentBytes) {
        // Full at the limit: only a stream that ends without another byte of output passes.
        auto probe = inflater.step(input, std::span<std::uint8_t>(&none, 0));
        if (probe.status == Status::StreamEnd) break;
        if (probe.status == Status::Corrupt) return std::unexpected(InflateFailure::Corrupt);
        return std::unexpected(InflateFailure::TooLarge);
      }
      capacity = std::min(std::max(sat_mul(2, capacity), std::uint64_t{65536}), kMaxContentBytes);
      out.reserve(static_cast<std::size_t>(capacity));
      ql_base::parallel::large_pages(out.data(), static_cast<std::size_t>(capacity));
      continue;
    }
    // No progress with room to write: the input ended before the final block.
    if (r.consumed == 0 && r.produced == 0) return std::unexpected(InflateFailure::Corrupt);
  }
  out.set_size(static_cast<std::size_t>(produced));
  return out;
}

std::expected<Content, ResultArchiveError> inflate_archive(std::string_view archive) {
  if (archive.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(archive[0]);
    const auto b1 = static_cast<unsigned char>(archive[1]);
    if (b0 == 0x1F && b1 == 0x8B) return open_gzip(archive);
    if (b0 == 0x50 && b1 == 0x4B) return open_zip(archive);
  }
  return std::unexpected(ResultArchiveError::not_archive());
}

}  // namespace ql_geo::result_archive
