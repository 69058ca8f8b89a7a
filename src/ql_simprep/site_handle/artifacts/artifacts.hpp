// The upload artifacts of a range of a prepared site's tiles: every tile's geometry frame archived
// with its two digests, the archives joined into one buffer cut by u32 offsets, and the digests,
// encodings, sizes and tile identities as columns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_handle/site_handle.hpp"
#include "ql_simprep/vegetation_box/tree_box_report.hpp"

namespace ql_simprep::site_handle::artifacts {

struct SiteArtifacts {
  std::string archives;                // every tile's archive, joined in tile order
  std::vector<std::uint32_t> offsets;  // n + 1, from 0: archive k lies between entries k and k + 1
  std::vector<std::string> artifact_digests;
  std::vector<std::string> content_digests;
  std::vector<std::string_view> encodings;  // "zip-store" or "zip-deflate"
  std::vector<std::uint64_t> frame_byte_lengths;
  std::vector<std::uint64_t> metadata_byte_lengths;
  std::vector<std::uint64_t> mesh_counts;
  std::vector<std::uint64_t> instance_counts;
  std::vector<std::optional<vegetation_box::TreeBoxReport>> tree_box_reports;  // never boxed: all absent
  std::string present;                         // one presence mask byte per tile
  std::vector<std::string> mesh_group_hashes;  // two per tile
};

// Tiles start..end (end excluded), trees never boxed; the tile centres come from the site origin
// (`site_lon`, `site_lat`, degrees). The first failing tile in tile order gives the error;
// joined archives of 4 GiB or more are refused.
std::expected<SiteArtifacts, std::string> site_artifacts(const Site& site, std::uint64_t start, std::uint64_t end,
                                                         const site_artifacts::encode::ArtifactLimits& limits,
                                                         double site_lon, double site_lat);

}  // namespace ql_simprep::site_handle::artifacts
