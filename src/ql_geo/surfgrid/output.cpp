/*
 * Turns a finished synthesis into its output forms. into_synthesized splits each region's flat
 * triangle values into per-sensor lists and moves the scene's columns across. into_buffers and
 * into_buffers_hashed hash the sensor layout, then flatten points, normals and triangle lists into
 * contiguous columns with u32 offsets. pieces_into_buffers reaches the same columns straight from
 * scene pieces, sizing each column once from a plan and optionally reusing an earlier result's
 * memory passed in through Recycled.
 */
#include "ql_geo/surfgrid/output.hpp"

#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"

namespace ql_geo::surfgrid {

Synthesized into_synthesized(SceneOut scene, bool partial_cells, bool emit_cell_tris) {
  Synthesized out;
  if (emit_cell_tris) {
    std::vector<std::vector<float>> per_sensor;
    // Without partial cells the per-sensor list stays empty, yet it is still stored when
    // emit_cell_tris is set, so into_buffers later emits an empty triangle column whose offsets
    // hold only 0.
    if (partial_cells) {
      per_sensor.reserve(scene.points.size());
      for (const FlatTris& region : scene.cell_tris) {
        std::size_t at = 0;
        for (std::uint32_t count : region.counts) {
          // The length is clamped to what remains of values, so a count past the end takes only
          // the rest and any later counts get empty lists.
          const std::size_t n = std::min<std::size_t>(count, region.values.size() - at);
          per_sensor.emplace_back(region.values.begin() + static_cast<std::ptrdiff_t>(at),
                                  region.values.begin() + static_cast<std::ptrdiff_t>(at + n));
          at += n;
        }
      }
    }
    out.cell_tris = std::move(per_sensor);
  }
  if (partial_cells) out.cell_area = std::move(scene.cell_area);
  out.points = std::move(scene.points);
  out.normals = std::move(scene.normals);
  out.frames = std::move(scene.frames);
  out.entity_hashes = std::move(scene.entity_hashes);
  out.warnings = std::move(scene.warnings);
  out.culled_below_terrain = scene.culled_below_terrain;
  return out;
}

std::expected<std::optional<std::string>, SurfgridError> terrain_hash(const TerrainInput* terrain) {
  // No terrain is not an error: the result holds an empty optional, and into_buffers then hashes
  // the layout without a terrain leaf.
  if (!terrain) return std::optional<std::string>();
  auto digest = geo_hash::entity_hash_mesh_digest(terrain->coordinates, terrain->indices);
  if (!digest) return std::unexpected(SurfgridError::text(digest.error().message()));
  return std::optional<std::string>(geo_hash::hex_lower(*digest));
}

std::expected<SynthesizedBuffers, SurfgridError> into_buffers(Synthesized out, const SynthesisParams& params,
                                                              const TerrainInput* terrain) {
  auto th = terrain_hash(terrain);
  if (!th) return std::unexpected(std::move(th.error()));
  std::optional<std::string_view> th_view;
  // th_view points into the string held by th, which lives until into_buffers_hashed returns.
  if (*th) th_view = **th;
  return into_buffers_hashed(std::move(out), params, th_view);
}

std::expected<SynthesizedBuffers, SurfgridError> into_buffers_hashed(Synthesized out, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash) {
  auto layout =
      geo_hash_layout::sensor_layout_hash(std::span<const std::string>(out.entity_hashes), terrain_hash, params);
  if (!layout) return std::unexpected(SurfgridError::text(layout.error().message()));

  SynthesizedBuffers b;
  if (out.cell_tris) {
    std::vector<std::uint32_t> offsets;
    offsets.reserve(out.cell_tris->size() + 1);
    // offsets[i] to offsets[i + 1] bounds list i in the flat column: lists of 18 and 9 values give
    // offsets 0, 18, 27.
    offsets.push_back(0);
    std::uint64_t total = 0;
    for (const auto& tris : *out.cell_tris) {
      if (tris.size() % 9 != 0)
        return std::unexpected(
            SurfgridError::text("cell triangle span " + std::to_string(tris.size()) + " is not a multiple of 9"));
      total += tris.size();
      // Offsets are u32, so the running total must stay below 2^32: a total of 4294967295 passes,
      // 4294967296 fails.
      if (total >= (std::uint64_t{1} << 32))
        return std::unexpected(
            SurfgridError::text("cell triangle scalar count " + std::to_string(total) + " exceeds 2**32-1"));
      offsets.push_back(static_cast<std::uint32_t>(total));
    }
    std::vector<float> flat;
    flat.reserve(total);
    for (const auto& tris : *out.cell_tris) flat.insert(flat.end(), tris.begin(), tris.end());
    b.cell_tris = std::move(flat);
    b.cell_tris_offsets = std::move(offsets);
  }
  b.points.reserve(out.points.size() * 3);
  for (const auto& p : out.points) b.points.insert(b.points.end(), p.begin(), p.end());
  b.normals.reserve(out.normals.size() * 3);
  for (const auto& n : out.normals) b.normals.insert(b.normals.end(), n.begin(), n.end());
  b.cell_area = std::move(out.cell_area);
  b.frames = std::move(out.frames);
  b.entity_hashes = std::move(out.entity_hashes);
  b.sensor_layout_hash = std::move(*layout);
  b.warnings = std::move(out.warnings);
  b.culled_below_terrain = out.culled_below_terrain;
  return b;
}

std::expected<SynthesizedBuffers, SurfgridError> pieces_into_buffers(ScenePieces pieces, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash) {
  // An empty Recycled: every column is newly allocated, and the region store handed back into it
  // is freed on return.
  Recycled none;
  return pieces_into_buffers(std::move(pieces), params, terrain_hash, none);
}

namespace {

// `list` holding exactly `n` values, in the memory it already has when that is enough.
template <class T>
std::vector<T>& sized(std::vector<T>& list, std::size_t n) {
  // Clearing before resizing value-initialises all n values whatever the reused list held, while
  // its capacity is kept when n fits.
  list.clear();
  list.resize(n);
  return list;
}

template <class T>
std::vector<T>& sized(std::optional<std::vector<T>>& list, std::optional<std::vector<T>>& from, std::size_t n) {
  // The recycled list is moved out of `from` when there is one, so `list` is engaged even with
  // nothing to reuse.
  list.emplace(from ? std::move(*from) : std::vector<T>{});
  return sized(*list, n);
}

}  // namespace

std::expected<SynthesizedBuffers, SurfgridError> pieces_into_buffers(ScenePieces pieces, const SynthesisParams& params,
                                                                     std::optional<std::string_view> terrain_hash,
                                                                     Recycled& recycled) {
  auto layout = geo_hash_layout::sensor_layout_hash(std::span<const std::string>(pieces.entity_hashes), terrain_hash,
                                                    params);
  if (!layout) return std::unexpected(SurfgridError::text(layout.error().message()));
  auto plan = plan_columns(pieces, params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  SynthesizedBuffers& storage = recycled.columns;
  SynthesizedBuffers b;
  b.points = std::move(storage.points);
  b.normals = std::move(storage.normals);
  // `to` holds byte views over the sized lists and write_columns writes through them, so none of
  // these lists may be resized or moved before that call.
  Columns to{std::as_writable_bytes(std::span(sized(b.points, 3 * plan->sensors))),
             std::as_writable_bytes(std::span(sized(b.normals, 3 * plan->sensors))), {}, {}, {}};
  if (plan->cell_area) to.cell_area = std::as_writable_bytes(std::span(sized(b.cell_area, storage.cell_area, plan->sensors)));
  if (plan->cell_tris) {
    to.cell_tris = std::as_writable_bytes(std::span(sized(b.cell_tris, storage.cell_tris, plan->tri_values)));
    to.cell_tris_offsets =
        std::as_writable_bytes(std::span(sized(b.cell_tris_offsets, storage.cell_tris_offsets, plan->offsets())));
  }
  // Discards what is left of the recycled result, including moved-from lists and any optional
  // column this plan did not use.
  storage = {};
  b.frames = take_frames(pieces);
  write_columns(pieces, *plan, to);
  // The region store is handed back only after write_columns has read the pieces.
  recycled.regions = std::move(pieces.store);
  b.entity_hashes = std::move(pieces.entity_hashes);
  b.sensor_layout_hash = std::move(*layout);
  b.warnings = std::move(pieces.warnings);
  b.culled_below_terrain = pieces.culled_below_terrain;
  return b;
}

// Copies every member through the copy constructor.
SynthesizedBuffers clone(const SynthesizedBuffers& b) { return b; }

}  // namespace ql_geo::surfgrid
