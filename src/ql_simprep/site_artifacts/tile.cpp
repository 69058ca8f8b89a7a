/*
 * Turns a tile's assembled geometry into frame-encoder input and then into an archived artifact.
 * `detail::tile_input` converts the three mesh slots to `MeshIn` lists. It either splits
 * vegetation members into point sources and vegetation meshes, or boxes trees onto the buildings
 * group over terrain read from the ground slot, and it adds ground materials as a source.
 * `tile_artifact` checks the ground triangle cap and records the presence mask and group hashes
 * before the mesh lists are moved out; it then encodes, checks the caller's metadata limit and
 * archives. `site_tile_artifact` first assembles the tile from a prepared site and places its
 * centre on the grid.
 */
#include "ql_simprep/site_artifacts/tile.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_simprep/site_artifacts/body.hpp"
#include "ql_simprep/vegetation_box/terrain/terrain.hpp"
#include "ql_simprep/vegetation_box/vegetation_box.hpp"

namespace ql_simprep::site_artifacts {

namespace {

namespace json = ql_base::json;
using encode::MeshIn;
using encode::SourceEntry;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::unexpected<std::string> in_tile(std::string_view tile_id, std::string_view message) {
  return fail("tile " + std::string(tile_id) + ": " + std::string(message));
}

constexpr std::string_view kMeshGroups[3] = {"geometries", "context-geometry", "ground-geometry"};

// The attribute object as the canonical writer leaves it: keys in canonical order, numbers in
// their canonical value (1.0 reads back as 1).
std::expected<void, std::string> canonicalise(json::Value& attributes) {
  // The object is round-tripped through the canonical writer and the parser, so key order and
  // number form are whatever the writer emits; a failure to parse that text is returned as the
  // error.
  std::string text;
  ql_geo::json_js::write_canonical(text, attributes);
  auto back = json::parse(text);
  if (!back) return fail(back.error().message());
  attributes = std::move(*back);
  return {};
}

// `consume`: the meshes' coordinate and index lists are moved into the input (a step that owns
// its tile geometry reads them no more).
std::expected<std::vector<MeshIn>, std::string> convert(std::string_view group, std::vector<TileMesh>& meshes,
                                                        bool preserve, bool consume) {
  std::vector<MeshIn> out;
  out.reserve(meshes.size());
  for (TileMesh& m : meshes) {
    // Only a mesh with an index list can be packed; the first mesh without one fails the whole
    // group, and the message quotes its id.
    if (!m.indices)
      return fail(std::string(group) + " mesh " + ql_base::debug_quote::quoted(m.id) +
                  " has no readable coordinates and indices to pack");
    MeshIn in;
    if (consume) {
      in.coordinates = std::move(m.coordinates);
      in.indices = std::move(*m.indices);
    } else {
      in.coordinates = m.coordinates;
      in.indices = *m.indices;
    }
    in.attributes = body::attributes(*m.entry);
    if (preserve)
      if (auto ok = canonicalise(in.attributes); !ok) return std::unexpected(std::move(ok.error()));
    in.id = std::string(m.id);
    out.push_back(std::move(in));
  }
  return out;
}

bool has_members(const std::optional<ql_geo::tiling::site_assign::layers::text::TileSource>& source) {
  // A source counts only when it has tile entries with at least one member; a source with zero
  // entries is treated as absent.
  return source && source->tile_entries() && !source->tile_entries()->entries.empty();
}

std::expected<std::reference_wrapper<const json::Object>, std::string> member_map(
    ql_geo::tiling::site_assign::layers::text::TileSource& source, bool preserve) {
  return preserve ? source.canonical_map() : source.map();
}

// The tile's trees as boxes appended to its buildings.
std::expected<vegetation_box::TreeBoxReport, std::string> box_trees_into(const json::Object& members,
                                                                         const TileGeometry& tile,
                                                                         std::optional<std::vector<MeshIn>>& buildings,
                                                                         double longitude, double latitude) {
  std::vector<vegetation_box::TreeEntry> trees;
  trees.reserve(members.size());
  // Each tree keeps a pointer to its member value, so `members` must outlive `trees`.
  for (const json::Member& m : members) trees.push_back({m.key, &m.value});
  // The sort is stable, so ids that compare equal keep their member order.
  std::stable_sort(trees.begin(), trees.end(), [](const auto& a, const auto& b) {
    return ql_geo::json_js::cmp_js_keys(a.id, b.id) < 0;
  });

  std::vector<vegetation_box::terrain::SheetIn> sheets;
  if (tile.ground_geometry) {
    sheets.reserve(tile.ground_geometry->size());
    for (const TileMesh& m : *tile.ground_geometry) {
      vegetation_box::terrain::SheetIn s{m.id, m.coordinates, std::nullopt};
      // Index lists are handed over as spans into the ground meshes, so those lists must still be
      // in place; this is why tile_input keeps the ground slot whole when boxing. A mesh without
      // indices gives a sheet with no index span.
      if (m.indices) s.indices = std::span<const std::uint32_t>(*m.indices);
      sheets.push_back(s);
    }
  }
  auto group = vegetation_box::terrain::TerrainGroup::from_sheets(sheets);
  if (!group) return fail(group.error().message());

  vegetation_box::TreeBoxes boxes;
  {
    // Views of the building ids, dropped before any box is appended to the buildings.
    std::unordered_set<std::string_view> present;
    // The building ids are given to trees_to_boxes as views. The block closes before any
    // push_back, because growing `buildings` can move its strings and leave those views dangling.
    if (buildings)
      for (const MeshIn& m : *buildings) present.insert(m.id);
    auto made = vegetation_box::trees_to_boxes(trees, *group, &present, longitude, latitude);
    if (!made) return fail(made.error().message());
    boxes = std::move(*made);
  }
  // A tile with no buildings slot still gets one, holding only the boxes.
  if (!buildings) buildings.emplace();
  buildings->reserve(buildings->size() + boxes.boxes.size());
  for (auto& b : boxes.boxes) {
    MeshIn in;
    in.id = std::move(b.id);
    in.coordinates.reserve(b.coordinates.size() * 3);
    // Vertex triples and faces are flattened: n vertices give 3n coordinates, and f faces give 3f
    // indices.
    for (const auto& v : b.coordinates) in.coordinates.insert(in.coordinates.end(), v.begin(), v.end());
    in.indices.reserve(b.faces.size() * 3);
    for (const auto& f : b.faces) in.indices.insert(in.indices.end(), f.begin(), f.end());
    // The only attribute of a box mesh is its mesh_id, stored as an unsigned integer.
    in.attributes = json::Value(json::Object{{"mesh_id", json::Value(static_cast<std::uint64_t>(b.mesh_id))}});
    buildings->push_back(std::move(in));
  }
  return std::move(boxes.report);
}

// Decimal digits of a 128-bit count.
std::string decimal(unsigned __int128 v) {
  std::string s;
  // The do-while makes zero print as "0". Digits come out least significant first and are then
  // reversed: 120 gives "021", then "120".
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

namespace detail {

std::expected<TileInput, std::string> tile_input(TileGeometry& tile, bool box_trees, bool preserve_body_shape,
                                                 double longitude, double latitude, bool consume) {
  const bool preserve = preserve_body_shape;
  std::optional<std::vector<MeshIn>> groups[3];
  std::optional<std::vector<TileMesh>>* slots[3] = {&tile.geometries, &tile.context_geometry, &tile.ground_geometry};
  // The terrain sheets of the tree boxes are read from the ground slot, so it is kept whole then.
  const bool boxing = box_trees && has_members(tile.vegetation);
  for (int g = 0; g < 3; ++g) {
    if (!*slots[g]) continue;
    // With consume and boxing set, the lists of groups 0 and 1 are moved out and group 2 is
    // copied.
    auto meshes = convert(kMeshGroups[g], **slots[g], preserve, consume && !(boxing && g == 2));
    if (!meshes) return std::unexpected(std::move(meshes.error()));
    groups[g] = std::move(*meshes);
  }

  TileInput out;
  std::vector<MeshIn> vegetation_meshes;
  std::vector<SourceEntry> points;
  const bool has_vegetation = has_members(tile.vegetation);
  if (has_vegetation) {
    auto members = member_map(*tile.vegetation, preserve);
    if (!members) return std::unexpected(std::move(members.error()));
    if (!box_trees) {
      for (const json::Member& m : members->get()) {
        // Point features become a vegetation source that points at the member values. Every other
        // member must read as a vegetation mesh, and the first that does not ends the call.
        if (ql_geo::binary_geometry::validate::is_point_feature(m.value)) {
          points.push_back({m.key, &m.value});
          continue;
        }
        auto mesh = body::mesh_from_value_with_bool("vegetation", m.key, m.value, false);
        if (!mesh) return std::unexpected(std::move(mesh.error()));
        vegetation_meshes.push_back(std::move(*mesh));
      }
    } else {
      // The boxes go into groups[0], the geometries group, which is created if the tile had no
      // building slot.
      auto report = box_trees_into(members->get(), tile, groups[0], longitude, latitude);
      if (!report) return std::unexpected(std::move(report.error()));
      out.report = std::move(*report);
    }
  }

  encode::ArtifactInput& input = out.input;
  for (int g = 0; g < 3; ++g)
    if (groups[g]) input.groups.emplace_back(std::string(kMeshGroups[g]), std::move(*groups[g]));
  // In preserve mode the vegetation group is emitted even when empty, for example when every
  // unboxed member is a point. Otherwise an empty list is left out.
  if (!vegetation_meshes.empty() || (preserve && has_vegetation && !box_trees))
    input.groups.emplace_back("vegetation", std::move(vegetation_meshes));

  // Ground materials are added whenever the source exists, even with no members, whereas
  // presence_mask needs a member.
  if (tile.ground_materials) {
    auto members = member_map(*tile.ground_materials, preserve);
    if (!members) return std::unexpected(std::move(members.error()));
    std::vector<SourceEntry> entries;
    entries.reserve(members->get().size());
    for (const json::Member& m : members->get()) entries.push_back({m.key, &m.value});
    input.sources.emplace_back("ground-materials", std::move(entries));
  }
  if (!points.empty()) input.sources.emplace_back("vegetation", std::move(points));
  // The flag is cleared in both modes; selected_frame and tile_artifact pass their own mode
  // straight to encode_frame.
  input.preserve_shape = false;
  return out;
}

}  // namespace detail

std::expected<TileInput, std::string> tile_input(TileGeometry& tile, bool box_trees, bool preserve_body_shape,
                                                 double longitude, double latitude) {
  // With consume false the mesh lists are copied, so the tile's meshes stay readable afterwards.
  return detail::tile_input(tile, box_trees, preserve_body_shape, longitude, latitude, false);
}

std::uint8_t presence_mask(const TileGeometry& tile) {
  // A mesh slot sets its bit only when it is present and non-empty.
  auto meshes = [](const std::optional<std::vector<TileMesh>>& slot) { return slot && !slot->empty(); };
  std::uint8_t mask = 0;
  if (meshes(tile.geometries)) mask |= 1;
  if (meshes(tile.context_geometry)) mask |= 2;
  if (meshes(tile.ground_geometry)) mask |= 4;
  if (has_members(tile.vegetation)) mask |= 8;
  if (has_members(tile.ground_materials)) mask |= 16;
  return mask;
}

Centre tile_centre(double origin_lon, double origin_lat, std::uint64_t row, std::uint64_t col, double step_m) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kDegree = 0.017453292519943295;
  constexpr double kPerRadian = 57.29577951308232;
  // Adding 0.5 moves to the cell centre. Metres become degrees through the earth radius, and
  // longitude also divides by the cosine of the origin's latitude, not the tile's. For example, a
  // 100 m step at row 0, col 0 on the equator offsets both coordinates by 50 / 6371000 × 57.2958 ≈
  // 0.00045°.
  const double col_c = static_cast<double>(col) + 0.5;
  const double row_c = static_cast<double>(row) + 0.5;
  return {origin_lon + col_c * step_m / (kEarthRadius * std::cos(origin_lat * kDegree)) * kPerRadian,
          origin_lat + row_c * step_m / kEarthRadius * kPerRadian};
}

std::expected<TileArtifact, std::string> tile_artifact(TileGeometry& tile, std::string_view tile_id, Centre centre,
                                                       bool box_trees, const encode::ArtifactLimits& limits) {
  const std::span<const TileMesh> ground =
      tile.ground_geometry ? std::span<const TileMesh>(*tile.ground_geometry) : std::span<const TileMesh>();
  if (auto ok = terrain_cap::check_ground(ground); !ok) return in_tile(tile_id, ok.error());
  TileArtifact out;
  // The mask and hashes are taken here because tile_input, called next with consume set, moves the
  // mesh lists out of the tile.
  out.mask = presence_mask(tile);
  out.hashes = tile.mesh_group_hashes();
  auto input = detail::tile_input(tile, box_trees, false, centre.longitude, centre.latitude, true);
  if (!input) return in_tile(tile_id, input.error());
  auto frame = encode::encode_frame(input->input, limits, false);
  if (!frame) return in_tile(tile_id, frame.error());
  // The encoder holds every frame to its own fixed metadata cap; the caller's (the server's)
  // limit is checked here, as the body artifacts do.
  if (frame->metadata_byte_length > limits.max_metadata_bytes)
    return in_tile(tile_id, "the frame metadata exceeds the server's maxMetadataBytes");
  auto artifact = encode::archive_frame(*frame);
  if (!artifact) return in_tile(tile_id, artifact.error());
  out.artifact = std::move(*artifact);
  out.report = std::move(input->report);
  return out;
}

std::expected<TileArtifact, std::string> site_tile_artifact(const PreparedSite& site, std::size_t index,
                                                            std::uint64_t row, std::uint64_t col,
                                                            std::string_view tile_id, double step_m, bool box_trees,
                                                            const encode::ArtifactLimits& limits) {
  namespace layers = ql_geo::tiling::site_assign::layers;
  // A failure to assemble the tile is returned as it is, without the tile prefix.
  auto tile = layers::tile_geometry_inner(*site.assignment, index, *site.layers, site.geometries_slim,
                                          site.context_slim, layers::GeometrySelector::All);
  if (!tile) return std::unexpected(std::move(tile.error()));
  return tile_artifact(*tile, tile_id, tile_centre(site.origin_lon, site.origin_lat, row, col, step_m), box_trees,
                       limits);
}

namespace terrain_cap {

std::expected<void, std::string> check_ground(std::span<const TileMesh> ground) {
  // The 128-bit sum cannot wrap over any ground list. It is printed with `decimal` because
  // std::to_string has no 128-bit overload.
  unsigned __int128 triangles = 0;
  for (const TileMesh& m : ground)
    if (m.indices) triangles += m.indices->size() / 3;
  if (triangles > kMaxGroundTriangles)
    return fail("ground_geometry has " + decimal(triangles) + " triangles, exceeding the " +
                std::to_string(kMaxGroundTriangles) + " cap");
  return {};
}

}  // namespace terrain_cap

}  // namespace ql_simprep::site_artifacts
