// Joining the decoded results of every job of a surface area run into one column set, in the
// canonical job order: the head pass checks versions, ids and aggregates and anchors origins;
// the union writes every column once at its final size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/aggregates.hpp"
#include "ql_geo/area_surface_merge/error.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_simprep/surface_join/join_captures.hpp"
#include "ql_simprep/surface_join/join_entry.hpp"
#include "ql_simprep/surface_join_tris/surface_join_tris.hpp"

namespace ql_simprep::surface_join {

using ql_geo::area_surface_merge::SurfaceAreaMergeError;

struct SurfaceJoin {
  std::string ids;
  std::vector<std::uint32_t> id_offsets;
  std::vector<double> origin;
  std::vector<double> u_axis;
  std::vector<double> v_axis;
  std::vector<double> grid_size;
  std::vector<std::uint32_t> nu;
  std::vector<std::uint32_t> nv;
  std::vector<double> area;
  std::vector<double> mean;
  std::vector<double> peak;
  ql_geo::surface_values::ValueColumn values;
  std::vector<std::uint32_t> cell_offsets;
  std::vector<float> cell_area;
  std::vector<std::uint8_t> cell_area_state;
  std::vector<float> outline;
  std::vector<std::uint32_t> outline_offsets;
  std::vector<std::pair<std::uint32_t, ql_base::json::Object>> extra;
  ql_geo::area_surface_merge::Aggregates aggregates;
  double min_legend = 0.0;
  double max_legend = 0.0;
  std::uint64_t sensor_count = 0;
  std::optional<surface_join_tris::JoinTriangles> triangles;
  std::vector<surface_join_tris::JoinFallback> fallbacks;
  std::vector<std::size_t> job_order;
  surface_join_tris::Keep position_owners;  // keeps the positions handed to the callback valid
};

using JobDecode = std::expected<ql_geo::surface_archive::SurfaceArchiveOutcome, ql_geo::surface_archive::SurfaceArchiveError>;

// One result per archive in argument order; two or more run on the pool. Each archive's
// inflated entry is freed as soon as its decode returns.
std::vector<JobDecode> decode_job_archives(std::span<const std::string_view> archives,
                                           const ql_geo::surface_archive::SurfaceDecodeLimits& limits);

// The job's root fields as one object, keys in document order.
std::expected<ql_base::json::Object, SurfaceAreaMergeError> root_of(const JoinEntry& entry);

// (surface index within the job, its non-standard fields) for each surface flagged 1.
std::expected<std::vector<std::pair<std::uint32_t, ql_base::json::Object>>, SurfaceAreaMergeError> extra_fields(
    const JoinEntry& entry);

// Entries in argument order (consumed); captures indexed by argument index. After a success
// every job has been released in canonical order; after a failure none.
std::expected<SurfaceJoin, SurfaceAreaMergeError> join_surface_entries(std::vector<JoinEntry>&& entries,
                                                                       const JoinCaptures& captures,
                                                                       const surface_join_tris::Positions& positions,
                                                                       bool emit_cell_tris);

}  // namespace ql_simprep::surface_join
