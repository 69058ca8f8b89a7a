// The capture document (version 1) of one facade job: the job's target buildings and the tile's
// ground geometry in the tile's frame, with the terrain-alignment choice when one was given. The
// capture store keys the job by the SHA-256 of these bytes, so the text is fully determined: a
// fixed outer member order around canonical JSON.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ql_geo/tiling/site_assign/layers/layers.hpp"

namespace ql_simprep::site_handle::facade_frames {

using ql_geo::tiling::site_assign::layers::TileMesh;

// Whether a capture is written, and whether it carries a "terrain-alignment" member.
struct CaptureChoice {
  enum class Kind : unsigned char { None, Plain, Aligned };
  Kind kind = Kind::None;
  std::optional<std::string> alignment;  // Aligned only: the host's text, or null when absent

  static CaptureChoice none() { return {}; }
  static CaptureChoice plain() { return {Kind::Plain, std::nullopt}; }
  static CaptureChoice aligned(std::optional<std::string> text) { return {Kind::Aligned, std::move(text)}; }
};

using IdSet = std::unordered_set<std::string_view>;

// "null" without a ground list, else the canonical object of every ground mesh by id. Written
// once per tile and shared by all its jobs.
std::string ground_text(const std::optional<std::vector<TileMesh>>& ground);

// The whole capture: the "geometries" members whose id is in `active`, the tile's ground text,
// and the alignment member when the choice asks for it. Never fails.
std::string write_capture(std::span<const TileMesh> geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice);

// A tile's "geometries" meshes by id (a repeated id keeps its last mesh), made once per tile so
// that each job's capture costs its own targets, not the whole tile.
using MeshIndex = std::unordered_map<std::string_view, const TileMesh*>;
MeshIndex index_meshes(std::span<const TileMesh> geometries);

// The same capture through the tile's index, from a set of ids or straight from a job's id list
// (repeats allowed).
std::string write_capture(const MeshIndex& geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice);
std::string write_capture(const MeshIndex& geometries, std::span<const std::string> active, std::string_view ground,
                          const CaptureChoice& choice);

// A tile's "geometries" members read in place from the site's packed buildings, by id (a
// repeated id keeps its last member): each capture re-anchors only its own targets, so a tile
// with many one-building jobs never builds all its meshes at once.
struct PackedMember {
  std::size_t building = 0;                      // index into the packed group
  const ql_base::json::Object* entry = nullptr;  // slim document entry (an empty object for a non-object)
};
struct MemberIndex {
  const ql_geo::tiling::site_assign::PackedGroup* group = nullptr;
  const ql_geo::tiling::site_assign::arena::mesh_text::MeshGroup* texts = nullptr;  // null: the site has none
  const ql_geo::tiling::site_assign_grid::TileFrame* frame = nullptr;
  std::unordered_map<std::string_view, PackedMember> by_id;
};

// The tile's members by id, or none when the prepared data disagree with the tile (a member
// without mesh text or document entry): the full tile geometry then reports that.
std::optional<MemberIndex> index_members(const ql_geo::tiling::site_assign::SiteAssignment& assignment,
                                         std::size_t tile,
                                         const ql_geo::tiling::site_assign::layers::SiteLayers& layers,
                                         const ql_geo::tiling::site_assign::id_map::IdMap* slim);

// The same capture from the packed members: byte for byte what the tile's meshes give.
std::string write_capture(const MemberIndex& members, std::span<const std::string> active, std::string_view ground,
                          const CaptureChoice& choice);

}  // namespace ql_simprep::site_handle::facade_frames
