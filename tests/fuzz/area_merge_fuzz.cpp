// libFuzzer target: the kernel of `SurfaceAreaMerger.push_job`. The input is cut at every
// "\xff\xfe" into the fields of a job as a host hands them over: metadata text, ids, id offsets
// (u32), values (f64), value offsets (u32) and, when five more fields follow, the triangle
// buffers (values, slot offsets, cells, cell offsets, presence). The job is pushed twice (the
// second time under another entry id, so its surface ids collide), then the merge is finished.
// Every refusal is a text; a finished area keeps its column invariants, and when the first push
// was taken, its aggregates are written exactly as the tree of its metadata writes them (the
// second push either is refused or adds no building).
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] area_merge_fuzz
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
  for (const auto& s : area->entries) {
    if (!s.has_cell_tris) continue;
    if (s.triangle_mask.size() != s.values.size() || s.triangle_offsets.empty() ||
        s.triangle_offsets.back() != s.triangle_values.size())
      std::abort();
    for (std::size_t i = 1; i < s.triangle_offsets.size(); ++i)
      if (s.triangle_offsets[i] < s.triangle_offsets[i - 1]) std::abort();
  }
  return 0;
}
