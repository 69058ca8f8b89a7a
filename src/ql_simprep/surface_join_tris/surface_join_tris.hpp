// The outlines and cell triangles of a surface join, rebuilt from the captures the host
// remembered when it submitted the jobs: jobs are grouped by their echoed synthesis parameters,
// each distinct capture is synthesised once per group (or found in the source's cache), and each
// synthesis is fitted to its jobs' surfaces. A job that cannot be rebuilt is reported by reason
// code and keeps what the server sent; only a count beyond 32 bits fails the join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/error.hpp"
#include "ql_schemas/surfaces_hashes/surfaces_hashes.hpp"
#include "ql_simprep/surface_capture/surface_capture.hpp"
#include "ql_simprep/surface_capture_run/surface_capture_run.hpp"
#include "ql_simprep/surface_join/join_captures.hpp"
#include "ql_simprep/surface_join/join_entry.hpp"
#include "ql_simprep/surface_join_table/fitted.hpp"

namespace ql_simprep::surface_join_tris {

// The per-cell triangle table of a join and its per-job groups.
struct JoinTriangles {
  std::vector<std::uint32_t> cell_offsets;  // C + 1, running cell-triangle count
  std::vector<std::uint8_t> drawn;          // one byte per cell
  std::vector<std::uint32_t> group_surfaces;   // n + 1
  std::vector<std::uint32_t> group_triangles;  // n + 1
  std::vector<std::uint8_t> group_engaged;     // one byte per job
  std::vector<double> anchors;                 // two per job
};

// A job whose outline or triangles did not come from its capture, and why.
struct JoinFallback {
  std::size_t job = 0;  // canonical position
  std::string reason;
  std::optional<std::string> detail;

  friend bool operator==(const JoinFallback&, const JoinFallback&) = default;
};

// What keeps the values handed to the positions callback alive: a shared synthesis or a
// gathered list.
using Keep = std::vector<std::shared_ptr<const void>>;

struct Rebuild {
  std::optional<JoinTriangles> triangles;  // only when cell triangles were asked for and a job engaged
  std::vector<float> outline;
  std::vector<std::uint32_t> outline_offsets;  // S + 1, or empty when no job engaged
  Keep keep;  // the owners of every span handed to the positions callback
};

// Called with (canonical position, the job's cell-triangle vertices), never concurrently. The
// values stay valid while the rebuild's `keep` is held, so a caller may keep the span and copy
// it once, later, where it is needed.
using Positions = std::function<void(std::size_t, std::span<const float>)>;

using ql_schemas::surfaces_hashes::SurfaceSynthParams;
using surface_capture_run::CaptureSynthParams;

// The cache key of one synthesis: the parameters that shape it, doubles by their bit patterns,
// and whether cell triangles are asked for (the join's flag, not the echoed one).
surface_join::SynthKey synth_key(const SurfaceSynthParams& params, bool emit_cell_tris);

// The synthesis parameters of a group; the texts borrow from `params`.
CaptureSynthParams capture_params(const SurfaceSynthParams& params, bool emit_cell_tris);

// Whether two echoes ask for the same synthesis: numbers by equality (so -0.0 equals 0.0 and NaN
// equals nothing), an absent mesh-cleaning as "auto", the echoed emit-cell-tris ignored.
bool same_synthesis(const SurfaceSynthParams& a, const SurfaceSynthParams& b) noexcept;

// One job of a parameter group: its canonical position and the layout hash it expects.
struct Member {
  std::size_t job = 0;
  std::string_view hash;
};

// The capture documents of some members of a group, lent by the source.
class Group final : public surface_capture::CaptureDocuments {
 public:
  Group(const surface_join::JoinCaptures& source, std::span<const Member> members, std::span<const std::size_t> picked)
      : source_(source), members_(members), picked_(picked) {}
  std::size_t count() const override { return picked_.size(); }
  std::string_view document(std::size_t i) const override { return source_.capture(members_[picked_[i]].job); }

 private:
  const surface_join::JoinCaptures& source_;
  std::span<const Member> members_;
  std::span<const std::size_t> picked_;
};

// What fitting one member reads and writes; everything is the rebuild's, for one call.
struct FitState {
  std::span<const surface_join::JoinEntry> entries;
  std::vector<std::optional<surface_join_table::Fitted>>& slots;
  const std::vector<std::uint8_t>& server;  // 1 where the slot holds the server's cell triangles
  bool emit_cell_tris = false;
  const Positions& positions;
  std::vector<JoinFallback>& fallbacks;
  Keep& keep;
};

// What fitting one member reads: shared, read-only, so members are fitted side by side.
struct FitInputs {
  std::span<const surface_join::JoinEntry> entries;
  const std::vector<std::uint8_t>& server;
  bool emit_cell_tris = false;
};

// What fitting one member yields, before it is applied to the rebuild: a fallback, or the fitted
// slot (only its outline for a job holding the server's cell triangles) and, with cell triangles,
// the positions and their owner.
struct FitOutcome {
  std::optional<JoinFallback> fallback;
  std::optional<surface_join_table::Fitted> fitted;
  std::shared_ptr<const void> owner;
  std::span<const float> positions;
  bool has_positions = false;
};

// Fits a synthesis (or records its failure when `synthesis` is null) to one member whose group
// echoed surfgrid version `version`, touching nothing shared.
FitOutcome fit_one(const FitInputs& inputs, const Member& member, std::uint32_t version,
                   const surface_join::SharedBuffers& synthesis, std::string_view failure);

// Applies one member's outcome: its fallback, or its slot and positions.
void apply(FitState& state, std::size_t job, FitOutcome&& outcome);

// `fit_one` and `apply` in one step.
void fit(FitState& state, const Member& member, std::uint32_t version, const surface_join::SharedBuffers& synthesis,
         std::string_view failure);

// Entries and roots in canonical order; `captures` addressed by canonical position. On success
// `fallbacks` is sorted by job, each job's own in the order they arose.
std::expected<Rebuild, ql_geo::area_surface_merge::SurfaceAreaMergeError> triangles(
    std::span<const surface_join::JoinEntry> entries, std::span<const ql_base::json::Object> roots,
    const surface_join::JoinCaptures& captures, const Positions& positions, std::vector<JoinFallback>& fallbacks,
    bool emit_cell_tris);

}  // namespace ql_simprep::surface_join_tris
