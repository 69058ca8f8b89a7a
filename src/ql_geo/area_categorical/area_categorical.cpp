/*
 * Normalises categorical tiles in two steps that normalize_categorical_mixed runs in order. plan
 * checks the inputs, gathers the labels the cells actually use, orders them into one legend and
 * builds a lookup table per tile. fill then rewrites every cell through its tile's table into the
 * slot its position names. Dense tiles take indices first and label tiles follow, both in plan and
 * in fill's tasks, so task k finds its table by the same index.
 */
#include "ql_geo/area_categorical/area_categorical.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"

namespace ql_geo::area_categorical {

namespace {

using area_merge::DenseAreaGridError;
using tiling::categorical::LabelIndex;
// Written for every cell with no label, an empty label, or a label outside the area legend.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::expected<Plan, DenseAreaGridError> plan(const Inputs& in) {
  const std::size_t n_label = in.label_tiles ? in.label_tiles->tiles.size() : 0;
  // A zero tile size is rejected before the products below, which would otherwise quietly come out
  // as zero.
  if (in.tile_cells == 0) return std::unexpected(DenseAreaGridError::tile_size());
  std::uint64_t value_count = 0;
  if (__builtin_mul_overflow(in.tile_count, in.tile_cells, &value_count))
    return std::unexpected(DenseAreaGridError::cell_count_overflow());
  // The positions must number exactly tile_count; with the distinctness check below this makes
  // them a permutation of the slots, e.g. tile_count 3 with dense positions {0, 2} and label
  // positions {1}.
  if (std::uint64_t{in.dense_positions.size()} + in.label_positions.size() != in.tile_count)
    return std::unexpected(DenseAreaGridError::tile_coverage());
  if (in.dense_legends.size() != in.dense_positions.size() || n_label != in.label_positions.size())
    return std::unexpected(DenseAreaGridError::legend_count());
  std::uint64_t dense_cells = 0;
  if (__builtin_mul_overflow(std::uint64_t{in.dense_positions.size()}, in.tile_cells, &dense_cells))
    return std::unexpected(DenseAreaGridError::cell_count_overflow());
  if (in.dense_values.size() != dense_cells) return std::unexpected(DenseAreaGridError::values_length(in.tile_cells));
  // Each label tile must hold exactly tile_cells ids, since fill reads that many per tile.
  for (std::size_t k = 0; k < n_label; ++k)
    if (in.label_tiles->tiles[k].size() != in.tile_cells)
      return std::unexpected(DenseAreaGridError::values_length(in.tile_cells));
  {
    // tile_count equals the number of positions here, so the marks are bounded by the input.
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(in.tile_count), 0);
    for (auto positions : {in.dense_positions, in.label_positions})
      for (std::uint32_t t : positions) {
        // A slot out of range or seen twice fails; because the count already equals tile_count,
        // passing this loop means every slot is covered once.
        if (t >= in.tile_count || marked[t]) return std::unexpected(DenseAreaGridError::tile_coverage());
        marked[t] = 1;
      }
  }
  // The output's byte size must be addressable; the inputs bound it, so this only guards.
  if (value_count > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double))
    throw std::bad_alloc();

  // Observed labels: the legend entries that a dense byte indexes, and the texts of label cells.
  const std::size_t n_dense = in.dense_positions.size();
  const std::size_t cells = static_cast<std::size_t>(in.tile_cells);
  // One flag per byte value per dense tile, filled by independent tasks, so a legend entry counts
  // as observed only if some cell of its own tile uses it.
  std::vector<std::array<std::uint8_t, 256>> seen(n_dense);
  ql_base::parallel::for_each_index(n_dense, [&](std::size_t k) {
    auto& s = seen[k];
    s.fill(0);
    const std::uint8_t* b = in.dense_values.data() + k * cells;
    for (std::size_t c = 0; c < cells; ++c) s[b[c]] = 1;
  });
  std::vector<std::string_view> observed;
  for (std::size_t k = 0; k < n_dense; ++k) {
    const auto& legend = in.dense_legends[k];
    // A byte reaches only 256 entries, so longer legends are cut; empty entries are never
    // observed.
    const std::size_t usable = std::min<std::size_t>(legend.size(), 256);
    for (std::size_t b = 0; b < usable; ++b)
      if (seen[k][b] && !legend[b].empty()) observed.push_back(legend[b]);
  }
  if (in.label_tiles) {
    std::vector<std::uint8_t> used(in.label_tiles->texts.size(), 0);
    for (const auto& tile : in.label_tiles->tiles)
      for (std::uint32_t id : tile)
        if (id != LabelTiles::kNoLabel) used[id] = 1;
    for (std::size_t id = 0; id < used.size(); ++id)
      if (used[id] && !in.label_tiles->texts[id].empty()) observed.push_back(in.label_tiles->texts[id]);
  }

  Plan p;
  const auto order = tiling::categorical::legend_order(observed);
  LabelIndex index;
  for (std::string_view l : order) index.insert(l);
  // Looks a label up in the index built from the legend order; the empty label and unobserved
  // labels give NaN.
  auto value_of = [&](std::string_view label) {
    const std::uint32_t id = label.empty() ? LabelIndex::kNone : index.find(label);
    return id == LabelIndex::kNone ? kNaN : static_cast<double>(id);
  };
  p.dense_tables.resize(n_dense);
  for (std::size_t k = 0; k < n_dense; ++k) {
    auto& table = p.dense_tables[k];
    // Bytes past the end of this tile's legend keep NaN.
    table.fill(kNaN);
    const auto& legend = in.dense_legends[k];
    const std::size_t usable = std::min<std::size_t>(legend.size(), 256);
    for (std::size_t b = 0; b < usable; ++b) table[b] = value_of(legend[b]);
  }
  if (in.label_tiles) {
    p.label_values.resize(in.label_tiles->texts.size());
    for (std::size_t id = 0; id < p.label_values.size(); ++id) p.label_values[id] = value_of(in.label_tiles->texts[id]);
  }
  p.legend.assign(order.begin(), order.end());
  p.value_count = static_cast<std::size_t>(value_count);
  return p;
}

void fill(const Plan& plan, const Inputs& in, std::span<double> out) {
  const std::size_t cells = static_cast<std::size_t>(in.tile_cells);
  ql_base::parallel::prefault(out.data(), out.size() * sizeof(double));
  // Every slot is covered by exactly one tile (the plan checked it) and every cell of a tile is
  // written, NaN where it has no label: no slot is left to a NaN fill of its own.
  const std::size_t n_dense = in.dense_positions.size();
  const std::size_t n_label = in.label_positions.size();
  // Each index writes one whole tile into its own slot range, so the tasks share no output cells.
  ql_base::parallel::for_each_index(n_dense + n_label, [&](std::size_t k) {
    if (k < n_dense) {
      const auto& table = plan.dense_tables[k];
      const std::uint8_t* b = in.dense_values.data() + k * cells;
      double* o = out.data() + std::size_t{in.dense_positions[k]} * cells;
      for (std::size_t c = 0; c < cells; ++c) o[c] = table[b[c]];
    } else {
      const std::size_t j = k - n_dense;
      const auto& tile = in.label_tiles->tiles[j];
      double* o = out.data() + std::size_t{in.label_positions[j]} * cells;
      // A null cell writes NaN; any other id reads the value plan derived from its text.
      for (std::size_t c = 0; c < cells; ++c) o[c] = tile[c] == LabelTiles::kNoLabel ? kNaN : plan.label_values[tile[c]];
    }
  });
}

std::expected<Normalized, DenseAreaGridError> normalize_categorical_mixed(const Inputs& in) {
  auto p = plan(in);
  // Plan errors pass through unchanged, and nothing is allocated for them.
  if (!p) return std::unexpected(p.error());
  Normalized out;
  out.values.resize(p->value_count);
  fill(*p, in, out.values);
  out.legend = std::move(p->legend);
  return out;
}

}  // namespace ql_geo::area_categorical
