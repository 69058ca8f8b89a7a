/*
 * Lays checked entries out as the flat columns of one decoded surface result. The running cell
 * total gives value_offsets. Each surface gets a Run for its values and its cell areas. A triangle
 * column is built only when some entry holds a triangle array. The stored fields text pairs each
 * id with its slice of the fields buffer. The scalar rows come from `scalars`. The loops read
 * `entries[k]` and `scalars[k]` together, so the two lists must have the same length and order.
 * The value column is either gathered into a new vector or, when the runs tile the shared buffer
 * exactly, moved from it.
 */
#include "ql_geo/surface_archive_layout/surface_archive_layout.hpp"

#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::surface_archive_layout {

namespace sa = ql_geo::surface_archive;
using surface_archive_entry::Bulk;
using surface_archive_entry::BulkState;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An array entry's run is its [start, end) slice of the numbers buffer; any other state (absent or
// null) gives a run of `cells` missing values.
Run run_of(const Bulk& bulk, std::uint64_t cells) {
  if (bulk.state == BulkState::Array) return {true, bulk.numbers.start, bulk.numbers.end, cells};
  return {false, 0, 0, cells};
}

std::uint8_t state_of(const Bulk& bulk) {
  switch (bulk.state) {
    case BulkState::Absent: return sa::kStateAbsent;
    case BulkState::Null: return sa::kStateNull;
    default: return sa::kStateArray;  // checked: only an array remains
  }
}

// `-0.0 == 0.0` is true, so a negative zero comes out as +0.0; every other value, NaN included,
// passes through unchanged.
double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

// Room for n elements in an empty column that is then filled to the end: a large one is fresh
// memory mapped up front in large pages, not faulted in page by page as it is written.
template <class T>
void reserve_mapped(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  ql_base::parallel::prefault(v.data(), n * sizeof(T));
}

}  // namespace

// Sums every run's cells first so the output is reserved once; an array run then copies
// buffer[start, end), and a non-array run appends `cells` NaNs.
std::vector<double> gather(const std::vector<double>& buffer, const std::vector<Run>& runs) {
  std::uint64_t total = 0;
  for (const Run& r : runs) total += r.cells;
  std::vector<double> out;
  reserve_mapped(out, total);
  for (const Run& r : runs) {
    if (r.is_array)
      out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(r.start),
                 buffer.begin() + static_cast<std::ptrdiff_t>(r.end));
    else
      out.insert(out.end(), r.cells, kNaN);
  }
  return out;
}

sa::SurfaceJobDecode assemble(std::string root_json,
                              std::vector<std::pair<std::string, surface_archive_entry::Entry>>& entries,
                              std::vector<surface_archive_check::Scalars> scalars,
                              surface_archive_entry::Buffers& buffers, bool adopt_values) {
  sa::SurfaceJobDecode d;
  const std::size_t w = entries.size();
  std::uint64_t total = 0;
  d.value_offsets.reserve(w + 1);
  // The leading 0 makes value_offsets one longer than the entry list: cell counts 3 and 5 give [0,
  // 3, 8].
  d.value_offsets.push_back(0);
  for (const auto& s : scalars) {
    total += s.cells;
    d.value_offsets.push_back(static_cast<std::uint32_t>(total));
  }

  std::vector<Run> value_runs, area_runs;
  value_runs.reserve(w);
  area_runs.reserve(w);
  bool any_tris = false;
  for (std::size_t k = 0; k < w; ++k) {
    const auto& e = entries[k].second;
    value_runs.push_back(run_of(e.values, scalars[k].cells));
    area_runs.push_back(run_of(e.cell_area, scalars[k].cells));
    any_tris = any_tris || e.cell_tris.state == BulkState::Array;
  }

  // With no triangle array in any entry, d.triangles is left as default-constructed.
  if (any_tris) {
    sa::DecodedTriangles t;
    t.offsets.reserve(total + 1);
    t.mask.reserve(total);
    // The first pass sums the lengths of every triangle run, so t.values is reserved once at its
    // exact size before the copy pass.
    std::uint64_t values = 0;
    for (std::size_t k = 0; k < w; ++k) {
      const auto& tris = entries[k].second.cell_tris;
      if (tris.state != BulkState::Array) continue;
      for (std::uint64_t c = tris.triangles.start; c < tris.triangles.end; ++c)
        values += buffers.cell_runs[c].end - buffers.cell_runs[c].start;
    }
    reserve_mapped(t.values, values);
    t.offsets.push_back(0);
    for (std::size_t k = 0; k < w; ++k) {
      const auto& tris = entries[k].second.cell_tris;
      if (tris.state == BulkState::Array) {
        for (std::uint64_t c = tris.triangles.start; c < tris.triangles.end; ++c) {
          const auto& run = buffers.cell_runs[c];
          t.values.insert(t.values.end(), buffers.triangle_values.begin() + run.start,
                          buffers.triangle_values.begin() + run.end);
          t.offsets.push_back(static_cast<std::uint32_t>(t.values.size()));
          t.mask.push_back(run.mask);
        }
      } else {
        // A surface without a triangle array still gets one offset per cell, each repeating the
        // current end, so each of its cells spans an empty range with mask 0.
        t.offsets.insert(t.offsets.end(), scalars[k].cells, static_cast<std::uint32_t>(t.values.size()));
        t.mask.insert(t.mask.end(), scalars[k].cells, 0);
      }
    }
    d.triangles = std::move(t);
  }

  std::string fields;
  {
    // A size estimate: two outer brackets, all field slices, and per id its two quotes, two inner
    // brackets and a comma; an id that needs escapes only makes the string grow.
    std::size_t size = 2 + buffers.fields.size();
    for (const auto& [id, e] : entries) size += id.size() + 6;  // ids rarely need escapes
    fields.reserve(size);
  }
  fields += '[';
  for (std::size_t k = 0; k < w; ++k) {
    if (k) fields += ',';
    fields += '[';
    ql_base::json::push_string(fields, entries[k].first);
    fields += ',';
    const auto& e = entries[k].second;
    // Each entry's fields are copied verbatim from its [fields_start, fields_end) slice of the
    // shared buffer, giving `[id,fields]`.
    fields.append(buffers.fields, e.fields_start, e.fields_end - e.fields_start);
    fields += ']';
  }
  fields += ']';
  d.stored_fields_json = std::move(fields);

  d.cell_area_state.reserve(w);
  d.cell_tris_state.reserve(w);
  d.origins.reserve(w);
  d.grids.reserve(w);
  d.extra.reserve(w);
  d.ids.reserve(w);
  for (std::size_t k = 0; k < w; ++k) {
    auto& e = entries[k].second;
    const auto& s = scalars[k];
    d.cell_area_state.push_back(state_of(e.cell_area));
    d.cell_tris_state.push_back(state_of(e.cell_tris));
    d.origins.push_back({positive_zero(s.origin[0]), positive_zero(s.origin[1]), positive_zero(s.origin[2])});
    d.grids.push_back({s.u_axis, s.v_axis, s.grid_size, s.area, s.mean, s.peak, s.nu, s.nv});
    d.extra.push_back(e.extra ? 1 : 0);
    // Moving the ids leaves empty strings in the caller's entries.
    d.ids.push_back(std::move(entries[k].first));
  }

  // The buffer is the column when the arrays lie in it one after another, each surface's once.
  bool whole = adopt_values;
  // `next` is where the following run must begin: runs [0,4) and [4,9) keep `whole` true and end
  // with next = 9; a gap, an overlap or a non-array run clears it.
  std::uint64_t next = 0;
  for (const Run& r : value_runs) {
    if (!whole) break;
    whole = r.is_array && r.start == next;
    next = r.end;
  }
  // Adoption also needs the last run to end at the buffer's size, so no trailing numbers are left
  // out; the buffer is then moved and left empty.
  if (whole && next == buffers.values.size())
    d.values = surface_values::ValueColumn::f64(std::move(buffers.values));
  else
    d.values = surface_values::ValueColumn::f64(gather(buffers.values, value_runs));
  // The cell areas are rounded to f32 straight from their runs: no f64 column in between.
  reserve_mapped(d.cell_area, total);
  // A non-array run gets NaN per cell, as gather does for the value column.
  for (const Run& r : area_runs) {
    if (r.is_array)
      for (std::uint64_t i = r.start; i < r.end; ++i) d.cell_area.push_back(static_cast<float>(buffers.cell_areas[i]));
    else
      d.cell_area.insert(d.cell_area.end(), r.cells, std::numeric_limits<float>::quiet_NaN());
  }
  d.root_json = std::move(root_json);
  return d;
}

}  // namespace ql_geo::surface_archive_layout
