/*
 * Merges jobs into one area, one push at a time. push runs every check that can refuse a job
 * before touching the accumulator: ids unique within the job and across earlier jobs, aggregates,
 * then surfgrid version. Only after that are origins and triangles shifted by the job's tile
 * offset and the records appended. finish consumes the accumulator, writing one metadata text and
 * handing each surface's columns out in push order.
 */
#include "ql_geo/area_surface_merge/accumulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "ql_base/json/plain_writer.hpp"

namespace ql_geo::area_surface_merge {
namespace {

namespace json = ql_base::json;

// x and y of the surface's origin moved by the tile offset; a missing or short origin stays.
std::expected<void, SurfaceAreaMergeError> move_origin(json::Value& metadata, double sw_x, double sw_y) {
  if (!metadata.is_object()) return {};
  for (auto& m : metadata.as_object()) {
    if (m.key != "origin") continue;
    // Only the first "origin" member is handled; a non-array or an array with fewer than two
    // elements is left unchanged without failing.
    if (!m.value.is_array() || m.value.as_array().size() < 2) return {};
    auto& origin = m.value.as_array();
    if (!origin[0].is_number() || !origin[1].is_number()) return std::unexpected(SurfaceAreaMergeError::non_numeric_coordinate());
    const double x = origin[0].to_double() + sw_x;
    const double y = origin[1].to_double() + sw_y;
    // A sum that overflows to infinity is refused the same way as a non-numeric coordinate.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(SurfaceAreaMergeError::non_numeric_coordinate());
    origin[0] = json::Value(x);
    origin[1] = json::Value(y);
    return {};
  }
  return {};
}

void move_triangles(SurfaceGridRecord& record, double sw_x, double sw_y) {
  if (!record.cell_tris) return;
  auto& t = *record.cell_tris;
  for (std::size_t c = 0; c + 1 < t.offsets.size(); ++c) {
    double* cell = t.values.data() + t.offsets[c];
    // Values are x, y, z triples, and only x and y move. Example: a cell of 7 values moves the two
    // whole triples and leaves the seventh value as it is.
    const std::size_t whole = (t.offsets[c + 1] - t.offsets[c]) / 3 * 3;  // a trailing incomplete triple stays
    for (std::size_t k = 0; k < whole; k += 3) {
      cell[k] += sw_x;
      cell[k + 1] += sw_y;
    }
  }
}

std::optional<double> widen(std::optional<double> held, std::optional<double> incoming, bool smaller) {
  if (!incoming) return held;
  // A NaN held value is replaced outright; a NaN incoming value loses, since fmin and fmax return
  // the other operand.
  if (!held || std::isnan(*held)) return incoming;
  return smaller ? std::fmin(*held, *incoming) : std::fmax(*held, *incoming);
}

}  // namespace

void CellTriangles::push(std::span<const double> cell) {
  mask.push_back(1);
  values.insert(values.end(), cell.begin(), cell.end());
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) beyond_u32 = true;
  offsets.push_back(static_cast<std::uint32_t>(values.size()));
}

std::expected<void, SurfaceAreaMergeError> SurfaceAreaAccumulator::push(SurfaceAreaEntry&& entry) {
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(entry.records.size());
    for (const auto& r : entry.records) {
      // seen catches an id repeated within this job, and surface_ids_ catches one repeated from an
      // earlier job.
      if (!seen.insert(r.id).second || surface_ids_.contains(r.id))
        return std::unexpected(SurfaceAreaMergeError::duplicate_surface_id(r.id, entry.entry_id));
    }
  }
  if (auto held = aggregates_.check(entry.aggregates, entry.entry_id); !held) return std::unexpected(std::move(held.error()));
  if (auto v = check_surfgrid_version(first_version_, entry.surfgrid_version, entry.entry_id); !v)
    return std::unexpected(std::move(v.error()));
  for (auto& r : entry.records) {
    // A failure here returns after some of the entry's own records may already be shifted, but
    // records_ and the totals are still unchanged.
    if (auto moved = move_origin(r.metadata, entry.sw_x, entry.sw_y); !moved) return std::unexpected(moved.error());
    move_triangles(r, entry.sw_x, entry.sw_y);
  }
  for (auto& r : entry.records) {
    // The id is inserted before the record is moved, while r.id still holds its text.
    surface_ids_.insert(r.id);
    records_.push_back(std::move(r));
  }
  aggregates_.merge(std::move(entry.aggregates));  // every fault of the merge was ruled out above
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sensor_count_;
  // The count saturates instead of wrapping. Example: with 5 left below the maximum, an incoming
  // 10 adds only 5.
  sensor_count_ += std::min(room, entry.sensor_count);
  min_legend_ = widen(min_legend_, entry.min_legend, true);
  max_legend_ = widen(max_legend_, entry.max_legend, false);
  ++entries_;
  return {};
}

std::expected<FinishedArea, std::string> SurfaceAreaAccumulator::finish() && {
  if (entries_ == 0 || (records_.empty() && aggregates_.empty()))
    return std::unexpected(SurfaceAreaMergeError::no_results().message());
  FinishedArea out;
  out.entries.reserve(records_.size());
  std::string& text = out.metadata_json;
  text += "{\"surfaces\":{";
  bool first = true;
  for (auto& r : records_) {
    if (!first) text += ',';
    first = false;
    json::push_string(text, r.id);
    text += ':';
    json::write_plain(text, r.metadata);
    // Each surface's metadata is released right after it is written, so the tree and the text do
    // not both stay in memory.
    r.metadata = json::Value();
    FinishedSurface s;
    s.key = std::move(r.id);
    s.values = std::move(r.values);
    if (r.cell_tris) {
      // This refusal can return after other surfaces have already been moved out; the accumulator
      // is consumed either way.
      if (r.cell_tris->beyond_u32) return std::unexpected(std::string("out of range integral type conversion attempted"));
      s.has_cell_tris = true;
      s.triangle_values = std::move(r.cell_tris->values);
      s.triangle_offsets = std::move(r.cell_tris->offsets);
      s.triangle_mask = std::move(r.cell_tris->mask);
      r.cell_tris.reset();
    }
    out.entries.push_back(std::move(s));
  }
  records_.clear();
  text += "},\"aggregates\":";
  aggregates_.write(text);
  text += ",\"min-legend\":";
  // An area where no job gave a legend writes 0 for it.
  json::write_plain(text, json::Value(min_legend_.value_or(0.0)));
  text += ",\"max-legend\":";
  json::write_plain(text, json::Value(max_legend_.value_or(0.0)));
  text += ",\"sensor-count\":";
  text += std::to_string(sensor_count_);
  text += '}';
  return out;
}

}  // namespace ql_geo::area_surface_merge
