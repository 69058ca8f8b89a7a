/*
 * Turns a joined surface run into one surface frame and reads it back. `columns_into` builds a
 * root JSON (legends, sensor count, aggregates, optional layout key), checks the ids, offsets,
 * states and column lengths, and packs them with a view of the cells into a `SurfaceJobDecode` for
 * the frame encoder; `columns_to_bytes` borrows a `SurfaceJoin` into a `ColumnsView` and grows a
 * vector to the frame's length. Reading accepts a frame or a surface document with unbounded
 * limits, runs it as the single job "columns" through `join_surface_entries` with no captures, and
 * either leaves a frame's cells in place or, in `columns_from_bytes`, fills the value and
 * cell-area columns from them.
 */
#include "ql_simprep/surface_columns_blob/surface_columns_blob.hpp"

#include <cmath>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"
#include "ql_simprep/surface_columns_blob/no_captures.hpp"

namespace ql_simprep::surface_columns_blob {

namespace json = ql_base::json;
namespace sa = ql_geo::surface_archive;
namespace sj = ql_simprep::surface_join;

namespace {

// JSON numbers cannot hold NaN or infinity, so a non-finite legend is written as null.
json::Value legend(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

// For example ("area", 2, 3) reads "column `area` has 2 entries, expected 3".
std::string length_text(const char* name, std::size_t got, std::size_t expected) {
  return std::string("column `") + name + "` has " + std::to_string(got) + " entries, expected " +
         std::to_string(expected);
}

}  // namespace

std::expected<void, std::string> columns_into(const ColumnsView& c, std::optional<std::string_view> layout_key,
                                              const ql_geo::surface_archive_encode::FrameMemory& memory) {
  // A values blob cannot carry extra fields, so any `extra` is refused before anything is built.
  if (c.extra) return std::unexpected("columns carry extra surface fields; a values blob has no place for them");

  json::Object root;
  root.push_back({"min-legend", legend(c.min_legend)});
  root.push_back({"max-legend", legend(c.max_legend)});
  root.push_back({"sensor-count", json::Value(c.sensor_count)});
  // An absent or empty aggregates is written as a "buildings" group holding an empty object;
  // `columns_from_bytes_deferred` resets such all-empty aggregates to the default on read.
  if (!c.aggregates || c.aggregates->empty()) {
    json::Object groups;
    groups.push_back({"buildings", json::Value(json::Object{})});
    root.push_back({"aggregates", json::Value(std::move(groups))});
  } else {
    root.push_back({"aggregates", c.aggregates->to_value()});
  }
  if (layout_key) root.push_back({"layout-key", json::Value(std::string(*layout_key))});

  // Everything but the cells, which the frame writer reads where they are.
  sa::SurfaceJobDecode d;
  json::write_plain(d.root_json, json::Value(std::move(root)));
  // Surface s spans offsets s and s+1, so fewer than two offsets means no id at all; offsets
  // {0,3,7} give substr(0,3) and substr(3,4).
  const std::size_t ids = c.id_offsets.size() >= 2 ? c.id_offsets.size() - 1 : 0;
  d.ids.reserve(ids);
  for (std::size_t s = 0; s < ids; ++s) {
    const std::uint32_t a = c.id_offsets[s], b = c.id_offsets[s + 1];
    // Checked before `substr` so that a descending pair or an end past the ids string is returned
    // as a refusal rather than cut.
    if (a > b || b > c.ids.size()) return std::unexpected("surface ids are not cut by their offsets");
    d.ids.emplace_back(c.ids.substr(a, b - a));
  }
  // The cell offsets are copied without a check here.
  d.value_offsets.assign(c.cell_offsets.begin(), c.cell_offsets.end());
  // Only states 0, 1 and 2 are accepted; `has_cell_area` treats `kStateArray` as the one that
  // carries a cell-area column.
  for (const std::uint8_t state : c.cell_area_state)
    if (state > 2) return std::unexpected("cell-area state " + std::to_string(state) + " is not 0, 1 or 2");
  d.cell_area_state.assign(c.cell_area_state.begin(), c.cell_area_state.end());

  // Every column read per surface below must cover the surfaces that `nu` counts.
  const std::size_t n = c.nu.size();
  const struct {
    const char* name;
    std::size_t got, expected;
  } lengths[] = {{"origin", c.origin.size(), 3 * n}, {"u_axis", c.u_axis.size(), 3 * n},
                 {"v_axis", c.v_axis.size(), 3 * n}, {"grid_size", c.grid_size.size(), n},
                 {"area", c.area.size(), n},         {"mean", c.mean.size(), n},
                 {"peak", c.peak.size(), n},         {"nv", c.nv.size(), n}};
  for (const auto& l : lengths)
    if (l.got < l.expected) return std::unexpected(length_text(l.name, l.got, l.expected));
  // An int16 column's bitmap is read for every cell.
  if (const auto* i16 = std::get_if<ql_geo::surface_values_view::I16View>(&c.values.cells)) {
    // One validity bit per cell, rounded up: 17 cells need 2 + 1 = 3 bytes.
    const std::size_t cells = i16->values.size(), bytes = cells / 8 + (cells % 8 != 0);
    if (i16->valid.size() < bytes) return std::unexpected(length_text("valid", i16->valid.size(), bytes));
  }

  d.origins.reserve(n);
  d.grids.reserve(n);
  // Origins and axes are flat xyz triples, so surface i reads entries 3i, 3i+1 and 3i+2.
  for (std::size_t i = 0; i < n; ++i) {
    d.origins.push_back({c.origin[3 * i], c.origin[3 * i + 1], c.origin[3 * i + 2]});
    sa::SurfaceGrid g;
    g.u_axis = {c.u_axis[3 * i], c.u_axis[3 * i + 1], c.u_axis[3 * i + 2]};
    g.v_axis = {c.v_axis[3 * i], c.v_axis[3 * i + 1], c.v_axis[3 * i + 2]};
    g.grid_size = c.grid_size[i];
    g.area = c.area[i];
    g.mean = c.mean[i];
    g.peak = c.peak[i];
    g.nu = c.nu[i];
    g.nv = c.nv[i];
    d.grids.push_back(g);
  }
  // The blob stores neither extra fields nor cell triangles, so every surface is marked without
  // them.
  d.extra.assign(n, 0);
  d.cell_tris_state.assign(n, sa::kStateAbsent);

  // The cells are only viewed, so the encoder reads them where the caller holds them.
  const ql_geo::surface_archive_encode::SurfaceCells cells{c.values, c.cell_area};
  auto frame = ql_geo::surface_archive_encode::encode_surface_frame_into(d, cells, memory);
  if (!frame) return std::unexpected(frame.error().message());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> columns_to_bytes(const sj::SurfaceJoin& c,
                                                                       std::optional<std::string_view> layout_key) {
  ColumnsView v;
  v.ids = c.ids;
  v.id_offsets = c.id_offsets;
  v.origin = c.origin;
  v.u_axis = c.u_axis;
  v.v_axis = c.v_axis;
  v.grid_size = c.grid_size;
  v.area = c.area;
  v.mean = c.mean;
  v.peak = c.peak;
  v.nu = c.nu;
  v.nv = c.nv;
  v.cell_offsets = c.cell_offsets;
  v.values = ql_geo::surface_values_view::view_of(c.values);
  v.cell_area = c.cell_area;
  v.cell_area_state = c.cell_area_state;
  v.min_legend = c.min_legend;
  v.max_legend = c.max_legend;
  v.sensor_count = c.sensor_count;
  v.aggregates = &c.aggregates;
  v.extra = !c.extra.empty();
  std::vector<std::uint8_t> frame;
  // The callback resizes `frame` to the length the encoder asks for and lends it as the target
  // span; an allocation failure is turned into an empty span instead of an exception.
  auto done = columns_into(v, layout_key, [&](std::size_t size) -> std::span<std::uint8_t> {
    try {
      frame.resize(size);
    } catch (const std::exception&) {
      return {};
    }
    return frame;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return frame;
}

// True as soon as any surface's state is `kStateArray`; an empty state column gives false.
bool ColumnsRead::has_cell_area() const noexcept {
  for (const std::uint8_t s : columns.cell_area_state)
    if (s == sa::kStateArray) return true;
  return false;
}

std::expected<ColumnsRead, std::string> columns_from_bytes_deferred(std::string_view data) {
  // The blob is the host's own; the decoder checks every length before it allocates, so what it
  // allocates stays bounded by the blob.
  sa::SurfaceDecodeLimits limits;
  // Every decode limit is raised to its type's maximum.
  limits.max_total_bytes = std::numeric_limits<std::uint64_t>::max();
  limits.max_metadata_bytes = std::numeric_limits<std::uint32_t>::max();
  limits.max_cells = std::numeric_limits<std::uint64_t>::max();
  limits.max_triangle_values = std::numeric_limits<std::uint64_t>::max();
  // A frame's cells are not built here: the join of one job neither reads nor moves them.
  ql_geo::surface_archive_qlbf::FrameCells cells;
  // The frame magic prefix decides between the frame decoder and the surface-document decoder.
  const bool frame = data.starts_with(ql_geo::binary_frame::types::kMagicText);
  auto decoded = frame ? ql_geo::surface_archive_qlbf::decode_rows(data, limits, cells)
                       : sa::decode_surface_document(data, limits);
  if (!decoded) return std::unexpected(decoded.error().message());
  // A decode that succeeds but does not yield a surface job is refused.
  auto* job = std::get_if<sa::SurfaceJobDecode>(&*decoded);
  if (!job) return std::unexpected("the blob holds no surface result");

  ColumnsRead out;
  // The layout key is read leniently: an unparsable root, a non-object root or a non-string key
  // leave it unset without an error.
  if (auto root = json::parse(job->root_json); root && root->is_object())
    if (const json::Value* key = root->find("layout-key"); key && key->is_string()) out.layout_key = key->as_string();

  std::vector<sj::JoinEntry> entries;
  // One entry with a zero anchor, so the join adds 0.0 to each origin and leaves it unchanged,
  // while still refusing non-finite coordinates.
  entries.push_back({"columns", std::move(*job), {0.0, 0.0}});
  const NoCaptures captures;
  // Triangle positions are discarded and cell triangles are not emitted.
  const surface_join_tris::Positions ignore = [](std::size_t, std::span<const float>) {};
  auto joined = sj::join_surface_entries(std::move(entries), captures, ignore, false);
  if (!joined) return std::unexpected(joined.error().message());
  out.columns = std::move(*joined);
  // Without cells the empty columns are already what the join gives (an empty f64 value column).
  if (frame && cells.count) out.cells = cells;

  // Also true when there are no groups; this undoes the empty "buildings" placeholder written by
  // `columns_into`.
  bool all_empty = true;
  for (const auto& g : out.columns.aggregates.groups()) all_empty = all_empty && g.buildings.empty();
  if (all_empty) out.columns.aggregates = {};
  return out;
}

std::expected<ColumnsRead, std::string> columns_from_bytes(std::string_view data) {
  auto read = columns_from_bytes_deferred(data);
  // Errors, and reads that left no deferred cells, are returned unchanged.
  if (!read || !read->cells) return read;
  const auto& c = *read->cells;
  auto& columns = read->columns;
  // Each kind allocates `count` entries and has `write_values` fill their raw bytes; only I16 also
  // gets a validity bitmap and a divisor, which defaults to 1 when the frame gives none.
  switch (c.kind()) {
    case ql_geo::surface_values::Kind::F16: {
      std::vector<std::uint16_t> v(c.count);
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), nullptr);
      columns.values = ql_geo::surface_values::ValueColumn::f16(std::move(v));
      break;
    }
    case ql_geo::surface_values::Kind::F32: {
      std::vector<float> v(c.count);
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), nullptr);
      columns.values = ql_geo::surface_values::ValueColumn::f32(std::move(v));
      break;
    }
    case ql_geo::surface_values::Kind::I16: {
      std::vector<std::int16_t> v(c.count);
      std::vector<std::uint8_t> valid(ql_geo::surface_values::bitmap_bytes(c.count));
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), valid.data());
      columns.values = ql_geo::surface_values::ValueColumn::i16(std::move(v), std::move(valid), c.divisor.value_or(1));
      break;
    }
    case ql_geo::surface_values::Kind::F64: {
      std::vector<double> v(c.count);
      c.write_values(reinterpret_cast<std::uint8_t*>(v.data()), nullptr);
      columns.values = ql_geo::surface_values::ValueColumn::f64(std::move(v));
      break;
    }
  }
  // Cell areas are written only when some surface's state is `kStateArray`; otherwise the column
  // stays empty.
  if (read->has_cell_area()) {
    columns.cell_area.resize(c.count);
    c.write_cell_area(columns.cell_area.data());
  }
  // After the columns own their values, the cells viewing into `data` are dropped.
  read->cells.reset();
  return read;
}

}  // namespace ql_simprep::surface_columns_blob
