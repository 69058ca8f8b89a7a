// The import's counted warnings: one entry per code, in the order codes were first met, each
// with its count and the id of the first object concerned; rendered as one line per entry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geo::analytical::gbxml::warnings {

enum class Code : std::uint8_t {
  LengthUnitDefault,
  NorthRotationApplied,
  UnitUnknown,
  RectangularGeometryUsed,
  SurfaceNoGeometry,
  SurfaceIgnored,
  ShadeWithSpace,
  AdjacencyDangling,
  SurfaceNoSpace,
  SurfaceSameSpace,
  SurfaceTooManySpaces,
  AdjacencyOneSided,
  ExteriorTwoSpaces,
  ExposedToSun,
  Sliver,
  SmallSurfaces,
  DuplicateSurface,
  NormalFlipped,
  ZoneUnclosed,
  ZoneNoSurfaces,
  FloorAreaMismatch,
  FloorAreaFromGeometry,
  VolumeMismatch,
  VolumeFromGeometry,
  OpeningAirIgnored,
  OpeningNoGeometry,
  OpeningCoordinatesGuessed,
  OpeningLargerThanHost,
  OpeningNotCoplanar,
  WindowTypeDangling,
  ConstructionDangling,
  ConstructionIncomplete,
  PercentAsFraction,
};
inline constexpr std::size_t kCodeCount = 33;

// The enumeration name ("LengthUnitDefault") and the fixed text of a code.
std::string_view name(Code code) noexcept;
std::string_view text(Code code) noexcept;
// The line tag: the name with a hyphen before every later capital, all lower case.
std::string tag(Code code);

struct Entry {
  std::uint64_t count;
  Code code;
  std::string first_id;
};

class Warnings {
 public:
  Warnings() { slot_.fill(kNone); }
  // Counts n occurrences of `code`; the first addition of a code fixes its place and first id.
  void add_n(Code code, std::uint64_t n, std::string_view first_id);
  void add(Code code, std::string_view first_id) { add_n(code, 1, first_id); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // "{tag}: {count} {text}" and " (first: {id})" when the first id is not empty.
  std::vector<std::string> render() const;

 private:
  static constexpr std::uint8_t kNone = 0xFF;
  std::array<std::uint8_t, kCodeCount> slot_;  // the entry index of each code
  std::vector<Entry> entries_;
};

}  // namespace ql_geo::analytical::gbxml::warnings
