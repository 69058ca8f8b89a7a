/*
 * Checks that a synthesis carries the layout hash a job expects, maps each of the job's surfaces
 * to one of its frames, and gathers those frames' outlines in the job's surface order.
 * order_frames must run first: outline_of reads frames only through the index vector it returns
 * and does no bounds check of its own. Each refusal is a Mismatch with a reason code
 * ("hash_mismatch", "frame_mismatch" or "synth_error"), and any quoted id is cut by first_chars.
 */
#include "ql_simprep/surface_join_fit/surface_join_fit.hpp"

#include <unordered_map>

namespace ql_simprep::surface_join_fit {

// Counts lead bytes and cuts before the one numbered chars (zero-based). With "aé b" and chars 2,
// the bytes a, C3, A9 and space give counts 0, 1, skip and 2, so the result is "aé".
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U && seen++ == chars) return std::string(text.substr(0, i));
  }
  // Fewer than chars+1 scalar values, so nothing is cut.
  return std::string(text);
}

std::expected<std::vector<std::uint32_t>, Mismatch> order_frames(const surface_capture::CaptureBuffers& synthesis,
                                                                 std::string_view expected_hash,
                                                                 std::uint32_t version,
                                                                 const ql_geo::surface_archive::SurfaceJobDecode& job) {
  if (synthesis.sensor_layout_hash != expected_hash) {
    // The detail names both versions only when the server's echoed version differs from the local
    // one.
    constexpr std::uint32_t kLocal = ql_geo::surfgrid::SURFGRID_VERSION;
    std::string detail = version == kLocal ? std::string("params agree \u2014 the geometry itself differs (conform? terrain?)")
                                           : "surfgrid-version: local=" + std::to_string(kLocal) + " server=" +
                                                 std::to_string(version);
    return std::unexpected(Mismatch{"hash_mismatch", std::move(detail)});
  }
  const auto& frames = synthesis.frames;
  const std::size_t surfaces = job.ids.size();
  if (frames.size() != surfaces) return std::unexpected(Mismatch{"frame_mismatch", std::nullopt});
  std::vector<std::uint32_t> order;
  if (surfaces == 0) return order;
  std::unordered_map<std::string_view, std::uint32_t> by_key;
  by_key.reserve(frames.size());
  // The views point into frames' own keys, so the map is valid only while synthesis lives.
  for (std::size_t f = 0; f < frames.size(); ++f) by_key[frames[f].key] = static_cast<std::uint32_t>(f);  // last wins
  order.reserve(surfaces);
  for (std::size_t k = 0; k < surfaces; ++k) {
    const std::string& id = job.ids[k];
    const auto it = by_key.find(id);
    // value_offsets holds surfaces+1 entries. With {0,4,9}, surface 1 has 5 cells.
    const std::uint32_t cells = job.value_offsets[k + 1] - job.value_offsets[k];
    if (it == by_key.end() || frames[it->second].cells.size() != cells)
      return std::unexpected(Mismatch{"frame_mismatch", first_chars(id)});
    order.push_back(it->second);
  }
  return order;
}

// Sums the sizes first so values is reserved once. An outline of 18 floats counts as 3 triangles,
// and a size of 20 refuses the whole result.
std::expected<Outline, Mismatch> outline_of(std::span<const ql_geo::surfgrid::SurfaceFrame> frames,
                                            std::span<const std::uint32_t> order) {
  Outline out;
  out.counts.reserve(order.size());
  std::size_t total = 0;
  for (const auto f : order) total += frames[f].outline.size();
  out.values.reserve(total);
  for (const auto f : order) {
    const auto& outline = frames[f].outline;
    if (outline.size() % 6 != 0) return std::unexpected(Mismatch{"synth_error", "outline is not whole triangles"});
    out.counts.push_back(static_cast<std::uint32_t>(outline.size() / 6));
    out.values.insert(out.values.end(), outline.begin(), outline.end());
  }
  return out;
}

}  // namespace ql_simprep::surface_join_fit
