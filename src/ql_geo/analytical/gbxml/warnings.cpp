/*
 * Holds the fixed name and text of each warning code and builds the rendered lines. kRows is
 * indexed by the numeric value of Code, so its rows must keep the enumeration's order and number
 * kCodeCount. Warnings keeps each code's entry index in slot_. The first add_n of a code appends
 * an entry, and later calls only add to its count.
 */
#include "ql_geo/analytical/gbxml/warnings.hpp"

#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::analytical::gbxml::warnings {

namespace {

struct Row {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Row, kCodeCount> kRows{{
    {"LengthUnitDefault", "no known root lengthUnit; coordinates read as metres"},
    {"NorthRotationApplied",
     "non-zero CADModelAzimuth: rotation applied clockwise per the XSD text (direction unverified on a real "
     "export)"},
    {"UnitUnknown", "values with an unknown unit attribute ignored"},
    {"RectangularGeometryUsed", "objects with no PlanarGeometry read from RectangularGeometry"},
    {"SurfaceNoGeometry", "surfaces with no usable geometry dropped"},
    {"SurfaceIgnored", "column or unknown surface types ignored"},
    {"ShadeWithSpace", "Shade surfaces that name a space (building surfaces exported as Shade?) read as shades"},
    {"AdjacencyDangling", "AdjacentSpaceId values that name no Space"},
    {"SurfaceNoSpace", "surfaces with no valid adjacent space dropped"},
    {"SurfaceSameSpace", "surfaces with the same space on both sides dropped"},
    {"SurfaceTooManySpaces", "surfaces with more than 2 AdjacentSpaceId read with the first 2"},
    {"AdjacencyOneSided", "interior surfaces with one valid space read as adiabatic"},
    {"ExteriorTwoSpaces", "exterior surface types with two spaces read as interior (ids trusted)"},
    {"ExposedToSun", "surfaces with exposedToSun=\"true\" that are not outdoors"},
    {"Sliver", "surfaces smaller than 0.01 m2 (slivers)"},
    {"SmallSurfaces", "surfaces smaller than 0.5 m2 (a split curtain wall?)"},
    {"DuplicateSurface", "duplicate surfaces in one zone"},
    {"NormalFlipped", "surface normals that pointed into their zone flipped"},
    {"ZoneUnclosed", "zones whose surfaces do not close"},
    {"ZoneNoSurfaces", "zones with no surface"},
    {"FloorAreaMismatch",
     "zones whose floor-polygon area differs from the Area attribute (used) by more than 5 %"},
    {"FloorAreaFromGeometry", "zones with no Area attribute; floor area from the floor polygons"},
    {"VolumeMismatch", "zones whose shell volume differs from the Volume attribute (used) by more than 5 %"},
    {"VolumeFromGeometry", "zones with no Volume attribute; volume from the closed shell"},
    {"OpeningAirIgnored", "Air openings ignored"},
    {"OpeningNoGeometry", "openings with no usable geometry dropped"},
    {"OpeningCoordinatesGuessed",
     "openings with no coordinatesAbsolute and local coordinates read as relative to the host"},
    {"OpeningLargerThanHost", "openings larger than their host surface"},
    {"OpeningNotCoplanar", "openings not in the plane of their host surface (> 0.05 m)"},
    {"WindowTypeDangling", "windowTypeIdRef values that name no WindowType"},
    {"ConstructionDangling", "constructionIdRef values that name no Construction"},
    {"ConstructionIncomplete",
     "constructions with a layer that has no R-value and no Thickness/Conductivity; no r written"},
    {"PercentAsFraction", "unit=\"Percent\" values of at most 1 read as fractions"},
}};

}  // namespace

// The code must be a value of the enumeration, since it indexes kRows directly.
std::string_view name(Code code) noexcept { return kRows[static_cast<std::size_t>(code)].name; }
std::string_view text(Code code) noexcept { return kRows[static_cast<std::size_t>(code)].text; }

// Each capital after the first character gets a hyphen before it and is lowered, so
// "LengthUnitDefault" becomes "length-unit-default". Any other character is copied unchanged.
std::string tag(Code code) {
  const std::string_view n = name(code);
  std::string out;
  out.reserve(n.size() + 4);
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (c >= 'A' && c <= 'Z') {
      if (i) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Warnings::add_n(Code code, std::uint64_t n, std::string_view first_id) {
  // A zero count adds nothing, so no entry ever has a count of 0, and a call with n = 0 does not
  // fix a code's first id.
  if (n == 0) return;
  auto& slot = slot_[static_cast<std::size_t>(code)];
  // A code already entered only gains count. Its first id and its place in the rendered order stay
  // as set by its first addition.
  if (slot != kNone) {
    auto& count = entries_[slot].count;
    // The sum saturates at UINT64_MAX instead of wrapping. Unsigned overflow makes count + n
    // smaller than count, which is how it is detected.
    count = count + n < count ? UINT64_MAX : count + n;
    return;
  }
  // The entry index fits the 8-bit slot because there are at most kCodeCount entries, which is
  // below kNone.
  slot = static_cast<std::uint8_t>(entries_.size());
  entries_.push_back(Entry{n, code, std::string(first_id)});
}

std::vector<std::string> Warnings::render() const {
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const Entry& e : entries_) {
    std::string line = tag(e.code);
    line += ": ";
    ql_base::numtext::push_u64(line, e.count);
    line += ' ';
    line += text(e.code);
    // With count 3 and first id C1, a line reads "unit-unknown: 3 values with an unknown unit
    // attribute ignored (first: C1)". An empty id drops the bracket.
    if (!e.first_id.empty()) {
      line += " (first: ";
      line += e.first_id;
      line += ')';
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ql_geo::analytical::gbxml::warnings
