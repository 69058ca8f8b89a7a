// The two output forms of a synthesis: `into_synthesized` applies the output options to a scene;
// `into_buffers` makes the owned byte columns with the sensor-layout identity.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_geo/surfgrid/scene.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid {

// A terrain as the caller holds it: flat x, y, z and flat triangle indices.
struct TerrainInput {
  std::span<const double> coordinates;
  std::span<const std::uint32_t> indices;
};

Synthesized into_synthesized(SceneOut scene, bool partial_cells, bool emit_cell_tris);

// The terrain's mesh leaf (no welding, no cleaning), absent without a terrain.
std::expected<std::optional<std::string>, SurfgridError> terrain_hash(const TerrainInput* terrain);

// Consumes `out`. The layout identity hashes the requested parameters (never a coarsened grid).
std::expected<SynthesizedBuffers, SurfgridError> into_buffers(Synthesized out, const SynthesisParams& params,
                                                              const TerrainInput* terrain);

// The same with the terrain's leaf already computed: callers that synthesise many scenes on one
// terrain hash it once.
std::expected<SynthesizedBuffers, SurfgridError> into_buffers_hashed(Synthesized out, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash);

// into_buffers_hashed(into_synthesized(assemble(pieces), ...), ...) without the scene lists and
// the per-sensor triangle lists in between: every column sized once and written once, regions in
// parallel. Consumes the pieces.
std::expected<SynthesizedBuffers, SurfgridError> pieces_into_buffers(ScenePieces pieces, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash);
// What a caller making many syntheses in a row hands from one to the next instead of freeing it:
// the column lists of a result it no longer needs, and the region store of the last synthesis.
struct Recycled {
  SynthesizedBuffers columns;  // only the five column lists are used
  std::unique_ptr<build::RegionStore> regions;
};

// The same, the five column lists taken from `recycled.columns` (contents replaced, capacity
// kept) instead of fresh memory; the pieces' region store is handed back into
// `recycled.regions` once the columns are written.
std::expected<SynthesizedBuffers, SurfgridError> pieces_into_buffers(ScenePieces pieces, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash,
                                                                     Recycled& recycled);

// A deep copy (the facade layout handle keeps one).
SynthesizedBuffers clone(const SynthesizedBuffers& b);

}  // namespace ql_geo::surfgrid
