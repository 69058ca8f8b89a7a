#include "ql_base/le/le.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "ql_base/deflate/inflate.hpp"
#include "ql_base/json/utf8.hpp"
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
std::expected<Content, ResultArchiveError> inflate_member(std::string_view stream, std::uint32_t hint, bool zip,
                                                          const ContentNeed* need, Content* spare) {
  auto out = inflate_raw(stream, hint, need, spare);
  if (out) return std::move(*out);
  if (out.error() == InflateFailure::TooLarge) return std::unexpected(ResultArchiveError::too_large());
  // Two returns rather than one conditional: moving the conditional's temporary, GCC 12 at -O3
  // follows its reason text into the short-buffer branch with a length it cannot have there and
  // reports a copy past the object (-Warray-bounds).
  if (zip) return std::unexpected(ResultArchiveError::zip_malformed("DEFLATE stream is corrupt"));
  return std::unexpected(ResultArchiveError::gzip_malformed("DEFLATE stream is corrupt"));
}

std::expected<Content, ResultArchiveError> open_zip(std::string_view a, const ContentNeed* need, Content* spare) {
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
    case 8: return inflate_member(data, static_cast<std::uint32_t>(uncompressed), true, need, spare);
    default: return malformed("unsupported compression method");
  }
}

std::expected<Content, ResultArchiveError> open_gzip(std::string_view a, const ContentNeed* need, Content* spare) {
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
  return inflate_member(a.substr(b, len - 8 - b), le32(a, len - 4), false, need, spare);
}

}  // namespace

namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// The length of the UTF-8 sequence a byte starts (1 for ASCII and for a byte that starts none).
inline std::size_t sequence_length(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

// UTF-8 checked piece by piece: a sequence cut by a piece's end is carried into the next, so
// the verdict is that of the pieces joined.
class Utf8Pieces {
 public:
  void feed(const std::uint8_t* p, std::size_t n) {
    if (!ok_) return;
    // Complete a carried sequence first.
    while (held_ > 0 && held_ < sizeof carry_ && n > 0) {
      carry_[held_++] = *p++;
      --n;
      if (held_ == sequence_length(carry_[0])) {
        ok_ = ql_base::json::utf8::valid({reinterpret_cast<const char*>(carry_), held_});
        held_ = 0;
        if (!ok_) return;
      }
    }
    if (n == 0) return;
    // A sequence that the piece's end cuts is carried.
    std::size_t tail = 0;
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
      const unsigned char c = p[n - back];
      if ((c & 0xC0) == 0x80) continue;
      if (sequence_length(c) > back) tail = back;
      break;
    }
    ok_ = ql_base::json::utf8::valid({reinterpret_cast<const char*>(p), n - tail});
    std::memcpy(carry_, p + n - tail, tail);
    held_ = tail;
  }
  // The verdict once every piece is in: a sequence still carried is cut short.
  bool finish() const noexcept { return ok_ && held_ == 0; }

 private:
  std::uint8_t carry_[4] = {};
  std::size_t held_ = 0;
  bool ok_ = true;
};

bool white(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_json_value(unsigned char c) noexcept {
  switch (c) {
    case 'n': case 't': case 'f': case '"': case '[': case '{': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return true;
    default: return false;
  }
}

// What the text after skipped white space needs: up to a first character that cannot start a
// JSON value, else all.
std::uint64_t text_needed(std::string_view rest) noexcept {
  if (rest.empty()) return kAll;
  const auto c = static_cast<unsigned char>(rest[0]);
  if (starts_json_value(c)) return kAll;
  const std::size_t end = sequence_length(c);
  return end <= rest.size() ? end : kAll;
}

}  // namespace

std::string shift_json_position(std::string_view message, const Content& content) {
  if (!content.skipped()) return std::string(message);
  // "... at line L column C": both numbers, at the very end.
  auto number_before = [&](std::size_t end, std::size_t& start) -> std::optional<std::uint64_t> {
    start = end;
    while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9') --start;
    if (start == end || end - start > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = start; i < end; ++i) v = v * 10 + static_cast<std::uint64_t>(message[i] - '0');
    return v;
  };
  constexpr std::string_view kColumn = " column ", kLine = " at line ";
  std::size_t column_at = 0, line_at = 0;
  const auto column = number_before(message.size(), column_at);
  if (!column || column_at < kColumn.size() || message.substr(column_at - kColumn.size(), kColumn.size()) != kColumn)
    return std::string(message);
  const std::size_t line_end = column_at - kColumn.size();
  const auto line = number_before(line_end, line_at);
  if (!line || line_at < kLine.size() || message.substr(line_at - kLine.size(), kLine.size()) != kLine)
    return std::string(message);
  // The stand-in had one line feed for any, and one byte after it for any.
  const std::uint64_t stand_lines = content.skipped_lines() > 0 ? 1 : 0;
  const std::uint64_t stand_columns = content.skipped_columns() > 0 ? 1 : 0;
  std::uint64_t l = *line, c = *column;
  if (l == stand_lines + 1 && c >= stand_columns) c = c - stand_columns + content.skipped_columns();
  if (l >= stand_lines + 1) l = l - stand_lines + content.skipped_lines();
  return std::string(message.substr(0, line_at)) + std::to_string(l) + std::string(kColumn) + std::to_string(c);
}

std::uint64_t needed_bytes(std::string_view first, bool whole, const ContentNeed& need) noexcept {
  constexpr std::uint64_t kHeader = binary_frame::types::kHeaderBytes;
  if (first.size() < kHeader && !whole) return kAll;
  if (first.starts_with(binary_frame::types::kMagicText)) {
    if (first.size() < kHeader) return kAll;
    const char* h = first.data();
    const auto version = ql_base::le::load<std::uint16_t>(h + 8);
    const auto family = ql_base::le::load<std::uint16_t>(h + 10);
    const auto flags = ql_base::le::load<std::uint32_t>(h + 12);
    const auto metadata = ql_base::le::load<std::uint32_t>(h + 16);
    const auto sections = ql_base::le::load<std::uint32_t>(h + 20);
    const auto total = ql_base::le::load<std::uint64_t>(h + 24);
    const bool passes = version == binary_frame::types::kVersion && family != 0 &&
                        family <= binary_frame::types::kMaxFamily && flags == 0 &&
                        total <= need.frame.max_total_bytes && metadata <= need.frame.max_metadata_bytes &&
                        sections <= need.frame.max_sections;
    return passes ? std::max(total, kHeader) : kHeader;
  }
  std::size_t i = 0;
  while (i < first.size() && white(static_cast<unsigned char>(first[i]))) ++i;
  if (i == first.size()) return kAll;
  const auto c = static_cast<unsigned char>(first[i]);
  if (starts_json_value(c)) return kAll;
  const std::size_t end = i + sequence_length(c);
  return end <= first.size() ? end : kAll;
}

std::expected<Content, InflateFailure> inflate_raw(std::string_view stream, std::uint32_t size_hint,
                                                   const ContentNeed* need, Content* spare) {
  const std::uint64_t len = stream.size();
  const std::uint64_t hint = size_hint != 0 ? size_hint : sat_mul(2, len);
  std::uint64_t capacity = std::min({sat_add(sat_mul(8, len), 65536), hint, kMaxContentBytes});

  Content out;
  // A spare block too small for the first buffer is let go rather than grown: growing would copy
  // its stale bytes.
  if (spare != nullptr && spare->capacity() >= capacity) {
    out = std::move(*spare);
    out.clear();
  }
  out.reserve(static_cast<std::size_t>(capacity));
  // The output is written once from its start: in large pages a fault per 2 MiB instead of one per
  // page, which is otherwise most of what inflating a large stream costs. Nothing is mapped
  // ahead, so a stated size larger than the stream costs nothing.
  ql_base::parallel::large_pages(out.data(), static_cast<std::size_t>(capacity));
  auto input = std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  // A stated size makes the first buffer the right one as a rule: then the whole stream is
  // inflated at once. A stream that does not fit, or that the one-shot decoder refuses, is
  // inflated again step by step below, which grows the buffer and gives the verdicts. The
  // buffer is at most eight times the stream, so keeping all of it costs what the input does.
  if (size_hint != 0 && capacity > 0) {
    auto once = ql_base::deflate::inflate_raw_once(input, std::span<std::uint8_t>(out.data(), static_cast<std::size_t>(capacity)));
    if (once.status == ql_base::deflate::OneShot::Status::Done) {
      out.set_size(once.produced);
      return out;
    }
  }
  ql_base::deflate::Inflater inflater(ql_base::deflate::Inflater::Format::Raw);
  // `produced` bytes are in `out`; `total` counts the content, kept or not. Until the need is
  // judged everything is kept; after, bytes past `keep` go through `spill` and are only
  // counted (and, for text, checked as UTF-8).
  std::uint64_t produced = 0, total = 0, keep = kAll;
  bool judged = need == nullptr, text = false;
  Utf8Pieces rest;
  std::vector<std::uint8_t> spill;
  // Text that is still white space past the first look is counted, not kept: its line feeds and
  // the bytes since the last one, until another byte comes.
  bool skipping = false, skipped = false;
  std::uint64_t lines = 0, columns = 0;
  auto skip_white = [&](std::size_t n) {
    std::size_t i = 0;
    for (; i < n; ++i) {
      const unsigned char b = out.data()[i];
      if (!white(b)) break;
      if (b == '\n') {
        ++lines;
        columns = 0;
      } else {
        ++columns;
      }
    }
    return i;
  };
  // Bytes past `keep` are dropped from `out`, their UTF-8 checked.
  auto drop_past_keep = [&] {
    if (keep >= produced) return;
    if (text) rest.feed(out.data() + keep, static_cast<std::size_t>(produced - keep));
    produced = keep;
  };
  // The first other byte is at out[j] of n: the stand-in of the white space goes before it, and
  // the text from there is judged.
  auto resume = [&](std::size_t j, std::size_t n) {
    skipping = false;
    skipped = true;
    const std::size_t stand = (lines > 0 ? 1 : 0) + (columns > 0 ? 1 : 0);
    if (stand + (n - j) > capacity) {
      capacity = stand + (n - j);
      out.reserve(static_cast<std::size_t>(capacity));
    }
    std::memmove(out.data() + stand, out.data() + j, n - j);
    std::size_t k = 0;
    if (lines > 0) out.data()[k++] = '\n';
    if (columns > 0) out.data()[k++] = ' ';
    produced = stand + (n - j);
    const std::uint64_t after = text_needed({reinterpret_cast<const char*>(out.data()) + stand, n - j});
    keep = after == kAll ? kAll : stand + after;
    drop_past_keep();
  };
  auto judge = [&](bool whole) {
    judged = true;
    const std::string_view first(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(produced));
    keep = needed_bytes(first, whole, *need);
    text = !first.starts_with(binary_frame::types::kMagicText);
    if (!whole && text && skip_white(static_cast<std::size_t>(produced)) == produced) {
      skipping = true;
      produced = 0;
      return;
    }
    lines = columns = 0;
    drop_past_keep();
  };
  using Status = ql_base::deflate::Inflater::Status;
  std::uint8_t none = 0;  // a valid address for an empty output window
  for (;;) {
    if (!judged && produced >= kLookahead) judge(false);
    const bool spilling = produced >= keep;
    std::span<std::uint8_t> window(&none, 0);
    if (spilling) {
      // Kept bytes are done with; the rest is read through a small window, never past the cap.
      if (spill.empty()) spill.resize(static_cast<std::size_t>(kLookahead));
      const std::uint64_t room = std::min<std::uint64_t>(spill.size(), kMaxContentBytes - total);
      window = std::span<std::uint8_t>(spill.data(), static_cast<std::size_t>(room));
    } else if (produced < capacity) {
      const std::uint64_t end = std::min({capacity, keep, produced + (kMaxContentBytes - total)});
      window = std::span<std::uint8_t>(out.data() + produced, static_cast<std::size_t>(end - produced));
    }
    auto r = inflater.step(input, window);
    input = input.subspan(r.consumed);
    if (spilling) {
      if (text) rest.feed(window.data(), r.produced);
    } else {
      produced += r.produced;
    }
    total += r.produced;
    if (skipping) {
      const std::size_t n = static_cast<std::size_t>(produced);
      const std::size_t j = skip_white(n);
      if (j < n) resume(j, n);
      else produced = 0;
    }
    if (r.status == Status::StreamEnd) break;
    if (r.status == Status::Corrupt || r.status == Status::NeedDictionary)
      return std::unexpected(InflateFailure::Corrupt);
    if (total == kMaxContentBytes) {
      // Full at the limit: only a stream that ends without another byte of output passes.
      auto probe = inflater.step(input, std::span<std::uint8_t>(&none, 0));
      if (probe.status == Status::StreamEnd) break;
      if (probe.status == Status::Corrupt) return std::unexpected(InflateFailure::Corrupt);
      return std::unexpected(InflateFailure::TooLarge);
    }
    if (!spilling && produced == capacity) {
      capacity = std::min(std::max(sat_mul(2, capacity), std::uint64_t{65536}), kMaxContentBytes);
      if (!judged) capacity = std::min(capacity, std::max(kLookahead, produced));
      out.reserve(static_cast<std::size_t>(capacity));
      ql_base::parallel::large_pages(out.data(), static_cast<std::size_t>(capacity));
      continue;
    }
    // No progress with room to write: the input ended before the final block.
    if (r.consumed == 0 && r.produced == 0 && !window.empty())
      return std::unexpected(InflateFailure::Corrupt);
  }
  if (!judged) judge(true);
  if (skipping) resume(0, 0);  // white space to the end: the stand-in alone
  out.set_size(static_cast<std::size_t>(produced));
  if (need) out.set_cut(total, !text || rest.finish());
  if (skipped) out.set_skipped(lines, columns);
  return out;
}

std::expected<Content, ResultArchiveError> inflate_archive(std::string_view archive, const ContentNeed* need,
                                                           Content* spare) {
  if (archive.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(archive[0]);
    const auto b1 = static_cast<unsigned char>(archive[1]);
    if (b0 == 0x1F && b1 == 0x8B) return open_gzip(archive, need, spare);
    if (b0 == 0x50 && b1 == 0x4B) return open_zip(archive, need, spare);
  }
  return std::unexpected(ResultArchiveError::not_archive());
}

}  // namespace ql_geo::result_archive
