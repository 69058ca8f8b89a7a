/*
 * Thin adapters from the facade batch's readers to a capture run's terms: refusals become plain
 * text and the alignment a yes or no.
 */
#include "ql_simprep/surface_capture_run/seat.hpp"

#include "ql_simprep/surface_batch/surface_batch.hpp"

namespace ql_simprep::surface_capture_run {

std::expected<bool, std::string> alignment_seats(const ql_base::json::Value* value) {
  auto alignment = surface_batch::SurfaceAlignment::from_wire(value);
  if (!alignment) return std::unexpected(std::move(alignment.error()));
  // Only AutoAlign seats.
  return *alignment == surface_batch::SurfaceAlignment::AutoAlign;
}

std::expected<std::optional<ql_geo::geo_hash_terrain::MergedTerrain>, std::string> seat_terrain(
    const ql_base::json::Value* ground) {
  // A ground that is absent or not an object is passed as none.
  auto merged = surface_batch::prepare_terrain(ground && ground->is_object() ? &ground->as_object() : nullptr);
  if (!merged) return std::unexpected(merged.error().message());
  return std::move(*merged);
}

}  // namespace ql_simprep::surface_capture_run
