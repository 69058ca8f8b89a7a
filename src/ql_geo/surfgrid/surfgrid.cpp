/*
 * Builds error texts, maps mode tags to modes and back, and checks synthesis parameters.
 * check_params checks mode, then max_sensors, then mesh cleaning, then version, so the first
 * failing one is the error returned.
 */
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid {

// A Mesh error with id "a" and text "bad" reads "mesh a: bad". A kind outside the switch falls
// through to the bare text.
std::string SurfgridError::message() const {
  switch (kind_) {
    case Kind::Message: return text_;
    case Kind::Mesh: return "mesh " + id_ + ": " + text_;
    case Kind::Budget:
      return "surfgrid region grid cells " + std::to_string(cells_) + " exceed work budget " + std::to_string(budget_);
  }
  return text_;
}

// Tags match exactly and are case sensitive, so "Roofs" is refused.
std::expected<Mode, SurfgridError> Mode::from_tag(std::string_view tag) {
  if (tag == "facades") return Mode(Facades);
  if (tag == "roofs") return Mode(Roofs);
  if (tag == "all") return Mode(All);
  return std::unexpected(
      SurfgridError::text("invalid mode '" + std::string(tag) + "' (expected one of: facades, roofs, all)"));
}

// A value outside the three cases reads as "facades".
std::string_view Mode::tag() const noexcept {
  switch (value_) {
    case Facades: return "facades";
    case Roofs: return "roofs";
    case All: return "all";
  }
  return "facades";
}

// Both ends of the supported range are accepted.
std::expected<std::uint32_t, SurfgridError> check_version(std::uint32_t version) {
  if (version >= SURFGRID_VERSION_MIN && version <= SURFGRID_VERSION) return version;
  return std::unexpected(SurfgridError::text("surfgrid-version " + std::to_string(version) +
                                             " is not supported (expected " + std::to_string(SURFGRID_VERSION_MIN) +
                                             " to " + std::to_string(SURFGRID_VERSION) + ")"));
}

std::expected<SynthesisParams, SurfgridError> check_params(std::string_view mode, std::uint64_t max_sensors,
                                                           std::optional<std::string_view> mesh_cleaning,
                                                           std::optional<std::uint32_t> surfgrid_version) {
  SynthesisParams p;
  auto parsed = Mode::from_tag(mode);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  p.mode = *parsed;
  // 4294967295 is accepted and 4294967296 refused.
  if (max_sensors > 0xFFFFFFFFull)
    return std::unexpected(SurfgridError::text(
        "max_sensors " + std::to_string(max_sensors) +
        " exceeds 2**32-1: the portable ceiling shared by synthesis and mask hashing, because wasm32 would narrow it "
        "to a different value (and therefore a different cache key)"));
  p.max_sensors = static_cast<std::uint32_t>(max_sensors);
  // Without a cleaning tag the default cleaning of SynthesisParams stays.
  if (mesh_cleaning) {
    auto cleaning = mesh_clean::mesh_cleaning_from_tag(*mesh_cleaning);
    if (!cleaning) return std::unexpected(SurfgridError::text(std::move(cleaning.error())));
    p.mesh_cleaning = *cleaning;
  }
  // An absent version becomes the current SURFGRID_VERSION and is still passed through the range
  // check.
  auto version = check_version(surfgrid_version.value_or(SURFGRID_VERSION));
  if (!version) return std::unexpected(std::move(version.error()));
  p.surfgrid_version = *version;
  return p;
}

}  // namespace ql_geo::surfgrid
