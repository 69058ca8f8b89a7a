/*
 * Joins the decoded results of several jobs into one `SurfaceJoin`. `join_surface_entries` moves
 * the entries into canonical order, parses each job's root and extra fields (on the pool for two
 * or more jobs), then a head pass checks surfgrid versions and id uniqueness, merges aggregates,
 * legends and sensor counts, and anchors origins. Triangles are rebuilt from the ordered captures
 * while roots and decodes are still whole; the union pass then appends each job's columns,
 * shifting cell offsets and extra-field indexes by the surfaces and cells of earlier jobs.
 * `decode_job_archives` is the separate step that inflates and decodes archives, also on the pool.
 */
#include "ql_simprep/surface_join/surface_join.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"
#include "ql_simprep/surface_join_order/surface_join_order.hpp"
#include "ql_simprep/surface_join_union/head.hpp"

namespace ql_simprep::surface_join {
namespace {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
using ql_geo::area_surface_merge::check_surfgrid_version;
using ql_geo::area_surface_merge::merge_aggregates;

// Ceiling for totals that end up in 32-bit offsets and indexes.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

// The inflate is told what content the limits need; an inflate failure is wrapped as an archive
// error.
JobDecode decode_one(std::string_view archive, const sa::SurfaceDecodeLimits& limits) {
  const ql_geo::result_archive::ContentNeed need = sa::content_need(limits);
  auto entry = ql_geo::result_archive::inflate_archive(archive, &need);
  if (!entry) return std::unexpected(sa::SurfaceArchiveError::archive(std::move(entry.error())));
  return sa::decode_surface_content(*entry, limits);  // the entry is freed on return
}

// One object, or the reader's text for anything else (a value of another kind included).
std::expected<json::Value, std::string> parse_as(std::string_view text, json::Next kind, std::string_view expected) {
  // Peeking the first token refuses a value of the wrong kind with a typed message before the text
  // is fully parsed a second time.
  json::PullReader probe(text);
  auto next = probe.peek();
  if (!next) return std::unexpected(next.error().message());
  if (*next != kind) return std::unexpected(probe.invalid_type(expected).message());
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

// Only the first "synth-params" member counts; a missing member, a missing version, or one that is
// not an unsigned integer within 32 bits all read as none.
std::optional<std::uint32_t> version_of(const json::Object& root) {
  for (const auto& m : root) {
    if (m.key != "synth-params") continue;
    const json::Value* v = m.value.find("surfgrid-version");
    if (v && v->kind() == json::Kind::U64 && v->as_u64() <= kU32) return static_cast<std::uint32_t>(v->as_u64());
    return std::nullopt;
  }
  return std::nullopt;
}

// Linear scan returning the first member with the key, or null.
const json::Value* member(const json::Object& o, std::string_view key) {
  for (const auto& m : o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The keys held by the standard columns; `extra_fields` drops them from each surface's fields.
bool standard_field(std::string_view key) {
  static constexpr std::string_view kStandard[] = {"origin", "u-axis", "v-axis", "grid-size", "nu",
                                                   "nv",     "area",   "mean",   "peak",      "cell-area"};
  for (auto k : kStandard)
    if (k == key) return true;
  return false;
}

// Runs f(g) for every job; two or more jobs on the pool, each result at its own index; the
// first failure in canonical order wins.
template <class R, class F>
std::expected<std::vector<R>, SurfaceAreaMergeError> per_job(std::size_t n, F&& f) {
  // Each job writes only its own slot, so workers on the pool never share one; all jobs run before
  // any result is checked.
  std::vector<std::optional<std::expected<R, SurfaceAreaMergeError>>> slots(n);
  if (n >= 2) {
    ql_base::parallel::for_each_index(n, [&](std::size_t g) { slots[g].emplace(f(g)); });
  } else {
    for (std::size_t g = 0; g < n; ++g) slots[g].emplace(f(g));
  }
  std::vector<R> out;
  out.reserve(n);
  // Slots are read in index order, so the lowest failing index decides the error even when later
  // jobs also failed.
  for (auto& s : slots) {
    if (!*s) return std::unexpected(std::move(s->error()));
    out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace

std::vector<JobDecode> decode_job_archives(std::span<const std::string_view> archives,
                                           const sa::SurfaceDecodeLimits& limits) {
  // Unlike `per_job`, a failure does not stop the collection: every archive keeps its own outcome
  // at its own index.
  std::vector<std::optional<JobDecode>> slots(archives.size());
  if (archives.size() >= 2) {
    ql_base::parallel::for_each_index(archives.size(), [&](std::size_t i) { slots[i].emplace(decode_one(archives[i], limits)); });
  } else {
    for (std::size_t i = 0; i < archives.size(); ++i) slots[i].emplace(decode_one(archives[i], limits));
  }
  std::vector<JobDecode> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

std::expected<json::Object, SurfaceAreaMergeError> root_of(const JoinEntry& entry) {
  // The root must be a JSON object; the failure is tagged with the entry's id.
  auto root = parse_as(entry.decode.root_json, json::Next::Object, "a map");
  if (!root) return std::unexpected(SurfaceAreaMergeError::surface(entry.entry_id, std::move(root.error())));
  return std::move(root->as_object());
}

std::expected<std::vector<std::pair<std::uint32_t, json::Object>>, SurfaceAreaMergeError> extra_fields(
    const JoinEntry& entry) {
  std::vector<std::pair<std::uint32_t, json::Object>> out;
  const auto& flags = entry.decode.extra;
  bool any = false;
  // With no flagged surface the fields JSON is never parsed and the result is empty.
  for (const auto f : flags) any = any || f != 0;
  if (!any) return out;
  auto fail = [&](std::string text) { return std::unexpected(SurfaceAreaMergeError::surface(entry.entry_id, std::move(text))); };
  auto fields = parse_as(entry.decode.fields_json(), json::Next::Array, "a sequence");
  if (!fields) return fail(std::move(fields.error()));
  auto& pairs = fields->as_array();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // Only flag 1 is read, so other nonzero flags are skipped; pair i must be a two-element array
    // whose second element is an object, and its first element is not checked.
    if (flags[i] != 1) continue;
    if (i >= pairs.size() || !pairs[i].is_array() || pairs[i].as_array().size() != 2 || !pairs[i].as_array()[1].is_object())
      return fail("invalid type: expected a list of [id, fields] pairs, one per surface");
    json::Object kept;
    // The parsed members are moved out, keeping only non-standard keys in their document order.
    for (auto& m : pairs[i].as_array()[1].as_object())
      if (!standard_field(m.key)) kept.push_back(std::move(m));
    out.emplace_back(static_cast<std::uint32_t>(i), std::move(kept));
  }
  return out;
}

std::expected<SurfaceJoin, SurfaceAreaMergeError> join_surface_entries(std::vector<JoinEntry>&& input,
                                                                       const JoinCaptures& captures,
                                                                       const surface_join_tris::Positions& positions,
                                                                       bool emit_cell_tris) {
  // An empty input is refused as no results.
  if (input.empty()) return std::unexpected(SurfaceAreaMergeError::no_results());
  const std::size_t n = input.size();
  std::vector<std::size_t> order;
  {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (const auto& e : input) ids.push_back(e.entry_id);
    // `canonical_order` gives argument indexes; the entries are moved out in that order and the
    // emptied input is cleared.
    order = surface_join_order::canonical_order(ids);
  }
  std::vector<JoinEntry> entries;
  entries.reserve(n);
  for (const std::size_t index : order) entries.push_back(std::move(input[index]));
  input.clear();

  auto roots = per_job<json::Object>(n, [&](std::size_t g) { return root_of(entries[g]); });
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto extras = per_job<std::vector<std::pair<std::uint32_t, json::Object>>>(n, [&](std::size_t g) { return extra_fields(entries[g]); });
  if (!extras) return std::unexpected(std::move(extras.error()));

  // `S` is the total surface count and `C` the total cell count, summed in 64 bits so the 32-bit
  // checks below cannot be defeated by wrapping.
  std::uint64_t S = 0, C = 0;
  for (const auto& e : entries) {
    S += e.decode.ids.size();
    C += e.decode.values.size();
  }
  if (S > kU32) return std::unexpected(SurfaceAreaMergeError::surface("<merge>", "the merged result exceeds 2^32 surfaces"));
  if (C > kU32) return std::unexpected(SurfaceAreaMergeError::surface("<merge>", "the merged result exceeds 2^32 cells"));

  surface_join_union::Head head;
  head.ids.reserve(S);
  head.origins.reserve(3 * S);
  for (std::size_t g = 0; g < n; ++g) {
    const JoinEntry& e = entries[g];
    json::Object& root = (*roots)[g];
    // Each job's version is checked against the version the head has gathered so far.
    if (auto v = check_surfgrid_version(head.version, version_of(root), e.entry_id); !v) return std::unexpected(v.error());
    for (const auto& id : e.decode.ids) {
      // The id set spans all jobs; a repeat is refused naming the job where it appeared second.
      if (!head.ids.insert(id).second) return std::unexpected(SurfaceAreaMergeError::duplicate_surface_id(id, e.entry_id));
      head.id_bytes += id.size();
    }
    // Only the first "aggregates" member is taken; it is moved out and erased, then the loop
    // breaks at once because the erase invalidates `it`.
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (it->key != "aggregates") continue;
      json::Value aggregates = std::move(it->value);
      root.erase(it);
      if (!aggregates.is_object()) return std::unexpected(SurfaceAreaMergeError::shape_mismatch(e.entry_id));
      if (auto m = merge_aggregates(head.aggregates, std::move(aggregates.as_object()), e.entry_id); !m)
        return std::unexpected(m.error());
      break;
    }
    // Legends are the min and max over the jobs that give a number; jobs without one are skipped,
    // and if none has one the result falls back to 0.0.
    if (const auto* v = member(root, "min-legend"); v && v->is_number())
      head.min_legend = head.min_legend ? std::fmin(*head.min_legend, v->to_double()) : v->to_double();
    if (const auto* v = member(root, "max-legend"); v && v->is_number())
      head.max_legend = head.max_legend ? std::fmax(*head.max_legend, v->to_double()) : v->to_double();
    if (const auto* v = member(root, "sensor-count"); v && v->kind() == json::Kind::U64) {
      // The sensor count saturates rather than wraps: with room 5 and a count of 9, only 5 is
      // added.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - head.sensor_count;
      head.sensor_count += std::min(room, v->as_u64());
    }
    for (const auto& o : e.decode.origins) {
      // Only x and y are shifted by the job's anchor; z is kept as decoded.
      const double x = o[0] + e.anchor[0], y = o[1] + e.anchor[1];
      if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(SurfaceAreaMergeError::non_numeric_coordinate());
      head.origins.insert(head.origins.end(), {x, y, o[2]});
    }
  }
  // Checked once all ids are counted, because id offsets are stored as 32-bit values.
  if (head.id_bytes > kU32) return std::unexpected(SurfaceAreaMergeError::surface("<merge>", "the merged result exceeds 2^32 id bytes"));
  // Zero surfaces are still accepted when some job brought aggregates.
  if (S == 0 && head.aggregates.empty()) return std::unexpected(SurfaceAreaMergeError::no_results());

  SurfaceJoin out;
  out.job_order = std::move(order);
  surface_join_order::OrderedCaptures ordered(captures, out.job_order);
  // Triangles need the roots and whole decodes, so they are rebuilt before the roots are cleared
  // and the decodes are moved into columns.
  auto rebuilt = surface_join_tris::triangles(entries, *roots, ordered, positions, out.fallbacks, emit_cell_tris);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  roots->clear();
  head.ids.clear();

  // A cell-area column is assembled only when some surface in some job has `kStateArray`.
  bool any_cell_area = false;
  for (const auto& e : entries)
    for (const auto s : e.decode.cell_area_state) any_cell_area = any_cell_area || s == sa::kStateArray;

  out.ids.reserve(head.id_bytes);
  out.id_offsets.reserve(S + 1);
  out.id_offsets.push_back(0);
  out.u_axis.reserve(3 * S);
  out.v_axis.reserve(3 * S);
  for (auto* col : {&out.grid_size, &out.area, &out.mean, &out.peak}) col->reserve(S);
  out.nu.reserve(S);
  out.nv.reserve(S);
  out.cell_offsets.reserve(S + 1);
  out.cell_offsets.push_back(0);
  // One job's cell areas are taken over whole; several are appended into one column.
  if (any_cell_area && n > 1) out.cell_area.reserve(C);
  out.cell_area_state.reserve(S);
  std::vector<ql_geo::surface_values::ValueColumn> columns;
  columns.reserve(n);
  // `surface_base` shifts extra-field indexes and `cell_base` shifts cell offsets by the totals of
  // earlier jobs.
  std::uint64_t surface_base = 0, cell_base = 0;
  for (std::size_t g = 0; g < n; ++g) {
    sa::SurfaceJobDecode decode = std::move(entries[g].decode);
    for (const auto& id : decode.ids) {
      out.ids += id;
      out.id_offsets.push_back(static_cast<std::uint32_t>(out.ids.size()));
    }
    for (const auto& grid : decode.grids) {
      out.u_axis.insert(out.u_axis.end(), grid.u_axis.begin(), grid.u_axis.end());
      out.v_axis.insert(out.v_axis.end(), grid.v_axis.begin(), grid.v_axis.end());
      out.grid_size.push_back(grid.grid_size);
      out.nu.push_back(grid.nu);
      out.nv.push_back(grid.nv);
      out.area.push_back(grid.area);
      out.mean.push_back(grid.mean);
      out.peak.push_back(grid.peak);
    }
    // Each job's first offset is skipped and the rest are shifted: offsets {0,4,10} for a first
    // job of 10 cells and {0,6} for a second give {0,4,10,16}.
    for (std::size_t k = 1; k < decode.value_offsets.size(); ++k)
      out.cell_offsets.push_back(static_cast<std::uint32_t>(decode.value_offsets[k] + cell_base));
    const std::size_t cells = decode.values.size();
    // A single job's cell areas are moved over whole; with several they are appended in job order.
    if (any_cell_area && n == 1) out.cell_area = std::move(decode.cell_area);
    else if (any_cell_area) out.cell_area.insert(out.cell_area.end(), decode.cell_area.begin(), decode.cell_area.end());
    out.cell_area_state.insert(out.cell_area_state.end(), decode.cell_area_state.begin(), decode.cell_area_state.end());
    for (auto& [i, object] : (*extras)[g]) out.extra.emplace_back(static_cast<std::uint32_t>(i + surface_base), std::move(object));
    surface_base += decode.ids.size();
    cell_base += cells;
    columns.push_back(std::move(decode.values));
  }  // each decode is freed as its columns are appended
  entries.clear();
  // The per-job value columns are joined into one in canonical order.
  out.values = ql_geo::surface_values::ValueColumn::concat(std::move(columns));
  // Jobs are released by their argument index, in canonical order, only on this successful path.
  for (std::size_t g = 0; g < n; ++g) captures.release(out.job_order[g]);

  out.origin = std::move(head.origins);
  out.aggregates = std::move(head.aggregates);
  out.min_legend = head.min_legend.value_or(0.0);
  out.max_legend = head.max_legend.value_or(0.0);
  out.sensor_count = head.sensor_count;
  out.triangles = std::move(rebuilt->triangles);
  out.outline = std::move(rebuilt->outline);
  out.outline_offsets = std::move(rebuilt->outline_offsets);
  out.position_owners = std::move(rebuilt->keep);
  return out;
}

}  // namespace ql_simprep::surface_join
