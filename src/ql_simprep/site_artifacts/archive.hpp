// The tile artifact of frame bytes the caller already holds, with compressed bytes the caller
// may supply for a large frame. Supplied bytes are inflated and compared with the frame before
// they are archived: an archive that does not unpack to the frame its content digest names must
// never leave as a success.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ql_simprep::site_artifacts::archive {

inline constexpr std::string_view kEntryName = "geometry.qlbf";
// Frames of this many bytes or more are deflated; smaller ones are stored.
inline constexpr std::uint64_t kDeflateThreshold = 262144;

struct FrameArchive {
  std::string archive;
  std::string artifact_digest;
  std::string content_digest;
  std::string_view encoding;  // "zip-store" or "zip-deflate"
};

std::expected<FrameArchive, std::string> archive_frame_bytes(std::string_view frame,
                                                             std::optional<std::string_view> deflated);

// Whether `deflated` is one raw DEFLATE stream that inflates to exactly `frame` and ends at its
// last byte. Inflates in bounded windows; allocates nothing in proportion to the input.
bool inflates_to(std::string_view deflated, std::string_view frame);

}  // namespace ql_simprep::site_artifacts::archive
