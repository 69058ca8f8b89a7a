/*
 * Builds the upload artifacts of tiles start..end of a site in three passes over one `results`
 * vector: every tile's artifact is made on its own (on the pool when there is more than one), then
 * all are checked in tile order, then their fields are moved into columns and their archives
 * copied into one joined buffer. The check pass ends before anything is moved, so a failing tile
 * or an oversized total returns an error with no partly filled output.
 */
#include "ql_simprep/site_handle/artifacts/artifacts.hpp"

#include <cstring>

#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"

namespace ql_simprep::site_handle::artifacts {

namespace {

using Result = std::expected<site_artifacts::TileArtifact, std::string>;

// 2^32 bytes: offsets are u32, so the joined size, which becomes the last offset, must stay
// strictly below this.
constexpr std::uint64_t kJoinedLimit = std::uint64_t{1} << 32;

}  // namespace

std::expected<SiteArtifacts, std::string> site_artifacts(const Site& site, std::uint64_t start, std::uint64_t end,
                                                         const site_artifacts::encode::ArtifactLimits& limits,
                                                         double site_lon, double site_lat) {
  // The range is refused before `end - start` is taken, so the subtraction below cannot wrap.
  if (auto range = site.check_range(start, end); !range) return std::unexpected(std::move(range.error()));
  const std::size_t n = static_cast<std::size_t>(end - start);
  // A document the site does not keep is passed on as a null pointer.
  const site_artifacts::PreparedSite prepared{
      &site.assignment, &site.layers,
      site.documents.geometries ? &*site.documents.geometries : nullptr,
      site.documents.context_geometry ? &*site.documents.context_geometry : nullptr, site_lon, site_lat};
  // `k` counts from `start`; the tile index handed to the encoder is the absolute one, `start +
  // k`.
  auto one = [&](std::size_t k) -> Result {
    const std::size_t t = static_cast<std::size_t>(start) + k;
    const auto& tile = site.tiles[t];
    return site_artifacts::site_tile_artifact(prepared, t, tile.row, tile.col, tile.tile_id, site.config.step_m,
                                              false, limits);
  };

  // Every tile is processed; a failure does not stop the others.
  std::vector<std::optional<Result>> results(n);
  // One tile runs inline without the pool; zero tiles leave `results` empty, giving offsets {0}
  // and an empty buffer.
  if (n == 1)
    results[0] = one(0);
  else if (n > 1)
    ql_base::parallel::for_each_index(n, [&](std::size_t k) { results[k] = one(k); });

  // In tile order: the first failure wins, then the joined size, all before anything is copied.
  std::uint64_t joined = 0;
  for (auto& r : results) {
    // Every slot was filled by `one`, so `*r` is always engaged here; only the inner expected can
    // hold an error.
    if (!*r) return std::unexpected(std::move(r->error()));
    joined += (*r)->artifact.archive.size();
    // Checked after each addition, so the sum never nears u64 overflow and every u32 cast below is
    // exact; two archives of 3 GiB stop at the second.
    if (joined >= kJoinedLimit) return std::unexpected(std::string("the site's artifacts exceed 4 GiB"));
  }

  SiteArtifacts out;
  out.offsets.reserve(n + 1);
  out.offsets.push_back(0);
  out.artifact_digests.reserve(n);
  out.content_digests.reserve(n);
  out.encodings.reserve(n);
  out.frame_byte_lengths.reserve(n);
  out.metadata_byte_lengths.reserve(n);
  out.mesh_counts.reserve(n);
  out.instance_counts.reserve(n);
  out.tree_box_reports.reserve(n);
  out.present.reserve(n);
  // Two hashes per tile, so 2n entries.
  out.mesh_group_hashes.reserve(2 * n);
  for (auto& r : results) {
    site_artifacts::TileArtifact& t = **r;
    out.present.push_back(static_cast<char>(t.mask));
    out.mesh_group_hashes.push_back(std::move(t.hashes[0]));
    out.mesh_group_hashes.push_back(std::move(t.hashes[1]));
    // offsets[k + 1] = offsets[k] + size of archive k; for sizes 10 and 20 the offsets are 0, 10,
    // 30.
    out.offsets.push_back(static_cast<std::uint32_t>(out.offsets.back() + t.artifact.archive.size()));
    out.artifact_digests.push_back(std::move(t.artifact.artifact_digest));
    out.content_digests.push_back(std::move(t.artifact.content_digest));
    out.encodings.push_back(t.artifact.encoding);
    out.frame_byte_lengths.push_back(t.artifact.frame_byte_length);
    out.metadata_byte_lengths.push_back(t.artifact.metadata_byte_length);
    out.mesh_counts.push_back(t.artifact.mesh_count);
    out.instance_counts.push_back(t.artifact.instance_count);
    out.tree_box_reports.push_back(std::move(t.report));
  }
  // The archives copied to their places side by side (the copy and the first touch of the joined
  // buffer spread over the pool); each is held once more only while it is copied.
  out.archives.resize_and_overwrite(static_cast<std::size_t>(joined), [&](char* buffer, std::size_t size) {
    const auto place = [&](std::size_t k) {
      std::string& archive = (*results[k])->artifact.archive;
      if (!archive.empty()) std::memcpy(buffer + out.offsets[k], archive.data(), archive.size());
      // Swapping with an empty string frees the tile's archive right after its copy, so each
      // archive exists twice only during its own copy.
      std::string().swap(archive);
    };
    if (n == 1)
      place(0);
    else
      ql_base::parallel::for_each_index(n, place);
    // Returning the full size keeps all `joined` bytes.
    return size;
  });
  return out;
}

}  // namespace ql_simprep::site_handle::artifacts
