// libFuzzer target for one legend shared by several grids: the grids read as one population must
// give the range of all their cells held in one list, whatever the cut between the grids (empty
// grids included), in every measured mode, for f8 and f4 cells.
//
// Input: byte 0 picks the mode and the cell kind; each following byte k of the cut list (ended
// by 0xFF) is the length of one grid in cells; the rest are the cells.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz shared_legend_range_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ql_raster/legend/cell_sources.hpp"
#include "ql_raster/legend/legend.hpp"

namespace {

namespace lg = ql_raster::legend;

bool same(const std::expected<lg::Range, lg::LegendError>& a, const std::expected<lg::Range, lg::LegendError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  if (a->has_value() != b->has_value()) return false;
  return !*a || std::memcmp(&**a, &**b, sizeof(std::pair<double, double>)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const lg::LegendMode mode = data[0] % 2 ? lg::LegendMode::trimmed() : lg::LegendMode::exact();
  const bool f8 = (data[0] / 2) % 2 == 0;
  const std::size_t width = f8 ? 8 : 4;
  std::size_t at = 1;
  std::vector<std::size_t> lengths;
  while (at < size && data[at] != 0xFF && lengths.size() < 64) lengths.push_back(data[at++]);
  if (at < size) ++at;
  const std::uint8_t* cells = data + at;
  const std::size_t total = (size - at) / width;

  // The grids: the given lengths while cells last, the rest in one last grid.
  std::vector<std::span<const std::uint8_t>> grids;
  std::size_t used = 0;
  for (const std::size_t len : lengths) {
    const std::size_t take = std::min(len, total - used);
    grids.emplace_back(cells + used * width, take * width);
    used += take;
  }
  grids.emplace_back(cells + used * width, (total - used) * width);

  std::vector<double> all;
  std::vector<std::vector<double>> lists;
  for (const auto& g : grids) {
    auto& list = lists.emplace_back();
    for (std::size_t i = 0; i < g.size() / width; ++i) {
      double d;
      if (f8) {
        std::memcpy(&d, g.data() + 8 * i, 8);
      } else {
        float f;
        std::memcpy(&f, g.data() + 4 * i, 4);
        d = f;
      }
      list.push_back(d);
      all.push_back(d);
    }
  }
  std::expected<lg::Range, lg::LegendError> pooled;
  if (f8) {
    std::vector<lg::F64Bytes> parts;
    for (const auto& g : grids) parts.push_back(lg::F64Bytes{g});
    pooled = lg::measure(lg::Pooled<lg::F64Bytes>(std::move(parts)), mode);
  } else {
    std::vector<lg::F32Bytes> parts;
    for (const auto& g : grids) parts.emplace_back(g);
    pooled = lg::measure(lg::Pooled<lg::F32Bytes>(std::move(parts)), mode);
  }
  const auto whole = lg::legend_range(all, mode);
  if (!same(pooled, whole)) std::abort();
  if (!same(lg::shared_legend_range(lists, mode), whole)) std::abort();
  return 0;
}
