/*
 * Builds the SiteAssignment in order. It checks both packed groups, then gives every tile a frame:
 * a context box in site metres, an affine into tile metres and core extents. Through a grid index
 * it assigns buildings and context entries to the tiles whose context boxes they overlap. It then
 * sorts each tile's members into core, demoted or shrink band by where the centre of the member's
 * box lands in the tile frame. Ownership goes to the first tile in span order, so reordering the
 * tiles can change owners. tile_ids and terrain_solids only read the built state.
 */
#include "ql_geo/tiling/site_assign/site_assign.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"

namespace ql_geo::tiling::site_assign {
namespace {

// The memcpy into doubles reads the bytes as little-endian only on a little-endian host, so other
// hosts fail to compile.
static_assert(std::endian::native == std::endian::little, "coordinates are read as little-endian f64");

using site_assign_grid::TileFrame;
using tile_index::RowCol;
using tile_index::RowColHash;

// Strict overlap: touching edges and NaN bounds do not meet.
bool overlaps(const Box& b, const Box& c) noexcept { return b[0] < c[2] && b[2] > c[0] && b[1] < c[3] && b[3] > c[1]; }

// Used by widen so that a NaN bound from box() never spreads into a running box: min(NaN, 3) is 3,
// and min(NaN, NaN) stays NaN.
double min_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
double max_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

}  // namespace

void widen(std::optional<Box>& running, const Box& box) noexcept {
  if (!running) {
    running = box;
    return;
  }
  Box& r = *running;
  r[0] = min_ignoring_nan(r[0], box[0]);
  r[1] = min_ignoring_nan(r[1], box[1]);
  r[2] = max_ignoring_nan(r[2], box[2]);
  r[3] = max_ignoring_nan(r[3], box[3]);
}

std::expected<PackedGroup, std::string> PackedGroup::from_bytes(std::string_view name, std::vector<std::string> ids,
                                                                 std::string_view coordinate_bytes,
                                                                 std::span<const std::uint32_t> offsets) {
  // A 20-byte buffer (2.5 values) is refused; an empty buffer is accepted and gives no
  // coordinates. The offsets are not checked here, only widened to u64.
  if (coordinate_bytes.size() % 8 != 0)
    return std::unexpected(std::string(name) + ": the coordinate buffer must be whole little-endian f64 values, got " +
                           std::to_string(coordinate_bytes.size()) + " bytes");
  PackedGroup g;
  g.ids = std::move(ids);
  g.coordinates.resize(coordinate_bytes.size() / 8);
  // The empty case is skipped because data() of an empty vector may be null.
  if (!coordinate_bytes.empty()) std::memcpy(g.coordinates.data(), coordinate_bytes.data(), coordinate_bytes.size());
  g.offsets.assign(offsets.begin(), offsets.end());
  return g;
}

std::expected<PackedGroup, std::string> PackedGroup::checked(PackedGroup group, std::string_view name) {
  const std::string n(name);
  if (group.offsets.size() != group.ids.size() + 1)
    return std::unexpected(n + ": offsets must have one more entry than ids (" + std::to_string(group.ids.size()) +
                           " ids, " + std::to_string(group.offsets.size()) + " offsets)");
  // front() and back() are safe because the size check leaves at least one offset. The last offset
  // counts doubles, not bytes: 2 ids over 9 coordinates need offsets such as 0, 3, 9.
  if (group.offsets.front() != 0 || group.offsets.back() != group.coordinates.size())
    return std::unexpected(n + ": offsets must run from 0 to the buffer length " +
                           std::to_string(group.coordinates.size()));
  for (std::size_t i = 1; i < group.offsets.size(); ++i)
    if (group.offsets[i] < group.offsets[i - 1]) return std::unexpected(n + ": offsets must not decrease");
  return group;
}

// Requires i < size() on a checked group. Only x and y are read, and z at k + 2 is skipped. A
// range of 4 elements gives no box because it is not whole vertices.
std::optional<Box> PackedGroup::box(std::size_t i) const noexcept {
  const std::uint64_t lo = offsets[i], hi = offsets[i + 1];
  if (hi <= lo || (hi - lo) % 3 != 0) return std::nullopt;
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  bool nan_x = false, nan_y = false;
  for (std::uint64_t k = lo; k < hi; k += 3) {
    const double x = coordinates[k], y = coordinates[k + 1];
    if (std::isnan(x)) nan_x = true;
    if (std::isnan(y)) nan_y = true;
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  // std::min and std::max return their first argument when the second is NaN, so NaN is dropped in
  // the loop; the flags restore it here.
  if (nan_x) x0 = x1 = NAN;
  if (nan_y) y0 = y1 = NAN;
  return Box{x0, y0, x1, y1};
}

std::expected<SiteAssignment, std::string> SiteAssignment::build(std::span<const tiles::TileEntry> tiles,
                                                                 double inference, double context_size, double step,
                                                                 double site_lon, double site_lat,
                                                                 PackedGroup buildings_in, PackedGroup context_in) {
  // Buildings are checked first, so when both groups are bad only the buildings message comes
  // back.
  auto b = PackedGroup::checked(std::move(buildings_in), "buildings");
  if (!b) return std::unexpected(b.error());
  auto c = PackedGroup::checked(std::move(context_in), "context_geometry");
  if (!c) return std::unexpected(c.error());

  SiteAssignment s;
  s.buildings = std::move(*b);
  s.context_geometry = std::move(*c);
  const auto site = project::LocalFrame::at(site_lon, site_lat);
  // Example: inference 100, context 160 and step 100 give a margin of 30. A tile at col 0, row 0
  // has x_sw = 0.5 * 100 - 50 = 0, so its context box is [-30, -30, 130, 130].
  const double margin = (context_size - inference) * 0.5;
  const std::size_t n = tiles.size();
  std::unordered_set<RowCol, RowColHash> cells;
  cells.reserve(n);
  // cells holds the (row, col) pairs present. It is used only to see whether an east or north
  // neighbour exists.
  for (const auto& t : tiles) cells.insert(RowCol{t.row, t.col});
  auto has = [&](std::uint64_t row, std::uint64_t col) { return cells.contains(RowCol{row, col}); };

  s.frames.reserve(n);
  for (const auto& t : tiles) {
    // The first tile whose re-anchoring fails ends the whole build with that message.
    auto a = site_assign_grid::tile_reanchor(site, t.row, t.col, inference, step);
    if (!a) return std::unexpected(a.error());
    // This repeats tile_reanchor's south-west corner. core_x and core_y start at the full
    // inference size and change only when a neighbour exists.
    const double x_sw = (static_cast<double>(t.col) + 0.5) * step - inference * 0.5;
    const double y_sw = (static_cast<double>(t.row) + 0.5) * step - inference * 0.5;
    TileFrame f{t.tile_id,
                {x_sw - margin, y_sw - margin, (inference + x_sw) + margin, (inference + y_sw) + margin},
                a->scale,
                a->dx,
                a->dy,
                inference,
                inference};
    // A row or column at the top of the u64 range has no neighbour beyond it (no wrap to 0).
    if (t.col != UINT64_MAX && has(t.row, t.col + 1)) f.core_x = inference * a->scale;
    // With a north neighbour, core_y becomes a->dy - north->dy. That is the north tile's origin
    // (site y = -north->dy) written in this tile's frame, so the core stops where the neighbour's
    // frame begins.
    if (t.row != UINT64_MAX && has(t.row + 1, t.col)) {
      auto north = site_assign_grid::tile_reanchor(site, t.row + 1, t.col, inference, step);
      if (!north) return std::unexpected(north.error());
      f.core_y = a->dy - north->dy;
    }
    s.frames.push_back(std::move(f));
  }

  // The index grows by the same margin, so its candidates include every tile whose context box
  // could overlap; overlaps then filters strictly.
  const auto index = tile_index::TileGridIndex::with_margin(tiles, inference, step, margin);
  s.members.resize(n);
  s.core.resize(n);
  s.shrink_band.resize(n);
  s.demoted.resize(n);
  s.context.resize(n);
  s.solids.resize(n);
  // centres[t][m] is the centre of member m's box in tile t's frame. x goes through scale and dx,
  // y through dy alone.
  std::vector<std::vector<std::pair<double, double>>> centres(n);  // parallel to members

  std::vector<std::size_t> candidates;
  const std::size_t nb = s.buildings.size();
  std::vector<char> is_member(nb, 0);
  // Buildings are visited in ascending index, so every members list is ascending. A building
  // without a box is in no tile, and one with NaN bounds overlaps nothing.
  for (std::size_t i = 0; i < nb; ++i) {
    const auto box = s.buildings.box(i);
    if (!box) continue;
    const Box& bb = *box;
    index.candidates_into(bb[0], bb[2], bb[1], bb[3], candidates);
    for (std::size_t t : candidates) {
      const TileFrame& f = s.frames[t];
      if (!overlaps(bb, f.context_box)) continue;
      s.members[t].push_back(i);
      // Example: bb x from 10 to 20, scale 1 and dx -5 give cx = (5 + 15) / 2 = 10.
      const double cx = ((bb[0] * f.scale + f.dx) + (bb[2] * f.scale + f.dx)) * 0.5;
      const double cy = ((bb[1] + f.dy) + (bb[3] + f.dy)) * 0.5;
      centres[t].emplace_back(cx, cy);
      // solids is widened by the box in site metres, not by the tile-frame box.
      widen(s.solids[t], bb);
      is_member[i] = 1;
    }
  }

  // Context entries are skipped by id. A building id that became a member hides every context
  // entry with that id, wherever that entry lies.
  std::unordered_set<std::string_view> member_ids;
  for (std::size_t i = 0; i < nb; ++i)
    if (is_member[i]) member_ids.insert(s.buildings.ids[i]);
  for (std::size_t k = 0; k < s.context_geometry.size(); ++k) {
    if (member_ids.contains(s.context_geometry.ids[k])) continue;
    const auto box = s.context_geometry.box(k);
    // A context entry with no box or with a non-finite bound cannot be placed. It goes into every
    // tile's context list and into undecidable_context, ascending by k.
    const bool finite = box && std::isfinite((*box)[0]) && std::isfinite((*box)[1]) && std::isfinite((*box)[2]) &&
                        std::isfinite((*box)[3]);
    if (finite) {
      const Box& bb = *box;
      index.candidates_into(bb[0], bb[2], bb[1], bb[3], candidates);
      for (std::size_t t : candidates)
        if (overlaps(bb, s.frames[t].context_box)) s.context[t].push_back(k);
    } else {
      s.undecidable_context.push_back(k);
      for (auto& list : s.context) list.push_back(k);
    }
  }

  // Tiles are walked in list order. The first tile whose core holds a building's centre becomes
  // its owner, and any later tile whose core also holds it lists the building as demoted.
  constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);
  std::vector<std::size_t> owner(nb, kNoOwner);
  std::vector<char> in_band(nb, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const TileFrame& f = s.frames[t];
    for (std::size_t m = 0; m < s.members[t].size(); ++m) {
      const std::size_t i = s.members[t][m];
      const auto [cx, cy] = centres[t][m];
      // The core is [0, core_x) by [0, core_y) in tile metres. A centre inside the inference
      // square but outside the core goes to the shrink band. A centre outside both goes to no list
      // other than members.
      if (cx >= 0 && cy >= 0 && cx < f.core_x && cy < f.core_y) {
        if (owner[i] == kNoOwner) owner[i] = t;
        if (owner[i] == t)
          s.core[t].push_back(i);
        else
          s.demoted[t].push_back(i);
      } else if (cx >= 0 && cy >= 0 && cx < inference && cy < inference) {
        s.shrink_band[t].push_back(i);
        in_band[i] = 1;
      }
    }
  }
  // unowned lists buildings found in some shrink band but in no tile's core. Its order follows
  // building index, and the same id can appear more than once when ids repeat.
  for (std::size_t i = 0; i < nb; ++i)
    if (in_band[i] && owner[i] == kNoOwner) s.unowned.push_back(s.buildings.ids[i]);
  return s;
}

// The returned views point into this assignment's ids and frames.
std::expected<TileIds, std::string> SiteAssignment::tile_ids(std::size_t position) const {
  if (position >= frames.size())
    return std::unexpected("tile index " + std::to_string(position) + " is outside the " +
                           std::to_string(frames.size()) + " tiles");
  auto names = [](const std::vector<std::size_t>& list, const PackedGroup& g) {
    std::vector<std::string_view> out;
    out.reserve(list.size());
    for (std::size_t i : list) out.emplace_back(g.ids[i]);
    return out;
  };
  TileIds ids;
  ids.solids_bbox = solids[position];
  ids.members = names(members[position], buildings);
  ids.core = names(core[position], buildings);
  ids.shrink_band = names(shrink_band[position], buildings);
  ids.demoted = names(demoted[position], buildings);
  ids.context = names(context[position], context_geometry);
  ids.tile_id = frames[position].tile_id;
  return ids;
}

// An n above the tile count is cut to the tile count. Each tile starts from its members' solids
// box and widens by every context entry that has a box, including the undecidable ones placed in
// all tiles.
std::vector<std::optional<Box>> SiteAssignment::terrain_solids(std::size_t n) const {
  n = std::min(n, frames.size());
  std::vector<std::optional<Box>> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::optional<Box> running = solids[t];
    for (std::size_t k : context[t])
      if (const auto box = context_geometry.box(k)) widen(running, *box);
    out[t] = running;
  }
  return out;
}

}  // namespace ql_geo::tiling::site_assign
