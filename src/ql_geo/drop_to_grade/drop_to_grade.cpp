/*
 * Reads and writes the packed buffer one 8-byte double at a time, so it needs no alignment. Each
 * slot's values run from offsets[i] to offsets[i+1] as x, y, z triples. Each slot is checked and
 * then dropped before the next slot is checked.
 */
#include "ql_geo/drop_to_grade/drop_to_grade.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ql_geo::drop_to_grade {

namespace {

// load and store copy the host's own double bytes, which match the packed layout only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "the packed group is little-endian");

double load(const std::byte* p) noexcept {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(std::byte* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

}  // namespace

std::expected<std::vector<double>, GeoError> drop(std::span<std::byte> values, std::span<const std::uint32_t> offsets) {
  const std::uint64_t n = values.size() / 8;
  if (offsets.empty()) return std::unexpected(GeoError::group_offsets(0, n));
  const std::uint64_t meshes = offsets.size() - 1;
  // The last offset must equal the value count: 12 values need offsets ending at 12.
  if (offsets.back() != n) return std::unexpected(GeoError::group_offsets(meshes, n));
  std::vector<double> removed;
  removed.reserve(meshes);
  std::byte* base = values.data();
  for (std::size_t i = 0; i < meshes; ++i) {
    const std::uint64_t start = offsets[i], end = offsets[i + 1];
    if (end < start || end > n) return std::unexpected(GeoError::group_offsets(meshes, n));
    if ((end - start) % 3 != 0) return std::unexpected(GeoError::coordinates_length(end - start));
    double zmin = std::numeric_limits<double>::infinity();
    // A slot [3, 9) holds two vertices; its z values sit at positions 5 and 8.
    for (std::uint64_t k = start + 2; k < end; k += 3) {
      const double z = load(base + 8 * k);
      if (z < zmin) zmin = z;  // a NaN never replaces the running minimum
    }
    // An empty or all-NaN slot keeps zmin at infinity.
    if (!std::isfinite(zmin) || zmin == 0.0) {
      removed.push_back(0.0);
      continue;
    }
    for (std::uint64_t k = start + 2; k < end; k += 3) store(base + 8 * k, load(base + 8 * k) - zmin);
    removed.push_back(zmin);
  }
  return removed;
}

}  // namespace ql_geo::drop_to_grade
