/*
 * Resolves floor selectors (storey indices and floor barrier ids) into floors, reads each distinct
 * floor's meshes, lays out its sensor grid and counts sensors per selector. BarrierMap indexes the
 * barriers. cluster_storeys groups floor slabs into storeys by the top elevation of each slab, and
 * runs only when an index selector needs it. prepare_floors resolves the selectors, prepares each
 * distinct floor once and keeps the result in FloorWork::State. floor_counts then checks
 * raw_points against the request budget before walk fills one row per selector; walk consumes the
 * state, so it must come last and runs once.
 */
#include "ql_simprep/interior_parts/storeys.hpp"

#include <cmath>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/interior_parts/grid.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"
#include "ql_simprep/interior_parts/stable_sort.hpp"

namespace ql_simprep::interior_parts {
namespace {

namespace json = ql_base::json;

// Only presence is tested: a coordinates key (text or binary form) and an indices key must both be
// there, whatever they hold.
bool holds_mesh_keys(const json::Value& object) {
  return (object.find("coordinates") != nullptr || object.find("coordinates_bin") != nullptr) &&
         (object.find("indices") != nullptr || object.find("indices_bin") != nullptr);
}

// The mesh keys count either on the barrier object itself or one level down in geometry.payload; a
// non-object barrier never carries a mesh.
bool mesh_carrying(const json::Value& v) {
  if (!v.is_object()) return false;
  if (holds_mesh_keys(v)) return true;
  const json::Value* g = v.find("geometry");
  if (g == nullptr || !g->is_object()) return false;
  const json::Value* p = g->find("payload");
  return p != nullptr && p->is_object() && holds_mesh_keys(*p);
}

// Only a string category equal to "floor" qualifies; a missing or non-string category does not.
bool is_floor_barrier(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* c = v.find("category");
  return c != nullptr && c->is_string() && c->as_string() == "floor";
}

// One floor slab: its highest placed z and its triangle area. The id views a key of the barrier
// map, so a Fragment must not outlive that map.
struct Fragment {
  std::string_view id;
  double top;
  double area;
};

}  // namespace
}  // namespace ql_simprep::interior_parts

namespace ql_simprep::interior_parts::storeys {

namespace json = ql_base::json;

// entries_ hold pointers into `barriers` in document order, so the map is valid only while that
// Object lives; index_ maps each key to its position in entries_.
BarrierMap BarrierMap::of(const json::Object& barriers, bool mesh_carrying_only) {
  BarrierMap m;
  m.entries_.reserve(barriers.size());
  for (const auto& member : barriers)
    if (!mesh_carrying_only || mesh_carrying(member.value)) m.entries_.push_back(&member);
  m.index_.reserve(m.entries_.size());
  // The reader keeps one member per key, so each id is indexed once.
  for (std::size_t i = 0; i < m.entries_.size(); ++i) m.index_.emplace(m.entries_[i]->key, i);
  return m;
}

// Unknown ids give nullptr, and so do ids filtered out by mesh_carrying_only.
const json::Value* BarrierMap::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries_[it->second]->value;
}

// Index 3 gives "3"; an id "a1" gives "'a1'". None and Invalid selectors keep an empty id and
// would give "''".
std::string Selector::label() const {
  if (kind == Kind::Index) {
    std::string s;
    ql_base::numtext::push_i64(s, index);
    return s;
  }
  return "'" + id + "'";
}

// Floors without a geometry object, payload object or coordinates key are skipped silently but
// still set any_floor, which tells "no floor barriers" apart from "no valid floor geometries".
std::expected<Storeys, PartsError> cluster_storeys(const BarrierMap& barriers) {
  bool any_floor = false;
  std::vector<Fragment> fragments;
  for (const json::Member* member : barriers.entries()) {
    const json::Value& v = member->value;
    if (!is_floor_barrier(v)) continue;
    any_floor = true;
    const json::Value* geometry = v.find("geometry");
    if (geometry == nullptr || !geometry->is_object()) continue;
    const json::Value* payload = geometry->find("payload");
    if (payload == nullptr || !payload->is_object()) continue;
    if (payload->find("coordinates") == nullptr && payload->find("coordinates_bin") == nullptr) continue;
    const std::string label = "floor " + member->key;
    // A malformed coordinate payload fails the whole clustering, with "floor <key>" as the error's
    // label.
    auto vertices = mesh::payload_coords(*payload, label);
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    if (vertices->empty()) continue;
    mesh::place(*vertices, *geometry);
    // Starts at minus infinity; NaN z values never pass the comparison, so a slab whose z values
    // are all NaN keeps top at minus infinity.
    double top = -std::numeric_limits<double>::infinity();
    for (const auto& p : *vertices)
      if (p[2] > top) top = p[2];
    // Area stays 0 when the payload has no indices. Each triangle adds half its cross-product
    // length: (0,0,0),(2,0,0),(0,2,0) gives n=(0,0,4) and area 2.
    double area = 0.0;
    if (payload->find("indices") != nullptr || payload->find("indices_bin") != nullptr) {
      auto faces = mesh::payload_faces(*payload, vertices->size(), label);
      if (!faces) return std::unexpected(std::move(faces.error()));
      for (const auto& t : *faces) {
        const auto& a = (*vertices)[t[0]];
        const auto& b = (*vertices)[t[1]];
        const auto& c = (*vertices)[t[2]];
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        area = area + 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      }
    }
    fragments.push_back({member->key, top, area});
  }
  if (!any_floor) return std::unexpected(PartsError("No floor barriers found in the model", "floor"));
  if (fragments.empty()) return std::unexpected(PartsError("No valid floor geometries found", "floor"));

  // Stable, so slabs with equal tops keep document order; the merge sort stays in bounds even when
  // NaN tops make the order inconsistent.
  detail::stable_merge_sort(fragments, [](const Fragment& a, const Fragment& b) { return a.top < b.top; });

  // Groups split where a top rises more than 1 m above the one before it.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  // The gap is measured between neighbours, so tops 0.0, 0.9 and 1.8 stay one group while 0.0,
  // 0.3, 3.0, 3.2 split into [0,2) and [2,4). A NaN difference never exceeds 1.0, so it never
  // splits.
  std::size_t start = 0;
  for (std::size_t i = 1; i <= fragments.size(); ++i)
    if (i == fragments.size() || fragments[i].top - fragments[i - 1].top > 1.0) {
      groups.emplace_back(start, i);
      start = i;
    }

  std::vector<std::vector<std::string_view>> members(groups.size());
  std::vector<double> areas(groups.size(), 0.0);
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto [lo, hi] = groups[g];
    // The reference is the top of the group's largest-area slab; strict > keeps the first on ties,
    // NaN areas are passed over, and if every area is NaN the reference stays 0.0.
    double reference = 0.0;
    bool chosen = false;
    double best = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (std::isnan(fragments[i].area)) continue;
      if (!chosen || fragments[i].area > best) {
        chosen = true;
        best = fragments[i].area;
        reference = fragments[i].top;
      }
    }
    // Only slabs within 0.5 of the reference join the storey: tops 0.0 and 0.9 with the larger
    // slab at 0.0 leave 0.9 out. The storey area is the sum over the members kept.
    double area = 0.0;
    for (std::size_t i = lo; i < hi; ++i)
      if (std::fabs(fragments[i].top - reference) <= 0.5) {
        members[g].push_back(fragments[i].id);
        area = area + fragments[i].area;
      }
    areas[g] = area;
    if (area > largest) largest = area;
  }
  // Groups under 20% of the largest group's area are dropped: areas 100, 15 and 30 give threshold
  // 20 and drop the 15. With no indices anywhere all areas are 0, the threshold is 0 and every
  // group stays.
  const double threshold = 0.2 * largest;
  Storeys storeys;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (areas[g] >= threshold) storeys.push_back(std::move(members[g]));
  return storeys;
}

}  // namespace ql_simprep::interior_parts::storeys

namespace ql_simprep::interior_parts::counts {

namespace json = ql_base::json;
using storeys::Selector;

namespace {

// A resolved floor: a storey of the clustering or one floor barrier.
struct FloorRef {
  // Storey refs carry the storey index and an empty id; barrier refs carry the id and index 0. Two
  // selectors naming the same storey, or the same barrier id, therefore compare equal.
  bool storey;
  std::size_t index;  // storey index, or the barrier's position in the map
  std::string_view id;
  bool operator==(const FloorRef&) const = default;
};

// Mixes all three fields that operator== compares, so equal refs always hash equal; the index is
// multiplied by a fixed constant to spread its bits.
struct FloorRefHash {
  std::size_t operator()(const FloorRef& f) const noexcept {
    return std::hash<std::string_view>{}(f.id) ^ (f.index * 0x9e3779b97f4a7c15ull) ^ (f.storey ? 1 : 0);
  }
};

// Per distinct floor: the sensor count, and the hex digest when digests are on.
struct Tally {
  std::uint64_t sensors = 0;
  std::optional<std::string> sha;
};

// Only "floor" and "geometry" errors gain the prefix: index 5 out of range reads "floor 5: floor
// index 5 out of range...". "request" errors pass unchanged, so an empty label is never shown.
PartsError decorate(const Selector& s, PartsError e) {
  const std::string_view ctx = e.context_word();
  if (ctx != "floor" && ctx != "geometry") return e;
  std::string m = "floor " + s.label() + ": ";
  m += e.text;
  e.text = std::move(m);
  return e;
}

}  // namespace

// One distinct floor: its meshes and the layout of its grid (none without meshes).
struct PreparedFloor {
  std::vector<mesh::WorldMesh> meshes;
  // Absent when the floor has no meshes; walk then counts 0 sensors for it.
  std::optional<grid::Layout> layout;
};

// rows and floor_of_row run parallel in selector order; several rows may share one entry of
// floors.
struct FloorWork::State {
  std::vector<PreparedFloor> floors;
  std::vector<FloorCount> rows;          // without their counts yet
  std::vector<std::size_t> floor_of_row;  // index into `floors`
  bool parallel = false;
  bool digest = false;
};

// Three phases: resolve every selector, recording rather than returning errors; prepare each
// distinct floor; then build rows in selector order, where the first recorded or preparation error
// wins.
std::expected<FloorWork, PartsError> prepare_floors(const storeys::BarrierMap& barriers,
                                                    std::span<const json::Value> selectors,
                                                    const GridSettings& settings,
                                                    std::optional<std::string_view> building) {
  // Selection: each selector resolved in order; equal floors are gridded once.
  struct Chosen {
    Selector selector;
    std::optional<PartsError> error;
    std::size_t floor = 0;  // index into `floors`
  };
  std::vector<Chosen> chosen(selectors.size());
  std::vector<FloorRef> floors;
  std::unordered_map<FloorRef, std::size_t, FloorRefHash> floor_index;
  // Empty until the first index selector; the cached result, error included, serves every later
  // index selector.
  std::optional<std::expected<storeys::Storeys, PartsError>> clustered;
  // U64 values above this cannot be held as an int64 index and become Invalid.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  for (std::size_t k = 0; k < selectors.size(); ++k) {
    const json::Value& v = selectors[k];
    Chosen& c = chosen[k];
    // Only records the error, so the loop still resolves every selector.
    auto fail = [&](std::string m, const char* ctx) { c.error = PartsError(std::move(m), ctx); };
    std::optional<FloorRef> ref;
    switch (v.kind()) {
      case json::Kind::Null:
        c.selector.kind = Selector::Kind::None;
        fail("floor None: Either floor_index or floor_uuid must be provided", "request");
        break;
      case json::Kind::Bool:
        c.selector.kind = Selector::Kind::Index;
        // true selects storey 1 and false storey 0.
        c.selector.index = v.as_bool() ? 1 : 0;
        break;
      case json::Kind::I64:
        c.selector.kind = Selector::Kind::Index;
        c.selector.index = v.as_i64();
        break;
      // A U64 within int64 range becomes an index; every F64, even an integral 2.0, is refused as
      // a non-integer.
      case json::Kind::U64:
      case json::Kind::F64:
        if (v.kind() == json::Kind::U64 && v.as_u64() <= kMax) {
          c.selector.kind = Selector::Kind::Index;
          c.selector.index = static_cast<std::int64_t>(v.as_u64());
        } else {
          c.selector.kind = Selector::Kind::Invalid;
          fail("non-integer floor index " + json::to_plain(v), "request");
        }
        break;
      // The id must name a barrier of the map and that barrier must be a floor. A map built with
      // mesh_carrying_only reports a floor with no mesh payload as not found.
      case json::Kind::String: {
        c.selector.kind = Selector::Kind::Uuid;
        c.selector.id = v.as_string();
        const json::Value* barrier = barriers.find(v.as_string());
        if (barrier == nullptr) {
          fail("Floor UUID '" + v.as_string() + "' not found in barriers", "floor");
        } else if (!is_floor_barrier(*barrier)) {
          const json::Value* cat = barrier->is_object() ? barrier->find("category") : nullptr;
          fail("Barrier " + v.as_string() + " is not a floor (category: " +
                   (cat != nullptr && cat->is_string() ? cat->as_string() : std::string("None")) + ")",
               "floor");
        } else {
          ref = FloorRef{false, 0, v.as_string()};
        }
        break;
      }
      case json::Kind::Array:
      case json::Kind::Object:
        c.selector.kind = Selector::Kind::Invalid;
        fail("unsupported floor selector " + json::to_plain(v), "request");
        break;
    }
    // With 3 storeys, index 3 fails as "floor index 3 out of range: building has 3 storey(s)
    // (0..2)".
    if (c.selector.kind == Selector::Kind::Index && !c.error) {
      if (!clustered) clustered.emplace(storeys::cluster_storeys(barriers));
      if (!*clustered) {
        c.error = clustered->error();
      } else {
        const auto n = static_cast<std::int64_t>((*clustered)->size());
        const std::int64_t i = c.selector.index;
        if (i < 0 || i >= n) {
          std::string m = "floor index ";
          ql_base::numtext::push_i64(m, i);
          m += " out of range: building has ";
          ql_base::numtext::push_i64(m, n);
          m += " storey(s) (0..";
          ql_base::numtext::push_i64(m, n - 1);
          m += ")";
          fail(std::move(m), "floor");
        } else {
          ref = FloorRef{true, static_cast<std::size_t>(i), {}};
        }
      }
    }
    // emplace returns the existing slot for an equal ref, so index 2 selected twice prepares one
    // floor. A barrier id and the storey containing it stay distinct refs.
    if (ref) {
      auto [it, fresh] = floor_index.emplace(*ref, floors.size());
      if (fresh) floors.push_back(*ref);
      c.floor = it->second;
    }
  }

  // Each distinct floor read and laid out once, on the pool from two selectors on.
  auto state = std::make_unique<FloorWork::State>();
  // Keyed to the selector count, not the distinct floors, so two selectors of one floor still take
  // the pool.
  state->parallel = selectors.size() >= 2;
  state->floors.resize(floors.size());
  // Storey refs exist only after a successful clustering, so *clustered is valid here, and each id
  // came from the map, so find never returns null. Each call writes only its own floors[f],
  // keeping pool tasks apart.
  auto prepare = [&](std::size_t f) -> std::optional<PartsError> {
    const FloorRef& ref = floors[f];
    std::vector<std::string_view> ids;
    if (ref.storey)
      ids = (**clustered)[ref.index];
    else
      ids.push_back(ref.id);
    PreparedFloor& floor = state->floors[f];
    for (std::string_view id : ids) {
      auto m = mesh::entity_world_arrays(*barriers.find(id), settings.global_transform);
      if (!m) return std::move(m.error());
      if (*m) floor.meshes.push_back(std::move(**m));
    }
    // A floor with no meshes is not an error; it gets no layout.
    if (floor.meshes.empty()) return std::nullopt;
    auto layout = grid::layout(settings, floor.meshes);
    if (!layout) return std::move(layout.error());
    floor.layout = *layout;
    return std::nullopt;
  };
  std::vector<std::optional<PartsError>> failed(floors.size());
  if (state->parallel)
    ql_base::parallel::for_each_index(floors.size(), [&](std::size_t f) { failed[f] = prepare(f); });
  else
    for (std::size_t f = 0; f < floors.size(); ++f) failed[f] = prepare(f);

  state->rows.reserve(selectors.size());
  state->floor_of_row.reserve(selectors.size());
  // The first selector in order that holds an error ends the call, even when later floors prepared
  // without fault.
  for (std::size_t k = 0; k < selectors.size(); ++k) {
    const Chosen& c = chosen[k];
    if (c.error) return std::unexpected(decorate(c.selector, *c.error));
    if (failed[c.floor]) return std::unexpected(decorate(c.selector, *failed[c.floor]));
    FloorCount row;
    if (c.selector.kind == Selector::Kind::Index)
      ql_base::numtext::push_i64(row.key, c.selector.index);
    else
      row.key = c.selector.id;
    row.selector = selectors[k];
    if (building) row.building = std::string(*building);
    state->rows.push_back(std::move(row));
    state->floor_of_row.push_back(c.floor);
  }
  state->digest = settings.digest;
  FloorWork work;
  work.state_ = std::move(state);
  return work;
}

FloorWork::FloorWork() = default;
FloorWork::~FloorWork() = default;
FloorWork::FloorWork(FloorWork&&) noexcept = default;
FloorWork& FloorWork::operator=(FloorWork&&) noexcept = default;

// Floors without a layout add nothing, and after walk has reset state_ the result is 0.
std::uint64_t FloorWork::raw_points() const noexcept {
  std::uint64_t n = 0;
  if (state_)
    for (const PreparedFloor& f : state_->floors)
      if (f.layout) n += f.layout->raw();
  return n;
}

// Each floor buckets its meshes at the layout's height and visits the kept sensor runs, counting
// them directly or feeding the digest, whose count then replaces the tally.
std::vector<FloorCount> FloorWork::walk() {
  if (!state_) return {};
  State& s = *state_;
  std::vector<Tally> tallies(s.floors.size());
  auto grid_floor = [&](std::size_t f) {
    PreparedFloor& floor = s.floors[f];
    Tally& t = tallies[f];
    SensorDigest digest;
    if (floor.layout) {
      const auto buckets = grid::Buckets::build(floor.meshes, floor.layout->z);
      grid::for_each_kept(*floor.layout, buckets, [&](std::span<const Sensor> run) {
        if (s.digest)
          digest.add(run);
        else
          t.sensors += run.size();
      });
    }
    // Swapping with an empty vector releases the meshes' storage, not just their elements.
    std::vector<mesh::WorldMesh>().swap(floor.meshes);
    if (s.digest) {
      t.sensors = digest.count();
      t.sha = digest.finish_hex();
    }
  };
  if (s.parallel)
    ql_base::parallel::for_each_index(s.floors.size(), grid_floor);
  else
    for (std::size_t f = 0; f < s.floors.size(); ++f) grid_floor(f);
  // Rows are moved out and state_ is reset below, so a second walk returns an empty list.
  std::vector<FloorCount> rows = std::move(s.rows);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Tally& t = tallies[s.floor_of_row[k]];
    rows[k].sensors = t.sensors;
    rows[k].sensors_sha256 = t.sha;
  }
  state_.reset();
  return rows;
}

// 1200000000 points give "the request needs 1200000000 floor grid points, more than 1000000000".
PartsError too_many_grid_points(std::uint64_t points) {
  std::string m = "the request needs ";
  ql_base::numtext::push_u64(m, points);
  m += " floor grid points, more than ";
  ql_base::numtext::push_u64(m, kRequestGridPoints);
  return PartsError(std::move(m), "request");
}

std::expected<std::vector<FloorCount>, PartsError> floor_counts(const storeys::BarrierMap& barriers,
                                                                std::span<const json::Value> selectors,
                                                                const GridSettings& settings,
                                                                std::optional<std::string_view> building) {
  auto work = prepare_floors(barriers, selectors, settings, building);
  if (!work) return std::unexpected(std::move(work.error()));
  // Checked before any walk; exactly kRequestGridPoints is still allowed.
  if (const std::uint64_t n = work->raw_points(); n > kRequestGridPoints)
    return std::unexpected(too_many_grid_points(n));
  return work->walk();
}

}  // namespace ql_simprep::interior_parts::counts
