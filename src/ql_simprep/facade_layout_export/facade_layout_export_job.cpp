/*
 * Writes and reads one job of the export. The writer first checks, in plan_job, that sensors,
 * normals, frame cells and triangle offsets agree. It then builds each frame's record and its
 * cells' data as two strings, and appends the job fields, every record, then every cell block. The
 * reader reads the job fields and all frame headers, charging the budget and counting present
 * bits, then sizes its columns once. Only after that does it walk each frame's presence bits to
 * read cells in the same order. Sensor indices are not stored; the reader numbers sensors in frame
 * and cell order.
 */
#include "ql_simprep/facade_layout_export/facade_layout_export_job.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_cell.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_outline.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_tris.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_job {

namespace io = facade_layout_export_io;
namespace tris = facade_layout_export_tris;
using io::Vec3;
using facade_layout::FacadeLayoutJob;

namespace {

// Inconsistent layouts throw std::logic_error instead of returning an error text, so a layout that
// plan_job refuses yields no bytes at all.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(what);
}

// Returns the three consecutive doubles from index 3i without a bounds check; plan_job verifies
// that every present cell's index is below the sensor count.
Vec3 vec_at(const std::vector<double>& v, std::size_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }

// Returns the normal of the frame's first present cell in grid order, or all zeros when no cell is
// present. Cells whose normal equals it are written without one, so a flat frame stores only this
// normal.
Vec3 reference_normal(const FacadeLayoutJob& job, const ql_geo::surfgrid::SurfaceFrame& f) {
  for (const auto& cell : f.cells)
    if (cell) return vec_at(job.buffers.normals, *cell);
  return {0.0, 0.0, 0.0};
}

}  // namespace

// Area counts as complete only with one entry per sensor, and triangles only with both lists and n
// + 1 offsets; an incomplete column is not written. Example: 4 sensors need 4 areas and 5 offsets.
JobPlan plan_job(const FacadeLayoutJob& job) {
  const auto& b = job.buffers;
  const std::size_t n = b.points.size() / 3;
  JobPlan plan;
  plan.area_complete = b.cell_area && b.cell_area->size() == n;
  plan.tris_complete = b.cell_tris && b.cell_tris_offsets && b.cell_tris_offsets->size() == n + 1;
  // The reader accepts only layouts it can rebuild: check what it relies on before any byte.
  require(b.points.size() % 3 == 0 && b.normals.size() == b.points.size(), "layout export: normals do not match points");
  // Every present cell must name a sensor below n, and the present cells must total n, because the
  // reader makes one sensor per present bit and refuses any mismatch with the declared count.
  std::size_t present = 0;
  for (const auto& f : b.frames) {
    require(f.cells.size() == static_cast<std::uint64_t>(f.nu) * f.nv, "layout export: frame cells do not match nu x nv");
    for (const auto& cell : f.cells) {
      if (!cell) continue;
      require(*cell < n, "layout export: a present cell names no sensor");
      ++present;
    }
  }
  require(present == n, "layout export: present cells do not match the sensor count");
  if (plan.tris_complete) {
    const auto& off = *b.cell_tris_offsets;
    // Offsets must not decrease and must stay within the triangle list, so write_job can slice
    // each cell's floats without further checks.
    for (std::size_t i = 0; i < n; ++i)
      require(off[i] <= off[i + 1] && off[i + 1] <= b.cell_tris->size(), "layout export: cell triangle offsets");
  }
  return plan;
}

// The record holds key, origin, axes, reference normal, grid size, nu, nv, presence bytes and
// outline, in the order read_job reads them. The cell data holds the present cells in grid order.
std::expected<std::pair<std::string, std::string>, std::string> write_job(const FacadeLayoutJob& job,
                                                                         const JobPlan& plan, std::size_t fi,
                                                                         double offset) {
  const auto& b = job.buffers;
  const auto& f = b.frames[fi];
  std::string record, cells;
  io::write_str(record, f.key);
  io::write_f64_3(record, f.origin);
  io::write_f64_3(record, f.u_axis);
  io::write_f64_3(record, f.v_axis);
  const Vec3 ref = reference_normal(job, f);
  io::write_f64_3(record, ref);
  io::write_le<double>(record, f.grid_size);
  io::write_le<std::uint32_t>(record, f.nu);
  io::write_le<std::uint32_t>(record, f.nv);
  // The scale is not stored: the reader recomputes it from the grid size and the offset it is
  // given, so both sides must use the same offset.
  auto scale = tris::cell_quant_scale(f.grid_size, offset);
  if (!scale) return std::unexpected(std::move(scale.error()));
  // Cell k sets bit k % 8 of byte k / 8, low bit first. Example: cell 10 sets 0x04 in byte 1. The
  // bytes go into the record only after this loop has filled them.
  std::vector<std::uint8_t> presence((f.cells.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < f.cells.size(); ++k) {
    if (!f.cells[k]) continue;
    const std::uint32_t i = *f.cells[k];
    presence[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    const Vec3 c = tris::cell_centre(f.origin, f.u_axis, f.v_axis, f.grid_size, f.nu, k);
    if (auto w = io::write_quantized_3(cells, vec_at(b.points, i), c, *scale); !w) return std::unexpected(std::move(w.error()));
    const Vec3 normal = vec_at(b.normals, i);
    std::uint8_t kind = 0;
    // The comparison is exact, with no tolerance: a normal differing from the reference in any
    // component is stored in full (bit 1, 24 bytes).
    if (!(normal[0] == ref[0] && normal[1] == ref[1] && normal[2] == ref[2])) kind |= 1;
    // Areas of exactly 1.0 are left out, matching the 1.0 the reader supplies when bit 2 is clear.
    if (plan.area_complete && (*b.cell_area)[i] != 1.0f) kind |= 2;
    std::size_t t0 = 0, t1 = 0;
    if (plan.tris_complete) {
      t0 = (*b.cell_tris_offsets)[i];
      t1 = (*b.cell_tris_offsets)[i + 1];
      // 18 floats are two triangles of three vertices each. The list counts as the full square
      // only when every float has the same bits as full_square's, which the reader recomputes, so
      // the round trip is exact; any other list is stored under bit 4.
      bool square = t1 - t0 == 18;
      if (square) {
        const auto full = tris::full_square(c, f.u_axis, f.v_axis, f.grid_size);
        for (std::size_t j = 0; j < 18 && square; ++j)
          square = std::bit_cast<std::uint32_t>((*b.cell_tris)[t0 + j]) == std::bit_cast<std::uint32_t>(full[j]);
      }
      if (!square) kind |= 4;
    }
    // The kind byte follows the 6-byte point, so every present cell takes at least 7 bytes. Both
    // read_job's sensor count check and cell_tris_floats rely on this.
    cells.push_back(static_cast<char>(kind));
    if (kind & 1) io::write_f64_3(cells, normal);
    if (kind & 2) io::write_le<float>(cells, (*b.cell_area)[i]);
    if (kind & 4) {
      // Stored vertices are quantised against the same cell centre, so a vertex farther away than
      // the scale allows fails the whole export.
      const std::size_t v = (t1 - t0) / 3;
      io::write_le<std::uint32_t>(cells, static_cast<std::uint32_t>(v));
      for (std::size_t j = 0; j < v; ++j) {
        const float* x = b.cell_tris->data() + t0 + 3 * j;
        if (auto w = io::write_quantized_3(cells, {x[0], x[1], x[2]}, c, *scale); !w)
          return std::unexpected(std::move(w.error()));
      }
    }
  }
  // The presence length is written as a byte count; the reader requires at least one bit per nu ×
  // nv cell.
  io::write_le<std::uint32_t>(record, static_cast<std::uint32_t>(presence.size()));
  record.append(reinterpret_cast<const char*>(presence.data()), presence.size());
  if (auto o = facade_layout_export_outline::write_outline(record, f.key, f.outline, f.nu, f.nv); !o)
    return std::unexpected(std::move(o.error()));
  return std::pair(std::move(record), std::move(cells));
}

// plan_job runs before anything is appended, so a refused layout leaves out untouched. A frame
// that fails later returns its text with the job fields already appended.
std::expected<void, std::string> write_job_record(std::string& out, const FacadeLayoutJob& job, double offset,
                                                  std::size_t parallel_from) {
  const auto& b = job.buffers;
  const JobPlan plan = plan_job(job);
  io::write_str(out, job.job_id);
  out.push_back(job.has_terrain ? 1 : 0);
  io::write_str(out, b.sensor_layout_hash);
  io::write_le<std::uint64_t>(out, b.culled_below_terrain);
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(b.warnings.size()));
  for (const auto& w : b.warnings) io::write_str(out, w);
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(b.entity_hashes.size()));
  for (const auto& h : b.entity_hashes) io::write_str(out, h);
  // These four flag bytes say whether each optional column exists and whether plan_job found it
  // complete; only complete columns have per-cell data.
  out.push_back(b.cell_area ? 1 : 0);
  out.push_back(plan.area_complete ? 1 : 0);
  out.push_back(b.cell_tris ? 1 : 0);
  out.push_back(plan.tris_complete ? 1 : 0);
  // The sensor count is read back with a minimum of 7 bytes per sensor.
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(b.points.size() / 3));
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(b.frames.size()));
  using Frame = std::pair<std::string, std::string>;
  std::expected<std::vector<Frame>, std::string> frames;
  // write_job only reads job and plan and builds its own strings, so frames can be built
  // concurrently from parallel_from frames on. Below that they are built in order, and the first
  // failure returns.
  if (b.frames.size() >= parallel_from) {
    frames = ql_base::parallel::ordered_map(b.frames.size(), [&](std::size_t f) { return write_job(job, plan, f, offset); });
  } else {
    std::vector<Frame> seq;
    seq.reserve(b.frames.size());
    for (std::size_t f = 0; f < b.frames.size(); ++f) {
      auto one = write_job(job, plan, f, offset);
      if (!one) return std::unexpected(std::move(one.error()));
      seq.push_back(std::move(*one));
    }
    frames = std::move(seq);
  }
  if (!frames) return std::unexpected(std::move(frames.error()));
  // All records come first, then all cell blocks in the same frame order, because read_job reads
  // every header before any cell.
  for (const auto& f : *frames) out += f.first;
  for (const auto& f : *frames) out += f.second;
  return {};
}

namespace {

// The floats the job's cell triangle lists will hold, read ahead over the cell records without
// checking them (the cell pass does), so that the list is allocated once at its size: cells
// with stored triangles hold 3 floats per stored vertex, full squares 18. Stops at the end of
// the bytes, so the figure stays bounded by them.
std::uint64_t cell_tris_floats(std::string_view cells, const std::vector<facade_layout_export_cell::FrameHeader>& headers,
                               std::uint32_t n, bool area_complete) {
  // Each cell's size follows the record layout: 7 bytes, plus 24 for a normal, plus 4 for an area
  // (only when areas are complete), plus 4 + 6 × vertices. Example: kind 5 with 6 vertices spans 7
  // + 24 + 4 + 36 = 71 bytes and adds 18 floats.
  std::uint64_t at = 0, floats = 0, read = 0;
  for (const auto& h : headers) {
    const std::uint64_t count = static_cast<std::uint64_t>(h.nu) * h.nv;
    // The scan stops after n present cells, the same limit the cell pass enforces.
    for (std::uint64_t k = 0; k < count && read < n; ++k) {
      if (!((static_cast<std::uint8_t>(h.presence[k / 8]) >> (k % 8)) & 1)) continue;
      ++read;
      if (at + 7 > cells.size()) return floats;
      const auto kind = static_cast<std::uint8_t>(cells[at + 6]);
      at += 7;
      if (kind & 1) at += 24;
      if (area_complete && (kind & 2)) at += 4;
      if (kind & 4) {
        std::uint32_t vertices;
        if (at + 4 > cells.size()) return floats;
        std::memcpy(&vertices, cells.data() + at, 4);
        at += 4 + 6ull * vertices;
        if (at > cells.size()) return floats;
        floats += 3ull * vertices;
      } else {
        floats += 18;
      }
    }
  }
  return floats;
}

}  // namespace

// Every count is checked against the bytes left, and charged to the budget where it sizes sensors,
// cells or vertices, before the vector it sizes is allocated.
std::expected<FacadeLayoutJob, std::string> read_job(io::Cursor& cur, double offset, io::DecodeBudget& budget) {
  using facade_layout_export_cell::Columns;
  using facade_layout_export_cell::FrameHeader;
#define QL_TRY(target, expr)                               \
  {                                                        \
    auto v_ = (expr);                                      \
    if (!v_) return std::unexpected(std::move(v_.error())); \
    target = std::move(*v_);                               \
  }
  FacadeLayoutJob job;
  auto& b = job.buffers;
  std::uint8_t flag = 0;
  QL_TRY(job.job_id, cur.read_str());
  QL_TRY(flag, cur.read_u8());
  job.has_terrain = flag != 0;
  QL_TRY(b.sensor_layout_hash, cur.read_str());
  QL_TRY(b.culled_below_terrain, cur.read<std::uint64_t>());
  std::uint32_t count = 0;
  // Each warning and entity hash takes at least its 4-byte length, so the resize cannot exceed the
  // bytes left / 4.
  QL_TRY(count, cur.read_count(4));
  b.warnings.resize(count);
  for (auto& w : b.warnings) QL_TRY(w, cur.read_str());
  QL_TRY(count, cur.read_count(4));
  b.entity_hashes.resize(count);
  for (auto& h : b.entity_hashes) QL_TRY(h, cur.read_str());
  std::uint8_t area_present = 0, area_complete = 0, tris_present = 0, tris_complete = 0;
  QL_TRY(area_present, cur.read_u8());
  QL_TRY(area_complete, cur.read_u8());
  QL_TRY(tris_present, cur.read_u8());
  QL_TRY(tris_complete, cur.read_u8());
  std::uint32_t n = 0, frame_count = 0;
  // Each sensor's cell takes at least 7 bytes (point and kind byte), which bounds n by the bytes
  // left before n is charged.
  QL_TRY(n, cur.read_count(7));
  if (auto s = budget.spend(n, "sensors"); !s) return std::unexpected(std::move(s.error()));
  QL_TRY(frame_count, cur.read_count(124));

  std::vector<FrameHeader> headers(frame_count);
  std::uint64_t present_cells = 0;  // over all frames: the sensors the cell data can name
  for (auto& h : headers) {
    QL_TRY(h.key, cur.read_str());
    QL_TRY(h.origin, cur.read_f64_3());
    QL_TRY(h.u_axis, cur.read_f64_3());
    QL_TRY(h.v_axis, cur.read_f64_3());
    QL_TRY(h.reference_normal, cur.read_f64_3());
    QL_TRY(h.grid_size, cur.read<double>());
    QL_TRY(h.nu, cur.read_u32());
    QL_TRY(h.nv, cur.read_u32());
    if (h.nu == 0 || h.nv == 0)
      return std::unexpected(io::fail_text("frame " + ql_base::debug_quote::quoted(h.key) + " has a zero dimension (nu=" +
                                           std::to_string(h.nu) + ", nv=" + std::to_string(h.nv) + ")"));
    // This is the writer's scale; a grid size it cannot quantise fails here before any cell is
    // read.
    QL_TRY(h.scale, facade_layout_export_tris::cell_quant_scale(h.grid_size, offset));
    const std::uint64_t cells = static_cast<std::uint64_t>(h.nu) * h.nv;
    // All nu × nv cells are charged now because pass two allocates that many entries for this
    // frame.
    if (auto s = budget.spend(cells, "cells"); !s)
      return std::unexpected(s.error() + " (frame " + ql_base::debug_quote::quoted(h.key) + ")");
    std::uint32_t bytes = 0;
    QL_TRY(bytes, cur.read_count(1));
    // Example: nu 10 and nv 3 give 30 cells and need at least 4 presence bytes; extra bytes are
    // accepted.
    if (8ull * bytes < cells)
      return std::unexpected(io::fail_text("frame " + ql_base::debug_quote::quoted(h.key) + " declares " +
                                           std::to_string(cells) + " cells but only " + std::to_string(bytes) +
                                           " presence bytes"));
    QL_TRY(h.presence, cur.read_bytes(bytes));
    {
      // Present cells among the first nu x nv bits (later bits stand for no cell).
      std::uint64_t present = 0;
      const std::uint64_t whole = cells / 8;
      for (std::uint64_t b = 0; b < whole; ++b)
        present += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(h.presence[b])));
      // Example: with 30 cells, bytes 0 to 2 count whole and byte 3 is masked with 0x3F, its low 6
      // bits.
      if (cells % 8)
        present += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(
            static_cast<std::uint8_t>(h.presence[whole]) & ((1u << (cells % 8)) - 1u))));
      // cells − present cannot wrap, since present counts only bits among the first nu × nv.
      if (auto s = budget.spend_empty_cells(cells - present); !s)
        return std::unexpected(s.error() + " (frame " + ql_base::debug_quote::quoted(h.key) + ")");
      present_cells += present;
    }
    // The outline follows the presence bytes, in the place write_job appends it.
    QL_TRY(h.outline, facade_layout_export_outline::read_outline(cur, budget, h.nu, h.nv));
  }

  Columns cols;
  cols.area_complete = area_complete != 0;
  cols.tris_complete = tris_complete != 0;
  // Sized for the sensors both the count and the presence bits allow: a count the bits do not
  // back is refused below, after no more than the cells present were read.
  const std::uint64_t sized = std::min<std::uint64_t>(n, present_cells);
  cols.points.reserve(3 * sized);
  cols.normals.reserve(3 * sized);
  if (cols.area_complete) cols.cell_area.reserve(sized);
  if (cols.tris_complete) {
    // Sized once from the records ahead; the sensors were charged to the budget and each needs
    // at least 7 payload bytes, so at most 18 floats per sensor plus 3 per 6 bytes ahead.
    cols.cell_tris.reserve(cell_tris_floats(cur.rest(), headers, static_cast<std::uint32_t>(sized), cols.area_complete));
    cols.offsets.reserve(sized + 1);
    // The leading 0 lets cell i span offsets[i] to offsets[i + 1]; read_cell pushes each end.
    cols.offsets.assign(1, 0);
  }
  std::uint32_t read = 0;
  b.frames.reserve(headers.size());
  for (auto& h : headers) {
    ql_geo::surfgrid::SurfaceFrame f;
    const std::uint64_t cells = static_cast<std::uint64_t>(h.nu) * h.nv;
    f.cells.assign(cells, std::nullopt);
    for (std::uint64_t k = 0; k < cells; ++k) {
      if (!((static_cast<std::uint8_t>(h.presence[k / 8]) >> (k % 8)) & 1)) continue;
      // This check comes before the cell is read, so surplus present bits fail without reading
      // past the n sensors charged.
      if (read == n)
        return std::unexpected(io::fail_text("more present cells than the declared sensor_count " + std::to_string(n)));
      // Sensor indices are assigned in frame and cell order, not taken from the file.
      f.cells[k] = read++;
      if (auto c = facade_layout_export_cell::read_cell(cur, budget, h, k, cols); !c)
        return std::unexpected(std::move(c.error()));
    }
    // The headers are not used after this pass, so key and outline are moved out; the reference
    // normal and scale only serve reading and are not kept.
    f.key = std::move(h.key);
    f.outline = std::move(h.outline);
    f.origin = h.origin;
    f.u_axis = h.u_axis;
    f.v_axis = h.v_axis;
    f.grid_size = h.grid_size;
    f.nu = h.nu;
    f.nv = h.nv;
    b.frames.push_back(std::move(f));
  }
  // Fewer present cells than declared is refused too, so points holds exactly 3 × n values.
  if (read < n)
    return std::unexpected(io::fail_text("declared sensor_count " + std::to_string(n) + " does not match the " +
                                         std::to_string(read) + " present cells found"));
  b.points = std::move(cols.points);
  b.normals = std::move(cols.normals);
  // A present but incomplete column comes back as an empty list, and incomplete triangles as
  // offsets {0}; an absent column is left as a new job has it.
  if (area_present) b.cell_area = cols.area_complete ? std::move(cols.cell_area) : std::vector<float>{};
  if (tris_present) {
    b.cell_tris = cols.tris_complete ? std::move(cols.cell_tris) : std::vector<float>{};
    b.cell_tris_offsets = cols.tris_complete ? std::move(cols.offsets) : std::vector<std::uint32_t>{0};
  }
#undef QL_TRY
  return job;
}

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_job
