/*
 * Rebuilds a join's cell-triangle and outline columns from the server's own triangles or from
 * fresh syntheses. triangles works in three passes. The first takes server triangles and groups
 * the jobs that want a rebuild by their echoed synthesis parameters. The second synthesises each
 * distinct capture once per group, or reuses a cached one, fits the members on the pool with
 * fit_one and applies the outcomes one by one through apply. The third works out each job's
 * running offsets and writes every share into columns sized once. Refused jobs become JoinFallback
 * entries and get flat offsets; keep holds the owners of every span passed to positions.
 */
#include "ql_simprep/surface_join_tris/surface_join_tris.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_join_fit/surface_join_fit.hpp"

namespace ql_simprep::surface_join_tris {
namespace {

namespace json = ql_base::json;
namespace sc = ql_simprep::surface_capture;
using surface_join::CaptureKey;
using surface_join_table::Fitted;

// Running counts are stored as uint32 offsets, so any total above this bound is refused.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kNoCellTris = "This layout has no cell triangles. Build it with emit_cell_tris=True.";

// An absent mesh_cleaning is read as "auto", so both compare, hash and key alike.
std::string_view cleaning_of(const SurfaceSynthParams& p) {
  return p.mesh_cleaning ? std::string_view(*p.mesh_cleaning) : std::string_view("auto");
}

// Writes the raw bit pattern, so the key tells 0.0 from -0.0 and 1.0 appears as 3ff0000000000000.
// Sixteen hex digits always fit the buffer.
void append_hex(std::string& out, double x) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::bit_cast<std::uint64_t>(x), 16);
  out.append(buf, r.ptr);
}

// A uint64 has at most 20 decimal digits.
void append_u64(std::string& out, std::uint64_t x) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

// A linear scan that returns the first member with this key.
const json::Value* member(const json::Object& o, std::string_view key) {
  for (const auto& m : o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Groups are found through a hash of the compared fields, so a run of many jobs never rescans
// every group per job. Zero is hashed as +0.0 to agree with equality; a NaN never matches, so an
// echo holding one always starts its own group.
double canonical_zero(double x) noexcept { return x == 0.0 ? 0.0 : x; }

struct GroupHash {
  // Hashes exactly the fields same_synthesis compares, with cleaning taken through cleaning_of.
  // Version and partial_cells share one word, the flag in its low bit.
  std::size_t operator()(const SurfaceSynthParams* p) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(p->mode);
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ULL + (h >> 29); };
    mix(std::hash<std::string_view>{}(cleaning_of(*p)));
    mix(std::bit_cast<std::uint64_t>(canonical_zero(p->grid_size)));
    mix(std::bit_cast<std::uint64_t>(canonical_zero(p->offset)));
    mix(std::bit_cast<std::uint64_t>(canonical_zero(p->min_coverage)));
    mix(p->max_sensors);
    mix((std::uint64_t{p->surfgrid_version} << 1) | (p->partial_cells ? 1U : 0U));
    return h;
  }
};

struct GroupEqual {
  bool operator()(const SurfaceSynthParams* a, const SurfaceSynthParams* b) const noexcept {
    // Keys are pointers, but two entries match by value.
    return same_synthesis(*a, *b);
  }
};

// Owns one copy of the parameters; members are kept in the order the first pass met them.
struct ParamGroup {
  SurfaceSynthParams params;
  std::vector<Member> members;
};

struct CaptureKeyHash {
  std::size_t operator()(const CaptureKey& key) const noexcept {
    std::size_t h;  // a digest: any eight of its bytes are uniformly spread
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};

// The server's cell triangles of a job as its slot: counts from the offsets, the mask as drawn.
Fitted server_fitted(const ql_geo::surface_archive::DecodedTriangles& tri, std::size_t surfaces) {
  Fitted f;
  f.cell_counts.resize(tri.mask.size());
  // offsets must hold mask.size()+1 entries. Nine values per triangle, so offsets 0 and 18 give 2
  // triangles.
  for (std::size_t i = 0; i < tri.mask.size(); ++i) f.cell_counts[i] = (tri.offsets[i + 1] - tri.offsets[i]) / 9;
  f.drawn = tri.mask;
  // Zero outline triangles per surface until apply writes in the fitted outline.
  f.outline_counts.assign(surfaces, 0);
  return f;
}

// The synthesis a cache keeps, moved out of `whole`: fitting never reads points, normals or cell
// areas, so they stay behind (a batch writes its next results into them).
sc::CaptureBuffers slimmed(sc::CaptureBuffers& whole) {
  // Only the vectors and optionals named here are taken, and the two flags are copied.
  sc::CaptureBuffers b;
  b.frames = std::move(whole.frames);
  b.entity_hashes = std::move(whole.entity_hashes);
  b.sensor_layout_hash = std::move(whole.sensor_layout_hash);
  b.warnings = std::move(whole.warnings);
  b.cell_tris = std::move(whole.cell_tris);
  b.cell_tris_offsets = std::move(whole.cell_tris_offsets);
  b.culled_below_terrain = whole.culled_below_terrain;
  b.has_terrain = whole.has_terrain;
  return b;
}

}  // namespace

// Joins the fields with '|' in a fixed order and writes each double's bits in hex. emit_cell_tris
// comes last, so syntheses made with and without cell triangles cache apart.
surface_join::SynthKey synth_key(const SurfaceSynthParams& p, bool emit_cell_tris) {
  std::string key;
  key.reserve(p.mode.size() + cleaning_of(p).size() + 96);
  key += p.mode;
  key += '|';
  append_hex(key, p.grid_size);
  key += '|';
  append_hex(key, p.offset);
  key += '|';
  append_u64(key, p.max_sensors);
  key += p.partial_cells ? "|true|" : "|false|";
  append_hex(key, p.min_coverage);
  key += '|';
  key += cleaning_of(p);
  key += '|';
  append_u64(key, p.surfgrid_version);
  key += emit_cell_tris ? "|true" : "|false";
  return key;
}

// Resolves mesh_cleaning through cleaning_of, so the synthesis always gets an explicit value.
CaptureSynthParams capture_params(const SurfaceSynthParams& p, bool emit_cell_tris) {
  CaptureSynthParams c;
  c.mode = p.mode;
  c.mesh_cleaning = cleaning_of(p);
  c.grid_size = p.grid_size;
  c.offset = p.offset;
  c.max_sensors = p.max_sensors;
  c.min_coverage = p.min_coverage;
  c.surfgrid_version = p.surfgrid_version;
  c.partial_cells = p.partial_cells;
  c.emit_cell_tris = emit_cell_tris;
  return c;
}

bool same_synthesis(const SurfaceSynthParams& a, const SurfaceSynthParams& b) noexcept {
  // Doubles compare with ==, so 0.0 equals -0.0 and a NaN never equals itself. canonical_zero and
  // the NaN check in triangles keep the group map consistent with this.
  return a.mode == b.mode && a.grid_size == b.grid_size && a.offset == b.offset && a.max_sensors == b.max_sensors &&
         a.partial_cells == b.partial_cells && a.min_coverage == b.min_coverage &&
         a.surfgrid_version == b.surfgrid_version && cleaning_of(a) == cleaning_of(b);
}

// Checks in this order: a missing synthesis gives synth_error with the cut failure text. A rebuilt
// job that needs cell triangles the synthesis lacks gives no_cell_triangles. Then come frame order
// and outlines. Server jobs, and runs without cell triangles, stop after the outline. Other jobs
// go on to build per-cell counts, a drawn mask and the cells' positions in job surface order.
FitOutcome fit_one(const FitInputs& in, const Member& member, std::uint32_t version,
                   const surface_join::SharedBuffers& synthesis, std::string_view failure) {
  const std::size_t g = member.job;
  FitOutcome out;
  auto fall = [&](std::string reason, std::optional<std::string> detail) {
    out.fallback = JoinFallback{g, std::move(reason), std::move(detail)};
    return out;
  };
  if (!synthesis) return fall("synth_error", surface_join_fit::first_chars(failure));
  const sc::CaptureBuffers& s = *synthesis;
  const auto& job = in.entries[g].decode;
  const bool server = in.server[g] != 0;
  if (!server && in.emit_cell_tris && (!s.cell_tris || !s.cell_tris_offsets))
    return fall("no_cell_triangles", std::string(kNoCellTris));
  auto order = surface_join_fit::order_frames(s, member.hash, version, job);
  if (!order) return fall(std::move(order.error().reason), std::move(order.error().detail));
  auto outline = surface_join_fit::outline_of(s.frames, *order);
  if (!outline) return fall(std::move(outline.error().reason), std::move(outline.error().detail));
  Fitted& f = out.fitted.emplace();
  f.outline_counts = std::move(outline->counts);
  f.outline = std::move(outline->values);
  if (server || !in.emit_cell_tris) return out;
  const auto& tris = *s.cell_tris;
  const auto& offs = *s.cell_tris_offsets;
  // The last value offset is the job's total cell count, or 0 when there are no offsets.
  const std::size_t cells = job.value_offsets.empty() ? 0 : job.value_offsets.back();
  f.cell_counts.reserve(cells);
  f.drawn.reserve(cells);
  // One pass checks every range and learns whether the kept cells' triangles lie back to
  // back: then the positions are one slice of the synthesis, else they are gathered once.
  bool contiguous = true, any = false;
  std::size_t first = 0, last = 0, values = 0;
  for (const auto frame : *order) {
    for (const auto& cell : s.frames[frame].cells) {
      // An empty cell counts zero triangles and is not drawn.
      if (!cell) {
        f.cell_counts.push_back(0);
        f.drawn.push_back(0);
        continue;
      }
      const std::size_t sensor = *cell;
      // The sensor's range must exist, run forward and end inside tris. Otherwise the partly built
      // slot is dropped and the job falls back.
      if (sensor + 1 >= offs.size() || offs[sensor] > offs[sensor + 1] || offs[sensor + 1] > tris.size()) {
        out.fitted.reset();
        return fall("synth_error", std::string("cell triangle offsets out of range"));
      }
      const std::size_t lo = offs[sensor], hi = offs[sensor + 1];
      // Ranges are contiguous when each starts where the last ended. [0,9) then [9,27) gives one
      // span [0,27); [0,9) then [18,27) is gathered.
      if (!any) {
        first = lo;
        any = true;
      } else if (lo != last) {
        contiguous = false;
      }
      last = hi;
      values += hi - lo;
      f.cell_counts.push_back(static_cast<std::uint32_t>((hi - lo) / 9));
      f.drawn.push_back(1);
    }
  }
  // The span points into the shared synthesis, and owner keeps that synthesis alive. With no drawn
  // cell the span is empty.
  if (contiguous) {
    out.owner = synthesis;
    out.positions = std::span<const float>(tris).subspan(first, last - first);
  } else {
    auto gathered = std::make_shared<std::vector<float>>();
    gathered->reserve(values);
    for (const auto frame : *order)
      for (const auto& cell : s.frames[frame].cells)
        if (cell) gathered->insert(gathered->end(), tris.begin() + offs[*cell], tris.begin() + offs[*cell + 1]);
    // The span is taken before the pointer moves, and moving a shared_ptr leaves the vector where
    // it is.
    out.positions = *gathered;
    out.owner = std::move(gathered);
  }
  out.has_positions = true;
  return out;
}

// Runs on the calling thread. A server job keeps its own cell counts and mask and takes only the
// fitted outline. Any other job first has its owner kept and its positions reported, then its slot
// replaced.
void apply(FitState& state, std::size_t g, FitOutcome&& outcome) {
  if (outcome.fallback) {
    state.fallbacks.push_back(std::move(*outcome.fallback));
    return;
  }
  auto& slot = state.slots[g];
  if (state.server[g] != 0) {
    slot->outline_counts = std::move(outcome.fitted->outline_counts);
    slot->outline = std::move(outcome.fitted->outline);
    return;
  }
  if (outcome.has_positions) {
    // A synthesis lending several jobs' slices in a row is kept once.
    if (state.keep.empty() || state.keep.back() != outcome.owner) state.keep.push_back(std::move(outcome.owner));
    state.positions(g, outcome.positions);
  }
  slot = std::move(*outcome.fitted);
}

void fit(FitState& state, const Member& member, std::uint32_t version, const surface_join::SharedBuffers& synthesis,
         std::string_view failure) {
  apply(state, member.job,
        fit_one(FitInputs{state.entries, state.server, state.emit_cell_tris}, member, version, synthesis, failure));
}

std::expected<Rebuild, ql_geo::area_surface_merge::SurfaceAreaMergeError> triangles(
    std::span<const surface_join::JoinEntry> entries, std::span<const json::Object> roots,
    const surface_join::JoinCaptures& captures, const Positions& positions, std::vector<JoinFallback>& fallbacks,
    bool emit_cell_tris) {
  // Returns an empty Rebuild when no job has server triangles to take or asks for a rebuild.
  const std::size_t n = entries.size();
  std::vector<std::optional<Fitted>> slots(n);
  std::vector<std::uint8_t> server(n, 0);
  std::deque<ParamGroup> groups;  // the map points into it: it must not move a group
  // The keys point at params inside groups, and the map hashes and compares them by value.
  std::unordered_map<const SurfaceSynthParams*, std::size_t, GroupHash, GroupEqual> group_of;
  bool engaged = false;
  Keep keep;

  // First pass: server triangles taken, echoes read, jobs grouped by their parameters.
  for (std::size_t g = 0; g < n; ++g) {
    const bool wants = captures.wants(g);
    const auto& decode = entries[g].decode;
    // Server triangles are used whenever cell triangles are asked for. A job that also wants a
    // rebuild is marked already_present but still goes on, so its outline can be fitted.
    if (emit_cell_tris && decode.triangles) {
      engaged = true;
      const auto& tri = *decode.triangles;
      Fitted f = server_fitted(tri, decode.ids.size());
      if (wants) fallbacks.push_back(JoinFallback{g, "already_present", std::nullopt});
      {
        // The doubles are narrowed to floats in a shared vector that keep holds, so the span given
        // to positions outlives this scope.
        auto values = std::make_shared<std::vector<float>>(tri.values.size());
        std::transform(tri.values.begin(), tri.values.end(), values->begin(), [](double v) { return static_cast<float>(v); });
        keep.push_back(values);
        positions(g, *values);
      }
      slots[g] = std::move(f);
      server[g] = 1;
      if (!wants) continue;
    } else if (!wants) {
      continue;
    }
    engaged = true;
    // A supplied job already has its already_present entry, so its later refusals are not
    // recorded.
    const bool supplied = server[g] != 0;
    const json::Value* hash = member(roots[g], "sensor-layout-hash");
    if (!hash || !hash->is_string() || hash->as_string().empty()) {
      if (!supplied) fallbacks.push_back(JoinFallback{g, "no_hash", std::nullopt});
      continue;
    }
    const json::Value* echo = member(roots[g], "synth-params");
    auto params = echo ? ql_schemas::surfaces_hashes::synth_params_from(*echo) : std::nullopt;
    if (!params || (params->mode != "facades" && params->mode != "roofs" && params->mode != "all")) {
      if (!supplied) fallbacks.push_back(JoinFallback{g, "no_echo", std::nullopt});
      continue;
    }
    // A rebuild with cell triangles needs an echo made with partial_cells.
    if (emit_cell_tris && !supplied && !params->partial_cells) {
      fallbacks.push_back(JoinFallback{g, "not_clipped", std::nullopt});
      continue;
    }
    const Member m{g, hash->as_string()};
    // A NaN field could never match under same_synthesis, so such an echo is neither looked up nor
    // added and always gets its own group.
    const bool has_nan = std::isnan(params->grid_size) || std::isnan(params->offset) || std::isnan(params->min_coverage);
    if (!has_nan) {
      if (const auto it = group_of.find(&*params); it != group_of.end()) {
        groups[it->second].members.push_back(m);
        continue;
      }
    }
    groups.push_back(ParamGroup{std::move(*params), {m}});
    // deque::push_back never moves existing elements, so the stored pointers stay valid.
    if (!has_nan) group_of.emplace(&groups.back().params, groups.size() - 1);
  }
  if (!engaged) return Rebuild{};
  // Every pointer in the map becomes useless after grouping.
  group_of.clear();

  // Second pass: each distinct capture synthesised once per group, or found cached. Members are
  // fitted after their group's syntheses, side by side on the pool, and applied in the order
  // they were met, so the synthesis stream is never held up by fitting.
  FitState state{entries, slots, server, emit_cell_tris, positions, fallbacks, keep};
  const FitInputs inputs{entries, server, emit_cell_tris};
  struct Pending {
    Member member;
    std::uint32_t version;
    surface_join::SharedBuffers synthesis;
    std::string failure;
  };
  std::vector<Pending> pending;
  std::vector<FitOutcome> outcomes;
  // Fits every queued member, on the pool when there are two or more, then applies them serially
  // in queue order. Fallbacks, keep and positions calls therefore keep a fixed order.
  const auto fit_pending = [&] {
    outcomes.resize(pending.size());
    auto one = [&](std::size_t i) {
      const Pending& p = pending[i];
      outcomes[i] = fit_one(inputs, p.member, p.version, p.synthesis, p.failure);
    };
    if (pending.size() >= 2) {
      ql_base::parallel::for_each_index(pending.size(), one);
    } else if (!pending.empty()) {
      one(0);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) apply(state, pending[i].member.job, std::move(outcomes[i]));
    pending.clear();
    outcomes.clear();
  };
  // Fetched once for every group; nullopt makes each group run its captures through run_range
  // instead of batch.
  const auto slices = captures.slices();
  for (const ParamGroup& group : groups) {
    const surface_join::SynthKey key = synth_key(group.params, emit_cell_tris);
    const CaptureSynthParams params = capture_params(group.params, emit_cell_tris);
    const std::uint32_t version = group.params.surfgrid_version;
    // The failure text is copied, since the answer it points into does not outlive the callback.
    const auto later = [&](const Member& m, surface_join::SharedBuffers synthesis, std::string_view failure) {
      pending.push_back(Pending{m, version, std::move(synthesis), std::string(failure)});
    };
    // Members that share a capture key wait on one synthesis; only the first member met for a key
    // is picked.
    std::unordered_map<CaptureKey, std::vector<std::size_t>, CaptureKeyHash> waiting;
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < group.members.size(); ++i) {
      const Member& m = group.members[i];
      // A member without a key is always synthesised on its own and never cached.
      if (const auto k = captures.key(m.job)) {
        if (auto b = captures.cached(*k, key)) {
          later(m, std::move(b), {});
          continue;
        }
        auto [it, fresh] = waiting.try_emplace(*k);
        it->second.push_back(i);
        if (fresh) picked.push_back(i);
      } else {
        picked.push_back(i);
      }
    }
    if (!picked.empty()) {
      // i indexes picked. A keyed answer is slimmed, cached and handed to every member waiting on
      // that key, or its error is. A keyless answer goes straight to its one member.
      auto on_synthesis = [&](std::size_t i, sc::CaptureResult& answer) {
        const Member& m = group.members[picked[i]];
        const auto k = captures.key(m.job);
        if (!k) {
          if (!answer) return later(m, nullptr, answer.error());
          return later(m, std::make_shared<const sc::CaptureBuffers>(slimmed(*answer)), {});
        }
        surface_join::SharedBuffers shared;
        if (answer) {
          shared = std::make_shared<const sc::CaptureBuffers>(slimmed(*answer));
          captures.cache(*k, key, shared);
        }
        const auto it = waiting.find(*k);
        if (it == waiting.end()) return;
        const std::vector<std::size_t> members = std::move(it->second);
        waiting.erase(it);
        for (const auto x : members) later(group.members[x], shared, shared ? std::string_view{} : answer.error());
      };
      if (slices) {
        std::vector<std::string_view> documents;
        documents.reserve(picked.size());
        // A job without a slice is passed as an empty view.
        for (const auto i : picked) documents.push_back((*slices)[group.members[i].job].value_or(std::string_view{}));
        sc::batch(documents, params, [&](std::size_t i, sc::CaptureResult& answer) {
          on_synthesis(i, answer);
          return false;
        });
      } else {
        const Group documents(captures, group.members, picked);
        surface_capture_run::run_range(documents, 0, documents.count(), params, false,
                                       [&](std::size_t i, surface_capture_run::Result r) {
                                         sc::CaptureResult answer = sc::buffers_result(std::move(r));
                                         on_synthesis(i, answer);
                                         return false;
                                       });
      }
    }
    // Fits this group's members before the next group's syntheses start.
    fit_pending();
  }
  // Puts fallbacks in job order; entries for one job keep the order they were recorded.
  std::stable_sort(fallbacks.begin(), fallbacks.end(),
                   [](const JoinFallback& a, const JoinFallback& b) { return a.job < b.job; });

  // Assembly: the running counts are found per job first (kept within 32 bits), then every job
  // writes its share of the columns, sized once, at its own place; large runs on the pool.
  struct Share {
    std::uint64_t triangles = 0, outline_triangles = 0;  // this job's totals
    // Offsets into the column vectors where this job's writes begin.
    std::size_t cell = 0, surface = 0, outline_value = 0;  // where its share starts
    std::uint32_t T = 0, O = 0;                              // running counts before it
  };
  std::vector<Share> shares(n);
  const auto each_job = [&](auto&& f) {
    if (n >= 2) ql_base::parallel::for_each_index(n, f);
    else if (n == 1) f(0);
  };
  // Each job writes only its own share, so the pool needs no locking.
  each_job([&](std::size_t g) {
    if (!slots[g]) return;
    for (const auto c : slots[g]->cell_counts) shares[g].triangles += c;
    for (const auto c : slots[g]->outline_counts) shares[g].outline_triangles += c;
  });
  Rebuild out;
  JoinTriangles t;
  t.group_surfaces.reserve(n + 1);
  t.group_triangles.reserve(n + 1);
  t.group_engaged.reserve(n);
  t.anchors.reserve(2 * n);
  t.group_surfaces.push_back(0);
  t.group_triangles.push_back(0);
  // T counts cell triangles, O outline triangles and U surfaces of every job, all in 64 bits so a
  // check can catch a sum past 32 bits.
  std::uint64_t T = 0, O = 0, U = 0;
  std::size_t cells = 0, surfaces = 0, outline_values = 0;
  const auto overflow = [] {
    return std::unexpected(ql_geo::area_surface_merge::SurfaceAreaMergeError::surface(
        "<merge>", "the merged result exceeds 2^32 triangles"));
  };
  for (std::size_t g = 0; g < n; ++g) {
    const auto& decode = entries[g].decode;
    Share& share = shares[g];
    // A job's share starts at the totals of the jobs before it.
    share.cell = cells;
    share.surface = surfaces;
    share.outline_value = outline_values;
    share.T = static_cast<std::uint32_t>(T);
    share.O = static_cast<std::uint32_t>(O);
    const std::size_t surfaces_g = decode.ids.size();
    if (!slots[g]) {
      // A job without a slot still takes up its cells and surfaces, with no triangles.
      if (emit_cell_tris) cells += decode.values.size();
      surfaces += surfaces_g;
      t.group_engaged.push_back(0);
    } else {
      // A running count only grows, so checking it after each job finds what checking it after
      // each cell would.
      T += share.triangles;
      // A fitted job with 5 cell triangles after an unfitted one makes group_triangles {0,0,5}.
      if (T > kU32) return overflow();
      O += share.outline_triangles;
      if (O > kU32) return overflow();
      if (emit_cell_tris) cells += slots[g]->cell_counts.size();
      surfaces += slots[g]->outline_counts.size();
      outline_values += slots[g]->outline.size();
      t.group_engaged.push_back(1);
    }
    // Every job adds its surfaces to U, fitted or not.
    U += surfaces_g;
    if (U > kU32) return overflow();
    t.group_surfaces.push_back(static_cast<std::uint32_t>(U));
    t.group_triangles.push_back(static_cast<std::uint32_t>(T));
    t.anchors.push_back(entries[g].anchor[0]);
    t.anchors.push_back(entries[g].anchor[1]);
  }
  // Written per job on the pool below, so their fresh pages are first touched there too.
  if (emit_cell_tris) {
    // One offset per cell plus the leading zero.
    ql_base::parallel::resize_zeroed(t.cell_offsets, cells + 1);
    ql_base::parallel::resize_zeroed(t.drawn, cells);
  } else {
    // Without cell triangles, cell_offsets is just {0} and drawn stays empty.
    t.cell_offsets.push_back(0);
  }
  ql_base::parallel::resize_zeroed(out.outline_offsets, surfaces + 1);
  ql_base::parallel::resize_zeroed(out.outline, outline_values);
  each_job([&](std::size_t g) {
    const Share& share = shares[g];
    // Writes start one past the share, since entry 0 stays the leading zero.
    std::uint32_t* cell_at = emit_cell_tris ? t.cell_offsets.data() + share.cell + 1 : nullptr;
    std::uint32_t* surface_at = out.outline_offsets.data() + share.surface + 1;
    if (!slots[g]) {
      // Flat offsets: with share.T 5 and three cells the entries are 5, 5, 5.
      if (emit_cell_tris) std::fill_n(cell_at, entries[g].decode.values.size(), share.T);
      std::fill_n(surface_at, entries[g].decode.ids.size(), share.O);
      return;
    }
    Fitted& f = *slots[g];
    if (emit_cell_tris) {
      std::uint32_t running = share.T;
      // Counts {2,0,3} from share.T 5 give offsets 7, 7, 10.
      for (const auto c : f.cell_counts) *cell_at++ = running += c;
      std::copy(f.drawn.begin(), f.drawn.end(), t.drawn.begin() + static_cast<std::ptrdiff_t>(share.cell));
    }
    std::uint32_t running = share.O;
    for (const auto c : f.outline_counts) *surface_at++ = running += c;
    std::copy(f.outline.begin(), f.outline.end(), out.outline.begin() + static_cast<std::ptrdiff_t>(share.outline_value));
    // Frees the slot's vectors as soon as they are copied.
    slots[g].reset();
  });
  // The cell-triangle table is returned only when it was asked for; keep always goes out, so every
  // span passed to positions stays valid while the Rebuild lives.
  if (emit_cell_tris) out.triangles = std::move(t);
  out.keep = std::move(keep);
  return out;
}

}  // namespace ql_simprep::surface_join_tris
