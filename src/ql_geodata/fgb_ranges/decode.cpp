/*
 * Decodes fetched feature bodies through a whole-file view so the general feature reader can run
 * unchanged. `Spliced` serves reads and seeks over three regions: the stored header bytes, a run
 * of zeros standing for the index, and the concatenated bodies. `open` reads the magic and header
 * length off that view, verifies the header from the stored bytes and seeks past the index.
 * `decode_range_features` then pulls each length-prefixed feature, passes it to the writer and
 * emits it only if its envelope meets the query box.
 */
#include "ql_geodata/fgb_ranges/decode.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ql_base/le/le.hpp"
#include "ql_geodata/fgb/drain.hpp"
#include "ql_geodata/fgb/header.hpp"
#include "ql_geodata/fgb/index.hpp"
#include "ql_geodata/fgb_ranges/layout.hpp"

namespace ql_geodata::fgb_ranges::decode {

using fgb::DecodeError;
using fgb::FgbError;

std::size_t Spliced::read(std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  // Each pass copies from one region and stops at that region's end, so a read that crosses a
  // boundary takes several passes. Example: with a 100-byte header and features_offset 1000, a
  // read of 200 bytes at position 90 gives 10 header bytes, then 190 zeros.
  while (done < n && pos_ < size()) {
    std::size_t take;
    if (pos_ < header_.size()) {
      take = std::min<std::uint64_t>(n - done, header_.size() - pos_);
      std::memcpy(dst + done, header_.data() + pos_, take);
    } else if (pos_ < features_offset_) {
      take = std::min<std::uint64_t>(n - done, features_offset_ - pos_);
      std::memset(dst + done, 0, take);
    } else {
      const std::uint64_t at = pos_ - features_offset_;
      take = std::min<std::uint64_t>(n - done, bodies_.size() - at);
      std::memcpy(dst + done, bodies_.data() + at, take);
    }
    done += take;
    pos_ += take;
  }
  return done;
}

const std::uint8_t* Spliced::contiguous(std::size_t n) const noexcept {
  // Any position in the zero region has no stored copy and yields null, as does a span running
  // from the header into that region.
  if (pos_ < header_.size()) return header_.size() - pos_ >= n ? header_.data() + pos_ : nullptr;
  if (pos_ < features_offset_) return nullptr;
  const std::uint64_t at = pos_ - features_offset_;
  // at <= bodies_.size() covers positions past the end left by an unchecked seek_to.
  return at <= bodies_.size() && bodies_.size() - at >= n ? bodies_.data() + at : nullptr;
}

std::expected<std::uint64_t, FgbError> Spliced::seek_by(std::int64_t delta) {
  // The size of a negative delta is computed as -(delta + 1) + 1, so INT64_MIN does not overflow.
  // Example: delta -4 at position 2 gives 4 > 2 and fails. A forward seek that would wrap past
  // UINT64_MAX fails with the same error.
  if (delta < 0 ? static_cast<std::uint64_t>(-(delta + 1)) + 1 > pos_
                : static_cast<std::uint64_t>(delta) > UINT64_MAX - pos_)
    return std::unexpected(FgbError("seek before start of FlatGeobuf stream"));
  pos_ = delta < 0 ? pos_ - (static_cast<std::uint64_t>(-(delta + 1)) + 1) : pos_ + static_cast<std::uint64_t>(delta);
  return pos_;
}

std::expected<std::uint64_t, FgbError> Spliced::seek_to(std::uint64_t pos) {
  // Any position is accepted; reads past the end then return no bytes.
  pos_ = pos;
  return pos_;
}

namespace {

// The reader's opening on the spliced view: magic, header length, the verified header, and the
// index skipped by its size rule (the region reads as zeros and is never consulted).
std::expected<fgb::HeaderView, FgbError> open(Spliced& src, std::span<const std::uint8_t> header) {
  std::uint8_t head[12];
  if (src.read(head, 8) < 8) return std::unexpected(FgbError("failed to fill whole buffer"));
  if (!fgb::magic_ok({head, 8})) return std::unexpected(FgbError("Missing magic bytes. Is this an fgb file?"));
  // The length bytes are read only to advance the position; the header itself is verified from the
  // stored span.
  if (src.read(head + 8, 4) < 4) return std::unexpected(FgbError("failed to fill whole buffer"));
  fgb::Verifier verifier;
  // The header lies wholly in the stored header bytes (resolve checked its length).
  auto view = fgb::read_header(header, verifier);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto at = src.seek_to(view->end); !at) return std::unexpected(std::move(at.error()));
  // A node size of 1 is refused when features exist; node size 0 means there is no index to skip.
  if (view->features_count != 0 && view->index_node_size == 1) return std::unexpected(fgb::node_size_one());
  if (view->features_count != 0 && view->index_node_size != 0) {
    auto size = fgb::index_size(view->features_count, view->index_node_size);
    if (!size) return std::unexpected(std::move(size.error()));
    // seek_by takes a signed delta, so an index size above INT64_MAX cannot be skipped and is
    // reported as an overflow.
    if (*size > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(fgb::index_overflow(view->features_count, view->index_node_size));
    if (auto at = src.seek_by(static_cast<std::int64_t>(*size)); !at) return std::unexpected(std::move(at.error()));
  }
  return view;
}

}  // namespace

std::expected<std::vector<std::string>, DecodeError> decode_range_features(std::span<const std::uint8_t> header,
                                                              std::span<const std::uint8_t> bodies,
                                                              const std::array<double, 4>& bbox,
                                                              const fgb::DecodeLimits& limits) {
  auto layout = resolve(header);
  if (!layout) return std::unexpected(DecodeError(std::move(layout.error())));
  const auto whole = header.first(layout->header_end);
  Spliced src(whole, layout->features_offset, bodies);
  auto view = open(src, whole);
  if (!view) return std::unexpected(DecodeError(std::move(view.error())));

  fgb::FeatureWriter writer(*view, limits);
  fgb::TextPieces out;
  out.append(R"({"type":"FeatureCollection","features":[)");
  std::vector<std::uint8_t> scratch;
  bool first = true;
  // A features count of 0 keeps reading until the stream runs out.
  for (std::uint64_t n = 0; view->features_count == 0 || n < view->features_count; ++n) {
    // Fewer than four remaining bytes cannot hold a size prefix; such a tail ends the loop without
    // an error.
    if (src.size() - std::min(src.size(), src.position()) < 4) break;
    std::uint8_t size_bytes[4];
    src.read(size_bytes, 4);
    const std::uint64_t len = ql_base::le::load<std::uint32_t>(size_bytes);
    // The declared size is checked against what remains before anything is sized by it.
    if (src.size() - src.position() < len) return std::unexpected(DecodeError(FgbError("failed to fill whole buffer")));
    // Stepping back puts the size prefix in front again, so the writer receives the feature with
    // its length.
    if (auto back = src.seek_by(-4); !back) return std::unexpected(DecodeError(std::move(back.error())));
    const std::uint8_t* p = src.contiguous(4 + len);
    // A feature not wholly in one stored region is copied into `scratch`, and that read advances
    // the position. Otherwise the bytes are used in place and the position is moved past them
    // explicitly.
    if (p == nullptr) {
      scratch.resize(4 + len);
      src.read(scratch.data(), scratch.size());
      p = scratch.data();
    } else {
      (void)src.seek_by(static_cast<std::int64_t>(4 + len));
    }
    auto extent = writer.read({p, 4 + len});
    if (!extent) return std::unexpected(std::move(extent.error()));
    const std::string_view separator = first ? "" : ",";
    // A feature is held to the output limit whether or not the box keeps it.
    if (auto ok = writer.fits(out, separator); !ok) return std::unexpected(std::move(ok.error()));
    // Merged ranges carry the features between the wanted ones: the box applies again. Touching
    // meets, and a NaN never separates.
    const bool drop = extent->has_coordinates && extent->any &&
                      (extent->min_x > bbox[2] || extent->min_y > bbox[3] || extent->max_x < bbox[0] ||
                       extent->max_y < bbox[1]);
    // bbox is min x, min y, max x, max y, and a feature is dropped only when it lies strictly
    // apart. Example: with min_x 10 and a box max x of 10, 10 > 10 is false, so the feature stays.
    // Any comparison with NaN is also false.
    if (drop) continue;
    if (auto ok = writer.write(out, separator); !ok) return std::unexpected(std::move(ok.error()));
    // The separator stays empty until the first kept feature, so dropped features never leave a
    // stray comma.
    first = false;
  }
  out.append("]}");
  return out.take();
}

}  // namespace ql_geodata::fgb_ranges::decode
