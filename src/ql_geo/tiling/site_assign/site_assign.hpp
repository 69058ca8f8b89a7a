// The site-wide tiling decision, made once per site: which buildings and context entries every
// tile holds, which tile owns each building (the first tile in list order whose core holds the
// centre of its box), which give it up (demoted, shrink band) and which buildings no core takes.
// Built once, then read from many threads without locking.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/tiling/site_assign_grid/site_assign_grid.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::site_assign {

using Box = std::array<double, 4>;  // [lo_x, lo_y, hi_x, hi_y]

// One mesh group in packed form: entry i owns coordinates[offsets[i] .. offsets[i + 1]) (float
// elements, x y z per vertex, site metres). Ids need not be unique.
struct PackedGroup {
  std::vector<std::string> ids;
  std::vector<double> coordinates;
  std::vector<std::uint64_t> offsets;

  // Reads the coordinate bytes as little-endian f64 (the one check: whole values) and widens the
  // offsets; `name` names the group in the message.
  static std::expected<PackedGroup, std::string> from_bytes(std::string_view name, std::vector<std::string> ids,
                                                            std::string_view coordinate_bytes,
                                                            std::span<const std::uint32_t> offsets);

  // The offset invariants, in order: one more offset than ids, from 0 to the element count, never
  // decreasing. Consumes the group.
  static std::expected<PackedGroup, std::string> checked(PackedGroup group, std::string_view name);

  std::size_t size() const noexcept { return ids.size(); }
  // The box of entry i: none for an empty range or one that is not whole vertices; a NaN on an
  // axis makes both bounds of that axis NaN.
  std::optional<Box> box(std::size_t i) const noexcept;
};

// One tile's answer; refers to texts of the assignment and lives no longer than it.
struct TileIds {
  std::optional<Box> solids_bbox;
  std::vector<std::string_view> members;
  std::vector<std::string_view> core;
  std::vector<std::string_view> shrink_band;
  std::vector<std::string_view> demoted;
  std::vector<std::string_view> context;
  std::string_view tile_id;
};

class SiteAssignment {
 public:
  // The whole decision. Tiles in the host's order; the groups as read, not yet checked. A
  // refusal is the message the site handle raises.
  static std::expected<SiteAssignment, std::string> build(std::span<const tiles::TileEntry> tiles,
                                                          double inference_size_m, double context_size_m,
                                                          double step_m, double site_lon, double site_lat,
                                                          PackedGroup buildings, PackedGroup context_geometry);

  std::size_t tile_count() const noexcept { return frames.size(); }
  std::expected<TileIds, std::string> tile_ids(std::size_t position) const;
  // Per tile from position 0 (at most the tile count): the members' solids box widened by the
  // boxes of its context entries.
  std::vector<std::optional<Box>> terrain_solids(std::size_t n) const;

  PackedGroup buildings;
  PackedGroup context_geometry;
  std::vector<site_assign_grid::TileFrame> frames;
  std::vector<std::vector<std::size_t>> members;      // per tile, ascending building indices
  std::vector<std::vector<std::size_t>> core;
  std::vector<std::vector<std::size_t>> shrink_band;
  std::vector<std::vector<std::size_t>> demoted;
  std::vector<std::vector<std::size_t>> context;      // per tile, context indices
  std::vector<std::size_t> undecidable_context;       // ascending
  std::vector<std::optional<Box>> solids;             // per tile
  std::vector<std::string> unowned;                   // ids, ascending building index
};

// Widens `running` by `box`: set when absent, else per bound the minimum (lo) or maximum (hi),
// a NaN operand giving the other operand.
void widen(std::optional<Box>& running, const Box& box) noexcept;

}  // namespace ql_geo::tiling::site_assign
