/*
 * Builds a layout's content key, moves a job's targets from the site frame into its tile frame,
 * and refuses frame keys repeated across a layout. The key is a SHA-256 hex digest over a fixed
 * tag, the surfgrid version, the core version, the job count and each job's id and sensor layout
 * hash. Job order therefore changes the key.
 */
#include "ql_simprep/facade_layout/facade_layout.hpp"

#include <cstring>
#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/digest/digest.hpp"
#include "ql_geo/reanchor/affine.hpp"
#include "ql_geo/reanchor/entry.hpp"

namespace ql_simprep::facade_layout {

namespace {

// Writes v as 8 little-endian bytes, least significant first: 258 gives 02 01 00 00 00 00 00 00.
void put_u64(ql_base::digest::Sha256Stream& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}

// The length prefix keeps ("ab", "c") and ("a", "bc") from hashing the same byte stream.
void put_text(ql_base::digest::Sha256Stream& h, std::string_view s) {
  put_u64(h, s.size());
  h.update(s);
}

}  // namespace

std::string layout_key(std::uint32_t surfgrid_version, std::string_view core_version,
                       std::span<const FacadeLayoutJob> jobs) {
  ql_base::digest::Sha256Stream h;
  h.update(std::string_view("ql-geo/facade-layout-key/v1"));
  std::uint8_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(surfgrid_version >> (8 * i));
  h.update(std::span<const std::uint8_t>(v, 4));
  put_text(h, core_version);
  // The job count goes in before the jobs, so the boundary between the version texts and the job
  // list is fixed.
  put_u64(h, jobs.size());
  for (const auto& job : jobs) {
    put_text(h, job.job_id);
    put_text(h, job.buffers.sensor_layout_hash);
  }
  const auto digest = h.finish();
  return ql_base::digest::to_hex(digest);
}

std::expected<std::optional<ql_base::json::Value>, std::string> reanchor_job_targets(
    const ql_base::json::Value& targets, const std::optional<Origin>& site_origin,
    const std::optional<Origin>& tile_origin) {
  using Result = std::optional<ql_base::json::Value>;
  // An empty optional tells the caller to keep its targets unchanged.
  if (!site_origin || !tile_origin) return Result();
  // Origins are compared exactly; any difference, however small, goes through the affine.
  if (site_origin->first == tile_origin->first && site_origin->second == tile_origin->second) return Result();
  auto affine = ql_geo::reanchor::frame_affine(site_origin->first, site_origin->second, tile_origin->first,
                                               tile_origin->second);
  if (!affine) return std::unexpected(affine.error().message());
  // Members are reanchored on a copy, so a failure partway leaves the caller's targets untouched.
  ql_base::json::Value copy = targets;
  // A targets value that is not an object is returned as an unchanged copy rather than refused.
  if (copy.is_object()) {
    for (auto& member : copy.as_object()) {
      auto moved = ql_geo::reanchor::reanchor_entry(member.key, member.value, *affine);
      if (!moved) return std::unexpected(moved.error().message());
    }
  }
  return Result(std::move(copy));
}

std::expected<void, std::string> refuse_duplicate_frame_keys(std::span<const FacadeLayoutJob> jobs) {
  std::unordered_set<std::string_view> seen;
  for (const auto& job : jobs)
    for (const auto& frame : job.buffers.frames)
      if (!seen.insert(frame.key).second)
        return std::unexpected("synthesize_facade_layout: duplicate frame key " + ql_base::debug_quote::quoted(frame.key) +
                               " (job " + ql_base::debug_quote::quoted(job.job_id) +
                               ") -- attachValues/attach_values join by frame key and require it unique across the "
                               "whole layout");
  return {};
}

}  // namespace ql_simprep::facade_layout
