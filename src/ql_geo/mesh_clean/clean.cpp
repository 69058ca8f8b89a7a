#include "ql_geo/mesh_clean/clean.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <type_traits>

#include "ql_geo/mesh_clean/faces/faces.hpp"
#include "ql_geo/mesh_clean/orient/orient.hpp"
#include "ql_geo/mesh_topology/topology.hpp"
#include "ql_geo/mesh_weld/weld.hpp"

namespace ql_geo::mesh_clean {

namespace {

struct FaceSortKey {
  std::uint64_t lo_mid;     // lo * 2^32 + mid
  std::uint64_t hi_parity;  // hi * 2 + parity
  std::uint64_t index;
};

struct PositionRecord {
  std::uint64_t x, y, z, index;
};

// Working storage of one clean. Each pool thread keeps one and reuses it for every mesh it
// cleans, so cleaning many small meshes does not allocate and free the same buffers per mesh.
struct Workspace {
  mesh_weld::WeldScratch weld;
  faces::FaceKeySet keys{0};
  mesh_topology::EdgeAdjacency adjacency;
  mesh_topology::TopologyScratch topology;
  std::vector<PositionRecord> position_records;
  std::vector<std::uint32_t> position_ranks;
  std::vector<FaceSortKey> face_keys;
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint8_t> flips, again;
  orient::OrientScratch orient;
  std::vector<Face> work;
  std::vector<std::array<float, 3>> merged_f32;
  std::vector<std::array<double, 3>> merged_f64;

  template <class T>
  std::vector<std::array<T, 3>>& merged() {
    if constexpr (std::is_same_v<T, float>)
      return merged_f32;
    else
      return merged_f64;
  }

  // Bytes of storage held between calls.
  std::size_t bytes() const noexcept {
    std::size_t n = keys.storage_bytes();
    auto add = [&n](const auto& v) { n += v.capacity() * sizeof(v[0]); };
    add(weld.table), add(weld.remap);
    add(adjacency.edges), add(adjacency.faces);
    auto add_topology = [&](const mesh_topology::TopologyScratch& t) {
      add(t.entries), add(t.sorted), add(t.parent), add(t.group_of_root), add(t.group), add(t.fill);
    };
    add_topology(topology);
    add(position_records), add(position_ranks), add(face_keys), add(ranks), add(flips), add(again);
    add(orient.own), add(orient.own_count), add(orient.visited), add(orient.reversed), add(orient.closed);
    add(orient.shells.faces), add(orient.shells.offsets);
    add_topology(orient.topology);
    add(orient.order), add(orient.shell_of), add(orient.queue), add(orient.dom), add(orient.place), add(orient.area);
    add(work), add(merged_f32), add(merged_f64);
    return n;
  }

  // Storage grown by a large mesh is given back when the call ends rather than kept by every
  // pool thread: a thread keeps at most kKeptBytes between calls.
  static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
  void trim() {
    if (bytes() > kKeptBytes) *this = Workspace{};
  }
};

// Trims the workspace when a clean ends, whichever way it ends.
struct TrimOnExit {
  Workspace& ws;
  ~TrimOnExit() { ws.trim(); }
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

struct FaceOrder {
  bool opposite_pair = false;  // two faces with the same corners, opposite windings
};

// (lo, mid, hi, parity) of each face and the order they give, written as ranks. Parity is 1 when
// the corner after the lo corner in winding order is the mid one.
FaceOrder order_faces(std::span<const Face> faces, std::span<const std::uint32_t> pos_ranks,
                      std::vector<FaceSortKey>& keys, std::vector<std::uint32_t>& ranks) {
  const std::size_t n = faces.size();
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r[3] = {pos_ranks[faces[i][0]], pos_ranks[faces[i][1]], pos_ranks[faces[i][2]]};
    int k = 0;
    if (r[1] < r[k]) k = 1;
    if (r[2] < r[k]) k = 2;
    const std::uint32_t lo = r[k], next = r[(k + 1) % 3], last = r[(k + 2) % 3];
    const std::uint32_t mid = std::min(next, last), hi = std::max(next, last);
    const std::uint64_t parity = next == mid ? 1 : 0;
    keys[i] = {(std::uint64_t{lo} << 32) | mid, (std::uint64_t{hi} << 1) | parity, i};
  }
  std::sort(keys.begin(), keys.end(), [](const FaceSortKey& a, const FaceSortKey& b) {
    if (a.lo_mid != b.lo_mid) return a.lo_mid < b.lo_mid;
    if (a.hi_parity != b.hi_parity) return a.hi_parity < b.hi_parity;
    return a.index < b.index;
  });
  FaceOrder out;
  ranks.resize(n);
  for (std::size_t k = 0; k < n; ++k) ranks[keys[k].index] = static_cast<std::uint32_t>(k);
  // Neighbours in this order with equal (lo, mid, hi) are the same triangle twice.
  for (std::size_t k = 1; k < n && !out.opposite_pair; ++k)
    out.opposite_pair =
        keys[k].lo_mid == keys[k - 1].lo_mid && (keys[k].hi_parity >> 1) == (keys[k - 1].hi_parity >> 1);
  return out;
}

template <class T>
void rank_positions(std::span<const std::array<T, 3>> positions, std::vector<PositionRecord>& recs,
                    std::vector<std::uint32_t>& ranks) {
  using Rec = PositionRecord;
  const std::size_t n = positions.size();
  recs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Adding +0.0 turns -0.0 into +0.0; the order is that of the raw bit patterns, so every
    // negative value sorts after every non-negative one.
    recs[i] = {std::bit_cast<std::uint64_t>(double(positions[i][0]) + 0.0),
               std::bit_cast<std::uint64_t>(double(positions[i][1]) + 0.0),
               std::bit_cast<std::uint64_t>(double(positions[i][2]) + 0.0), i};
  }
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    if (a.z != b.z) return a.z < b.z;
    return a.index < b.index;
  });
  ranks.resize(n);
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && (recs[k].x != recs[k - 1].x || recs[k].y != recs[k - 1].y || recs[k].z != recs[k - 1].z)) ++rank;
    ranks[recs[k].index] = rank;
  }
}

}  // namespace

template <class T>
std::vector<std::uint32_t> position_ranks(std::span<const std::array<T, 3>> positions) {
  std::vector<PositionRecord> recs;
  std::vector<std::uint32_t> ranks;
  rank_positions(positions, recs, ranks);
  return ranks;
}

template std::vector<std::uint32_t> position_ranks<double>(std::span<const std::array<double, 3>>);
template std::vector<std::uint32_t> position_ranks<float>(std::span<const std::array<float, 3>>);

std::vector<std::uint32_t> face_ranks(std::span<const Face> faces, std::span<const std::uint32_t> pos_ranks) {
  std::vector<FaceSortKey> keys;
  std::vector<std::uint32_t> ranks;
  order_faces(faces, pos_ranks, keys, ranks);
  return ranks;
}

namespace {

// The whole clean, in the workspace: on success `ws.work` holds the output faces and, when
// `welded`, `ws.merged<T>()` the output positions.
template <class T>
std::expected<CleanReport, CleanError> clean_core(std::span<const std::array<T, 3>> positions,
                                                  std::span<const Face> input_faces, Workspace& ws, bool& welded) {
  CleanReport report;
  std::vector<Face>& work = ws.work;
  work.assign(input_faces.begin(), input_faces.end());

  auto& merged = ws.merged<T>();
  auto count = mesh_weld::weld_into<T>(positions, work, ws.weld, merged);
  if (!count) return std::unexpected(CleanError(std::move(count.error())));
  welded = *count != positions.size();
  const std::span<const std::array<T, 3>> pos = welded ? std::span<const std::array<T, 3>>(merged) : positions;
  report.vertices_welded = positions.size() - *count;

  if (!work.empty()) {
    faces::FaceFilter<T> filter(pos, work.size(), std::move(ws.keys));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < work.size(); ++i)
      if (faces::drop_degenerate_and_duplicates(filter, work[i])) work[kept++] = work[i];
    work.resize(kept);
    report.degenerate_faces_removed = filter.degenerate;
    report.duplicate_faces_removed = filter.duplicates;
    ws.keys = std::move(filter.keys);
  }
  // Face ranks are u32; the filtered face list can only reach 2^32 with impossible inputs.
  if (work.size() > 0xFFFFFFFFull)
    return std::unexpected(CleanError(InternalFault{"too many faces to rank: " + std::to_string(work.size())}));

  mesh_topology::edge_adjacency_into(work, ws.adjacency, ws.topology);
  rank_positions<T>(pos, ws.position_records, ws.position_ranks);
  const FaceOrder order = order_faces(work, ws.position_ranks, ws.face_keys, ws.ranks);

  auto& flips = ws.flips;
  auto oriented = orient::orient_into<T>(pos, work, ws.adjacency, ws.ranks, false, report, flips, ws.orient);
  if (!oriented) return std::unexpected(CleanError(std::move(oriented.error())));

  // The same triangle twice with opposite windings may have become an exact duplicate once
  // oriented; each round removes at least one face, so the loop ends.
  if (order.opposite_pair) {
    for (;;) {
      const std::uint64_t removed = faces::drop_new_duplicates(work, ws.ranks, flips);
      if (removed == 0) break;
      report.duplicate_faces_removed += removed;
      mesh_topology::edge_adjacency_into(work, ws.adjacency, ws.topology);
      auto again = orient::orient_into<T>(pos, work, ws.adjacency, ws.ranks, false, report, ws.again, ws.orient);
      if (!again) return std::unexpected(CleanError(std::move(again.error())));
      for (std::size_t i = 0; i < flips.size(); ++i) flips[i] ^= ws.again[i];
    }
  }

  report.faces_flipped = static_cast<std::uint64_t>(std::count(flips.begin(), flips.end(), std::uint8_t{1}));
  return report;
}

}  // namespace

template <class T>
std::expected<Cleaned<T>, CleanError> clean_mesh(std::span<const std::array<T, 3>> positions,
                                                 std::span<const Face> input_faces) {
  Workspace& ws = workspace();
  const TrimOnExit trim{ws};
  bool welded = false;
  auto report = clean_core<T>(positions, input_faces, ws, welded);
  if (!report) return std::unexpected(std::move(report.error()));
  Cleaned<T> out;
  out.report = *report;
  out.faces.assign(ws.work.begin(), ws.work.end());
  if (welded) out.positions.emplace(ws.merged<T>().begin(), ws.merged<T>().end());
  return out;
}

namespace detail {

template <class T>
std::expected<CleanedInto, CleanError> clean_into(std::span<const std::array<T, 3>> positions,
                                                  std::span<const Face> faces, std::span<std::array<T, 3>> out_positions,
                                                  std::span<Face> out_faces) {
  Workspace& ws = workspace();
  const TrimOnExit trim{ws};
  bool welded = false;
  auto report = clean_core<T>(positions, faces, ws, welded);
  if (!report) return std::unexpected(std::move(report.error()));
  // Neither list ever grows, so room for the input always suffices; a caller that sized the
  // position room from `kept_positions` gets exactly what it asked for.
  const auto& pos = welded ? std::span<const std::array<T, 3>>(ws.merged<T>()) : positions;
  if (pos.size() > out_positions.size() || ws.work.size() > out_faces.size())
    return std::unexpected(CleanError(InternalFault{"clean output larger than the room given for it"}));
  std::copy(pos.begin(), pos.end(), out_positions.begin());
  std::copy(ws.work.begin(), ws.work.end(), out_faces.begin());
  return CleanedInto{pos.size(), ws.work.size(), *report};
}

template <class T>
std::optional<std::uint64_t> kept_positions(std::span<const std::array<T, 3>> positions, std::span<const Face> faces) {
  Workspace& ws = workspace();
  const TrimOnExit trim{ws};
  ws.work.assign(faces.begin(), faces.end());
  auto count = mesh_weld::weld_into<T>(positions, ws.work, ws.weld, ws.merged<T>());
  if (!count) return std::nullopt;
  return *count;
}

template std::optional<std::uint64_t> kept_positions<double>(std::span<const std::array<double, 3>>,
                                                             std::span<const Face>);
template std::optional<std::uint64_t> kept_positions<float>(std::span<const std::array<float, 3>>,
                                                            std::span<const Face>);

template std::expected<CleanedInto, CleanError> clean_into<double>(std::span<const std::array<double, 3>>,
                                                                   std::span<const Face>,
                                                                   std::span<std::array<double, 3>>, std::span<Face>);
template std::expected<CleanedInto, CleanError> clean_into<float>(std::span<const std::array<float, 3>>,
                                                                  std::span<const Face>,
                                                                  std::span<std::array<float, 3>>, std::span<Face>);

}  // namespace detail

template std::expected<Cleaned<double>, CleanError> clean_mesh<double>(std::span<const std::array<double, 3>>,
                                                                       std::span<const Face>);
template std::expected<Cleaned<float>, CleanError> clean_mesh<float>(std::span<const std::array<float, 3>>,
                                                                     std::span<const Face>);

}  // namespace ql_geo::mesh_clean
