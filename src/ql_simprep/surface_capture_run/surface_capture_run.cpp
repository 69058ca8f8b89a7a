#include "ql_simprep/surface_capture_run/surface_capture_run.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "ql_simprep/conform/conform.hpp"
#include "ql_simprep/surface_capture_run/seat.hpp"

namespace ql_simprep::surface_capture_run {

namespace {

namespace sg = ql_geo::surfgrid;
using surface_capture_read::Capture;
using surface_capture_terrain::GroundData;
using surface_capture_terrain::GroundMeshes;
using ReadItem = sg::prep::ReadItem;

Result fail(std::string text) { return std::unexpected(std::move(text)); }

// Whether a capture asks its group to prepare the seat terrain: only a present alignment that
// is accepted and seats; a refused one is reported by the synthesis itself.
bool asks_seating(const Capture& c) {
  if (!c.terrain_alignment) return false;
  auto seats = alignment_seats(&*c.terrain_alignment);
  return seats && *seats;
}

ReadItem read_one(std::pair<std::string, ql_geo::mesh_wire::WireMesh>& entry) {
  auto mesh = ql_geo::mesh_wire::WireMesh::read(std::move(entry.second));
  if (!mesh) return ReadItem{std::move(entry.first), std::unexpected(std::move(mesh.error()))};
  return ReadItem{std::move(entry.first), std::pair(std::move(mesh->positions), std::move(mesh->triangles))};
}

// Every mesh read, on the pool from two meshes on, in list order.
std::vector<ReadItem> read_targets(ql_geo::mesh_wire::WireMeshes& meshes) {
  std::vector<ReadItem> items;
  if (meshes.size() < 2) {
    for (auto& entry : meshes) items.push_back(read_one(entry));
    return items;
  }
  std::vector<std::optional<ReadItem>> slots(meshes.size());
  ql_base::parallel::for_each_index(meshes.size(), [&](std::size_t i) { slots[i].emplace(read_one(meshes[i])); });
  items.reserve(slots.size());
  for (auto& s : slots) items.push_back(std::move(*s));
  return items;
}

// The solids seated on the terrain as the facade jobs seat them, in id order, each coordinate
// back on the single-precision grid the wire carries.
std::expected<std::vector<ReadItem>, std::string> seat_targets(ql_geo::mesh_wire::WireMeshes& meshes,
                                                               const surface_capture_terrain::TerrainMesh& terrain) {
  std::stable_sort(meshes.begin(), meshes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ReadItem> read = read_targets(meshes);
  std::vector<conform::Mesh> solids;
  solids.reserve(read.size());
  for (auto& item : read) {
    if (!item.mesh) return std::unexpected("geometry " + ql_base::debug_quote::quoted(item.uuid) + ": " + item.mesh.error());
    solids.push_back(conform::Mesh{std::move(item.mesh->first), std::move(item.mesh->second)});
  }
  const conform::ConformOptions options{0.5, 1.0, conform::ConformMode::Auto, conform::EdgeRule::Clamp, true};
  conform::Conformed seated = conform::conform_scene(solids, {}, terrain, options);
  solids.clear();
  std::vector<ReadItem> out;
  out.reserve(read.size());
  for (std::size_t k = 0; k < read.size(); ++k) {
    conform::Mesh& m = seated.solids[k];
    ReadItem item{std::move(read[k].uuid), std::unexpected(std::string())};
    const bool finite = std::all_of(m.positions.begin(), m.positions.end(), [](const auto& p) {
      return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    });
    std::optional<std::uint32_t> bad_index;
    for (const auto& t : m.triangles) {
      for (std::uint32_t v : t)
        if (v >= m.positions.size()) {
          bad_index = v;
          break;
        }
      if (bad_index) break;
    }
    if (!finite) {
      item.mesh = std::unexpected(std::string("non-numeric coordinate"));
    } else if (bad_index) {
      item.mesh = std::unexpected("index " + std::to_string(*bad_index) + " out of range: the mesh has " +
                                  std::to_string(m.positions.size()) + " vertices");
    } else {
      for (auto& p : m.positions)
        for (double& x : p) x = static_cast<double>(static_cast<float>(x));
      item.mesh = std::pair(std::move(m.positions), std::move(m.triangles));
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

namespace {

template <class T>
std::uint64_t written_bytes(const std::vector<T>& v, std::size_t longest) {
  return std::min(v.capacity(), longest) * sizeof(T);
}

template <class T>
std::uint64_t written_bytes(const std::optional<std::vector<T>>& v, std::size_t longest) {
  return v ? written_bytes(*v, longest) : 0;
}

// Room for a quarter more than the longest list so far, when the list has less than an eighth
// more: the results of one call differ in length, and a list grown to each new longest one would
// move to fresh memory (faulted in again) several times per call. Room never written is never
// made resident.
template <class T>
void make_room(std::vector<T>& list, std::size_t longest) {
  if (list.capacity() >= longest + longest / 8) return;
  list.clear();
  list.reserve(longest + longest / 4);
}

template <class T>
void make_room(std::optional<std::vector<T>>& list, std::size_t longest) {
  if (longest == 0) return;
  if (!list) list.emplace();
  make_room(*list, longest);
}

}  // namespace

std::unique_ptr<sg::build::RegionStore> Reuse::take_store() {
  std::lock_guard lock(mu_);
  if (stores_.empty()) return nullptr;
  std::unique_ptr<sg::build::RegionStore> store = std::move(stores_.back());
  stores_.pop_back();
  return store;
}

sg::SynthesizedBuffers Reuse::take_columns() {
  sg::SynthesizedBuffers out;
  Lengths longest;
  {
    std::lock_guard lock(mu_);
    if (!columns_.empty()) {
      // The largest: lists too short for the next result would be allocated again, so the sets
      // in use grow to the largest result once and smaller ones are left to be freed.
      const auto largest = std::max_element(columns_.begin(), columns_.end(),
                                            [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
      std::iter_swap(largest, columns_.end() - 1);
      out = std::move(columns_.back().value);
      held_.fetch_sub(columns_.back().bytes, std::memory_order_acq_rel);
      columns_.pop_back();
    }
    longest = longest_;
  }
  make_room(out.points, longest.points);
  make_room(out.normals, longest.normals);
  make_room(out.cell_area, longest.cell_area);
  make_room(out.cell_tris, longest.cell_tris);
  make_room(out.cell_tris_offsets, longest.cell_tris_offsets);
  return out;
}

void Reuse::keep_columns(sg::SynthesizedBuffers&& lists) {
  std::lock_guard lock(mu_);
  auto longer = [](std::size_t& longest, const auto& list) {
    if constexpr (requires { list.has_value(); }) {
      if (list) longest = std::max(longest, list->size());
    } else {
      longest = std::max(longest, list.size());
    }
  };
  longer(longest_.points, lists.points);
  longer(longest_.normals, lists.normals);
  longer(longest_.cell_area, lists.cell_area);
  longer(longest_.cell_tris, lists.cell_tris);
  longer(longest_.cell_tris_offsets, lists.cell_tris_offsets);
  // Counted as far as it can have been written: no result of the call was longer than the
  // longest, and the room beyond (see make_room) stays unmapped until a result fills it.
  const std::uint64_t bytes =
      written_bytes(lists.points, longest_.points) + written_bytes(lists.normals, longest_.normals) +
      written_bytes(lists.cell_area, longest_.cell_area) + written_bytes(lists.cell_tris, longest_.cell_tris) +
      written_bytes(lists.cell_tris_offsets, longest_.cell_tris_offsets);
  if (bytes == 0) return;
  if (most_idle_columns_ == 0) return;  // freed with `lists`
  if (columns_.size() >= most_idle_columns_) {
    // Full: the smallest set goes (the new one, or one kept before).
    const auto smallest = std::min_element(columns_.begin(), columns_.end(),
                                           [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    if (smallest->bytes >= bytes) return;
    held_.fetch_sub(smallest->bytes, std::memory_order_acq_rel);
    *smallest = {std::move(lists), bytes};
    held_.fetch_add(bytes, std::memory_order_acq_rel);
    return;
  }
  columns_.push_back({std::move(lists), bytes});
  held_.fetch_add(bytes, std::memory_order_acq_rel);
}

void Reuse::give_back(sg::Recycled&& unused) {
  keep_columns(std::move(unused.columns));
  if (!unused.regions) return;
  const std::uint64_t bytes = unused.regions->held_bytes();
  std::lock_guard lock(mu_);
  largest_store_ = std::max(largest_store_, bytes);
  const auto it = std::find_if(counted_.begin(), counted_.end(),
                               [&](const auto& c) { return c.first == unused.regions.get(); });
  if (it == counted_.end()) {
    counted_.emplace_back(unused.regions.get(), bytes);
    held_.fetch_add(bytes, std::memory_order_acq_rel);
    stores_bytes_ += bytes;
  } else {
    held_.fetch_add(bytes, std::memory_order_acq_rel);
    held_.fetch_sub(it->second, std::memory_order_acq_rel);
    stores_bytes_ = stores_bytes_ + bytes - it->second;
    it->second = bytes;
  }
  stores_.push_back(std::move(unused.regions));
}

std::uint64_t Reuse::working_bytes(std::size_t running) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto add = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? kMax : a + b; };
  std::lock_guard lock(mu_);
  const std::size_t missing = running > counted_.size() ? running - counted_.size() : 0;
  std::uint64_t sum = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(missing), largest_store_, &sum)) sum = kMax;
  sum = add(sum, stores_bytes_);
  // The running syntheses take the largest sets; the others wait.
  std::vector<std::uint64_t> sets;
  sets.reserve(columns_.size());
  for (const auto& c : columns_) sets.push_back(c.bytes);
  std::sort(sets.begin(), sets.end(), std::greater<>());
  for (std::size_t k = running; k < sets.size(); ++k) sum = add(sum, sets[k]);
  return sum;
}

void Reuse::give_back(surface_capture::CaptureBuffers&& spent) { keep_columns(std::move(spent).into_synthesized()); }

Result run_one(Capture&& capture, const surface_capture::CaptureDocuments& documents, std::size_t index,
               const GroundData* ground, const GroundMeshes* meshes, const CaptureSynthParams& params, bool legacy,
               Reuse* reuse) {
  if (ground && !ground->valid) return fail(surface_capture_read::document_error(documents.document(index)));
  auto checked = sg::check_params(params.mode, params.max_sensors, params.mesh_cleaning, sg::SURFGRID_VERSION);
  if (!checked) return fail(checked.error().message());
  sg::SynthesisParams sp = *checked;
  sp.grid_size = params.grid_size;
  sp.offset = params.offset;
  sp.min_coverage = params.min_coverage;
  sp.partial_cells = params.partial_cells;
  sp.emit_cell_tris = params.emit_cell_tris;
  sp.surfgrid_version = params.surfgrid_version;

  const surface_capture_terrain::TerrainMesh* culling = nullptr;
  const surface_capture_terrain::TerrainMesh* seating = nullptr;
  if (ground) {
    if (!ground->precise) return fail(ground->precise.error());
    if (meshes->culling) {
      if (!*meshes->culling) return fail(meshes->culling->error());
      culling = &**meshes->culling;
      if (capture.terrain_alignment) {
        auto seats = alignment_seats(&*capture.terrain_alignment);
        if (!seats) return fail(std::move(seats.error()));
        if (*seats) {
          if (!ground->seat) throw std::logic_error("a seating capture asked for the seat terrain");
          if (!*ground->seat) return fail(ground->seat->error());
          if (meshes->seating) seating = &*meshes->seating;
        }
      }
    }
  }

  std::vector<ReadItem> items;
  if (seating) {
    auto seated = seat_targets(capture.geometries, *seating);
    if (!seated) return fail(std::move(seated.error()));
    items = std::move(*seated);
  } else {
    items = read_targets(capture.geometries);
  }
  capture = Capture();

  auto prepared = sg::prep::prepare_read(std::move(items), sp.mesh_cleaning);
  if (!prepared) return fail(prepared.error().message());
  sg::Recycled recycled;
  if (reuse) recycled.regions = reuse->take_store();
  // Whatever the synthesis did not use goes back, also when it failed.
  struct GiveBack {
    Reuse* reuse;
    sg::Recycled& recycled;
    ~GiveBack() {
      if (reuse) reuse->give_back(std::move(recycled));
    }
  } give_back{reuse, recycled};
  auto scene = sg::synthesize_pieces(std::move(*prepared), culling, sp, std::move(recycled.regions));
  if (!scene) return fail(scene.error().message());
  const ql_geo::geo_hash_terrain::MergedTerrain* merged = culling ? &**ground->precise : nullptr;
  if (legacy) {
    Legacy out{sg::into_synthesized(sg::assemble(std::move(*scene)), sp.partial_cells, sp.emit_cell_tris),
               std::nullopt, sp};
    if (merged) out.terrain = *merged;
    return Output(std::in_place_index<1>, std::move(out));
  }
  std::optional<std::string_view> terrain_hash;
  if (culling) {
    if (!ground->terrain_hash) return fail(ground->terrain_hash.error().message());
    if (*ground->terrain_hash) terrain_hash = **ground->terrain_hash;
  }
  // The column lists only now, when they are written: taken at the start, they would sit unused
  // through the walks, and the call would need (and map) a set for every synthesis running.
  if (reuse) recycled.columns = reuse->take_columns();
  auto buffers = sg::pieces_into_buffers(std::move(*scene), sp, terrain_hash, recycled);
  if (!buffers) return fail(buffers.error().message());
  return Output(std::in_place_index<0>,
                surface_capture::CaptureBuffers::from_synthesized(std::move(*buffers), culling != nullptr));
}

void run_range(const surface_capture::CaptureDocuments& documents, std::size_t start, std::size_t end,
               const CaptureSynthParams& params, bool legacy, const OnResult& on_result, Reuse* reuse) {
  using Read = std::expected<Capture, std::string>;
  std::optional<std::pair<std::size_t, Read>> pending;
  std::size_t i = start;
  while (i < end) {
    Read read = pending && pending->first == i ? std::move(pending->second)
                                               : surface_capture_read::read_capture(documents, i);
    pending.reset();
    if (!read) {
      if (on_result(i, fail(std::move(read.error())))) return;
      ++i;
      continue;
    }
    if (!read->ground) {
      if (on_result(i, run_one(std::move(*read), documents, i, nullptr, nullptr, params, legacy, reuse))) return;
      ++i;
      continue;
    }
    // A group: the terrain text is its key; the captures that follow with the same text share
    // its preparation.
    const std::string key = std::move(*read->ground);
    read->ground.reset();
    const bool seat = asks_seating(*read);
    const GroundData ground = surface_capture_terrain::prepare_ground(key, seat);
    const GroundMeshes meshes = surface_capture_terrain::ground_meshes(ground);
    if (on_result(i, run_one(std::move(*read), documents, i, &ground, &meshes, params, legacy, reuse))) return;
    std::size_t j = i + 1;
    for (; j < end; ++j) {
      Read next = surface_capture_read::read_capture(documents, j);
      const bool joins = next && next->ground && next->ground->size() == key.size() && *next->ground == key &&
                         (seat || !asks_seating(*next));
      if (!joins) {
        pending.emplace(j, std::move(next));
        break;
      }
      if (on_result(j, run_one(std::move(*next), documents, j, &ground, &meshes, params, legacy, reuse))) return;
    }
    i = j;
  }
}

}  // namespace ql_simprep::surface_capture_run
