// libFuzzer target: the surface join's canonical order and its triangle rebuild. The input is cut
// at every "\xff\xfe": the first field holds the entry ids (one per line), the next ones the
// jobs' surface JSON documents (the last one repeated for jobs without their own), and any field
// after those a capture document for the job of the same position. Each document is decoded
// under small limits, the decoded jobs are joined with a source that lends those captures, and:
// the natural comparison is antisymmetric and zero only for equal ids; the join's job order is
// the stable natural order; a joined result keeps its column and triangle-table invariants.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_join_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_simprep/surface_join/surface_join.hpp"
#include "ql_simprep/surface_join_order/surface_join_order.hpp"

namespace sa = ql_geo::surface_archive;
namespace sj = ql_simprep::surface_join;
namespace order = ql_simprep::surface_join_order;

namespace {

constexpr std::size_t kMaxJobs = 8;

std::vector<std::string_view> split(std::string_view in, std::string_view by) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = in.find(by);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + by.size());
  }
  out.push_back(in);
  return out;
}

class FuzzCaptures final : public sj::JoinCaptures {
 public:
  explicit FuzzCaptures(std::vector<std::string_view> captures) : captures_(std::move(captures)) {}
  bool wants(std::size_t job) const override { return job < captures_.size() && !captures_[job].empty(); }
  std::string_view capture(std::size_t job) const override {
    return job < captures_.size() ? captures_[job] : std::string_view();
  }

 private:
  std::vector<std::string_view> captures_;
};

int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = split(std::string_view(reinterpret_cast<const char*>(data), size), "\xff\xfe");
  if (fields.size() < 2) return 0;
  auto id_views = split(fields[0], "\n");
  if (id_views.size() > kMaxJobs) id_views.resize(kMaxJobs);
  const std::size_t n = id_views.size();
  std::vector<std::string> ids(id_views.begin(), id_views.end());

  // The natural comparison and the canonical order.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      const int ab = order::natural(ids[a], ids[b]), ba = order::natural(ids[b], ids[a]);
      if (sign(ab) != -sign(ba) || ((ab == 0) != (ids[a] == ids[b]))) std::abort();
    }
  const auto canonical = order::canonical_order(ids);
  {
    std::vector<std::size_t> seen(canonical);
    std::sort(seen.begin(), seen.end());
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (seen != all) std::abort();
    for (std::size_t g = 1; g < n; ++g) {
      const int c = order::natural(ids[canonical[g - 1]], ids[canonical[g]]);
      if (c > 0 || (c == 0 && canonical[g - 1] > canonical[g])) std::abort();
    }
  }

  // Decoded jobs, under limits small enough to keep one input cheap.
  const sa::SurfaceDecodeLimits limits{1 << 20, 1 << 16, 4096, 1 << 14};
  std::vector<sj::JoinEntry> entries;
  for (std::size_t j = 0; j < n; ++j) {
    const std::string_view doc = fields[std::min(j + 1, fields.size() - 1)];
    auto decoded = sa::decode_surface_document(doc, limits);
    if (!decoded) return 0;
    auto* d = std::get_if<sa::SurfaceJobDecode>(&*decoded);
    if (!d) return 0;
    sj::JoinEntry e;
    e.entry_id = ids[j];
    e.decode = std::move(*d);
    e.anchor = {static_cast<double>(j) * 100.0, -static_cast<double>(j) * 50.0};
    entries.push_back(std::move(e));
  }
  std::vector<std::string_view> captures;
  for (std::size_t k = n + 1; k < fields.size() && captures.size() < n; ++k) captures.push_back(fields[k]);
  const FuzzCaptures source(std::move(captures));

  auto joined = sj::join_surface_entries(std::move(entries), source,
                                         [](std::size_t, std::span<const float> v) {
                                           if (v.size() % 9 != 0) std::abort();
                                         },
                                         (size & 1) != 0);
  if (!joined) {
    if (joined.error().message().empty()) std::abort();
    return 0;
  }
  const auto& r = *joined;
  if (r.job_order != canonical) std::abort();
  const std::size_t surfaces = r.nu.size();
  if (r.id_offsets.size() != surfaces + 1 || r.cell_offsets.size() != surfaces + 1) std::abort();
  const std::size_t cells = r.cell_offsets.back();
  // Cell areas: one per cell, or none when no surface of the run carries them.
  if (r.values.size() != cells || (!r.cell_area.empty() && r.cell_area.size() != cells)) std::abort();
  // Outline offsets count triangles of three in-plane (u, v) vertices.
  if (!r.outline_offsets.empty() &&
      (r.outline_offsets.size() != surfaces + 1 || std::uint64_t{r.outline_offsets.back()} * 6 != r.outline.size()))
    std::abort();
  if (r.triangles) {
    const auto& t = *r.triangles;
    if (t.cell_offsets.size() != cells + 1 || t.drawn.size() != cells || t.group_surfaces.size() != n + 1 ||
        t.group_triangles.size() != n + 1 || t.group_engaged.size() != n || t.anchors.size() != 2 * n)
      std::abort();
    for (std::size_t i = 1; i < t.cell_offsets.size(); ++i)
      if (t.cell_offsets[i] < t.cell_offsets[i - 1]) std::abort();
  }
  return 0;
}
