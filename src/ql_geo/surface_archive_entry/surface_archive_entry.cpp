/*
 * Classifies the keys of one surface entry: field_key sorts a key into the scalar, bulk or other
 * class, and retired_entry_bit gives a retired key's bit in the entry's retired mask.
 */
#include "ql_geo/surface_archive_entry/surface_archive_entry.hpp"

namespace ql_geo::surface_archive_entry {

FieldKey field_key(std::string_view key) noexcept {
  auto scalar = [](Scalar s) { return FieldKey{KeyClass::Scalar, s, {}}; };
  // Lengths are compared first, so a key such as "values" (6 bytes) is byte-compared only against
  // the 6-byte names; unmatched lengths fall to Other.
  switch (key.size()) {
    case 2:
      if (key == "nu") return scalar(Scalar::Nu);
      if (key == "nv") return scalar(Scalar::Nv);
      break;
    case 4:
      if (key == "area") return scalar(Scalar::Area);
      if (key == "mean") return scalar(Scalar::Mean);
      if (key == "peak") return scalar(Scalar::Peak);
      break;
    case 6:
      if (key == "origin") return scalar(Scalar::Origin);
      if (key == "u-axis") return scalar(Scalar::UAxis);
      if (key == "v-axis") return scalar(Scalar::VAxis);
      if (key == "values") return {KeyClass::Values, Scalar::Origin, {}};
      break;
    case 9:
      if (key == "grid-size") return scalar(Scalar::GridSize);
      if (key == "cell-area") return {KeyClass::CellArea, Scalar::Origin, {}};
      if (key == "cell-tris") return {KeyClass::CellTris, Scalar::Origin, {}};
      break;
    default: break;
  }
  // The returned view points into the caller's key, so it lives only as long as that storage.
  return {KeyClass::Other, Scalar::Origin, key};
}

int retired_entry_bit(std::string_view key) noexcept {
  // The shortest retired key, "values_bin", has 10 bytes, so any shorter key returns -1 without a
  // scan.
  if (key.size() < 10) return -1;
  for (std::size_t k = 0; k < kRetiredEntryKeys.size(); ++k)
    if (key == kRetiredEntryKeys[k]) return static_cast<int>(k);
  return -1;
}

}  // namespace ql_geo::surface_archive_entry
