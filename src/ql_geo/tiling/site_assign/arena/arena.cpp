/*
 * Writes the text of an assigned site's tiles. Each tile has five slots in fixed order: building
 * geometries, context, ground, vegetation entries and ground-material entries. Each slot's end
 * offset and hash are recorded. TileWriter writes one tile, appending to a caller's string from
 * that string's current length, so it serves both a tile's own buffer and a run of tiles sharing
 * one buffer. arena_range_selected writes each tile of a range into its own buffer in parallel and
 * keeps each result apart. arena_range_joined writes contiguous runs in parallel and checks
 * failures and the 32-bit offset limit. It then lays the runs into one arena with absolute slot
 * offsets. facade_body writes one tile under a selection of active ids.
 */
#include "ql_geo/tiling/site_assign/arena/arena.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/mesh_wire/read.hpp"

namespace ql_geo::tiling::site_assign::arena {
namespace {

using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;
using layers::Leaf;
using layers::SiteLayers;
using mesh_text::MemberText;
using mesh_text::MeshGroup;

// Slot indices into TileSlots, in the order run() writes the slots; every tile has five ends and
// five hashes in this order.
constexpr std::size_t kGeometries = 0, kContext = 1, kGround = 2, kVegetation = 3, kMaterials = 4;

// Also used when the layer tile count differs from the assignment's, which the message reports as
// a bad range.
std::string range_message(std::uint64_t start, std::uint64_t end, std::size_t count) {
  return "tiles " + std::to_string(start) + ".." + std::to_string(end) + " are not a range of the " +
         std::to_string(count) + " tiles the site was assigned over";
}

std::string missing_entry(std::string_view group_key, std::string_view id) {
  return std::string(group_key) + ": the prepared site names " + ql_base::debug_quote::quoted(id) +
         " but the group does not hold it";
}

// A leaf that is empty becomes nullopt, so it enters the group hash as absent.
std::optional<std::string> hex(const Leaf& leaf) {
  if (!leaf) return std::nullopt;
  return geo_hash::hex_lower(*leaf);
}

// Places in a tile's list (members or context) ordered by the ids they name, stably.
std::vector<std::size_t> places_by_id(const std::vector<std::size_t>& list, const std::vector<std::string>& ids) {
  // Returns positions within `list`, not the indices it holds. The stable sort keeps list order
  // among equal ids.
  std::vector<std::size_t> places(list.size());
  for (std::size_t p = 0; p < places.size(); ++p) places[p] = p;
  std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
    return json_js::cmp_js_keys(ids[list[a]], ids[list[b]]) < 0;
  });
  return places;
}

// The flattened vertices and triangles of a mesh value, or nothing when it does not read.
std::optional<std::pair<std::vector<double>, std::vector<std::uint32_t>>> read_flat(const Value& mesh) {
  // Positions and triangles are flattened in their read order; a value that mesh::read refuses
  // gives nullopt.
  auto read = mesh::read(mesh);
  if (!read) return std::nullopt;
  std::pair<std::vector<double>, std::vector<std::uint32_t>> flat;
  flat.first.reserve(read->positions.size() * 3);
  for (const auto& p : read->positions) flat.first.insert(flat.first.end(), p.begin(), p.end());
  flat.second.reserve(read->triangles.size() * 3);
  for (const auto& t : read->triangles) flat.second.insert(flat.second.end(), t.begin(), t.end());
  return flat;
}

// A written tile: each slot's end counted from the tile's first byte, and each slot's hash.
struct TileSlots {
  // Ends are relative to the tile's first byte, so a tile's slots keep the same numbers wherever
  // its bytes end up.
  std::array<std::uint64_t, 5> ends{};
  std::array<std::string, 5> hashes;
};

// Writes one tile at the end of `out` (its own buffer, or the buffer of a run of tiles); every
// slot appends and records its end and hash.
class TileWriter {
 public:
  // base_ is the buffer's length at construction. run() must follow with no other appends in
  // between, or the recorded ends would shift.
  TileWriter(const SiteAssignment& a, const SiteLayers& l, const Documents& d, std::size_t t, const Selection* sel,
             std::string& out)
      : a_(a), l_(l), docs_(d), t_(t), frame_(a.frames[t]), sel_(sel), out_(out), base_(out.size()) {}

  // An upper bound of the tile's text (see size_bound below).
  std::size_t bound() const { return size_bound(); }

  // Every slot records an end, even when it writes nothing. With no geometry texts, ends[0] is 0
  // and hashes[0] is empty.
  std::expected<TileSlots, std::string> run() {
    // Capacity already reserved for a run of tiles is kept (reserve never shrinks).
    out_.reserve(base_ + size_bound());
    if (auto e = slot_geometries(); !e) return std::unexpected(std::move(e.error()));
    end_slot(kGeometries);
    if (auto e = sel_ ? slot_context_selected() : slot_context(); !e) return std::unexpected(std::move(e.error()));
    end_slot(kContext);
    if (auto e = slot_ground(); !e) return std::unexpected(std::move(e.error()));
    end_slot(kGround);
    slot_entries(l_.vegetation_entries, false);
    end_slot(kVegetation);
    slot_entries(l_.ground_material_entries, true);
    end_slot(kMaterials);
    return std::move(slots_);
  }

 private:
  using Status = std::expected<void, std::string>;

  // hash_ is reset so that a slot which sets no hash does not inherit the previous slot's hash.
  void end_slot(std::size_t s) {
    slots_.ends[s] = out_.size() - base_;
    slots_.hashes[s] = hash_ ? std::move(*hash_) : std::string();
    hash_.reset();
  }

  // Each object slot starts with no separator and an empty leaf list.
  void open() {
    out_.push_back('{');
    first_ = true;
    leaves_.clear();
  }
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  // The group hash covers the leaves in write order, which is the order of ids.
  void close() {
    out_.push_back('}');
    hash_ = mesh_text::mesh_group_hash(std::move(leaves_));
    leaves_ = {};
  }

  // Slots 0 and 1 (meshes, not pass-through entries) and the layer slots, so the tile's buffer is
  // allocated once in the common case.
  std::size_t size_bound() const {
    std::size_t n = 16;
    const auto meshes = [&](const std::optional<MeshGroup>& texts, const PackedGroup& g,
                            const std::vector<std::size_t>& list) {
      if (!texts) return;
      for (std::size_t i : list)
        if (i < texts->meshes.size())
          n += mesh_text::mesh_size_bound(g.ids[i], texts->meshes[i].member_texts,
                                          static_cast<std::size_t>(g.offsets[i + 1] - g.offsets[i]));
    };
    // Each listed mesh adds its mesh_text bound, computed from the id, the member texts and the
    // length of its packed range.
    meshes(l_.geometry_texts, a_.buildings, a_.members[t_]);
    meshes(l_.context_texts, a_.context_geometry, a_.context[t_]);
    // With a selection, member buildings outside it are written again into the context slot, so
    // their bound is counted a second time when there are no context texts.
    if (sel_ && !l_.context_texts) meshes(l_.geometry_texts, a_.buildings, a_.members[t_]);
    for (const auto* layer : {&l_.vegetation_entries, &l_.ground_material_entries})
      if (*layer && t_ < (*layer)->size())
        for (const auto& e : (**layer)[t_].entries) n += ql_base::json::escaped_size(e.entry_key) + 2 + e.canonical.size();
    return n;
  }

  // Returned when an index from the assignment falls outside the prepared layer it names.
  static Status mismatch() { return std::unexpected(std::string("the site's prepared layers do not match its tiles")); }

  // A member building written as in "geometries": exact re-anchoring, its mesh text, its cell.
  Status building(std::size_t place) {
    // i indexes the packed building group; `place` is the position in the tile's member list and
    // selects the memo cell for the leaf.
    const std::size_t i = a_.members[t_][place];
    const MeshGroup& texts = *l_.geometry_texts;
    if (i >= texts.meshes.size()) return mismatch();
    // coords_ is reused for every mesh of the tile, so its capacity carries over from one mesh to
    // the next.
    layers::reanchor_building(layers::packed_range(a_.buildings, i), frame_, coords_);
    mesh_text::write_mesh(out_, a_.buildings.ids[i], texts.meshes[i].member_texts, coords_);
    leaves_.push_back(hex(layers::cached_leaf(l_.leaf_memo.geometry_cell(t_, place), coords_, texts.meshes[i].indices)));
    return {};
  }

  // A context entry: passed through from the document when its range is empty, else
  // re-anchored by multiply-and-add with its mesh text and cell.
  Status context_entry(std::size_t place) {
    const std::size_t k = a_.context[t_][place];
    const std::string& id = a_.context_geometry.ids[k];
    // A context item with no packed coordinates is copied from its source document instead of
    // being re-anchored.
    if (a_.context_geometry.offsets[k] == a_.context_geometry.offsets[k + 1]) {
      const id_map::IdMap* doc = docs_[kContext];
      const Value* value = doc ? doc->find(id) : nullptr;
      // An id the assignment lists but the document lacks fails the tile, naming the group and the
      // id.
      if (!value) return std::unexpected(missing_entry("context-geometry", id));
      ql_base::json::push_string(out_, id);
      out_.push_back(':');
      json_js::write_canonical(out_, *value);
      // A nullopt leaf keeps the leaves aligned one-to-one with the written entries.
      leaves_.push_back(std::nullopt);
      return {};
    }
    const MeshGroup& texts = *l_.context_texts;
    if (k >= texts.meshes.size()) return mismatch();
    layers::reanchor_context(layers::packed_range(a_.context_geometry, k), frame_, coords_);
    mesh_text::write_mesh(out_, id, texts.meshes[k].member_texts, coords_);
    leaves_.push_back(hex(layers::cached_leaf(l_.leaf_memo.context_cell(t_, place), coords_, texts.meshes[k].indices)));
    return {};
  }

  Status slot_geometries() {
    // Without geometry texts, the slot writes nothing at all, not even "{}".
    if (!l_.geometry_texts) return {};
    open();
    for (std::size_t place : places_by_id(a_.members[t_], a_.buildings.ids)) {
      // Under a selection, only active ids stay in this slot; slot_context_selected writes the
      // others.
      if (sel_ && !sel_->contains(std::string_view(a_.buildings.ids[a_.members[t_][place]]))) continue;
      separate();
      if (auto e = building(place); !e) return e;
    }
    close();
    return {};
  }

  Status slot_context() {
    // Without context texts, the slot writes nothing at all.
    if (!l_.context_texts) return {};
    open();
    for (std::size_t place : places_by_id(a_.context[t_], a_.context_geometry.ids)) {
      separate();
      if (auto e = context_entry(place); !e) return e;
    }
    close();
    return {};
  }

  // A facade job: the context entries and the tile's buildings outside the selection, one
  // candidate per id (a building replaces a context entry of the same id), in id order.
  Status slot_context_selected() {
    // `place` indexes the members list when `building` is set, and the context list otherwise.
    struct Candidate {
      std::string_view id;
      bool building;
      std::size_t place;
    };
    std::vector<Candidate> candidates;
    std::unordered_map<std::string_view, std::size_t> by_id;
    const auto collect = [&](Candidate c) {
      // A repeated id keeps the position of its first sighting but takes the latest candidate.
      // Buildings are collected after context, so a building replaces a context entry with the
      // same id.
      auto [it, fresh] = by_id.try_emplace(c.id, candidates.size());
      if (fresh)
        candidates.push_back(c);
      else
        candidates[it->second] = c;
    };
    if (l_.context_texts)
      for (std::size_t p = 0; p < a_.context[t_].size(); ++p)
        collect({a_.context_geometry.ids[a_.context[t_][p]], false, p});
    for (std::size_t p = 0; p < a_.members[t_].size(); ++p) {
      std::string_view id = a_.buildings.ids[a_.members[t_][p]];
      if (!sel_->contains(id)) collect({id, true, p});
    }
    // The slot stays empty only when there is nothing to write and no context texts; with context
    // texts it writes "{}".
    if (candidates.empty() && !l_.context_texts) return {};
    // The sort is not stable, but the ids are unique after deduplication, so the order is fully
    // determined.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& x, const Candidate& y) { return json_js::cmp_js_keys(x.id, y.id) < 0; });
    open();
    for (const Candidate& c : candidates) {
      separate();
      if (c.building) {
        // A building outside the selection still needs its geometry texts; without them the whole
        // tile fails.
        if (!l_.geometry_texts) return std::unexpected(std::string("facade buildings are absent"));
        if (auto e = building(c.place); !e) return e;
      } else if (auto e = context_entry(c.place); !e) {
        return e;
      }
    }
    close();
    return {};
  }

  Status slot_ground() {
    // Without terrain, the ground slot writes nothing.
    if (!l_.terrain) return {};
    const auto& tiles = l_.terrain->sliced.tiles;
    // Both the sliced meshes and the leaf memo cells must cover this tile, and the two must match
    // in count.
    if (t_ >= tiles.size() || t_ >= l_.terrain->leaf_cells.size()) return mismatch();
    const auto& meshes = tiles[t_];
    auto& cells = l_.terrain->leaf_cells[t_];
    if (cells.size() != meshes.size()) return mismatch();
    std::vector<std::size_t> order(meshes.size());
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return json_js::cmp_js_keys(meshes[x].key, meshes[y].key) < 0;
    });
    open();
    for (std::size_t p : order) {
      const terrain::TileMesh& m = meshes[p];
      separate();
      // A verbatim mesh is written canonically. Its leaf is read from the value only when the cell
      // is not yet filled.
      if (m.verbatim) {
        ql_base::json::push_string(out_, m.key);
        out_.push_back(':');
        json_js::write_canonical(out_, *m.verbatim);
        // A value that does not read as a mesh gives a nullopt leaf.
        leaves_.push_back(hex(cells[p].get_or_init([&]() -> Leaf {
          auto flat = read_flat(*m.verbatim);
          if (!flat) return std::nullopt;
          return layers::leaf_digest(flat->first, std::optional<std::vector<std::uint32_t>>(std::move(flat->second)));
        })));
        continue;
      }
      // The written members are the siblings without "coordinates" and "indices", plus "indices"
      // rebuilt below. All of them are then sorted by key.
      std::vector<MemberText> members;
      members.reserve(m.siblings.size() + 1);
      const Value* sibling_indices = nullptr;
      for (const Member& s : m.siblings) {
        if (s.key == "indices") sibling_indices = &s.value;
        if (s.key == "coordinates" || s.key == "indices") continue;
        std::string text;
        json_js::write_canonical(text, s.value);
        members.emplace_back(s.key, std::move(text));
      }
      std::string indices_text;
      // Indices come from m.indices when present, else from a sibling "indices" value, else "[]".
      // For example, m.indices {0, 1, 2} is written as "[0,1,2]".
      if (!m.indices.empty()) {
        indices_text.push_back('[');
        for (std::size_t j = 0; j < m.indices.size(); ++j) {
          if (j) indices_text.push_back(',');
          ql_base::numtext::push_u64(indices_text, m.indices[j]);
        }
        indices_text.push_back(']');
      } else if (sibling_indices) {
        json_js::write_canonical(indices_text, *sibling_indices);
      } else {
        indices_text = "[]";
      }
      members.emplace_back("indices", std::move(indices_text));
      std::stable_sort(members.begin(), members.end(), [](const MemberText& x, const MemberText& y) {
        return json_js::cmp_js_keys(x.first, y.first) < 0;
      });
      // Terrain is re-anchored using only the frame's scale.
      layers::reanchor_terrain(m.coordinates, frame_.scale, coords_);
      mesh_text::write_mesh(out_, m.key, members, coords_);
      // The leaf pairs the re-anchored coords_ with triangles taken from m.indices, else from the
      // siblings read as a mesh, else with no triangles.
      leaves_.push_back(hex(cells[p].get_or_init([&]() -> Leaf {
        if (!m.indices.empty()) return layers::leaf_digest(coords_, m.indices);
        if (sibling_indices) {
          auto flat = read_flat(Value(m.siblings));
          if (!flat) return std::nullopt;
          return layers::leaf_digest(coords_, std::optional<std::vector<std::uint32_t>>(std::move(flat->second)));
        }
        return layers::leaf_digest(coords_, std::vector<std::uint32_t>{});
      })));
    }
    close();
    return {};
  }

  // Vegetation passes hashed = false, so its slot never gets a hash. The materials slot takes the
  // tile's layer hash only when both the entries and the hash are non-empty.
  void slot_entries(const std::optional<std::vector<layers::text::TileEntries>>& layer, bool hashed) {
    if (!layer || t_ >= layer->size()) return;
    const auto& tile = (*layer)[t_];
    layers::text::TileEntries::write(tile.entries, out_);
    if (hashed && !tile.entries.empty() && !tile.layer_hash.empty()) hash_ = tile.layer_hash;
  }

  const SiteAssignment& a_;
  const SiteLayers& l_;
  const Documents& docs_;
  const std::size_t t_;
  const site_assign_grid::TileFrame& frame_;
  const Selection* sel_;
  std::string& out_;
  const std::size_t base_;
  TileSlots slots_;
  // Set by close or slot_entries, and consumed by end_slot.
  std::optional<std::string> hash_;
  std::vector<std::optional<std::string>> leaves_;
  std::vector<double> coords_;
  // True until the current object receives its first member; separate() writes a comma only after
  // that.
  bool first_ = true;
};

}  // namespace

// Writes tiles [start, end), so start 3 and end 5 writes tiles 3 and 4. A failed tile becomes its
// own result and does not end the range.
std::expected<std::vector<TileResult>, std::string> arena_range_selected(const SiteAssignment& assignment,
                                                                         std::size_t layer_tile_count,
                                                                         const SiteLayers& layers,
                                                                         const Documents& documents,
                                                                         std::uint64_t start, std::uint64_t end,
                                                                         const Selection* selection) {
  const std::size_t count = assignment.tile_count();
  // The range is refused before any tile is written.
  if (layer_tile_count != count || start > end || end > count)
    return std::unexpected(range_message(start, end, count));
  const std::size_t n = static_cast<std::size_t>(end - start);
  // Results land by index, so completion order does not affect output order.
  std::vector<std::optional<TileResult>> slots(n);
  ql_base::parallel::for_each_index(n, [&](std::size_t k) {
    std::string bytes;
    auto written = TileWriter(assignment, layers, documents, static_cast<std::size_t>(start) + k, selection, bytes).run();
    if (!written)
      slots[k].emplace(std::unexpected(std::move(written.error())));
    else
      slots[k].emplace(TileBodies{std::move(bytes), written->ends, std::move(written->hashes)});
  });
  std::vector<TileResult> out;
  out.reserve(n);
  // Each index in [0, n) was filled by the loop above.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Writes tiles [start, end) into one arena. The result has a leading 0 offset, then five absolute
// slot ends per tile, and five hashes per tile.
std::expected<ArenaParts, std::string> arena_range_joined(const SiteAssignment& assignment,
                                                          std::size_t layer_tile_count, const SiteLayers& layers,
                                                          const Documents& documents, std::uint64_t start,
                                                          std::uint64_t end) {
  const std::size_t count = assignment.tile_count();
  if (layer_tile_count != count || start > end || end > count)
    return std::unexpected(range_message(start, end, count));
  const std::size_t n = static_cast<std::size_t>(end - start);
  const auto first = static_cast<std::size_t>(start);

  // Contiguous runs of tiles, a few per thread that can take part (so a busy thread holds up
  // little): each run is written into one buffer reserved once from its tiles' bounds, so no
  // tile has a buffer of its own, and with a single thread the one run's buffer is the arena
  // itself (nothing is copied).
  const std::size_t threads = ql_base::parallel::serial_active() ? 1 : ql_base::parallel::concurrency();
  // Runs number at least 1 (even for n = 0) and at most one per tile. For example, 100 tiles on 2
  // threads give 8 runs, and 10 tiles on 8 threads give 10.
  const std::size_t runs = std::max<std::size_t>(1, std::min(n, threads == 1 ? 1 : 4 * threads));
  struct Run {
    std::string bytes;
    std::vector<std::uint64_t> tile_starts;  // one per tile written (failed or not)
    std::vector<TileSlots> written;          // the tiles written whole, in order
    std::optional<std::string> failure;      // the failure of the tile after them, which ends the run
  };
  std::vector<Run> parts(runs);
  // Splits tiles evenly. For n = 10 and 4 runs: [0,2), [2,5), [5,7), [7,10).
  const auto run_of = [&](std::size_t r) { return std::pair{n * r / runs, n * (r + 1) / runs}; };
  const auto write_run = [&](std::size_t r) {
    const auto [lo, hi] = run_of(r);
    Run& run = parts[r];
    // Throwaway writers only compute bounds and append nothing, so the buffer can be reserved
    // once.
    std::size_t bound = 0;
    for (std::size_t k = lo; k < hi; ++k)
      bound += TileWriter(assignment, layers, documents, first + k, nullptr, run.bytes).bound();
    run.bytes.reserve(bound);
    run.written.reserve(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      // A start is recorded before each write, so a failed tile also has one.
      run.tile_starts.push_back(run.bytes.size());
      auto w = TileWriter(assignment, layers, documents, first + k, nullptr, run.bytes).run();
      if (!w) {
        run.failure = std::move(w.error());
        return;  // the first failure of the run is the only one its tiles can report
      }
      run.written.push_back(std::move(*w));
    }
  };
  if (runs == 1)
    write_run(0);
  else
    ql_base::parallel::for_each_index(runs, write_run);

  // In tile order, the checks of ArenaParts::join: the first failed tile, and every offset
  // within 4 GiB, before the arena is allocated.
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t total = 0;
  for (const Run& run : parts) {
    for (std::size_t i = 0; i < run.written.size(); ++i) {
      for (std::uint64_t e : run.written[i].ends)
        if (e > kMaxOffset || total + e > kMaxOffset) return std::unexpected(std::string("the site arena exceeds 4 GiB"));
      // A tile's size runs to the next tile's start, or to the end of the run's bytes for the last
      // tile.
      const std::uint64_t next = i + 1 < run.tile_starts.size() ? run.tile_starts[i + 1] : run.bytes.size();
      const std::uint64_t size = next - run.tile_starts[i];
      if (size > kMaxOffset || total + size > kMaxOffset)
        return std::unexpected(std::string("the site arena exceeds 4 GiB"));
      total += size;
    }
    // Checked after the run's whole tiles, so an oversize arena in earlier tiles is reported
    // before a later tile's failure.
    if (run.failure) return std::unexpected(std::move(*run.failure));
  }

  ArenaParts out;
  out.arena_offsets.reserve(5 * n + 1);
  out.hashes.reserve(5 * n);
  out.arena_offsets.push_back(0);
  std::vector<std::size_t> bases;
  bases.reserve(runs);
  std::uint64_t base = 0;
  for (Run& run : parts) {
    // A run's base is the total byte count of the runs before it. No run here holds a partial
    // tile, since any failure returned above.
    bases.push_back(static_cast<std::size_t>(base));
    for (std::size_t i = 0; i < run.written.size(); ++i) {
      for (std::uint64_t e : run.written[i].ends)
        out.arena_offsets.push_back(static_cast<std::uint32_t>(base + run.tile_starts[i] + e));
      for (std::string& h : run.written[i].hashes) out.hashes.push_back(std::move(h));
    }
    base += run.bytes.size();
  }
  // A single run's buffer becomes the arena as it stands, with nothing copied.
  if (runs == 1) {
    out.bytes = std::move(parts[0].bytes);
    return out;
  }
  // The runs copied to their places side by side, each freed as soon as it is copied.
  out.bytes.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* buffer, std::size_t) {
    ql_base::parallel::for_each_index(runs, [&](std::size_t r) {
      std::string& bytes = parts[r].bytes;
      if (!bytes.empty()) std::memcpy(buffer + bases[r], bytes.data(), bytes.size());
      // Swapping with an empty string releases the run's memory as soon as it has been copied.
      std::string().swap(bytes);
    });
    return static_cast<std::size_t>(total);
  });
  return out;
}

// Writes one tile with the active ids as the selection, then joins that single result into arena
// form.
std::expected<ArenaParts, std::string> facade_body(const SiteAssignment& assignment, std::size_t layer_tile_count,
                                                   const SiteLayers& layers, const Documents& documents,
                                                   std::uint64_t tile, std::span<const std::string> active_ids) {
  Selection selection(active_ids.begin(), active_ids.end());
  // Refused because tile + 1 would wrap to 0.
  if (tile == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("facade tile index exceeds its range"));
  auto results = arena_range_selected(assignment, layer_tile_count, layers, documents, tile, tile + 1, &selection);
  if (!results) return std::unexpected(std::move(results.error()));
  return ArenaParts::join(std::move(*results));
}

}  // namespace ql_geo::tiling::site_assign::arena
