/*
 * Turns one job's flat host buffers and metadata text into a merge entry. Every offset span is
 * checked against its buffer before a surface id, value run or triangle list is read from it. The
 * metadata is read in one pull pass that keeps each building's aggregate value as plain text; only
 * when that pass fails is the whole text parsed as a tree, which either supplies the error message
 * or yields the same parts. The surfaces object of the metadata is then matched to the buffer ids
 * one to one, and each matched record takes that surface's metadata object, its value run and,
 * where present, its cell triangles.
 */
#include "ql_geo/area_surface_batch/area_surface_batch.hpp"

#include <cstring>
#include <unordered_map>

#include "ql_base/json/plain_rewrite.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/utf8.hpp"

namespace ql_geo::area_surface_batch {
namespace {

namespace json = ql_base::json;

std::string bound_text(std::string_view name) { return std::string(name) + " offsets must bound every surface"; }

// Only a numeric member gives a legend; a string, null or absent member leaves it empty rather
// than failing the job.
std::optional<double> legend(const std::optional<json::Value>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_double();
}

// What a job's metadata root gives the merge; a member given twice counts with its last value.
struct RootParts {
  std::optional<json::Value> surfaces, min_legend, max_legend, sensor_count, synth_params;
  bool has_aggregates = false;
  bool aggregates_object = false;
  area_surface_merge::JobAggregates aggregates;
};

// The metadata as one object: integers that fit stay integers, other numbers are doubles.
std::expected<json::Object, SurfaceAreaMergeError> read_root(std::string_view text) {
  // Peeking first makes a root that is not an object fail with the reader's "a map" type message
  // instead of whatever the full parse would report.
  json::PullReader probe(text);
  auto next = probe.peek();
  if (!next) return std::unexpected(misaligned(next.error().message()));
  if (*next != json::Next::Object) return std::unexpected(misaligned(probe.invalid_type("a map").message()));
  auto root = json::parse(text);
  if (!root) return std::unexpected(misaligned(root.error().message()));
  return std::move(root->as_object());
}

// The value of "aggregates" at the reader: each building's value kept as its plain text.
bool read_aggregates(json::PullReader& r, json::PlainCheckedWriter& plain, RootParts& parts) {
  // Each "aggregates" member restarts the job's aggregates, so a repeated member keeps only its
  // last value.
  parts.has_aggregates = true;
  parts.aggregates = {};
  auto next = r.peek();
  if (!next) return false;
  parts.aggregates_object = *next == json::Next::Object;
  // A non-object value is skipped here but recorded through aggregates_object, and
  // entry_from_parts later refuses it.
  if (!parts.aggregates_object) return r.skip_value().has_value();
  auto& job = parts.aggregates;
  if (!r.begin_object()) return false;
  for (;;) {
    auto name = r.next_key();
    if (!name) return false;
    // An empty key means the closing brace of the aggregates object, which ends the whole read
    // successfully.
    if (!*name) return true;
    const std::string group_name(**name);
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind != json::Next::Object) {
      // A group whose value is not an object is still registered, flagged false, so the merge can
      // see it.
      job.start_group(group_name, false);
      if (!r.skip_value()) return false;
      continue;
    }
    auto& group = job.start_group(group_name, true);
    if (!r.begin_object()) return false;
    for (;;) {
      auto id = r.next_key();
      if (!id) return false;
      if (!*id) break;
      // The id's view lasts until the next read: it goes into the text first, the value after it.
      const std::size_t at = job.text.size(), id_size = (**id).size();
      job.text.append(**id);
      auto raw = r.raw_value();
      if (!raw) return false;
      if (!plain.write(job.text, *raw)) return false;
      // job.text now holds the id immediately followed by the value's plain text; the pair's start
      // and the id's length tell add where each part lies.
      job.add(group, at, id_size);
    }
  }
}

// The metadata read in one pass without a tree of the aggregates. Any fault: nullopt, and the
// tree reading gives the text of the fault.
std::optional<RootParts> read_parts(std::string_view text) {
  json::PullReader r(text);
  auto next = r.peek();
  // Any failure returns nullopt without a message; read_metadata then reparses to get one.
  if (!next || *next != json::Next::Object || !r.begin_object()) return std::nullopt;
  RootParts parts;
  json::PlainCheckedWriter plain;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string_view k = **key;
    std::optional<json::Value>* into = nullptr;
    if (k == "aggregates") {
      if (!read_aggregates(r, plain, parts)) return std::nullopt;
      continue;
    }
    if (k == "surfaces") into = &parts.surfaces;
    else if (k == "min-legend") into = &parts.min_legend;
    else if (k == "max-legend") into = &parts.max_legend;
    else if (k == "sensor-count") into = &parts.sensor_count;
    else if (k == "synth-params") into = &parts.synth_params;
    // Members other than the five named ones and "aggregates" are skipped without being built into
    // values.
    if (!into) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    auto v = json::read_value(r);
    if (!v) return std::nullopt;
    *into = std::move(*v);
  }
  // finish rejects trailing text after the root object, so such text falls through to the tree
  // parse for its message.
  if (!r.finish()) return std::nullopt;
  return parts;
}

// The same parts from the tree of the whole metadata.
RootParts parts_of(json::Object&& root) {
  RootParts parts;
  for (auto& m : root) {
    if (m.key == "surfaces") parts.surfaces = std::move(m.value);
    else if (m.key == "min-legend") parts.min_legend = std::move(m.value);
    else if (m.key == "max-legend") parts.max_legend = std::move(m.value);
    else if (m.key == "sensor-count") parts.sensor_count = std::move(m.value);
    else if (m.key == "synth-params") parts.synth_params = std::move(m.value);
    // Only "aggregates" falls through to the building loop; the named members were already moved
    // above.
    if (m.key != "aggregates") continue;
    parts.has_aggregates = true;
    parts.aggregates_object = m.value.is_object();
    if (!parts.aggregates_object) continue;
    auto& job = parts.aggregates;
    for (auto& g : m.value.as_object()) {
      auto& group = job.start_group(g.key, g.value.is_object());
      if (!g.value.is_object()) continue;
      for (auto& b : g.value.as_object()) {
        const std::size_t at = job.text.size();
        job.text += b.key;
        // Writing each building value as plain text gives the same text the pull path produces
        // with its checked writer.
        json::write_plain(job.text, b.value);
        job.add(group, at, b.key.size());
      }
    }
  }
  return parts;
}

// The job-level fields of the metadata, with the job's surfaces.
std::expected<SurfaceAreaEntry, SurfaceAreaMergeError> entry_from_parts(std::string_view entry_id, RootParts&& parts,
                                                                        std::vector<SurfaceGridRecord>&& records,
                                                                        double sw_x, double sw_y) {
  SurfaceAreaEntry entry;
  entry.entry_id = std::string(entry_id);
  if (parts.has_aggregates) {
    if (!parts.aggregates_object) return std::unexpected(misaligned("surface aggregates must be an object"));
    entry.aggregates = std::move(parts.aggregates);
  }
  entry.min_legend = legend(parts.min_legend);
  entry.max_legend = legend(parts.max_legend);
  // A negative, fractional or non-numeric sensor count leaves the entry at its default of 0.
  if (parts.sensor_count && parts.sensor_count->kind() == json::Kind::U64) entry.sensor_count = parts.sensor_count->as_u64();
  if (parts.synth_params) {
    // The version is kept only as a non-negative integer that fits 32 bits; anything else leaves
    // it empty.
    if (const json::Value* v = parts.synth_params->find("surfgrid-version");
        v && v->kind() == json::Kind::U64 && v->as_u64() <= 0xFFFFFFFFu)
      entry.surfgrid_version = static_cast<std::uint32_t>(v->as_u64());
  }
  entry.records = std::move(records);
  entry.sw_x = sw_x;
  entry.sw_y = sw_y;
  return entry;
}

std::expected<RootParts, SurfaceAreaMergeError> read_metadata(std::string_view text) {
  // The fast path decides nothing on failure: the tree parse is both the fallback and the source
  // of the error text.
  if (auto parts = read_parts(text)) return std::move(*parts);
  auto root = read_root(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return parts_of(std::move(*root));
}

}  // namespace

SurfaceAreaMergeError misaligned(std::string message) { return SurfaceAreaMergeError::surface("<job>", std::move(message)); }

std::expected<void, SurfaceAreaMergeError> bounds(std::span<const std::uint32_t> offsets, std::uint64_t count,
                                                  std::uint64_t total, std::string_view name) {
  // The size test comes first, so front and back are never read from a span of the wrong length.
  // Example: count 3, total 9 needs four offsets such as 0, 2, 5, 9; middle offsets are not
  // checked here for order.
  if (offsets.size() != count + 1 || offsets.front() != 0 || offsets.back() != total)
    return std::unexpected(misaligned(bound_text(name)));
  return {};
}

std::expected<std::vector<double>, SurfaceAreaMergeError> f64_run(std::string_view buffer,
                                                                  std::span<const std::uint32_t> offsets,
                                                                  std::size_t index, std::string_view name) {
  const std::uint64_t start = offsets[index], end = offsets[index + 1];
  // Offsets count whole doubles, so end is compared with the number of complete 8-byte values.
  // Example: offsets 0, 3, 5 and index 1 copy two doubles starting at byte 24.
  if (end < start || end > buffer.size() / 8) return std::unexpected(misaligned(bound_text(name)));
  std::vector<double> out(end - start);
  // memcpy copies the bytes as they lie, so the buffer's byte order must match the host's.
  if (!out.empty()) std::memcpy(out.data(), buffer.data() + start * 8, out.size() * 8);
  return out;
}

std::expected<SurfaceAreaEntry, SurfaceAreaMergeError> surface_entry_from_buffers(
    std::string_view entry_id, std::string_view metadata_json, std::string_view ids,
    std::span<const std::uint32_t> id_offsets, std::string_view values, std::span<const std::uint32_t> value_offsets,
    const std::optional<TriangleBuffers>& triangles, double sw_x, double sw_y) {
  if (values.size() % 8 != 0) return std::unexpected(misaligned("values must contain complete little-endian f64 values"));
  // An empty id_offsets gives n 0, and bounds then still requires exactly one offset, so an empty
  // span is refused.
  const std::size_t n = id_offsets.empty() ? 0 : id_offsets.size() - 1;
  if (auto b = bounds(id_offsets, n, ids.size(), "surface id"); !b) return std::unexpected(b.error());
  std::vector<std::string_view> names(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t start = id_offsets[i], end = id_offsets[i + 1];
    // bounds checked only the ends, so each pair is checked again here; decreasing offsets are
    // caught at this point.
    if (end < start || end > ids.size()) return std::unexpected(misaligned(bound_text("surface id")));
    names[i] = ids.substr(start, end - start);
    // names are views into ids and stay valid only as long as the caller's buffer does.
    if (!json::utf8::valid(names[i])) return std::unexpected(misaligned("surface ids must be UTF-8"));
  }
  // The value offsets must cover the whole values buffer, counted in doubles, with one run per
  // surface.
  if (auto b = bounds(value_offsets, n, values.size() / 8, "value"); !b) return std::unexpected(b.error());
  std::size_t slots = 0;
  if (triangles) {
    if (triangles->values.size() % 8 != 0)
      return std::unexpected(misaligned("cell triangles must contain complete little-endian f64 values"));
    // present needs one byte per surface; a zero byte means that surface gets no cell triangles.
    if (triangles->present.size() != n) return std::unexpected(misaligned("cell triangle presence must name every surface"));
    if (auto b = bounds(triangles->cell_offsets, n, triangles->cells.size(), "cell index"); !b)
      return std::unexpected(b.error());
    // Slots are the shared triangle lists that cells refer to by index, so their count comes from
    // the slot offsets, not from the surfaces.
    slots = triangles->offsets.empty() ? 0 : triangles->offsets.size() - 1;
    if (auto b = bounds(triangles->offsets, slots, triangles->values.size() / 8, "cell triangle"); !b)
      return std::unexpected(b.error());
  }
  auto parts = read_metadata(metadata_json);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto& surfaces_value = parts->surfaces;
  if (!surfaces_value || !surfaces_value->is_object())
    return std::unexpected(misaligned("job metadata must contain a surfaces object"));
  json::Object& surfaces = surfaces_value->as_object();
  // Equal sizes together with the taken flags below mean every buffer id must match a distinct
  // member, and no member is left over.
  if (surfaces.size() != n) return std::unexpected(misaligned("job metadata must name every surface exactly once"));
  // Each member is taken once by its id: a hash index, so a job of many surfaces stays linear.
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(n);
  // emplace keeps the first index of a repeated key, so a metadata object with a duplicate key
  // leaves some id unmatched and the job is refused as missing a surface.
  for (std::size_t k = 0; k < surfaces.size(); ++k) by_id.emplace(surfaces[k].key, k);
  std::vector<bool> taken(surfaces.size(), false);
  std::vector<SurfaceGridRecord> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto hit = by_id.find(names[i]);
    // A repeated buffer id finds its member already taken and fails the same way.
    if (hit == by_id.end() || taken[hit->second] || !surfaces[hit->second].value.is_object())
      return std::unexpected(misaligned("job metadata is missing a surface"));
    taken[hit->second] = true;
    SurfaceGridRecord record;
    record.id = std::string(names[i]);
    // Only the value is moved out; the key stays, so the views in by_id remain valid for later
    // lookups.
    record.metadata = std::move(surfaces[hit->second].value);
    auto run = f64_run(values, value_offsets, i, "value");
    if (!run) return std::unexpected(std::move(run.error()));
    record.values = std::move(*run);
    if (triangles && triangles->present[i] != 0) {
      // Each surface's cells are checked here again because bounds only verified the first and
      // last cell offsets.
      const std::uint64_t start = triangles->cell_offsets[i], end = triangles->cell_offsets[i + 1];
      if (end < start || end > triangles->cells.size()) return std::unexpected(misaligned(bound_text("cell index")));
      area_surface_merge::CellTriangles cells;
      cells.mask.reserve(end - start);
      cells.offsets.reserve(end - start + 1);
      for (std::uint64_t c = start; c < end; ++c) {
        const std::int32_t slot = triangles->cells[c];
        // A negative slot marks a masked cell, which adds a mask entry but no offset and no
        // values.
        if (slot < 0) {
          cells.push_masked();
          continue;
        }
        // The slot is checked against the slot count before it indexes the slot offsets.
        if (static_cast<std::uint64_t>(slot) >= slots) return std::unexpected(misaligned("cell triangle slot is out of range"));
        const std::uint64_t from = triangles->offsets[slot], to = triangles->offsets[slot + 1];
        if (to < from || to > triangles->values.size() / 8) return std::unexpected(misaligned(bound_text("cell triangle")));
        // The values are read in place: copied into this cell's own list, never aliased.
        const std::size_t old = cells.values.size();
        cells.values.resize(old + (to - from));
        if (to > from) std::memcpy(cells.values.data() + old, triangles->values.data() + from * 8, (to - from) * 8);
        cells.mask.push_back(1);
        // Past the u32 range the offset below is truncated, so this flag lets finish refuse the
        // surface.
        if (cells.values.size() > 0xFFFFFFFFull) cells.beyond_u32 = true;
        cells.offsets.push_back(static_cast<std::uint32_t>(cells.values.size()));
      }
      record.cell_tris = std::move(cells);
    }
    records.push_back(std::move(record));
  }
  // Refusals for the aggregates shape are raised only now, after all buffer checks have passed.
  return entry_from_parts(entry_id, std::move(*parts), std::move(records), sw_x, sw_y);
}

}  // namespace ql_geo::area_surface_batch
