// libFuzzer target: the kernel of `SurfaceAreaMerger.push_job`. The input is cut at every
// "\xff\xfe" into the fields of a job as a host hands them over: metadata text, ids, id offsets
// (u32), values (f64), value offsets (u32) and, when five more fields follow, the triangle
// buffers (values, slot offsets, cells, cell offsets, presence). The job is pushed twice (the
// second time under another entry id, so its surface ids collide), then the merge is finished.
// Every refusal is a text; a finished area holds the job's surfaces with the values and cell
// triangles their offsets give them, and when the first push was taken, its aggregates are
// written exactly as the tree of its metadata writes them (the second push either is refused or
// adds no building).
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] area_merge_fuzz
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_surface_batch/area_surface_batch.hpp"
#include "ql_geo/area_surface_merge/accumulator.hpp"

namespace asb = ql_geo::area_surface_batch;
namespace asm_ = ql_geo::area_surface_merge;

namespace {

std::vector<std::string_view> fields_of(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = in.find("\xff\xfe");
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 2);
  }
  out.push_back(in);
  return out;
}

// Whole 4-byte words, as the binding requires (it refuses anything else before the kernel).
template <class T>
std::optional<std::vector<T>> words(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<T> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fields_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f.size() < 5) return 0;
  auto id_offsets = words<std::uint32_t>(f[2]);
  auto value_offsets = words<std::uint32_t>(f[4]);
  if (!id_offsets || !value_offsets) return 0;
  std::optional<std::vector<std::uint32_t>> slot_offsets, cell_offsets;
  std::optional<std::vector<std::int32_t>> cells;
  std::optional<asb::TriangleBuffers> tris;
  if (f.size() >= 10) {
    slot_offsets = words<std::uint32_t>(f[6]);
    cells = words<std::int32_t>(f[7]);
    cell_offsets = words<std::uint32_t>(f[8]);
    if (!slot_offsets || !cells || !cell_offsets) return 0;
    tris = asb::TriangleBuffers{f[5], *slot_offsets, *cells, *cell_offsets, f[9]};
  }
  const double sw = static_cast<double>(size % 5) * 250.0;

  asm_::SurfaceAreaAccumulator acc;
  bool first_taken = false;
  for (const char* entry_id : {"job-1", "job-2"}) {
    auto entry = asb::surface_entry_from_buffers(entry_id, f[0], f[1], *id_offsets, f[3], *value_offsets, tris, sw, -sw);
    if (!entry) {
      if (entry.error().message().empty()) std::abort();
      continue;
    }
    auto pushed = acc.push(std::move(*entry));
    if (!pushed && pushed.error().message().empty()) std::abort();
    if (pushed && entry_id[4] == '1') first_taken = true;
  }
  auto area = std::move(acc).finish();
  if (!area) {
    if (area.error().empty()) std::abort();
    return 0;
  }
  if (first_taken) {
    auto tree = ql_base::json::parse(f[0]);
    if (!tree || !tree->is_object()) std::abort();
    const ql_base::json::Value* aggregates = tree->find("aggregates");
    const std::string want = aggregates ? ql_base::json::to_plain(*aggregates) : "{}";
    const std::string& text = area->metadata_json;
    const std::size_t end = text.rfind(",\"min-legend\":");
    if (end == std::string::npos || end < want.size() || text.compare(end - want.size(), want.size(), want) != 0)
      std::abort();
  }
  // Every surface that reached the area is one of this job's, in id order (a second job naming
  // the same ids is refused, and a job without surfaces adds none): its values are the job's
  // values as the value offsets cut them, bit for bit. Its cell triangles follow the cells that
  // the cell offsets give it, not its values: one mask byte per cell, a leading 0 and one offset
  // per drawing cell, and per drawing cell a copy of its slot moved by the tile offset.
  if (!area->entries.empty()) {
    const std::size_t n = id_offsets->size() - 1;
    if (area->entries.size() != n || value_offsets->size() != n + 1) std::abort();
    if (tris && (f[9].size() != n || cell_offsets->size() != n + 1)) std::abort();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = area->entries[i];
      const auto& ids = *id_offsets;
      if (s.key != f[1].substr(ids[i], ids[i + 1] - ids[i])) std::abort();
      const auto& vo = *value_offsets;
      if (s.values.size() != vo[i + 1] - vo[i] ||
          (!s.values.empty() && std::memcmp(s.values.data(), f[3].data() + 8 * vo[i], 8 * s.values.size()) != 0))
        std::abort();
      const bool carried = tris && f[9][i] != 0;
      if (s.has_cell_tris != carried) std::abort();
      if (!carried) {
        if (!s.triangle_values.empty() || !s.triangle_offsets.empty() || !s.triangle_mask.empty()) std::abort();
        continue;
      }
      const auto& co = *cell_offsets;
      const auto& so = *slot_offsets;
      if (s.triangle_mask.size() != co[i + 1] - co[i]) std::abort();
      if (s.triangle_offsets.empty() || s.triangle_offsets.front() != 0 ||
          s.triangle_offsets.back() != s.triangle_values.size())
        std::abort();
      std::size_t drawn = 0;
      for (std::size_t c = 0; c < s.triangle_mask.size(); ++c) {
        const std::int32_t slot = (*cells)[co[i] + c];
        if (s.triangle_mask[c] != (slot >= 0 ? 1 : 0)) std::abort();
        if (slot < 0) continue;
        if (drawn + 1 >= s.triangle_offsets.size()) std::abort();
        const std::uint32_t lo = s.triangle_offsets[drawn], hi = s.triangle_offsets[drawn + 1];
        const std::uint32_t from = so[slot], count = so[slot + 1] - so[slot];
        if (hi < lo || hi - lo != count) std::abort();
        for (std::uint32_t k = 0; k < count; ++k) {
          double given;
          std::memcpy(&given, f[5].data() + 8 * (std::size_t{from} + k), 8);
          const bool moved = k < count / 3 * 3 && k % 3 < 2;
          const double want = moved ? given + (k % 3 == 0 ? sw : -sw) : given;
          const double got = s.triangle_values[lo + k];
          if (std::isnan(want) ? !std::isnan(got) : std::memcmp(&want, &got, 8) != 0) std::abort();
        }
        ++drawn;
      }
      if (s.triangle_offsets.size() != drawn + 1) std::abort();
    }
  }
  return 0;
}
