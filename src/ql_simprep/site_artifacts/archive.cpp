/*
 * Packs frame bytes into a one-entry zip artifact with an artifact digest over the whole archive
 * and a content digest over the frame. Frames under kDeflateThreshold are stored; larger ones are
 * deflated, either by the zip writer or from raw DEFLATE bytes the caller supplies, which are
 * first checked by inflating them against the frame. encode::archive_frame takes the same size
 * split but never takes supplied bytes.
 */
#include "ql_simprep/site_artifacts/archive.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "ql_base/deflate/inflate.hpp"
#include "ql_geo/binary_frame/artifact_digest.hpp"
#include "ql_geo/binary_geometry/content_digest.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_artifacts/zip.hpp"

namespace ql_simprep::site_artifacts {

namespace {

constexpr std::string_view kStore = "zip-store";
constexpr std::string_view kDeflate = "zip-deflate";

// Views the same bytes as unsigned, without copying.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The archive and both digests of a frame and its stored bytes.
std::expected<archive::FrameArchive, std::string> package(std::string_view frame, std::uint16_t method,
                                                          std::string_view stored) {
  // `stored` is the entry's payload (the frame itself, or its deflated bytes) while `frame` is
  // always the uncompressed bytes, so both encodings of one frame share a content digest.
  auto zipped = zip::write_archive(archive::kEntryName, frame, method, stored);
  if (!zipped) return std::unexpected(zipped.error().message());
  archive::FrameArchive out;
  out.archive = std::move(*zipped);
  out.artifact_digest = ql_geo::binary_frame::artifact_digest(out.archive);
  out.content_digest = ql_geo::binary_geometry::geometry_content_digest(frame);
  out.encoding = method == zip::kMethodStored ? kStore : kDeflate;
  return out;
}

// The deflated archive: the frame's content digest is taken on the pool while it is compressed.
std::expected<archive::FrameArchive, std::string> package_compressed(std::string_view frame) {
  std::string content_digest;
  auto zipped = zip::write_deflated(archive::kEntryName, frame, [&] {
    content_digest = ql_geo::binary_geometry::geometry_content_digest(frame);
  });
  // content_digest is read only after write_deflated has returned, so its callback has filled it
  // by then.
  if (!zipped) return std::unexpected(zipped.error().message());
  archive::FrameArchive out;
  out.archive = std::move(*zipped);
  out.artifact_digest = ql_geo::binary_frame::artifact_digest(out.archive);
  out.content_digest = std::move(content_digest);
  out.encoding = kDeflate;
  return out;
}

}  // namespace

namespace archive {

// Each step's output is matched against the next part of the frame, so memory stays at one 64 KiB
// window. A stream that would yield more bytes than the frame fails at once.
bool inflates_to(std::string_view deflated, std::string_view frame) {
  ql_base::deflate::Inflater inflater(ql_base::deflate::Inflater::Format::Raw);
  std::array<std::uint8_t, 1 << 16> window;
  std::span<const std::uint8_t> input = bytes_of(deflated);
  std::size_t matched = 0;
  for (;;) {
    const auto step = inflater.step(input, window);
    input = input.subspan(step.consumed);
    // The length test comes first so memcmp never reads past the frame's end.
    if (step.produced > frame.size() - matched ||
        std::memcmp(window.data(), frame.data() + matched, step.produced) != 0)
      return false;
    matched += step.produced;
    switch (step.status) {
      // Success needs both no trailing input and every frame byte matched.
      case ql_base::deflate::Inflater::Status::StreamEnd: return input.empty() && matched == frame.size();
      case ql_base::deflate::Inflater::Status::Progress: break;
      default: return false;  // corrupt, a dictionary asked for, or the stream ends early
    }
  }
}

std::expected<FrameArchive, std::string> archive_frame_bytes(std::string_view frame,
                                                             std::optional<std::string_view> deflated) {
  // A frame of exactly 262144 bytes is deflated; smaller frames refuse supplied bytes rather than
  // ignore them.
  if (frame.size() < kDeflateThreshold) {
    if (deflated) return std::unexpected(std::string("raw DEFLATE bytes are not needed"));
    return package(frame, zip::kMethodStored, frame);
  }
  if (!deflated) return package_compressed(frame);
  // The zip size limits are checked before the costlier inflate.
  if (auto fits = zip::check_entry_fits(kEntryName.size(), frame.size(), deflated->size()); !fits)
    return std::unexpected(fits.error().message());
  if (!inflates_to(*deflated, frame)) return std::unexpected(std::string("raw DEFLATE bytes do not inflate to the frame"));
  return package(frame, zip::kMethodDeflate, *deflated);
}

}  // namespace archive

namespace encode {

std::expected<Artifact, std::string> archive_frame(const EncodedFrame& frame) {
  const std::string_view bytes(reinterpret_cast<const char*>(frame.frame.data()), frame.frame.size());
  auto packed = bytes.size() < archive::kDeflateThreshold ? package(bytes, zip::kMethodStored, bytes)
                                                          : package_compressed(bytes);
  if (!packed) return std::unexpected(std::move(packed.error()));
  Artifact out;
  out.archive = std::move(packed->archive);
  out.artifact_digest = std::move(packed->artifact_digest);
  out.content_digest = std::move(packed->content_digest);
  out.encoding = packed->encoding;
  out.frame_byte_length = bytes.size();
  out.metadata_byte_length = frame.metadata_byte_length;
  out.mesh_count = frame.mesh_count;
  out.instance_count = frame.instance_count;
  return out;
}

}  // namespace encode

}  // namespace ql_simprep::site_artifacts
