/*
 * Builds the readable text of each SurfaceAreaMergeError kind from the fields its factory filled.
 * a_, b_ and c_ hold the strings in the factory's argument order, and v1_ and v2_ hold the two
 * versions.
 */
#include "ql_geo/area_surface_merge/error.hpp"

#include "ql_base/debug_quote/quote.hpp"

namespace ql_geo::area_surface_merge {

std::string SurfaceAreaMergeError::message() const {
  using ql_base::debug_quote::quoted;
  // Every Kind has a case, so the empty return after the switch is reached only for a value
  // outside the enumerators.
  switch (kind_) {
    case Kind::NoResults:
      return "No surface results to merge";
    case Kind::ShapeMismatch:
      return "Response shape mismatch for entry " + quoted(a_) + ": expected a surface-shaped response";
    case Kind::DuplicateSurfaceId:
      return "duplicate surface id " + quoted(a_) + " while merging entry " + quoted(b_);
    case Kind::DuplicateBuildingId:
      return "duplicate building id " + quoted(a_) + " in aggregates group " + quoted(b_) + " while merging entry " +
             quoted(c_);
    case Kind::NonNumericCoordinate:
      return "surface response contains a non-numeric coordinate";
    case Kind::Surface:
      // The Surface message in b_ is appended unquoted, unlike the other fields.
      return "surface " + quoted(a_) + ": " + b_;
    case Kind::MixedSurfgridVersions:
      // a_ and v1_ name the entry that pinned the version, and b_ and v2_ the entry refused.
      return "mixed surface-grid versions: entry " + quoted(a_) + " was synthesized with surfgrid-version " +
             std::to_string(v1_) + ", entry " + quoted(b_) + " with " + std::to_string(v2_) +
             ". The jobs of one result follow different sensor rules; run the area again instead of merging a "
             "retry across the server upgrade";
  }
  return {};
}

}  // namespace ql_geo::area_surface_merge
