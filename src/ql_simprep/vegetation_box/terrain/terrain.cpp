/*
 * Validates a tile's terrain sheets and copies the well-formed ones into a TerrainGroup keyed by
 * sheet name. from_sheets skips sheets whose indices are absent and runs check on each remaining
 * sheet in the given order. It stops at the first error, so a group comes back only when every
 * readable sheet passes.
 */
#include "ql_simprep/vegetation_box/terrain/terrain.hpp"

#include <cmath>

#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::vegetation_box::terrain {

namespace {

// The checks run in a fixed order (coordinate length, index length, finiteness, index range), and
// only the first failure is reported. sheet.indices must be present, which from_sheets ensures
// before calling.
std::optional<vegetation::VegetationError> check(const SheetIn& sheet) {
  const std::span<const double> xyz = sheet.coordinates;
  const std::span<const std::uint32_t> idx = *sheet.indices;
  if (xyz.size() % 3 != 0)
    return malformed(sheet.name, "coordinates",
                     "length " + std::to_string(xyz.size()) +
                         " is not a multiple of 3, so it does not describe whole [x, y, z] vertices");
  if (idx.size() % 3 != 0)
    return malformed(sheet.name, "indices",
                     "length " + std::to_string(idx.size()) +
                         " is not a multiple of 3, so it does not describe whole triangles");
  for (std::size_t i = 0; i < xyz.size(); ++i)
    if (!std::isfinite(xyz[i]))
      return malformed(sheet.name, "coordinates",
                       "entry " + std::to_string(i) + " is " + ql_base::numtext::short_float(xyz[i]) +
                           ", and terrain must be finite");
  const std::uint64_t vertices = xyz.size() / 3;
  // Each index must name a vertex of this sheet alone: with 9 coordinates there are 3 vertices, so
  // index 3 is refused.
  for (std::size_t i = 0; i < idx.size(); ++i)
    if (idx[i] >= vertices)
      return malformed(sheet.name, "indices",
                       "entry " + std::to_string(i) + " is " + std::to_string(idx[i]) + ", past the sheet's own " +
                           std::to_string(vertices) + " vertices");
  return std::nullopt;
}

}  // namespace

vegetation::VegetationError malformed(std::string_view sheet, std::string_view field, std::string_view detail) {
  return vegetation::MalformedSheet{std::string(sheet), std::string(field), std::string(detail)};
}

std::expected<std::optional<TerrainGroup>, vegetation::VegetationError> TerrainGroup::from_sheets(
    std::span<const SheetIn> sheets) {
  TerrainGroup group;
  for (const SheetIn& sheet : sheets) {
    if (!sheet.indices) continue;
    if (auto bad = check(sheet)) return std::unexpected(std::move(*bad));
    // On a repeated name, operator[] returns the existing entry and assign overwrites both lists,
    // so the later sheet of that name replaces the earlier one.
    TerrainSheet& kept = group.sheets[std::string(sheet.name)];
    kept.coordinates.assign(sheet.coordinates.begin(), sheet.coordinates.end());
    kept.indices.assign(sheet.indices->begin(), sheet.indices->end());
  }
  // An empty map, from no sheets or only index-less ones, becomes an empty optional rather than an
  // error.
  if (group.sheets.empty()) return std::optional<TerrainGroup>();
  return std::optional<TerrainGroup>(std::move(group));
}

}  // namespace ql_simprep::vegetation_box::terrain
