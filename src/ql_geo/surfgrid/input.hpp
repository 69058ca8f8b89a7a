// The shared steps of every synthesis binding: reading the geometries object and the parameters
// into a SynthesisParams, and turning a synthesis into its output form (the legacy JSON text or
// the owned byte columns).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid {

// The geometries object (entries in document order, a repeated key at its first position with
// its last value) and the checked parameters; or the first failing check's text.
std::expected<std::pair<ql_base::json::Value, SynthesisParams>, std::string> parse_synthesis_input(
    std::string_view geometries, std::string_view mode, std::uint64_t max_sensors, double grid_size, double offset,
    double min_coverage, bool partial_cells, bool emit_cell_tris, std::optional<std::string_view> mesh_cleaning,
    std::optional<std::uint32_t> surfgrid_version);

// The offset of a synthesis's sensors: any finite distance whose sensors single precision can
// still hold (|offset| < 1e38 m; coordinates stay below 1e5 m). A longer one would write the cell
// triangles as infinities, so it is refused with the offset's text rather than returned as a
// synthesis. A non-finite offset is refused by the caller first, in the layout identity's words.
std::expected<void, std::string> check_offset(double offset);

using SynthesisOutput = std::variant<std::string, SynthesizedBuffers>;

// Consumes `out`: the buffers with their identities, or the legacy JSON text (no identity).
std::expected<SynthesisOutput, std::string> prepare_output(Synthesized out, const SynthesisParams& params,
                                                           const TerrainInput* terrain, bool with_terrain,
                                                           bool return_buffers);

// The legacy JSON text of a synthesis.
std::string legacy_json(const Synthesized& out, bool with_terrain);

}  // namespace ql_geo::surfgrid
