// Opening a downloaded result archive without trusting it: a one-entry ZIP (its first entry
// only) or a GZIP file (its first member only), parsed here field by field with every offset
// checked against the archive length, and inflated under the 512 MiB content limit. Neither
// container's CRC-32 is checked; the size fields only seed the first buffer size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/result_archive/content.hpp"
#include "ql_geo/result_archive/error.hpp"

namespace ql_geo::result_archive {

// What the reader of the content will do with it: read a frame under these limits when it
// starts with the frame magic, and otherwise check it as UTF-8 and read it as JSON. From the
// first bytes the inflater can then tell how much of the content can still matter to the
// answer, and keep only that much (see `needed_bytes`); the rest is inflated to learn the
// archive's own verdict (corrupt, too large), counted and, for text, checked as UTF-8, but not
// kept. Such a content is cut (Content::cut): the reader answers from its kept bytes, its
// full length and the UTF-8 verdict of the rest, which gives what the whole would.
struct ContentNeed {
  binary_frame::FrameLimits frame;
};

// The message of a JSON reader that read a cut text with skipped white space (Content::skipped),
// with the position its trailing " at line L column C" would have in the whole text. Any other
// message is returned unchanged.
std::string shift_json_position(std::string_view message, const Content& content);

// Bytes inflated before the need is judged (fewer when the content is shorter).
inline constexpr std::uint64_t kLookahead = 65536;

// How many of the first bytes can decide a reader's answer, judged on `first` (the first
// kLookahead bytes of the content, or all of it when `whole`); UINT64_MAX when all may.
// - A frame whose header fails a check, or declares more than the limits allow: the header
//   alone (with the length) decides. A frame that passes: its declared length; past it the
//   verdict is a length mismatch whatever follows.
// - Text whose first byte after white space cannot start a JSON value: up to that character;
//   the JSON reader stops there (the UTF-8 verdict of the rest is kept separately).
// - Text of white space only so far: all (the inflater then skips the white space itself,
//   keeping its line count and last column, see Content::skipped).
std::uint64_t needed_bytes(std::string_view first, bool whole, const ContentNeed& need) noexcept;

// The content of the archive's single entry (ZIP) or single member (GZIP); with `need`, only
// the part that can matter to that reader is kept. With `spare`, the inflated bytes go into the
// block `*spare` holds when it is large enough (see Content::clear; `*spare` is left empty);
// the answer is the same either way.
std::expected<Content, ResultArchiveError> inflate_archive(std::string_view archive,
                                                           const ContentNeed* need = nullptr,
                                                           Content* spare = nullptr);

enum class InflateFailure : std::uint8_t { Corrupt, TooLarge };

// Inflates one raw DEFLATE stream into a buffer that starts at
// min(8·len + 65536, hint or 2·len, limit) bytes and doubles while output is pending, up to
// kMaxContentBytes; content of exactly the limit is accepted, one byte more is TooLarge.
// Bytes after the end of the stream are ignored.
// With `need`, keeps only the needed bytes once the first kLookahead bytes are known; the rest
// goes through a small window. The verdicts are the same either way.
// With `spare`, the first buffer is the block `*spare` holds when that is large enough.
std::expected<Content, InflateFailure> inflate_raw(std::string_view stream, std::uint32_t size_hint,
                                                   const ContentNeed* need = nullptr, Content* spare = nullptr);

}  // namespace ql_geo::result_archive
