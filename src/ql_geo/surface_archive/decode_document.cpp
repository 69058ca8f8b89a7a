// The route dispatch of surface result decoding.
#include "ql_base/json/utf8.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"
#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"

namespace ql_geo::surface_archive {

// Routing looks only at the first bytes, and the rest of this function follows from that choice.
std::expected<SurfaceArchiveOutcome, SurfaceArchiveError> decode_surface_document(std::string_view document,
                                                                                  const SurfaceDecodeLimits& limits) {
  // A document that starts with the frame magic goes to the frame decoder with the limits. Such a
  // document is never checked as UTF-8, even if later bytes would fail that check.
  if (document.starts_with(binary_frame::types::kMagicText)) return surface_archive_qlbf::decode(document, limits);
  // Any other text must be valid UTF-8 as a whole before the JSON reader sees it. The JSON route
  // takes no limits.
  if (!ql_base::json::utf8::valid(document)) return std::unexpected(SurfaceArchiveError::not_utf8());
  return surface_archive_json::decode(document);
}

// The frame route's limits become the need, so an inflater built with it keeps the part of the
// bytes that the frame route reads under those limits.
result_archive::ContentNeed content_need(const SurfaceDecodeLimits& limits) noexcept {
  return {surface_archive_qlbf::frame_limits(limits)};
}

std::expected<SurfaceArchiveOutcome, SurfaceArchiveError> decode_surface_content(const result_archive::Content& content,
                                                                                 const SurfaceDecodeLimits& limits) {
  const std::string_view kept = content.view();
  // For a cut content, the verdict is settled here before the kept prefix is decoded. A frame
  // prefix must pass check_header against the full length. A text prefix also needs the unkept
  // rest to be UTF-8. An uncut content goes straight to decoding.
  if (content.cut()) {
    // Only a verdict that the kept bytes, the length and the rest's UTF-8 settle cuts a content.
    if (kept.starts_with(binary_frame::types::kMagicText)) {
      auto header = binary_frame::decode::check_header(kept, content.length(), surface_archive_qlbf::frame_limits(limits));
      if (!header)
        return std::unexpected(
            SurfaceArchiveError::binary(binary_result::BinaryResultError::frame(std::move(header.error()))));
    } else if (!content.rest_utf8()) {
      return std::unexpected(SurfaceArchiveError::not_utf8());
    }
  }
  auto out = decode_surface_document(kept, limits);
  // When bytes were skipped, a JSON error's position refers to the kept text. The message is
  // stripped of the fixed prefix that message() adds, shifted by shift_json_position, and wrapped
  // again. Other errors, and messages without that prefix, pass through unchanged.
  if (!out && content.skipped() && out.error().kind() == SurfaceArchiveError::Kind::Json) {
    // The reader's message, positioned in the whole text.
    constexpr std::string_view kPrefix = "invalid JSON surface result: ";
    const std::string message = out.error().message();
    if (message.starts_with(kPrefix))
      return std::unexpected(
          SurfaceArchiveError::json(result_archive::shift_json_position(std::string_view(message).substr(kPrefix.size()), content)));
  }
  return out;
}

}  // namespace ql_geo::surface_archive
